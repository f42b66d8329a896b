#!/usr/bin/env bash
# Runs a command inside a headless desktop: Xvfb, openbox, a session bus and dunst, all ended
# when the command ends. Uses the current display instead when VELMORA_USE_DISPLAY=1.
set -euo pipefail
if [ "${VELMORA_USE_DISPLAY:-0}" = 1 ] && [ -n "${DISPLAY:-}" ]; then exec "$@"; fi
runtime_dir=$(mktemp -d /tmp/velmora-headless.XXXXXX)
chmod 700 "$runtime_dir"
for n in $(seq 90 140); do
  [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] || { display=":$n"; break; }
done
Xvfb "$display" -noreset -screen 0 1280x1024x24 -nolisten tcp >"$runtime_dir/xvfb.log" 2>&1 &
xvfb=$!
cleanup() {
  kill "${openbox:-}" "${dunst:-}" 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$runtime_dir"
}
trap cleanup EXIT
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.05; done
export DISPLAY=$display XDG_RUNTIME_DIR=$runtime_dir
export NO_AT_BRIDGE=1 GDK_BACKEND=x11
openbox >"$runtime_dir/openbox.log" 2>&1 &
openbox=$!
# A private session bus for notifications and the tray; dunst serves notifications on it.
exec_in_bus() {
  dunst >"$runtime_dir/dunst.log" 2>&1 &
  dunst=$!
  "$@"
}
export -f exec_in_bus 2>/dev/null || true
dbus-run-session -- bash -c 'dunst >"$XDG_RUNTIME_DIR/dunst.log" 2>&1 & d=$!; "$@"; rc=$?; kill $d 2>/dev/null; exit $rc' bash "$@"
