-- A small LÖVE game with the chat: it joins the room, says hello, and draws
-- the room (connection, players online, the newest lines) with LÖVE's own
-- text drawing. Put quav_chat_net.so (Linux) or quav_chat_net.dll (Windows)
-- where the game's package.cpath looks: next to the game ("./?.so" comes
-- first), or set package.cpath before the require.
--
--   love examples/love              play: type a line and press Enter
--   love examples/love --test 20    say hello, wait for its echo, save a
--                                   screenshot (love-example.png in the save
--                                   folder) and quit; exit 1 after 20 s
local chat = require("quav_chat_net")

local NICK = "LÖVE玩家"
local HELLO = "大家好，我在 LÖVE 里聊天"
local KEEP = 14 -- lines kept on screen

local font
local transcript = {} -- the newest lines: {nick, text, system}
local status = chat.status()
local typed = ""
local greeted = false
local test -- { deadline, echoed, shot } with --test

-- LÖVE's default font has no Chinese: a system font with CJK glyphs when one
-- is there (read as data, since love.filesystem sees only the game's files).
local function load_font(size)
  local candidates = {
    "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
    "C:/Windows/Fonts/msyh.ttc",
    "/System/Library/Fonts/PingFang.ttc",
  }
  for _, path in ipairs(candidates) do
    local f = io.open(path, "rb")
    if f then
      local data = f:read("*a")
      f:close()
      return love.graphics.newFont(love.filesystem.newFileData(data, path:match("[^/]+$")), size)
    end
  end
  return love.graphics.newFont(size)
end

local function add_line(nick, text, system)
  transcript[#transcript + 1] = { nick = nick, text = text, system = system }
  if #transcript > KEEP then table.remove(transcript, 1) end
end

function love.load(args)
  for i = 1, #args do
    if args[i] == "--test" then test = { deadline = love.timer.getTime() + (tonumber(args[i + 1]) or 20) } end
  end
  font = load_font(18)
  love.graphics.setFont(font)
  love.keyboard.setKeyRepeat(true)
  chat.start({ nick = NICK, client = "love", version = "1.0", overlay = false })
end

function love.update()
  for _, e in ipairs(chat.poll()) do
    if e.type == "chat" then
      add_line(e.nick, e.text, false)
      if test and e.nick == NICK and e.text == HELLO then test.echoed = true end
    elseif e.type == "system" or e.type == "error" then
      add_line("", e.text, true)
    elseif e.type == "status" and e.state == "connected" then
      -- The welcome brought the room's recent lines: start the transcript from them.
      transcript = {}
      for _, h in ipairs(chat.history()) do add_line(h.nick, h.text, h.type == "system") end
      if not greeted then greeted = chat.send_chat(HELLO) end
    end
  end
  status = chat.status()
  if not test then return end
  if test.echoed and not test.shot then
    -- Taken once this frame is drawn, the echo with it.
    test.shot = true
    love.graphics.captureScreenshot(function(image)
      image:encode("png", "love-example.png")
      print("love-example: echo shown, screenshot saved")
      love.event.quit(0)
    end)
  elseif not test.shot and love.timer.getTime() > test.deadline then
    print("love-example: no echo within the time")
    love.event.quit(1)
  end
end

function love.textinput(t) typed = typed .. t end

function love.keypressed(key)
  if key == "return" and typed ~= "" then
    chat.send_chat(typed)
    typed = ""
  elseif key == "backspace" then
    -- Drop the last UTF-8 character: its lead byte and continuation bytes.
    typed = typed:gsub("[%z\1-\127\194-\244][\128-\191]*$", "")
  elseif key == "escape" then
    love.event.quit()
  end
end

function love.draw()
  local w, h = love.graphics.getDimensions()
  love.graphics.clear(0.09, 0.10, 0.13)
  -- The header: connection and nickname.
  love.graphics.setColor(0.16, 0.18, 0.24)
  love.graphics.rectangle("fill", 0, 0, w, 40)
  local dot = status.connected and { 0.30, 0.85, 0.40 } or { 0.90, 0.60, 0.20 }
  love.graphics.setColor(dot)
  love.graphics.circle("fill", 20, 20, 7)
  love.graphics.setColor(1, 1, 1)
  love.graphics.print(string.format("聊天室 · %s · %s · 在线 %d 人", status.state, status.nick, status.online), 36, 9)
  -- The players online, on the right.
  local list_x = w - 200
  love.graphics.setColor(0.13, 0.14, 0.19)
  love.graphics.rectangle("fill", list_x, 40, 200, h - 40)
  love.graphics.setColor(0.70, 0.75, 0.85)
  love.graphics.print("在线玩家", list_x + 12, 50)
  for i, name in ipairs(status.users) do
    love.graphics.setColor(name == status.nick and { 1, 0.85, 0.35 } or { 0.90, 0.92, 0.96 })
    love.graphics.print(name, list_x + 12, 54 + i * 26)
  end
  -- The transcript.
  for i, line in ipairs(transcript) do
    local y = 50 + (i - 1) * 26
    if line.system then
      love.graphics.setColor(0.60, 0.65, 0.72)
      love.graphics.print(line.text, 16, y)
    else
      love.graphics.setColor(0.45, 0.75, 1.0)
      love.graphics.print(line.nick .. "：", 16, y)
      love.graphics.setColor(0.95, 0.95, 0.95)
      love.graphics.print(line.text, 16 + font:getWidth(line.nick .. "："), y)
    end
  end
  -- The input line.
  love.graphics.setColor(0.16, 0.18, 0.24)
  love.graphics.rectangle("fill", 8, h - 40, list_x - 16, 32)
  love.graphics.setColor(1, 1, 1)
  love.graphics.print("> " .. typed, 16, h - 35)
end

function love.quit()
  chat.stop()
end
