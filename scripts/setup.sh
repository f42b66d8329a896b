#!/usr/bin/env bash
# Installs the Debian packages the shell and its tests need. A no-op when they are present.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config git
  libwebkit2gtk-4.1-dev libgtk-3-dev libayatana-appindicator3-dev libnotify-dev
  nlohmann-json3-dev libboost1.81-dev libboost-url1.81-dev libcurl4-openssl-dev libssl-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-16 libclang-rt-16-dev python3 openssl
  xvfb xauth openbox xcompmgr dunst xdotool imagemagick dbus dbus-x11 procps
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
