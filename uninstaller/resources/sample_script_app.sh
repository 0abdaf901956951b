#!/bin/sh
# Removes the Kovix Quorvel application with its helpers (the launcher among them).
root="${KOVIX_ROOT:-}"
rm -rf "$root/Applications/Kovix Quorvel.app"
