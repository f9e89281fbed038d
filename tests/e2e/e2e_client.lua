-- One of the two clients of the end-to-end run, on the real module and the
-- reference server (run_e2e.sh starts the server, both clients, and restarts
-- the server between the two halves).
--
--   e2e_client.lua alice|bob MODULE_DIR
--
-- alice joins an empty room and leaves two lines; bob joins after them. They
-- then talk both ways, bob renames and runs into alice's name, alice asks
-- who is online and overruns the chat rate limit. Then the server stops: both
-- print "MARK offline" once they have seen it go (bob has asked for a new name
-- by then) and "MARK retry-failed" after their first attempt to reconnect; the
-- server comes back, and they check that they reconnect by themselves under
-- the names they asked for, get the history again with the ids it had, and
-- deliver what they sent while offline.
--
-- The two synchronise through the room itself: each waits for the other's
-- lines. Every event is echoed to stdout ("EV ..."); a failed check prints
-- "FAIL <what>" to stderr and exits 1; "PASS" and exit 0 at the end.

local role, module_dir = arg[1], arg[2]
assert(module_dir and (role == "alice" or role == "bob"), "usage: e2e_client.lua alice|bob MODULE_DIR")
local t = dofile((arg[0]:match("^(.*)[/\\]") or ".") .. "/e2e_lib.lua")(role, module_dir)
local chat, clock, nap, say, fail, check = t.chat, t.clock, t.nap, t.say, t.fail, t.check
local same, same_list = t.same, t.same_list
local events, pump, await = t.events, t.pump, t.await

-- The first event after position `from` (default 0) that pred accepts, and
-- its position.
local function await_event(what, pred, from, seconds)
  local index = (from or 0) + 1
  local found = await(what, function()
    while events[index] do
      if pred(events[index]) then return index end
      index = index + 1
    end
  end, seconds)
  return events[found], found
end

local function chat_event(text, nick)
  return function(e) return e.type == "chat" and e.text == text and (nick == nil or e.nick == nick) end
end

local function system_event(text)
  return function(e) return e.type == "system" and e.text == text end
end

-- A chat line, whether it arrived live or in the history of a welcome.
local function await_line(text, nick)
  return await(text, function()
    for i = 1, #events do
      if chat_event(text, nick)(events[i]) then return events[i] end
    end
    for _, h in ipairs(chat.history()) do
      if chat_event(text, nick)(h) then return h end
    end
  end)
end

local function history_ids()
  local ids = {}
  for _, h in ipairs(chat.history()) do
    if h.type == "chat" then ids[h.text] = h.id end
  end
  return ids
end

-- Sends a line, waits for the room to send it back, and checks the echo.
local function send(text, nick)
  local from = #events
  check(chat.send_chat(text), "send_chat accepts " .. text)
  local e = await_event("own line " .. text, chat_event(text), from)
  same(e.nick, nick, "sender of " .. text)
  check(math.abs(e.ts - os.time()) <= 5, "time of " .. text, tostring(e.ts))
  return e
end

local CONNECTED = "已连接到聊天服务器（当前在线 %d 人，昵称：%s）"
local TOO_FAST = "发送太快了，请稍后再试"
local NICK_TAKEN = "昵称已被占用"

local function connected_status(from)
  return await_event("connected", function(e) return e.type == "status" and e.state == "connected" end, from)
end

-- The first half: everything before the server restart. Returns the ids of
-- the chat lines seen, by text.
local function first_half()
  if role == "alice" then
    local e = connected_status()
    same(e.nick, "alice", "nick in the connected event")
    same(e.online, 1, "online in the connected event")
    local s = chat.status()
    same(s.state, "connected", "status state")
    same(s.connected, true, "status connected")
    same(s.nick, "alice", "status nick")
    same(s.online, 1, "status online")
    same(s.last_error, "", "status last_error")
    same_list(s.users, { "alice" }, "users of an empty room")
    local h = chat.history()
    same(#h, 1, "history of a fresh server")
    same(h[1].type, "system", "connected line type")
    same(h[1].text, CONNECTED:format(1, "alice"), "connected line")

    local a1 = send("A1 你好，我是 alice", "alice")
    local a2 = send("A2 第二行", "alice")
    check(a1.id >= 1 and a2.id == a1.id + 1, "ids count up", a1.id .. " " .. a2.id)
    say("MARK seeded")

    local joined = await_event("bob joins", system_event("bob 加入了聊天室"))
    same(joined.online, 2, "online after bob joined")
    -- The join notice carries the count; the list follows within a second.
    await("users after bob joined", function()
      return table.concat(chat.status().users, ",") == "alice,bob"
    end)
    local b1 = await_event("B1", chat_event("B1 你好 alice", "bob"))
    check(b1.id > a2.id, "bob's line has a later id")
    send("A3 回复 bob", "alice")
    await_event("bob renames", system_event("bob 改名为 bobby"))
    await_event("B2", chat_event("B2 我改名了", "bobby"))

    check(chat.request_who(), "request_who accepted")
    await("who lists both", function()
      local st = chat.status()
      return st.online == 2 and table.concat(st.users, ",") == "alice,bobby"
    end)

    -- Eight lines at once overrun the allowance (five at most, one more a second).
    local from = #events
    for i = 1, 8 do check(chat.send_chat("burst " .. i), "send_chat burst " .. i) end
    local accepted, refused = 0, 0
    await("eight answers to the burst", function()
      accepted, refused = 0, 0
      for i = from + 1, #events do
        local e = events[i]
        if e.type == "chat" and e.text:match("^burst %d$") then accepted = accepted + 1 end
        if e.type == "error" then
          same(e.text, TOO_FAST, "rate limit reason")
          same(e.nick, "", "error event nick")
          refused = refused + 1
        end
      end
      return accepted + refused == 8
    end)
    check(refused >= 3 and accepted >= 1, "burst refused in part", accepted .. " accepted, " .. refused .. " refused")
    local h2 = chat.history()
    same(h2[#h2].type, "system", "a refusal is a system line in the history")
    same(h2[#h2].text, TOO_FAST, "refusal text in the history")
    -- The allowance refills at one line a second.
    await("the count line is accepted", function()
      local before = #events
      chat.send_chat("A-burst-count " .. accepted)
      local answer = await_event("answer to the count line", function(e)
        return e.type == "error" or (e.type == "chat" and e.text:match("^A%-burst%-count"))
      end, before)
      if answer.type == "chat" then return true end
      local pause = clock() + 0.5
      while clock() < pause do pump() nap() end
    end)
    await_event("bob saw the burst", chat_event("B-burst-ok", "bobby"))
  else
    local e = connected_status()
    same(e.nick, "bob", "nick in the connected event")
    same(e.online, 2, "online in the connected event")
    same_list(chat.status().users, { "alice", "bob" }, "users when bob joins")
    local h = chat.history()
    same(#h, 3, "history length on joining")
    same(h[1].type .. "|" .. h[1].nick .. "|" .. h[1].text, "chat|alice|A1 你好，我是 alice", "history line 1")
    same(h[2].type .. "|" .. h[2].nick .. "|" .. h[2].text, "chat|alice|A2 第二行", "history line 2")
    check(h[1].id >= 1 and h[2].id == h[1].id + 1, "history ids", h[1].id .. " " .. h[2].id)
    check(math.abs(h[1].ts - os.time()) <= 30, "history ts", tostring(h[1].ts))
    same(h[3].type .. "|" .. h[3].text, "system|" .. CONNECTED:format(2, "bob"), "connected line")

    send("B1 你好 alice", "bob")
    await_event("A3", chat_event("A3 回复 bob", "alice"))

    local from = #events
    check(chat.set_nick("bobby"), "set_nick accepted")
    local ok = await_event("nick_ok", function(ev) return ev.type == "nick_ok" end, from)
    same(ok.nick, "bobby", "nick_ok nick")
    same(chat.status().nick, "bobby", "nick after nick_ok")
    await_event("own rename announced", system_event("bob 改名为 bobby"), from)

    from = #events
    check(chat.set_nick("alice"), "set_nick alice accepted")
    local err = await_event("nick collision", function(ev) return ev.type == "error" end, from)
    same(err.text, NICK_TAKEN, "collision reason")
    same(chat.status().nick, "bobby", "nick after a refused rename")
    send("B2 我改名了", "bobby")

    local count_line = await_event("A's burst count", function(ev)
      return ev.type == "chat" and ev.text:match("^A%-burst%-count %d+$")
    end)
    local want = tonumber(count_line.text:match("%d+$"))
    local seen, last_n, last_id = 0, 0, 0
    for _, ev in ipairs(events) do
      local n = ev.type == "chat" and tonumber(ev.text:match("^burst (%d)$"))
      if n then
        check(n > last_n and ev.id > last_id and ev.nick == "alice", "burst lines in order", ev.text)
        seen, last_n, last_id = seen + 1, n, ev.id
      end
    end
    same(seen, want, "burst lines bob received")
    send("B-burst-ok", "bobby")
  end
  return history_ids()
end

-- The second half: the server goes away and comes back with its history file.
-- While offline, bob asks for a new name, which his next greeting carries.
local function second_half(ids_before)
  local me = role == "alice" and "alice" or "鲍勃"
  local peer = role == "alice" and "鲍勃" or "alice"
  local mine = role == "alice" and "A-offline 断线时发送" or "B-offline 断线时发送"
  local theirs = role == "alice" and "B-offline 断线时发送" or "A-offline 断线时发送"
  local ready_at = #events
  say("MARK restart-ready")
  local drop, dropped_at = await_event("the connection drops", function(e)
    return e.type == "status" and e.state ~= "connected"
  end, ready_at, 30)
  check(drop.state == "connecting" or drop.state == "disconnected", "state after the drop", drop.state)
  local s = chat.status()
  same(s.connected, false, "status after the drop")
  same(s.online, 0, "online after the drop")
  same(#s.users, 0, "users after the drop")
  if role == "bob" then
    check(chat.set_nick(me), "set_nick while offline")
    same(chat.status().nick, "bobby", "nick before the next greeting")
  end
  check(chat.send_chat(mine), "send_chat queues while offline")
  say("MARK offline")
  -- The server stays away until both have seen a retry fail.
  local _, retried_at = await_event("a retry", function(e)
    return e.type == "status" and e.state == "connecting"
  end, dropped_at)
  local _, failed_at = await_event("the retry failing", function(e)
    return e.type == "status" and e.state == "disconnected"
  end, retried_at)
  say("MARK retry-failed")

  local back = connected_status(failed_at)
  same(back.nick, me, "name after reconnecting")
  local connected_as
  for _, h in ipairs(chat.history()) do
    connected_as = h.type == "system" and h.text:match("^已连接到聊天服务器（当前在线 %d+ 人，昵称：(.*)）$") or connected_as
  end
  same(connected_as, me, "connected line after reconnecting")
  local ids_after = history_ids()
  for _, text in ipairs({ "A1 你好，我是 alice", "A2 第二行", "B1 你好 alice", "A3 回复 bob", "B2 我改名了" }) do
    check(ids_before[text] ~= nil, "line seen before the restart", text)
    same(ids_after[text], ids_before[text], "id of '" .. text .. "' after the restart")
  end
  local own = await_line(mine, me)
  local max_before = 0
  for _, id in pairs(ids_before) do max_before = math.max(max_before, id) end
  check(own.id > max_before, "ids go on after the restart", own.id .. " after " .. max_before)
  await_line(theirs, peer)

  if role == "alice" then
    local from = #events
    send("A-done", "alice")
    await_event("B-done", chat_event("B-done", peer), from)
  else
    await_line("A-done", "alice")
    send("B-done", me)
  end
end

check(chat.start{ nick = role, client = "e2e", version = "1", overlay = false }, "start")
second_half(first_half())
same(chat.stop(), true, "stop")
same(chat.status().state, "disconnected", "state after stop")
say("PASS", role)
os.exit(0)
