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

-- Every key and value of v, keys sorted, integers apart from floats, strings
-- quoted: two results dump the same exactly when they hold the same.
function netlib.dump(v)
  if type(v) == "string" then return string.format("%q", v) end
  if math.type(v) == "integer" then return "i" .. tostring(v) end
  if type(v) ~= "table" then return tostring(v) end
  local keys = {}
  for k in pairs(v) do keys[#keys + 1] = k end
  table.sort(keys, function(a, b)
    if type(a) ~= type(b) then return type(a) < type(b) end
    return a < b
  end)
  local parts = {}
  for _, k in ipairs(keys) do parts[#parts + 1] = "[" .. netlib.dump(k) .. "]=" .. netlib.dump(v[k]) end
  return "{" .. table.concat(parts, ",") .. "}"
end

function netlib.check(cond, ...)
  if not cond then error(string.format(...), 2) end
end

return netlib
