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

-- Lua 5.3 and 5.4 tell integers from floats; in Lua 5.1 and LuaJIT every
-- number is a float, and an integer is one with an integral value.
function netlib.is_integer(v)
  if math.type then return math.type(v) == "integer" end
  return type(v) == "number" and v == math.floor(v)
end

-- v as a quoted Lua string, written as Lua 5.4's %q writes it (5.1 and
-- LuaJIT leave control characters raw): \" \\ \n, other control characters
-- as decimal escapes, three digits before a digit.
function netlib.quote(v)
  return '"' .. v:gsub('([%c"\\])(%d?)', function(c, digit)
    if c == '"' or c == "\\" then return "\\" .. c .. digit end
    if c == "\n" then return "\\n" .. digit end
    return string.format(digit == "" and "\\%d" or "\\%03d", c:byte()) .. digit
  end) .. '"'
end

-- Every key and value of v, keys sorted, integers apart from floats, strings
-- quoted: two results dump the same exactly when they hold the same.
function netlib.dump(v)
  if type(v) == "string" then return netlib.quote(v) end
  if netlib.is_integer(v) then return string.format("i%d", v) end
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
