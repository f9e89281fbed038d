-- The module against the "refused" scenario: each connection is refused as
-- it is accepted, an error line and a close before the hello. Every refusal is a failed
-- attempt reported at once (the Windows build once sat in "connecting" until
-- its first ping failed, 15 s later), the waits grow 2 s, 4 s, and the final
-- refusal ends the reconnecting with its text and code.
local netlib = dofile(arg[2] .. "/netlib.lua")
local check = netlib.check
local m = netlib.load(arg[1])
local log = netlib.log(m)

local function failures()
  local out = {}
  for i, e in ipairs(log.events) do
    if e.type == "status" and e.state == "disconnected" then out[#out + 1] = { index = i, at = os.time(), e = e } end
  end
  return out
end

check(m.start({ nick = "refused", overlay = false }), "start failed")
local started = os.time()
local first_at, third_at
check(log.wait(function() return #failures() >= 1 end, 4), "the first refusal was not reported within 4 s")
first_at = os.time()
check(first_at - started <= 4, "first refusal after %d s", first_at - started)
local first = failures()[1].e
check(first.text == "连接聊天服务器失败，等待重连...", "first failure text: %s", first.text)
local errors = {}
for _, e in ipairs(log.events) do if e.type == "error" then errors[#errors + 1] = e end end
check(#errors == 1 and errors[1].text == "连接过多" and errors[1].code == "too_many_connections",
  "the refusal's error event with its code")

check(log.wait(function() return #failures() >= 3 end, 12), "three refusals did not come")
third_at = os.time()
check(third_at - first_at >= 5, "the waits grew (2 s, then 4 s): %d s", third_at - first_at)
local final = failures()[3].e
check(final.text == "身份验证失败" and final.code == "auth_failed", "final status: %s %s", final.text, tostring(final.code))
local s = m.status()
check(s.state == "disconnected" and s.last_error == "身份验证失败", "status after the final refusal: %s %s", s.state,
  s.last_error)

-- No further attempt in this run.
local seen = #log.events
log.wait(function() return false end, 3)
for i = seen + 1, #log.events do
  check(log.events[i].type ~= "status", "a status after the final refusal: %s", log.events[i].state)
end
m.stop()
print("net_refused.lua: ok")
