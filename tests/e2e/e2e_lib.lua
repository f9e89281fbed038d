-- What the end-to-end clients share: loading the module, a clock that works
-- without LuaSocket, checks that end the client with "FAIL <what>", and the
-- log of every event polled, echoed to stdout ("EV ...").
--
--   local t = dofile(dir .. "/e2e_lib.lua")(role, module_dir)
--   t.chat, t.clock, t.nap, t.say, t.fail, t.check, t.same, t.same_list,
--   t.events, t.pump, t.await
return function(role, module_dir)
  local t = {}
  local windows = package.config:sub(1, 1) == "\\"
  package.cpath = module_dir .. "/?." .. (windows and "dll" or "so") .. ";" .. package.cpath
  local chat = require("quav_chat_net")
  t.chat = chat

  -- LuaSocket where there is one; lua.exe under Wine has none and spins on
  -- os.clock (wall time on Windows).
  local has_socket, socket = pcall(require, "socket")
  t.clock = has_socket and socket.gettime or os.clock
  function t.nap()
    if has_socket then socket.sleep(0.02) return end
    local till = os.clock() + 0.02
    while os.clock() < till do end
  end

  function t.say(...)
    io.stdout:write(table.concat({ ... }, " "), "\n")
    io.stdout:flush()
  end

  function t.fail(what, detail)
    io.stderr:write("FAIL ", role, ": ", what, detail and (" (" .. detail .. ")") or "", "\n")
    chat.stop()
    os.exit(1)
  end

  function t.check(ok, what, detail)
    if not ok then t.fail(what, detail) end
  end

  function t.same(got, want, what)
    t.check(got == want, what, "got " .. tostring(got) .. ", want " .. tostring(want))
  end

  function t.same_list(got, want, what)
    t.same(table.concat(got, ","), table.concat(want, ","), what)
  end

  -- Every event polled, in order.
  t.events = {}

  function t.pump()
    for _, e in ipairs(chat.poll()) do
      t.events[#t.events + 1] = e
      t.say("EV", e.type, e.state, e.id, e.online, e.nick, e.text)
    end
  end

  -- Polls until cond() returns a true value, which is returned; fails after
  -- `seconds` (default 20).
  function t.await(what, cond, seconds)
    local deadline = t.clock() + (seconds or 20)
    while true do
      t.pump()
      local result = cond()
      if result then return result end
      if t.clock() > deadline then t.fail("timed out waiting for " .. what) end
      t.nap()
    end
  end

  return t
end
