-- Texts cut to the client's capacities against the reference server
-- (run_e2e.sh mode "cuts"): a 32-character Chinese nickname (96 bytes, one
-- more than the greeting holds) joins under its first 24 characters, which is
-- what the server keeps of a name; a 700-character Chinese chat line (2100
-- bytes, cut to 599 characters by the client) is refused by the server as too
-- long with an error event.
--
--   e2e_cuts.lua one|two MODULE_DIR
--
-- Every event is echoed to stdout ("EV ..."); "FAIL <what>" on stderr and exit
-- 1 on a failed check; "PASS" and exit 0 at the end (e2e_lib.lua).
local role, module_dir = arg[1], arg[2]
assert(module_dir and (role == "one" or role == "two"), "usage: e2e_cuts.lua one|two MODULE_DIR")
local t = dofile((arg[0]:match("^(.*)[/\\]") or ".") .. "/e2e_lib.lua")(role, module_dir)
local chat, fail, await, events = t.chat, t.fail, t.await, t.events

local function find(pred)
  for _, e in ipairs(events) do
    if pred(e) then return e end
  end
end

-- The UTF-8 form of a code point of U+0800..U+FFFF, written out: Lua 5.1 and
-- LuaJIT have no utf8 library.
local function utf8_3(cp)
  return string.char(0xE0 + math.floor(cp / 4096), 0x80 + math.floor(cp / 64) % 64, 0x80 + cp % 64)
end

-- 32 distinct three-byte characters, another set for each role.
local base = role == "one" and 0x4E00 or 0x4F00
local chars = {}
for i = 1, 32 do chars[i] = utf8_3(base + i) end
local nick = table.concat(chars)
assert(#nick == 96)
local kept = table.concat(chars, "", 1, 24)

if not chat.start{ nick = nick, client = "e2e", version = "1", overlay = false } then fail("start") end
await("connected", function() return chat.status().state == "connected" end)
local s = chat.status()
if s.nick ~= kept then fail("joined as " .. s.nick .. ", want " .. kept) end
if s.nick:gsub("[\224-\239][\128-\191][\128-\191]", "") ~= "" then fail("nick is not whole characters") end

local long_line = string.rep("长", 700)
if not chat.send_chat(long_line) then fail("send_chat refused the long line") end
local refused = await("the too-long error", function()
  return find(function(e) return e.type == "error" end)
end)
if refused.text ~= "消息太长了（最多 500 个字母或 341 个汉字）" then fail("error text " .. refused.text) end
if find(function(e) return e.type == "chat" and e.nick == kept end) then fail("the long line was sent to the room") end

-- A line the server takes still goes through after the refusal.
if not chat.send_chat("好") then fail("send_chat refused a short line") end
await("the short line's echo", function()
  return find(function(e) return e.type == "chat" and e.nick == kept and e.text == "好" end)
end)
chat.stop()
io.stdout:write("PASS ", role, "\n")
os.exit(0)
