#!/usr/bin/env bash
# Sets up, builds and starts the shell. Without a platform URL (--platform-url= or
# QUORB_PLATFORM_URL) it also starts the test platform on http://127.0.0.1:5173 and the fake
# runner, so the shell shows a working page on a machine without the real platform.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
args=("$@")
have_url=0
[ -n "${QUORB_PLATFORM_URL:-}" ] && have_url=1
for a in "${args[@]}"; do [[ $a == --platform-url=* ]] && have_url=1; done
if [ "$have_url" = 0 ]; then
  python3 tests/support/platform/server.py --port 5173 &
  server=$!
  trap 'kill $server 2>/dev/null || true' EXIT
  export QUORB_PLATFORM_URL=http://127.0.0.1:5173
  export SNIVO_RUNNER_BIN="$PWD/build/tests/support/fake_runner/fake-runner"
fi
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec bash scripts/headless.sh build/velmora "${args[@]}"
fi
build/velmora "${args[@]}"
