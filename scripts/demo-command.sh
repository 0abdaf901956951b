#!/usr/bin/env bash
# Stand-in for the system commands of the demo ("open", "diskutil", "osascript"), which this
# machine does not have: it only says what the daemon asked for.
printf 'demo: the daemon runs:' >&2
printf ' %q' "$@" >&2
printf '\n' >&2
exit 0
