-- Requires the module from MODULE_DIR and checks what require returned:
-- "table" (the module loaded) or "true" (the host's Lua API is incomplete).
local dir, expect = arg[1], arg[2]
local sep = package.config:sub(1, 1)
package.cpath = dir .. sep .. (sep == "\\" and "?.dll" or "?.so")
local m = require("quav_chat_net")
if expect == "true" then
  assert(m == true, "expected require to yield true, got " .. tostring(m))
else
  assert(type(m) == "table", "expected the module table, got " .. tostring(m))
  assert(m.status().state == "disconnected")
end
print("host_shape: " .. expect .. " ok")
