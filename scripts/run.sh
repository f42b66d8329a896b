#!/usr/bin/env bash
# Sets up, builds and starts the shell. Without a platform URL (--platform-url= or
# QUORB_PLATFORM_URL) it also starts the test platform on http://127.0.0.1:5173, whose page is a
# tour of the shell, with the fake runner and the fake browser (which completes a sign-in a few
# seconds after it starts), so the shell can be tried by hand on a machine without the real
# platform. That run keeps its configuration, credentials and web data in build/demo/.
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
  # The test platform's sign-in must not end up in the user's own configuration.
  export XDG_CONFIG_HOME="$PWD/build/demo/config" XDG_DATA_HOME="$PWD/build/demo/data"
  export XDG_CACHE_HOME="$PWD/build/demo/cache"
  mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME/applications" "$XDG_CACHE_HOME"
  # The fake browser is this run's default handler for web addresses: it signs in by itself.
  export FAKE_BROWSER_DELAY=3
  cat >"$XDG_DATA_HOME/applications/velmora-demo-browser.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Fake browser
NoDisplay=true
Exec=$PWD/tests/support/fake_browser/fake-browser %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
DESKTOP
  printf '[Default Applications]\nx-scheme-handler/http=%s\nx-scheme-handler/https=%s\n' \
    velmora-demo-browser.desktop velmora-demo-browser.desktop >"$XDG_CONFIG_HOME/mimeapps.list"
fi
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  bash scripts/headless.sh build/velmora "${args[@]}"
  exit
fi
build/velmora "${args[@]}"
