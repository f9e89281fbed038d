-- The demo game's script: joins the chat room with the overlay on, shows the
-- newest chat lines in the game window, and calls poll() every frame.
--
-- Arguments (key=value after the script on the game_host command line):
--   nick=NAME        nickname to ask for (default: the library's)
--   expanded=0|1     open the overlay expanded (default 0: the compact bar)
--   hotkey=N         virtual-key code of the overlay hotkey (default F8)
--   cmd=PATH         a command file read every frame; one command per line:
--                      show | show_compact | hide | send TEXT | nick NAME | who
--                      clear | move X Y W H | minimize | restore | activate
--                      close_window | stop | start | text ID | view ID | clip TEXT
--                      game_ime 0|1 | quit
--   status=PATH      a file rewritten every 100 ms (and after each command)
--                    with key=value lines describing the game, the chat state,
--                    the history and the overlay window, ending with end=1
local chat = require("quav_chat_net")

local args = host.args
local lines = {}
local commands_done = 0
local cmd_bytes_done = 0
local last_status = -1000
local extra = {}      -- values reported by commands (stop time, control texts)
local quitting = false

local function start_chat()
  local options = { overlay = true, overlay_start_expanded = args.expanded == "1" }
  if args.nick then options.nick = args.nick end
  if args.hotkey then options.hotkey = tonumber(args.hotkey) end
  return chat.start(options)
end

local function add_line(text)
  lines[#lines + 1] = text
  if #lines > 12 then table.remove(lines, 1) end
  host.lines(lines)
end

local function escape(value)
  return (tostring(value):gsub("\\", "\\\\"):gsub("\n", "\\n"):gsub("\r", "\\r"))
end

local function write_status()
  if not args.status then return end
  local out = {}
  local function put(key, value) out[#out + 1] = key .. "=" .. escape(value) end
  put("ticks", host.ticks())
  put("done", commands_done)
  put("max_frame_ms", host.max_frame_ms())
  local s = chat.status()
  put("state", s.state)
  put("nick", s.nick)
  put("online", s.online)
  put("users", table.concat(s.users, ","))
  local h = chat.history()
  put("history_count", #h)
  for i, e in ipairs(h) do put("history." .. i, e.type .. "\t" .. e.nick .. "\t" .. e.text) end
  for key, value in pairs(host.probe()) do put("probe." .. key, value) end
  for key, value in pairs(extra) do put(key, value) end
  out[#out + 1] = "end=1\n"
  local f = io.open(args.status, "wb")
  if f then
    f:write(table.concat(out, "\n"))
    f:close()
  end
end

local handlers = {
  show = function() chat.overlay_show() end,
  show_compact = function() chat.overlay_show(false) end,
  hide = function() chat.overlay_hide() end,
  send = function(rest) extra.send_result = tostring(chat.send_chat(rest)) end,
  nick = function(rest) extra.nick_result = tostring(chat.set_nick(rest)) end,
  who = function() chat.request_who() end,
  clear = function() chat.clear_history() end,
  move = function(rest)
    local x, y, w, h = rest:match("^(%-?%d+) (%-?%d+) (%d+) (%d+)$")
    host.move(tonumber(x), tonumber(y), tonumber(w), tonumber(h))
  end,
  minimize = function() host.minimize() end,
  restore = function() host.restore() end,
  activate = function() host.activate() end,
  close_window = function() host.close_window() end,
  stop = function()
    host.untimed()
    local t0 = host.ticks()
    chat.stop()
    extra.stop_ms = host.ticks() - t0
  end,
  start = function()
    host.untimed()
    extra.start_result = tostring(start_chat())
  end,
  text = function(rest)
    host.untimed()
    extra["text." .. rest] = host.control_text(tonumber(rest)) or ""
  end,
  view = function(rest)
    host.untimed()
    for key, value in pairs(host.control_view(tonumber(rest)) or {}) do extra["view." .. rest .. "." .. key] = value end
  end,
  clip = function(rest) extra.clip_result = tostring(host.set_clipboard(rest)) end,
  game_ime = function(rest) extra.game_ime_result = tostring(host.set_game_ime(rest == "1")) end,
  quit = function() quitting = true end,
}

-- Runs the complete lines appended to the command file since the last frame.
local function run_commands()
  if not args.cmd then return false end
  local f = io.open(args.cmd, "rb")
  if not f then return false end
  local data = f:read("a")
  f:close()
  local ran = false
  while true do
    local nl = data:find("\n", cmd_bytes_done + 1, true)
    if not nl then break end
    local line = data:sub(cmd_bytes_done + 1, nl - 1):gsub("\r$", "")
    cmd_bytes_done = nl
    local word, rest = line:match("^(%S+) ?(.*)$")
    local handler = word and handlers[word]
    if handler then handler(rest) end
    commands_done = commands_done + 1
    ran = true
  end
  return ran
end

start_chat()
add_line("platform " .. chat.platform() .. ", overlay " .. tostring(chat.has_overlay()))

function frame()
  for _, e in ipairs(chat.poll()) do
    if e.type == "chat" then
      add_line(e.nick .. ": " .. e.text)
    elseif e.type == "status" then
      add_line("* " .. e.state)
    elseif e.text ~= "" then
      add_line("* " .. e.text)
    end
  end
  local ran = run_commands()
  local now = host.ticks()
  if ran or now - last_status >= 100 then
    write_status()
    last_status = now
  end
  return not quitting
end

function shutdown()
  chat.stop()
  write_status()
end
