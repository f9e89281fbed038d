#!/usr/bin/env bash
# LÖVE (LuaJIT) runs examples/love with the module against the reference
# server, on an Xvfb display of its own: the game joins, says hello, draws the
# room and, once its line's echo is on screen, saves a screenshot and quits.
#
# Usage: run_love.sh SERVER MODULE_DIR GAME_DIR WORK_DIR
#   MODULE_DIR holds quav_chat_net.so built with the endpoint override; the
#   game runs from there, so its package.cpath ("./?.so") finds it.
# Leaves the screenshot in WORK_DIR/love-example.png. Exit 0 when the game
# saw its echo and the screenshot is an 800x480 PNG.
set -u
server=$1 module_dir=$2 game=$3 work=$4
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work" && mkdir -p "$work"

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null' EXIT
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.05
done
[ -s "$work/display" ] || { echo "run_love.sh: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
display=:$(head -n 1 "$work/display")

bash "$here/../support/with_reference_server.sh" "$server" "$work" -- \
  env DISPLAY="$display" XDG_DATA_HOME="$work/data" SDL_AUDIODRIVER=dummy \
  sh -c 'cd "$1" && exec love "$2" --test 30' sh "$module_dir" "$game" >"$work/love.out" 2>&1
status=$?
cat "$work/love.out"
[ $status -eq 0 ] || { echo "run_love.sh: the game ended with $status" >&2; exit 1; }
shot=$work/data/love/quav_chat_love/love-example.png
[ -f "$shot" ] || { echo "run_love.sh: no screenshot at $shot" >&2; exit 1; }
cp "$shot" "$work/love-example.png"
size=$(identify -format '%wx%h' "$work/love-example.png")
[ "$size" = 800x480 ] || { echo "run_love.sh: the screenshot is $size, not 800x480" >&2; exit 1; }
echo "run_love.sh: screenshot $work/love-example.png"
