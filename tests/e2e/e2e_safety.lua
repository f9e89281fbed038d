-- Blocks and reports against the reference server (run_e2e.sh mode
-- "safety"): alice blocks bob before he joins; bob's line and whisper never
-- reach her, while his renames (system lines) do; she unblocks him, his next
-- line reaches her, and she reports it by id and him by name (a reason of 250
-- characters, which the client cuts to 200; run_e2e.sh checks the report
-- file).
--
--   e2e_safety.lua alice|bob MODULE_DIR
--
-- The two synchronise through the room: bob waits for alice's lines, alice
-- for bob's renames and his line after the unblock. Every event is echoed to
-- stdout ("EV ..."); "FAIL <what>" on stderr and exit 1 on a failed check;
-- "PASS" and exit 0 at the end (e2e_lib.lua).
local role, module_dir = arg[1], arg[2]
assert(module_dir and (role == "alice" or role == "bob"), "usage: e2e_safety.lua alice|bob MODULE_DIR")
local t = dofile((arg[0]:match("^(.*)[/\\]") or ".") .. "/e2e_lib.lua")(role, module_dir)
local chat, check, same, same_list, await, events = t.chat, t.check, t.same, t.same_list, t.await, t.events

local RECEIVED = "已收到你的举报，我们会尽快处理"

local function find(pred)
  for _, e in ipairs(events) do
    if pred(e) then return e end
  end
end

local function await_event(what, pred)
  return await(what, function() return find(pred) end)
end

-- A line of nick with text, live or in the history of a welcome.
local function await_line(text, nick)
  return await(text, function()
    local function match(e) return e.type == "chat" and e.text == text and e.nick == nick end
    for _, h in ipairs(chat.history()) do
      if match(h) then return h end
    end
    return find(match)
  end)
end

local function await_system(text)
  return await_event(text, function(e) return e.type == "system" and e.text == text end)
end

local function count_system(text)
  local n = 0
  for _, e in ipairs(events) do
    if e.type == "system" and e.text == text then n = n + 1 end
  end
  return n
end

check(chat.start{ nick = role, client = "e2e", version = "1", overlay = false }, "start")
await_event("connected", function(e) return e.type == "status" and e.state == "connected" end)

if role == "alice" then
  same_list(chat.blocked(), {}, "no blocks at first")
  check(chat.block("bob"), "block accepted")
  await("the block listed", function() return #chat.blocked() == 1 end)
  same_list(chat.blocked(), { "bob" }, "blocked")
  check(chat.send_chat("A ready"), "send A ready")
  await_system("bobby 改名为 bob")
  check(chat.unblock("bob"), "unblock accepted")
  await("the unblock listed", function() return #chat.blocked() == 0 end)
  check(chat.send_chat("A unblocked"), "send A unblocked")
  local seen = await_line("B seen", "bob")
  -- Whatever of bob's came before his line would have arrived before it.
  check(not find(function(e) return e.text == "B hidden" or e.text == "B whisper hidden" end),
    "bob's lines while blocked were held back")
  check(chat.report(seen.id, "刷屏"), "report of a line accepted")
  check(chat.report("bob", string.rep("骂", 250)), "report of a nick accepted")
  await("both reports answered", function() return count_system(RECEIVED) == 2 end)
  check(chat.send_chat("A done"), "send A done")
  await_line("A done", "alice")
else
  await_line("A ready", "alice")
  check(chat.send_chat("B hidden"), "send B hidden")
  await_event("own line", function(e) return e.type == "chat" and e.text == "B hidden" end)
  check(chat.whisper("alice", "B whisper hidden"), "whisper accepted")
  await_event("own whisper", function(e) return e.type == "whisper" and e.text == "B whisper hidden" end)
  check(chat.set_nick("bobby"), "rename to bobby")
  await_event("nick_ok bobby", function(e) return e.type == "nick_ok" and e.nick == "bobby" end)
  check(chat.set_nick("bob"), "rename back to bob")
  await_event("nick_ok bob", function(e) return e.type == "nick_ok" and e.nick == "bob" end)
  await_line("A unblocked", "alice")
  check(chat.send_chat("B seen"), "send B seen")
  await_line("A done", "alice")
end

same(chat.stop(), true, "stop")
t.say("PASS", role)
os.exit(0)
