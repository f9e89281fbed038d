-- Loads the module into a real Lua 5.4 and checks the table and the queries of
-- a fresh process. Usage: lua module_test.lua MODULE_DIR EXPECTED_PLATFORM
local dir, expected_platform = arg[1], arg[2]
local sep = package.config:sub(1, 1)
local ext = sep == "\\" and "dll" or "so"
package.cpath = dir .. sep .. "?." .. ext .. ";" .. package.cpath

local failures = 0
local function check(ok, what)
  if not ok then
    failures = failures + 1
    io.stderr:write("FAILED: ", what, "\n")
  end
end

local m = require("quav_chat_net")
check(type(m) == "table", "require returns a table")
check(getmetatable(m) == nil, "module table has no metatable")

local names = {"platform", "has_overlay", "start", "stop", "send_chat", "whisper", "join_channel", "leave_channel",
               "block", "unblock", "blocked", "report", "set_nick", "request_who", "request_history", "poll", "status", "history", "channels", "clear_history",
               "overlay_show", "overlay_hide"}
local count = 0
for k, v in pairs(m) do
  count = count + 1
  check(type(v) == "function", "field " .. tostring(k) .. " is a function")
end
check(count == #names, "exactly " .. #names .. " fields, got " .. count)
for _, n in ipairs(names) do check(type(m[n]) == "function", "has " .. n) end

check(m.platform() == expected_platform, "platform is " .. expected_platform)
check(m.has_overlay() == (expected_platform == "windows"), "has_overlay matches the build")

local s = m.status()
check(s.state == "disconnected", "fresh state disconnected")
check(s.connected == false, "fresh connected false")
check(s.nick == "幸存者", "fresh nick")
check(s.online == 0, "fresh online 0")
check(s.last_error == "", "fresh last_error empty")
check(type(s.users) == "table" and #s.users == 0, "fresh users empty")
check(type(s.channels) == "table" and #s.channels == 0, "fresh channels empty")
check(type(m.channels()) == "table" and #m.channels() == 0, "fresh channel list empty")
check(m.send_chat("x", "team:1") == false, "channel line without a run")
check(m.whisper("a", "b") == false, "whisper without a run")
check(m.join_channel("trade") == false and m.leave_channel("trade") == false, "join and leave without a run")
check(m.block("a") == false and m.unblock("a") == false, "block and unblock without a run")
check(m.report(1, "x") == false and m.report("a", "x") == false, "report without a run")
check(type(m.blocked()) == "table" and #m.blocked() == 0, "fresh blocks empty")
check(#m.poll() == 0, "fresh poll empty")
check(#m.history() == 0, "fresh history empty")
check(m.clear_history() == true, "clear_history true on empty")
check(m.stop() == true, "stop without a run returns true")
check(m.stop() == true, "stop twice returns true")

-- Wrong argument types raise Lua's own argument error.
check(not pcall(m.send_chat, {}), "send_chat({}) raises")
check(not pcall(m.set_nick), "set_nick() raises")

-- A second load returns a new table over the same runtime state.
local path = dir .. sep .. "quav_chat_net." .. ext
local open = package.loadlib(path, "luaopen_quav_chat_net")
check(open ~= nil, "loadlib finds luaopen_quav_chat_net")
local m2 = open()
check(type(m2) == "table" and m2 ~= m, "second load gives a new table")
check(m2.status().nick == "幸存者", "second load keeps the state")

if failures > 0 then
  io.stderr:write(failures, " failed\n")
  os.exit(1)
end
print("module_test: ok")
