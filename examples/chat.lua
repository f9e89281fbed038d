-- A console chat room on the quav_chat_net module.
--
--   lua5.4 examples/chat.lua [--module-dir DIR] [--nick NAME] [--token TOKEN] [--script ROLE] [--seconds N]
--
-- With a terminal on stdin it is interactive: it prints the room (state
-- changes, the history when it connects, chat lines with their local time,
-- channel lines after their channel's tag, whispers, system lines and
-- errors) and sends every line typed; "/nick NAME" renames, "/who" lists who
-- is online, "/w NAME TEXT" whispers, "/c CHANNEL TEXT" says TEXT in a
-- channel (by its name or id), "/channels" lists them, "/quit" (or end of
-- input) leaves. That needs LuaSocket, to wait on stdin and the module at once.
--
-- With --script ROLE, or when stdin is not a terminal (role "amy" then), it
-- types a scripted conversation instead, through the same input handling:
--   amy, bob  two halves of one conversation (greetings, a date made in
--             their team channel, a whisper each way, /who); each waits for
--             the other's lines. They need join tokens (--token) that put both
--             in one team channel, "team:..." with --channel-prefix team:=队伍
--   buddy     keeps a room company: greets, then answers others' lines where
--             they came (the room, a channel, a whisper)
-- A script finds its peer under the peer's role name. It exits 0 once its
-- conversation is done (buddy: after --seconds), and 1 when a step is still
-- waiting after --seconds (default 30) or the room was never joined. Without
-- LuaSocket (lua.exe on Windows) only scripts run, paced by a busy wait on
-- os.clock.
--
-- --module-dir DIR is where quav_chat_net.so or quav_chat_net.dll lies
-- (default: the current directory and Lua's own cpath).

local function usage(message)
  io.stderr:write("chat.lua: ", message, "\n",
    "usage: chat.lua [--module-dir DIR] [--nick NAME] [--token TOKEN] [--script amy|bob|buddy] [--seconds N]\n")
  os.exit(2)
end

local opts = { seconds = 30 }
do
  local i = 1
  while i <= #arg do
    local name, value = arg[i], arg[i + 1]
    if name == "--module-dir" or name == "--nick" or name == "--token" or name == "--script" or name == "--seconds" then
      if value == nil then usage(name .. " needs a value") end
      opts[name:sub(3):gsub("-", "_")] = value
      i = i + 2
    else
      usage("unknown argument '" .. name .. "'")
    end
  end
  opts.seconds = tonumber(opts.seconds)
  if not opts.seconds or opts.seconds <= 0 then usage("--seconds wants a positive number") end
  local role = opts.script
  if role and role ~= "amy" and role ~= "bob" and role ~= "buddy" then
    usage("unknown script '" .. role .. "' (amy, bob or buddy)")
  end
end

local windows = package.config:sub(1, 1) == "\\"
if opts.module_dir then
  local dir = opts.module_dir:gsub("[/\\]$", "")
  package.cpath = dir .. "/?." .. (windows and "dll" or "so") .. ";" .. package.cpath
end
local chat = require("quav_chat_net")

-- Clock and waiting. LuaSocket gives wall time and a real sleep; without it
-- os.clock is the clock (wall time on Windows) and waiting spins on it.
local has_socket, socket = pcall(require, "socket")
local now, sleep
if has_socket then
  now, sleep = socket.gettime, socket.sleep
else
  now = os.clock
  sleep = function(seconds)
    local till = os.clock() + seconds
    while os.clock() < till do end
  end
end

local function out(text)
  io.stdout:write(text, "\n")
  io.stdout:flush()
end

local function stamp(ts)
  return os.date("%H:%M", ts > 0 and ts or os.time())
end

-- The room as printed -------------------------------------------------------

local CONNECTED_LINE = "^已连接到聊天服务器"
local heard = {}           -- lines received live ({type, nick, text, channel}), for the scripts
local printed = {}         -- chat lines and whispers printed, so history and events never repeat one
local who_asked_at = nil   -- a /who waiting for its answer (it comes as no event)

-- The display name the server gave channel id ("队伍"), else the id.
local function channel_name(id)
  for _, c in ipairs(chat.channels()) do
    if c.id == id then return c.name end
  end
  return id
end

-- The channel named by what the player typed: a name the server gave or an id.
local function find_channel(typed_name)
  for _, c in ipairs(chat.channels()) do
    if c.name == typed_name or c.id == typed_name then return c.id end
  end
  return nil
end

local function show_line(entry, live)
  if entry.type == "chat" or entry.type == "whisper" then
    local key = entry.id .. "\0" .. entry.nick .. "\0" .. entry.text
    if printed[key] then return end
    printed[key] = true
    local who = entry.nick
    if entry.type == "whisper" then
      who = "[私聊] " .. entry.nick .. " → " .. entry.to
    elseif entry.channel then
      who = "[" .. channel_name(entry.channel) .. "] " .. entry.nick
    end
    out(string.format("[%s] %s: %s", stamp(entry.ts), who, entry.text))
  else
    out(string.format("[%s] * %s", stamp(entry.ts), entry.text))
  end
  if live then
    heard[#heard + 1] = { type = entry.type, nick = entry.nick, text = entry.text, channel = entry.channel }
  end
end

-- The history the welcome brought, up to the line the library adds when it
-- connects; what follows that line also arrives as events.
local function show_history()
  local entries = chat.history()
  local last = #entries
  for i = #entries, 1, -1 do
    if entries[i].type == "system" and entries[i].text:find(CONNECTED_LINE) then last = i break end
  end
  for i = 1, last do show_line(entries[i], false) end
end

local function show_event(e)
  if e.type == "status" then
    if e.state == "connected" then
      show_history()
    else
      local word = e.state == "connecting" and "连接中" or "已断开"
      out(string.format("[%s] ~ %s%s", stamp(e.ts), word, e.text ~= "" and "：" .. e.text or ""))
    end
  elseif e.type == "chat" or e.type == "whisper" or e.type == "system" then
    show_line(e, true)
  elseif e.type == "nick_ok" then
    out(string.format("[%s] * 你的昵称现在是 %s", stamp(e.ts), e.nick))
  elseif e.type == "error" then
    out(string.format("[%s] ! %s", stamp(e.ts), e.text))
  end
end

local function show_who()
  local s = chat.status()
  if s.connected then
    out(string.format("[%s] * 在线 %d 人：%s", stamp(0), s.online, table.concat(s.users, "、")))
  else
    out(string.format("[%s] * 尚未连接（%s），连接后再查询", stamp(0), s.state))
  end
end

-- Input ----------------------------------------------------------------------

local HELP = "命令：/nick 新昵称  /who  /w 名字 内容  /c 频道 内容  /channels  /quit；其他内容直接发送"
local quitting = false

local function show_channels()
  local names = {}
  for _, c in ipairs(chat.channels()) do
    names[#names + 1] = c.name .. (c.member and "" or "（未加入）")
  end
  out("* 频道：" .. (#names > 0 and table.concat(names, "、") or "无（服务器不支持频道，或尚未连接）"))
end

-- One typed line: a command or a chat message.
local function handle_input(line)
  line = line:gsub("^%s+", ""):gsub("%s+$", "")
  if line == "" then return end
  local command, rest = line:match("^/(%S+)%s*(.-)$")
  local target, text = (rest or ""):match("^(%S+)%s+(.+)$")
  if not command then
    if not chat.send_chat(line) then out("! 发送失败（发送队列已满）") end
  elseif command == "w" and target then
    if not chat.whisper(target, text) then out("! 私聊失败（未连接，或服务器不支持私聊）") end
  elseif command == "c" and target then
    local id = find_channel(target)
    if not id then
      out("! 没有频道 " .. target .. "（/channels 查看）")
    elseif not chat.send_chat(text, id) then
      out("! 发送失败（未连接，或服务器不支持频道）")
    end
  elseif command == "channels" then
    show_channels()
  elseif command == "nick" and rest ~= "" then
    -- Offline, the name is kept for the next greeting.
    if not chat.set_nick(rest) then
      out("! 改名失败（发送队列已满）")
    elseif not chat.status().connected then
      out("* 连接后将使用昵称 " .. rest)
    end
  elseif command == "who" then
    if chat.request_who() then who_asked_at = now() end
  elseif command == "quit" then
    quitting = true
  else
    out(HELP)
  end
end

-- Scripts --------------------------------------------------------------------
-- Each step either types a line, or waits: for the room to be joined, for
-- the player to be in a channel (by its name), for a user to be in the room,
-- for a text to be heard (a line of the room, of a channel or a whisper that
-- arrived live: the history may hold lines of earlier conversations), or a
-- number of seconds.

local function typed(line) return { input = line } end
-- A room line, a line of the channel called channel ("队伍"), or a whisper.
local function hear(text) return { hear = text, kind = "room" } end
local function hear_in(channel, text) return { hear = text, kind = "channel", channel = channel } end
local function hear_whisper(text) return { hear = text, kind = "whisper" } end

local scripts = {
  amy = {
    { connected = true },
    { member = "队伍" },
    typed("/channels"),
    { present = "bob" },
    typed("大家好，我是 amy。"),
    hear("我是 bob"),
    typed("欢迎 bob！今晚一起打副本吗？"),
    hear("算我一个"),
    typed("/c 队伍 八点主城门口集合，别告诉别人。"),
    hear_in("队伍", "八点见"),
    typed("/w bob 记得带上药水。"),
    hear_whisper("药水带好了"),
    typed("/who"),
    { pause = 1 },
    typed("/quit"),
  },
  bob = {
    { connected = true },
    { member = "队伍" },
    hear("我是 amy"),
    typed("嗨 amy，我是 bob。"),
    hear("副本"),
    typed("好啊，算我一个！"),
    hear_in("队伍", "门口集合"),
    typed("/c 队伍 收到，八点见。"),
    hear_whisper("药水"),
    typed("/w amy 药水带好了，放心。"),
    { pause = 2 },
    typed("/quit"),
  },
}

-- Whether line (of heard) is of the kind a hear step waits for.
local function heard_where(step, line)
  if step.kind == "whisper" then return line.type == "whisper" end
  if step.kind == "channel" then return line.channel ~= nil and channel_name(line.channel) == step.channel end
  return line.type ~= "whisper" and line.channel == nil
end

local function step_done(step, started)
  if step.connected then return chat.status().connected end
  if step.member then
    for _, id in ipairs(chat.status().channels) do
      if channel_name(id) == step.member then return true end
    end
    return false
  end
  if step.present then
    for _, name in ipairs(chat.status().users) do
      if name == step.present then return true end
    end
    return false
  end
  if step.pause then return now() - started >= step.pause end
  for _, line in ipairs(heard) do
    if heard_where(step, line) and line.text:find(step.hear, 1, true) then return true end
  end
  return false
end

local function describe(step)
  if step.connected then return "连接聊天服务器" end
  if step.member then return "加入频道 " .. step.member .. "（需要带频道的登录令牌）" end
  if step.present then return step.present .. " 进入聊天室" end
  if step.kind == "whisper" then return "私聊 " .. step.hear end
  if step.kind == "channel" then return "[" .. step.channel .. "] " .. step.hear end
  return "听到 " .. step.hear
end

-- The script's turn, called once per loop, and what it is waiting for.
local function script_runner(steps)
  local index, started = 1, now()
  local function run()
    local step = steps[index]
    if not step then return end
    if step.input then
      out("> " .. step.input)
      handle_input(step.input)
      index, started = index + 1, now()
    elseif step_done(step, started) then
      index, started = index + 1, now()
    end
  end
  return run, function() return steps[index] and describe(steps[index]) or "?" end
end

-- buddy: answers the newest chat line of someone else, at most one a second.
local function buddy_runner()
  local greeted, answered, last_answer = false, 0, 0
  return function()
    local s = chat.status()
    if not s.connected then return end
    if not greeted then
      handle_input("大家好，我是 " .. s.nick .. "，陪你聊天。输入 /who 看看谁在线。")
      greeted = true
      answered = #heard
    end
    if answered < #heard and now() - last_answer >= 1 then
      answered = #heard
      local line = heard[answered]
      if line.nick ~= s.nick and (line.type == "chat" or line.type == "whisper") then
        local answer = "收到：" .. line.text
        if line.type == "whisper" then
          handle_input("/w " .. line.nick .. " " .. answer)
        elseif line.channel then
          handle_input("/c " .. line.channel .. " " .. answer)
        else
          handle_input(answer)
        end
        last_answer = now()
      end
    end
  end, function() return describe({ connected = true }) end
end

-- Main loop ------------------------------------------------------------------

local interactive = not opts.script and has_socket and not windows and os.execute("test -t 0")
local role = opts.script or "amy"

local options = { client = "chat.lua", version = "1.0", overlay = false, token = opts.token }
options.nick = opts.nick or (not interactive and role or nil)
if not chat.start(options) then
  io.stderr:write("chat.lua: the chat client could not start\n")
  os.exit(1)
end

local tick, waiting_for
if interactive then
  out("quav_chat_net 聊天室（" .. chat.platform() .. "）。" .. HELP)
  local stdin = { getfd = function() return 0 end }
  tick = function()
    local ready = socket.select({ stdin }, nil, 0.05)
    if #ready > 0 then
      local line = io.read("l")
      if line == nil then quitting = true else handle_input(line) end
    end
  end
else
  if not opts.script then
    out((has_socket and not windows and "（标准输入不是终端" or "（没有 LuaSocket，读不了终端") .. "：运行脚本 " .. role .. "）")
  end
  local run
  if role == "buddy" then run, waiting_for = buddy_runner() else run, waiting_for = script_runner(scripts[role]) end
  tick = function() run() sleep(0.05) end
end

local deadline = now() + opts.seconds
local timed_out, joined = false, false
while not quitting do
  for _, e in ipairs(chat.poll()) do
    if e.type == "status" and e.state == "connected" then joined = true end
    show_event(e)
  end
  if who_asked_at and now() - who_asked_at >= 0.3 then
    who_asked_at = nil
    show_who()
  end
  if not interactive and now() >= deadline then
    timed_out = role ~= "buddy" or not joined
    break
  end
  tick()
end
if who_asked_at then show_who() end

chat.stop()
if timed_out then
  io.stderr:write(string.format("chat.lua: script %s timed out after %g s waiting for: %s%s\n", role, opts.seconds,
    waiting_for(), joined and "" or " (never connected)"))
  os.exit(1)
end
out("再见！")
os.exit(0)
