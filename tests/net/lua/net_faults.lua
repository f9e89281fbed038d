-- The module against the "faults" scenario: after the welcome the server sends
-- malformed and awkward lines; exactly the readable ones are applied.
local netlib = dofile(arg[2] .. "/netlib.lua")
local check = netlib.check
local m = netlib.load(arg[1])
local log = netlib.log(m)

check(m.start({ nick = "f", overlay = false }), "start failed")
local end_event, end_index = log.wait_chat("END", 15)
check(end_event, "END never arrived")

local seen = {}
local connected = log.find(function(e) return e.type == "status" and e.state == "connected" end)
for i = connected + 1, end_index do
  local e = log.events[i]
  seen[#seen + 1] = e.type .. ":" .. e.text
end
local expected = { "chat:unterminated", "chat:escaped type", "chat:crlf", "system:one byte at a time",
  "chat:wrong types", "chat:deep", "chat:nul", "chat:" .. string.rep("A", 1023), "error:bad thing", "chat:END" }
check(#seen == #expected, "applied %d lines, expected %d: %s", #seen, #expected, table.concat(seen, " | "))
for i = 1, #expected do check(seen[i] == expected[i], "line %d: %s", i, seen[i]) end

local s = m.status()
check(s.state == "connected" and s.online == 5 and s.nick == "f", "status %s %d", s.state, s.online)
local h = m.history()
check(#h == 4 and h[1].text == "replaced" and h[3].type == "system" and h[3].text == "bad thing" and h[4].text == "END",
  "history after the second welcome")

check(m.send_chat("__end__"), "end refused")
check(log.wait_chat("__end__", 5), "end echo")
m.stop()
print("net_faults.lua: ok")
