-- The module against the "room" scenario of tests/support/chat_test_server.py:
-- wrong argument types, start options, the greeting, chat, nick and who, and the stop.
-- arg[1]: directory of the module; arg[2]: directory of this script.
local netlib = dofile(arg[2] .. "/netlib.lua")
local check = netlib.check
local m = netlib.load(arg[1])
local log = netlib.log(m)

-- Arguments of the wrong type raise Lua's own argument error.
for _, call in ipairs({
  function() return m.send_chat({}) end,
  function() return m.send_chat() end,
  function() return m.send_chat(nil) end,
  function() return m.set_nick(true) end,
  function() return m.set_nick(function() end) end,
}) do
  local ok, err = pcall(call)
  check(not ok and tostring(err):find("bad argument #1", 1, true), "expected an argument error, got %s", tostring(err))
end
check(m.send_chat("") == false, "empty chat accepted")
check(m.set_nick("") == false, "empty nick accepted")
-- No run yet: the next start would drop the line, so it is refused.
check(m.send_chat("too early") == false, "chat accepted before any start")
check(m.request_who() == false, "who accepted before any start")

check(m.start({ nick = "lua测试", client = "lua-test", version = "9.9", overlay = false, hotkey = "F8" }) == true,
  "start failed")
check(log.wait(function() return m.status().state == "connected" end, 10), "never connected")
log.pump() -- the connected event was queued together with the state

local s = m.status()
check(s.nick == "lua测试" and s.online == 3 and s.connected == true and s.last_error == "",
  "status after welcome: %s %s %s", s.nick, tostring(s.online), s.last_error)
check(#s.users == 3 and s.users[1] == "lua测试" and s.users[2] == "alice", "users %d", #s.users)
local h = m.history()
check(#h == 2 and h[1].text == "earlier" and h[1].id == 1 and h[1].ts == 100, "welcome history")
check(h[2].type == "system" and h[2].text == "已连接到聊天服务器（当前在线 3 人，昵称：lua测试）", "connected line: %s", h[2].text)
local connecting = log.find(function(e) return e.type == "status" and e.state == "connecting" end)
local connected, ce = log.find(function(e) return e.type == "status" and e.state == "connected" end)
check(connecting and connected and connecting < connected, "status events in order")
check(ce.online == 3 and ce.nick == "lua测试" and ce.text == "", "connected event fields")

check(m.send_chat("你好，世界") == true, "chat refused")
check(m.send_chat(12) == true, "number not taken as text")
check(m.send_chat("tab\there \"q\"") == true, "chat refused")
local e12 = log.wait_chat("12", 5)
check(e12 and e12.ts == 1700000000 and e12.nick == "lua测试" and e12.id == 2, "echo of 12")
check(log.wait_chat("tab\there \"q\"", 5), "escaped chat echo")
local ec = log.wait_chat("你好，世界", 0)
check(ec.id == 1 and ec.online == 3 and ec.state == "", "chat event fields")

-- Whole results, every key and value: what poll, history and status hand over.
local dump = netlib.dump
local function check_dump(what, got, expected)
  check(dump(got) == expected, "%s:\n got      %s\n expected %s", what, dump(got), expected)
end
check_dump("chat event", ec,
  '{["id"]=i1,["nick"]="lua测试",["online"]=i3,["state"]="",["text"]="你好，世界",["ts"]=i1700000000,["type"]="chat"}')
check(ce.ts > 0, "status event time")
check_dump("status event", ce, string.format(
  '{["id"]=i0,["nick"]="lua测试",["online"]=i3,["state"]="connected",["text"]="",["ts"]=i%d,["type"]="status"}', ce.ts))
local hist = m.history()
check_dump("history", hist, string.format('{[i1]={["id"]=i1,["nick"]="old",["text"]="earlier",["ts"]=i100,["type"]="chat"},'
  .. '[i2]={["id"]=i0,["nick"]="",["text"]="已连接到聊天服务器（当前在线 3 人，昵称：lua测试）",["ts"]=i%d,["type"]="system"},'
  .. '[i3]={["id"]=i1,["nick"]="lua测试",["text"]="你好，世界",["ts"]=i1700000000,["type"]="chat"},'
  .. '[i4]={["id"]=i2,["nick"]="lua测试",["text"]="12",["ts"]=i1700000000,["type"]="chat"},'
  .. '[i5]={["id"]=i3,["nick"]="lua测试",["text"]="tab\\9here \\"q\\"",["ts"]=i1700000000,["type"]="chat"}}', hist[2].ts))
check_dump("status", m.status(), '{["channels"]={},["connected"]=true,["last_error"]="",["nick"]="lua测试",["online"]=i3,'
  .. '["state"]="connected",["users"]={[i1]="lua测试",[i2]="alice",[i3]="bob"}}')

check(m.set_nick("新昵称") == true, "set_nick refused")
local ok_event = log.wait_event(function(e) return e.type == "nick_ok" end, 5)
check(ok_event and ok_event.nick == "新昵称", "nick_ok event")
check(m.status().nick == "新昵称", "nick after nick_ok")
check(m.status().users[1] == "lua测试", "nick_ok carries no user list")

-- This server announced no features: every request of the additions is refused.
check(m.send_chat("x", "team:1") == false and m.whisper("alice", "x") == false, "additions to an old server")
check(m.join_channel("trade") == false and m.leave_channel("trade") == false, "joins to an old server")
check(m.block("alice") == false and m.unblock("alice") == false, "blocks to an old server")
check(m.report(1, "x") == false and m.report("alice", "x") == false, "reports to an old server")
check(#m.blocked() == 0, "blocks from an old server")
check(m.request_who("arguments", "are", "ignored") == true, "who refused")
check(m.overlay_show("x") == true and m.overlay_hide(1) == true, "overlay calls without an overlay")
-- The presence answering who brings the user list with the new name.
check(log.wait(function() return m.status().users[1] == "新昵称" end, 5), "presence not applied")
check_dump("status after presence", m.status(), '{["channels"]={},["connected"]=true,["last_error"]="",["nick"]="新昵称",["online"]=i3,'
  .. '["state"]="connected",["users"]={[i1]="新昵称",[i2]="alice",[i3]="bob"}}')

check(m.send_chat("__end__") == true, "end refused")
check(log.wait_chat("__end__", 5), "end echo")
check(m.stop() == true, "stop")
log.pump()
local last = log.events[#log.events]
check(last.type == "status" and last.state == "disconnected" and last.text == "", "final event %s/%s", last.type, last.state)
check(m.status().state == "disconnected" and m.status().online == 0, "status after stop")
check(m.stop() == true, "second stop")
check(m.send_chat("too late") == false, "chat accepted after the stop")
check(m.request_who() == false, "who accepted after the stop")
print("net_room.lua: ok")
