-- The module against the "pages" scenario: request_history and its answer as
-- one "history" event, page after page, and a moderator's delete, which
-- leaves history() and comes as a "delete" event.
local netlib = dofile(arg[2] .. "/netlib.lua")
local check = netlib.check
local m = netlib.load(arg[1])
local log = netlib.log(m)

check(m.request_history() == false, "no page before a connection")
check(m.start({ nick = "pager", overlay = false }), "start failed")
check(log.wait_event(function(e) return e.type == "status" and e.state == "connected" end, 10), "no connection")
check(#m.history() == 6 and m.history()[1].text == "line 61", "the welcome's history: %d", #m.history())

local function next_page()
  local from = #log.events
  local found
  log.wait(function()
    found = log.find(function(e) return e.type == "history" end, from + 1)
    return found ~= nil
  end, 10)
  return found and log.events[found]
end

check(m.request_history() == true, "the first page asked for")
check(m.request_history() == false, "one page at a time")
local first = next_page()
check(first, "no history event")
local keys = {}
for k in pairs(first) do keys[#keys + 1] = k end
table.sort(keys)
check(table.concat(keys, ",") == "before,lines,more,ts,type", "history event fields: %s", table.concat(keys, ","))
check(first.before == 61 and first.more == true and #first.lines == 50, "first page: %s %s %d", tostring(first.before),
  tostring(first.more), #first.lines)
check(first.lines[1].text == "line 11" and first.lines[50].id == 60 and first.lines[50].type == "chat"
  and first.lines[50].nick == "old" and first.lines[50].ts == 1700000060, "first page lines")

check(m.request_history(first.lines[1].id, 50) == true, "the second page asked for")
local second = next_page()
check(second and second.before == 11 and second.more == false and #second.lines == 10, "second page")
check(second.lines[1].text == "line 1", "the oldest line")

-- The server deleted line 63 after the first page.
local deleted = log.wait_event(function(e) return e.type == "delete" end, 10)
check(deleted and deleted.id == 63, "delete event")
for _, h in ipairs(m.history()) do check(h.id ~= 63, "line 63 still in history()") end

check(m.send_chat("__end__"), "end refused")
check(log.wait_chat("__end__", 5), "end echo")
m.stop()
print("net_pages.lua: ok")
