#!/usr/bin/env bash
# Runs a command inside a headless desktop: Xvfb (1280x1024x24) on a free display, openbox, a
# session bus with dunst serving notifications, and xcompmgr when VELMORA_COMPOSITOR=1. Each
# piece is waited for until it is ready; all of them end when the command ends, and the
# command's exit code is this script's. Uses the current display instead when
# VELMORA_USE_DISPLAY=1 and one is set.
set -euo pipefail
if [ "${VELMORA_USE_DISPLAY:-0}" = 1 ] && [ -n "${DISPLAY:-}" ]; then exec "$@"; fi
if [ $# -eq 0 ]; then
  echo "usage: $0 command [args...]" >&2
  exit 2
fi
for tool in Xvfb openbox dbus-run-session dunst xprop; do
  command -v "$tool" >/dev/null || { echo "headless: $tool is missing (scripts/setup.sh installs it)" >&2; exit 2; }
done

runtime_dir=$(mktemp -d /tmp/velmora-headless.XXXXXX)
chmod 700 "$runtime_dir"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$runtime_dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Polls "$@" every 50 ms for up to $limit seconds.
wait_for() {
  local limit=$1 what=$2
  shift 2
  local tries=$((limit * 20))
  until "$@" >/dev/null 2>&1; do
    tries=$((tries - 1))
    if [ "$tries" -le 0 ]; then
      echo "headless: $what did not come up within ${limit}s" >&2
      return 1
    fi
    sleep 0.05
  done
}

# Xvfb picks a free display itself and writes its number once it accepts clients.
Xvfb -displayfd 3 -noreset -screen 0 1280x1024x24 -nolisten tcp \
  3>"$runtime_dir/display" >"$runtime_dir/xvfb.log" 2>&1 &
pids+=($!)
display_written() { [ -s "$runtime_dir/display" ] && grep -q '^[0-9]' "$runtime_dir/display"; }
if ! wait_for 30 Xvfb display_written; then
  cat "$runtime_dir/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$(head -n1 "$runtime_dir/display" | tr -d '[:space:]')"
export XDG_RUNTIME_DIR=$runtime_dir
export NO_AT_BRIDGE=1 GDK_BACKEND=x11 GSETTINGS_BACKEND=memory
unset WAYLAND_DISPLAY

openbox >"$runtime_dir/openbox.log" 2>&1 &
pids+=($!)
# openbox is managing once it has set its check window on the root (xprop exits 0 either way).
wm_ready() { xprop -root -notype _NET_SUPPORTING_WM_CHECK | grep -q 'window id'; }
wait_for 30 openbox wm_ready || exit 1
if [ "${VELMORA_COMPOSITOR:-0}" = 1 ]; then
  command -v xcompmgr >/dev/null || { echo "headless: xcompmgr is missing" >&2; exit 2; }
  xcompmgr >"$runtime_dir/xcompmgr.log" 2>&1 &
  pids+=($!)
  # It has nothing to poll for; one that fails (no Composite extension) is gone by now.
  sleep 0.3
  kill -0 "${pids[-1]}" 2>/dev/null || { cat "$runtime_dir/xcompmgr.log" >&2; exit 1; }
fi

# A private session bus for the tray and notifications; dunst serves notifications on it.
dbus-run-session -- bash -c '
  set -u
  dunst >"$XDG_RUNTIME_DIR/dunst.log" 2>&1 &
  dunst_pid=$!
  tries=600
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null \
      | grep -q "boolean true"; do
    tries=$((tries - 1))
    if [ "$tries" -le 0 ]; then echo "headless: dunst did not come up" >&2; break; fi
    sleep 0.05
  done
  "$@"
  rc=$?
  kill "$dunst_pid" 2>/dev/null
  wait "$dunst_pid" 2>/dev/null
  exit $rc
' bash "$@"
