#!/bin/sh
# Removes the drive pass-through driver. A loaded driver stays in use until the next restart.
root="${KOVIX_ROOT:-}"
rm -rf "$root/Library/Extensions/KovixScsiType00.kext" "$root/System/Library/Extensions/KovixScsiType00.kext"
