-- The module (built with the endpoint override) against a reference server
-- that requires join tokens, pointed there by QUAV_CHAT_SERVER.
-- arg[1]: mode; arg[2]: the cases file written by run_identity.py;
-- arg[3]: tests/net/lua (netlib.lua); arg[4]: directory of the module.
--   tokens        the table of token cases, the 2048-byte refusal, nick changes
--   connect       joins with the valid token (the endpoint given by DNS name)
--   unresolvable  the endpoint's name does not resolve
--   ignored       a release build: joins whatever QUAV_CHAT_SERVER says
--   channels      joins with the team token: its team channel and the public
--                 one listed, the public one joined and left, a line in each,
--                 a whisper to bea and bea's answers (run_identity.py's peer)
local mode, cases_path, netlib_dir, module_dir = arg[1], arg[2], arg[3], arg[4]
-- Unbuffered, before anything can fail: tells the runner this script ran.
io.stderr:write("started ", tostring(mode), "\n")
local netlib = dofile(netlib_dir .. "/netlib.lua")
local check = netlib.check
local m = netlib.load(module_dir)
local cases = dofile(cases_path)

local function start(token)
  local log = netlib.log(m)
  check(m.start({ token = token, nick = "asked", overlay = false }) == true, "start refused a token of %d bytes", #token)
  return log
end

local function wait_connected(log, nick)
  check(log.wait(function() return m.status().state == "connected" end, 15), "never connected (%s)",
    m.status().last_error)
  check(m.status().nick == nick, "joined as %s, not %s", m.status().nick, nick)
end

local function wait_error(log, text)
  local e = log.wait_event(function(e) return e.type == "error" end, 15)
  check(e, "no error event")
  check(e.text == text, "error %s, expected %s", e.text, text)
end

if mode == "tokens" then
  for _, c in ipairs(cases.refused) do
    wait_error(start(c.token), c.text)
    check(m.status().state ~= "connected", "connected with a refused token")
    m.stop()
    print("ok refused: " .. c.name)
  end

  local log = start(cases.valid)
  wait_connected(log, "阿明")
  check(m.set_nick("别的名字") == true, "set_nick")
  wait_error(log, "昵称由游戏账号决定")
  check(m.status().state == "connected", "a refused nick change keeps the connection")
  -- 2048 bytes: start returns false and the running client goes on as it was.
  check(#cases.too_long == 2048, "too_long is %d bytes", #cases.too_long)
  check(m.start({ token = cases.too_long, nick = "other", overlay = false }) == false, "a 2048-byte token was taken")
  local s = m.status()
  check(s.state == "connected" and s.nick == "阿明", "the refused start changed the run: %s %s", s.state, s.nick)
  check(m.send_chat("还在") == true and log.wait_chat("还在", 10), "the running client stopped working")
  m.stop()
  print("ok valid, nick change refused, 2048 bytes refused by start")

  for _, c in ipairs(cases.accepted) do
    check(#c.token <= 2047, "accepted tokens fit")
    wait_connected(start(c.token), c.nick)
    m.stop()
    print("ok accepted: " .. c.name .. " (" .. #c.token .. " bytes)")
  end
elseif mode == "connect" then
  wait_connected(start(cases.valid), "阿明")
  m.stop()
  print("ok connected by name")
elseif mode == "unresolvable" then
  local log = start(cases.valid)
  local e = log.wait_event(function(e) return e.type == "status" and e.state == "disconnected" end, 30)
  check(e and e.text == "无法解析聊天服务器地址", "status %s", e and e.text or "none")
  check(m.status().last_error == "无法解析聊天服务器地址", "last_error %s", m.status().last_error)
  m.stop()
  print("ok unresolvable name")
elseif mode == "ignored" then
  local log = start(cases.valid)
  log.wait(function() return false end, 3)
  check(m.status().nick ~= "阿明", "a release build reached the override's server")
  m.stop()
  print("ok override ignored")
elseif mode == "channels" then
  local log = start(cases.team)
  wait_connected(log, "阿明")
  local function listed(id)
    for _, c in ipairs(m.channels()) do
      if c.id == id then return c end
    end
  end
  local function member_of(id)
    for _, c in ipairs(m.status().channels) do
      if c == id then return true end
    end
    return false
  end
  check(log.wait(function() return listed("team:1") and listed("trade") end, 15), "no channel list")
  local team, trade = listed("team:1"), listed("trade")
  check(team.name == "队伍" and team.member and not team.joinable, "team channel listed as %s", netlib.dump(team))
  check(trade.name == "交易" and not trade.member and trade.joinable, "trade channel listed as %s", netlib.dump(trade))
  check(m.join_channel("trade") == true and log.wait(function() return member_of("trade") end, 15), "trade not joined")
  check(m.send_chat("卖剑", "trade") == true, "trade line refused")
  local sold = log.wait_chat("卖剑", 15)
  check(sold and sold.channel == "trade", "trade line as %s", netlib.dump(sold))
  check(m.send_chat("集合", "team:1") == true, "team line refused")
  local meet = log.wait_chat("集合", 15)
  check(meet and meet.channel == "team:1", "team line as %s", netlib.dump(meet))
  check(m.whisper("bea", "在吗") == true, "whisper refused")
  local function whisper_from(nick)
    return log.wait_event(function(e) return e.type == "whisper" and e.from == nick end, 15)
  end
  local echo = whisper_from("阿明")
  check(echo and echo.to == "bea" and echo.text == "在吗", "whisper echo as %s", netlib.dump(echo))
  local answer = whisper_from("bea")
  check(answer and answer.to == "阿明" and answer.text == "在，阿明" and answer.mention == true,
    "bea's whisper as %s", netlib.dump(answer))
  local heard = log.wait_chat("收到 ack-1", 15)
  check(heard and heard.nick == "bea" and heard.channel == "team:1", "bea's team line as %s", netlib.dump(heard))
  check(m.leave_channel("trade") == true and log.wait(function() return not member_of("trade") end, 15),
    "trade not left")
  check(netlib.dump(m.status().channels) == '{[i1]="team:1"}', "in %s", netlib.dump(m.status().channels))
  -- The history keeps each kind with its fields.
  local kinds = {}
  for _, h in ipairs(m.history()) do kinds[h.type .. ":" .. (h.channel or "") .. ":" .. h.text] = true end
  check(kinds["chat:trade:卖剑"] and kinds["chat:team:1:集合"] and kinds["whisper::在，阿明"], "history %s",
    netlib.dump(m.history()))
  m.stop()
  print("ok channels and whispers")
else
  error("unknown mode " .. tostring(mode))
end
