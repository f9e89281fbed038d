-- One of the two players of the cluster run (cluster_clients_test.cpp), on
-- the real module pointed at HAProxy in front of three nodes. ana joins
-- first and ben after her, so that they land on different nodes; they greet
-- each other across nodes. Then the test kills ana's node: ana must see the
-- connection go and come back by herself through HAProxy within her back-off
-- (4 s after a drop, then the connect), and her next line must reach ben; ben
-- must see the room count her once again once the dead node's presence has
-- expired, and then answers her.
--
--   cluster_client.lua ana|ben E2E_DIR MODULE_DIR
--
-- Prints "MARK joined", "MARK chatted" (the test kills ana's node after
-- both), and for ana "MARK offline" and "MARK back". Every event is echoed
-- ("EV ..."); "FAIL <what>" on stderr and exit 1 on a failed check; "PASS"
-- and exit 0 at the end.
local role, e2e_dir, module_dir = arg[1], arg[2], arg[3]
assert(module_dir and (role == "ana" or role == "ben"), "usage: cluster_client.lua ana|ben E2E_DIR MODULE_DIR")
local t = dofile(e2e_dir .. "/e2e_lib.lua")(role, module_dir)
local chat, clock, say, fail, check, await, events = t.chat, t.clock, t.say, t.fail, t.check, t.await, t.events

local function find_chat(text)
  for _, e in ipairs(events) do
    if e.type == "chat" and e.text == text then return e end
  end
end

-- The user list, sorted: the nodes' lists come together in no set order.
local function users()
  local list = {}
  for i, nick in ipairs(chat.status().users) do list[i] = nick end
  table.sort(list)
  return table.concat(list, ",")
end

-- Waits like t.await, asking who is online once a second: another node's
-- join or leave alone sends this client nothing.
local function await_room(what, cond, seconds)
  local next_who = 0
  return await(what, function()
    if clock() >= next_who then
      chat.request_who()
      next_who = clock() + 1
    end
    return cond()
  end, seconds)
end

if not chat.start{ nick = role, client = "cluster", version = "1", overlay = false } then fail("start") end
await("connected", function() return chat.status().state == "connected" end, 30)
say("MARK joined")

if role == "ana" then
  await_room("ben in the user list", function() return chat.status().online == 2 end, 30)
  t.same(users(), "ana,ben", "users once ben joined")
  check(chat.send_chat("ana 你好"), "send_chat")
  local reply = await("ben's reply", function() return find_chat("ben 你好 ana") end)
  t.same(reply.nick, "ben", "reply sender")
  say("MARK chatted")

  await("the drop", function() return chat.status().state ~= "connected" end, 30)
  local dropped = clock()
  say("MARK offline")
  await("reconnected", function() return chat.status().state == "connected" end, 20)
  local took = clock() - dropped
  check(took < 8, "back within the back-off", string.format("%.1f s", took))
  say("MARK back")
  check(chat.send_chat("ana 回来了"), "send_chat after the reconnect")
  await("ben saw it", function() return find_chat("ben 看到了") end, 30)
else
  local hello = await("ana's line", function() return find_chat("ana 你好") end, 30)
  t.same(hello.nick, "ana", "sender")
  t.same(chat.status().online, 2, "online")
  check(chat.send_chat("ben 你好 ana"), "send_chat")
  say("MARK chatted")

  local back = await("ana's line after her node died", function() return find_chat("ana 回来了") end, 40)
  check(back.nick:sub(1, 3) == "ana", "sender after the reconnect", back.nick)
  -- Her old self leaves with the dead node's presence; then ben answers,
  -- which ends her run.
  await_room("the room counts ana once", function()
    local s = chat.status()
    return s.online == 2 and users():find("ben", 1, true) and users():find(back.nick, 1, true)
  end, 20)
  check(chat.send_chat("ben 看到了"), "send_chat the answer")
  await("the answer's echo", function() return find_chat("ben 看到了") end)
end
chat.stop()
io.stdout:write("PASS ", role, "\n")
os.exit(0)
