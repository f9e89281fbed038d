-- Helpers shared by the network test scripts: loading the module from the
-- build directory, collecting events and bounded waits. Standard Lua has no
-- sleep, so waits poll the module until a wall-clock deadline.
local netlib = {}

function netlib.load(module_dir)
  local sep = package.config:sub(1, 1)
  package.cpath = module_dir .. sep .. (sep == "\\" and "?.dll" or "?.so")
  local m = require("quav_chat_net")
  assert(type(m) == "table", "module did not load: " .. tostring(m))
  return m
end

-- An event log over m.poll(): every drained event is kept in order.
function netlib.log(m)
  local log = { events = {} }
  function log.pump()
    for _, e in ipairs(m.poll()) do log.events[#log.events + 1] = e end
  end
  function log.find(pred, from)
    for i = from or 1, #log.events do
      if pred(log.events[i]) then return i, log.events[i] end
    end
  end
  -- Polls until pred() is true; at most seconds (whole seconds, plus one).
  function log.wait(pred, seconds)
    local deadline = os.time() + seconds + 1
    repeat
      log.pump()
      if pred() then return true end
      for _ = 1, 2000 do end
    until os.time() > deadline
    return false
  end
  function log.wait_event(pred, seconds)
    local found
    log.wait(function() found = log.find(pred); return found ~= nil end, seconds)
    return found and log.events[found], found
  end
  function log.wait_chat(text, seconds)
    return log.wait_event(function(e) return e.type == "chat" and e.text == text end, seconds)
  end
  return log
end

function netlib.check(cond, ...)
  if not cond then error(string.format(...), 2) end
end

return netlib
