-- The module against the "channels" scenario: a server with channels and
-- whispers. The channel list, status, channel lines and whispers as events
-- and history, a mention, joining and leaving, and the exact lines sent.
local netlib = dofile(arg[2] .. "/netlib.lua")
local check = netlib.check
local dump = netlib.dump
local m = netlib.load(arg[1])
local log = netlib.log(m)

local function check_dump(what, got, expected)
  check(dump(got) == expected, "%s:\n got      %s\n expected %s", what, dump(got), expected)
end

check(m.start({ nick = "lua测试", client = "lua-test", version = "9.9", overlay = false }), "start failed")
check(log.wait(function() return #m.channels() == 2 end, 10), "no channel list")
check_dump("channels", m.channels(), '{[i1]={["id"]="team:42",["joinable"]=false,["member"]=true,["name"]="队伍"},'
  .. '[i2]={["id"]="trade",["joinable"]=true,["member"]=false,["name"]="交易"}}')
check_dump("status channels", m.status().channels, '{[i1]="team:42"}')

check(m.send_chat("进攻", "team:42") == true, "team line refused")
local team = log.wait_event(function(e) return e.type == "chat" and e.text == "进攻" end, 5)
check_dump("team event", team, string.format('{["channel"]="team:42",["id"]=i%d,["nick"]="lua测试",["online"]=i3,'
  .. '["state"]="",["text"]="进攻",["ts"]=i1700000000,["type"]="chat"}', team and team.id or 0))

check(m.whisper("alice", "你好") == true, "whisper refused")
local reply = log.wait_event(function(e) return e.type == "whisper" and e.from == "alice" end, 5)
local echo = log.wait_event(function(e) return e.type == "whisper" and e.from == "lua测试" end, 0)
check_dump("whisper echo", echo, string.format('{["from"]="lua测试",["id"]=i%d,["nick"]="lua测试",["online"]=i3,'
  .. '["state"]="",["text"]="你好",["to"]="alice",["ts"]=i1700000000,["type"]="whisper"}', echo and echo.id or 0))
check_dump("whisper reply", reply, string.format('{["from"]="alice",["id"]=i%d,["mention"]=true,["nick"]="alice",'
  .. '["online"]=i3,["state"]="",["text"]="收到，lua测试",["to"]="lua测试",["ts"]=i1700000000,["type"]="whisper"}',
  reply and reply.id or 0))

check(m.join_channel("trade") == true, "join refused")
check(log.wait(function() return #m.status().channels == 2 end, 5), "trade not joined")
check(m.send_chat("卖剑", "trade") == true, "trade line refused")
check(log.wait_chat("卖剑", 5), "trade echo")
check(m.leave_channel("trade") == true, "leave refused")
check(log.wait(function() return #m.status().channels == 1 end, 5), "trade not left")
check(m.join_channel("Not An Id") == false, "invalid id taken")
check(m.send_chat("room line", nil) == true and m.send_chat("room line", "") == true, "nil and \"\" are the room")
check(log.wait(function()
  local n = 0
  for _, e in ipairs(log.events) do if e.type == "chat" and e.text == "room line" then n = n + 1 end end
  return n == 2
end, 5), "room line echoes")
local room_echo = log.wait_event(function(e) return e.type == "chat" and e.text == "room line" end, 0)
check(room_echo.channel == nil and room_echo.mention == nil, "a room line has its seven fields")

-- history() carries the channel lines (the team's older one first) and the
-- whispers with from and to.
local kinds = {}
for _, h in ipairs(m.history()) do
  if h.id > 0 then kinds[#kinds + 1] = h.type .. "|" .. (h.channel or "") .. "|" .. (h.from or h.nick) .. "|" .. h.text end
end
check_dump("history kinds", kinds, '{[i1]="chat||old|earlier",[i2]="chat|team:42|alice|集合",'
  .. '[i3]="chat|team:42|lua测试|进攻",[i4]="whisper||lua测试|你好",[i5]="whisper||alice|收到，lua测试",'
  .. '[i6]="chat|trade|lua测试|卖剑",[i7]="chat||lua测试|room line",[i8]="chat||lua测试|room line"}')

-- Blocks: the server's list after each change; reports: its system line.
check_dump("no blocks yet", m.blocked(), '{}')
check(m.block("bob") == true and m.block("小红") == true, "block refused")
check(log.wait(function() return #m.blocked() == 2 end, 5), "blocks not listed")
check_dump("blocked", m.blocked(), '{[i1]="bob",[i2]="小红"}')
check(m.unblock("bob") == true, "unblock refused")
check(log.wait(function() return #m.blocked() == 1 end, 5), "unblock not listed")
check_dump("blocked after unblock", m.blocked(), '{[i1]="小红"}')
check(m.block("") == false and m.unblock("") == false, "block of an empty nick taken")
local received = "已收到你的举报，我们会尽快处理"
local reports_from = #log.events
check(m.report(1, "刷屏") == true, "report of a line refused")
check(m.report("alice", string.rep("骂", 250)) == true, "report of a nick refused")
for _, bad in ipairs({ 0, -3, 1.5 }) do check(m.report(bad, "x") == false, "report of id %s taken", tostring(bad)) end
check(m.report("", "x") == false, "report of an empty nick taken")
local ok, err = pcall(m.report, {}, "x")
check(not ok and tostring(err):find("bad argument #1", 1, true), "report({}): %s", tostring(err))
ok, err = pcall(m.report, 1, {})
check(not ok and tostring(err):find("bad argument #2", 1, true), "report(1, {}): %s", tostring(err))
check(log.wait(function()
  local n = 0
  for i = reports_from + 1, #log.events do
    if log.events[i].type == "system" and log.events[i].text == received then n = n + 1 end
  end
  return n == 2
end, 5), "two reports answered")

check(m.send_chat("__end__") == true, "end refused")
check(log.wait_chat("__end__", 5), "end echo")
check(m.stop() == true, "stop")
