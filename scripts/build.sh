#!/usr/bin/env bash
# Configures and builds everything into ${KOVIX_BUILD_DIR:-build}.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${KOVIX_BUILD_DIR:-$top/build}
jobs=${KOVIX_JOBS:-$(nproc)}
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build" -j "$jobs"
