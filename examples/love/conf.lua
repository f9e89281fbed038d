function love.conf(t)
  t.identity = "quav_chat_love" -- the save folder, where screenshots go
  t.window.title = "quav_chat_net in LÖVE"
  t.window.width, t.window.height = 800, 480
  t.modules.audio, t.modules.sound, t.modules.joystick = false, false, false
end
