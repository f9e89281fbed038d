-- Loads the module into a Lua the module does not bind (5.2): require must
-- raise a Lua error that names the host's version and the supported ones.
-- Usage: lua5.2 other_version.lua MODULE_DIR
package.cpath = arg[1] .. "/?.so"
local ok, err = pcall(require, "quav_chat_net")
assert(not ok, "require succeeded on Lua 5.2")
assert(tostring(err):find("the host runs Lua 5.2; the module runs on Lua 5.1, LuaJIT 2.1, Lua 5.3 and Lua 5.4", 1, true),
  "unexpected error: " .. tostring(err))
print("other_version: refused with a Lua error")
