-- Evaluates the exchange files the way a host does and dumps every value.
-- usage: lua exchange_dump.lua EVENTS_FILE STATE_FILE OUT_FILE
-- events.lua is the body of a list constructor; state.lua is a chunk that
-- returns a table. Each value becomes one line "path=kind:value" (strings as
-- s:HEX of their bytes, integers as i:N), each table adds "path#=N".
local events_path, state_path, out_path = ...
local lines = {}

local function hex(s)
  return (s:gsub(".", function(c) return string.format("%02x", c:byte()) end))
end

local function walk(prefix, v)
  local t = type(v)
  if t == "table" then
    local keys = {}
    for k in pairs(v) do keys[#keys + 1] = k end
    table.sort(keys, function(a, b)
      if type(a) == type(b) then return a < b end
      return type(a) == "number"
    end)
    lines[#lines + 1] = prefix .. "#=" .. #keys
    for _, k in ipairs(keys) do walk(prefix .. "." .. tostring(k), v[k]) end
  elseif t == "string" then
    lines[#lines + 1] = prefix .. "=s:" .. hex(v)
  elseif math.type(v) == "integer" then
    lines[#lines + 1] = prefix .. "=i:" .. v
  else
    lines[#lines + 1] = prefix .. "=" .. t .. ":" .. tostring(v)
  end
end

local f = assert(io.open(events_path, "rb"))
local body = f:read("a")
f:close()
walk("events", assert(load("return {" .. body .. "}", "=events.lua", "t"))())
walk("state", assert(loadfile(state_path, "t"))())

local out = assert(io.open(out_path, "wb"))
out:write(table.concat(lines, "\n"), "\n")
out:close()
