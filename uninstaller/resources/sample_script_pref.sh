#!/bin/sh
# Removes the settings, logs and login item of Kovix Quorvel.
root="${KOVIX_ROOT:-}"
rm -rf "$root/Library/Application Support/Kovix/KovixQuorvel"
rm -f "$root/Library/LaunchAgents/com.kovix.KovixQuorvelAgent.plist"
# The maker's folder goes too once nothing else of the maker is in it.
rmdir "$root/Library/Application Support/Kovix" 2>/dev/null
exit 0
