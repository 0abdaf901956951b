#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the daemon in the foreground on the
# default simulated hardware, with its system folders under build/demo-root.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${KOVIX_BUILD_DIR:-$top/build}
"$top/scripts/setup.sh"
"$top/scripts/build.sh"

daemon="$build/daemon/KovixQuorvelDaemon.app/Contents/MacOS/KovixQuorvelDaemon"
if [ ! -x "$daemon" ]; then
    echo "run-daemon: everything that exists is built; the daemon program is not part of the build yet."
    exit 0
fi
export KOVIX_ROOT=${KOVIX_ROOT:-$build/demo-root}
export KOVIX_SIM_HARDWARE=${KOVIX_SIM_HARDWARE:-$top/platform/sim/hardware/default.xml}
export KOVIX_SIM_CONTROL=${KOVIX_SIM_CONTROL:-$KOVIX_ROOT/sim-control.sock}
# This machine has no "open" of that kind: the demo's system commands are only shown.
export KOVIX_COMMAND_WRAPPER=${KOVIX_COMMAND_WRAPPER:-$top/scripts/demo-command.sh}
mkdir -p "$KOVIX_ROOT"
exec "$daemon" -e "$@"
