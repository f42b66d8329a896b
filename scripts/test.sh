#!/usr/bin/env bash
# Sets up, builds and runs every test (unit, integration, end to end under a headless desktop).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
cd build
bash ../scripts/headless.sh ctest --output-on-failure -j "$(nproc)" "$@"
