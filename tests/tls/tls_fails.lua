-- A TLS build that must not connect (a server it does not trust, or a plain
-- server on its port): two attempts, each a failed connection with the
-- connect-failure status and the back-off between them, last_error as
-- expected, never connected, and a stop during the next handshake.
-- arg[1]: module directory; arg[2]: directory of netlib.lua; arg[3]: the
-- expected last_error, "untrusted" or "failed" (ASCII: Wine hands a Windows
-- program its arguments in the ANSI code page).
local netlib = dofile(arg[2] .. "/netlib.lua")
local check = netlib.check
local m = netlib.load(arg[1])
local log = netlib.log(m)
local failed_text = "连接聊天服务器失败，等待重连..."
local expected_error = ({ untrusted = "无法验证聊天服务器的身份", failed = failed_text })[arg[3]]
check(expected_error, "unknown expectation %s", tostring(arg[3]))

local function statuses(state)
  local out = {}
  for _, e in ipairs(log.events) do
    if e.type == "status" and e.state == state then out[#out + 1] = e end
  end
  return out
end

check(m.start({ nick = "tls", overlay = false }), "start failed")
-- A plain server lets the handshake run into the 5 s connect timeout.
check(log.wait(function() return #statuses("disconnected") >= 1 end, 8), "the first attempt never failed")
local first = statuses("disconnected")[1]
check(first.text == failed_text, "failure text %q", first.text)
check(m.status().last_error == expected_error, "last_error %q", m.status().last_error)
check(log.wait(function() return #statuses("connecting") >= 2 end, 5), "no second attempt")
check(statuses("connecting")[2].ts - first.ts >= 1, "the second attempt came without the back-off")
check(#statuses("connected") == 0, "connected to a server it must not trust")
-- Give the second attempt a second or two to reach its handshake (a plain
-- server keeps it there) or to fail again; then the stop ends it.
log.wait(function() return false end, 0)
local t0 = os.time()
m.stop()
check(os.time() - t0 <= 1, "stop took %d s", os.time() - t0)
check(m.status().state == "disconnected", "state after stop")
print("tls_fails.lua: ok")
