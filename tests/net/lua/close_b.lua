-- Second Lua state of the lua_close case: the module is required again and
-- the worker started from the closed state is still on the same connection.
local netlib = dofile(arg[2] .. "/netlib.lua")
local check = netlib.check
local m = netlib.load(arg[1])
local log = netlib.log(m)
local s = m.status()
check(s.state == "connected" and s.nick == "closer", "status in the new state: %s %s", s.state, s.nick)
log.pump()
check(not log.find(function(e) return e.type == "status" end), "the connection changed while no Lua state existed")
check(m.send_chat("after close"), "chat refused")
check(log.wait_chat("after close", 5), "no echo after close")
check(m.send_chat("__end__"), "end refused")
check(log.wait_chat("__end__", 5), "no end echo")
check(m.stop(), "stop")
print("close_b.lua: same connection after lua_close")
