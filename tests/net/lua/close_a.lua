-- First Lua state of the lua_close case: start and reach the room.
local netlib = dofile(arg[2] .. "/netlib.lua")
local check = netlib.check
local m = netlib.load(arg[1])
local log = netlib.log(m)
check(m.start({ nick = "closer", overlay = false }), "start failed")
check(log.wait(function() return m.status().state == "connected" end, 10), "never connected")
check(m.send_chat("before close"), "chat refused")
check(log.wait_chat("before close", 5), "no echo before close")
print("close_a.lua: connected; the host closes this Lua state now")
