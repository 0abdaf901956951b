#!/bin/sh
# Removes the settings, logs and login item of Kovix Quorvel. Ends with 1 when one of them
# stays, so that the uninstaller reports the failure.
root="${KOVIX_ROOT:-}"
status=0
rm -rf "$root/Library/Application Support/Kovix/KovixQuorvel" || status=1
rm -f "$root/Library/LaunchAgents/com.kovix.KovixQuorvelAgent.plist" || status=1
# The maker's folder goes too once nothing else of the maker is in it.
rmdir "$root/Library/Application Support/Kovix" 2>/dev/null
exit $status
