#!/usr/bin/env bash
# The front-end build must fail on any warning: a copy of the page with one CSS rule left open
# (what a bad merge leaves) must not build, while the same copy with the rule closed does.
set -euo pipefail
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$src/src" "$src/index.html" "$src/vite.config.ts" "$src/tsconfig.json" "$src/package.json" "$work/"
ln -s "$src/node_modules" "$work/node_modules"
cd "$work"

build() { npx --no-install vite build --outDir "$work/dist" --emptyOutDir --logLevel warn >"$work/log" 2>&1; }

printf '\n.qo-probe > .qo-probe-inner {\n  flex: 1;\n\n.qo-probe-after {\n  color: red;\n}\n' >>src/styles.css
if build; then
  echo "FAIL: a stylesheet with an unclosed rule built without error"; cat "$work/log"; exit 1
fi
grep -qi 'warning' "$work/log" || { echo "FAIL: the failed build did not name the warning"; cat "$work/log"; exit 1; }

printf '}\n' >>src/styles.css
build || { echo "FAIL: the mended copy did not build"; cat "$work/log"; exit 1; }
echo "ok"
