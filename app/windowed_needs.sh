#!/bin/sh
# Usage: windowed_needs.sh MODULE OUT
# Writes a linker response file that makes the executable pull in every symbol of ours the windowed
# module leaves undefined; the file is replaced only when its contents change, so the executable
# is linked again only then.
set -eu
nm -D --undefined-only "$1" | awk '$2 ~ /quorvane/ { print "-Wl,--undefined=" $2 }' | sort -u > "$2.tmp"
if cmp -s "$2.tmp" "$2"; then rm -f "$2.tmp"; else mv "$2.tmp" "$2"; fi
