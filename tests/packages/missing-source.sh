#!/usr/bin/env bash
# A missing source of the plug-in is a configure error, never a build that
# silently leaves something out: on a copy of the plug-in's part of the tree,
# configured once as a plug-in-only build, each file of the plug-in
# (TVXSPProcessor/, Drivers/SPQXRChargerZQN/, the framework headers in
# include/ and interface/) is taken away in turn and the configure step must
# fail, naming it.
#   tests/packages/missing-source.sh [work folder]     (default: a temporary one)
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
work=${1:-}
if [ -z "$work" ]; then
  work=$(mktemp -d /tmp/zqn-missing-source.XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi
tree=$work/tree
build=$work/build
rm -rf "$tree" "$build"
mkdir -p "$tree"
folders=(TVXSPProcessor Drivers/SPQXRChargerZQN include interface)
(cd "$src" && cp -r --parents CMakeLists.txt cmake "${folders[@]}" "$tree"/)

configure() { cmake -S "$tree" -B "$build" -G Ninja -DZQN_PLUGIN_ONLY=ON > "$work/configure.log" 2>&1; }
configure || { cat "$work/configure.log"; echo "missing-source: the intact copy does not configure" >&2; exit 1; }
echo "missing-source: the intact copy configures (plug-in only)"

# The white-box access header is for tests, fuzz targets and the benchmark,
# not a source of the plug-in.
files=$(cd "$tree" && find "${folders[@]}" -type f -not -path "TVXSPProcessor/test_access/*" | sort)
n=0
for f in $files; do
  mv "$tree/$f" "$work/away"
  if configure; then
    mv "$work/away" "$tree/$f"
    echo "missing-source: FAIL: without $f the plug-in still configures" >&2
    exit 1
  fi
  mv "$work/away" "$tree/$f"
  # The configure step must have named the file.
  name=$(basename "$f")
  if ! grep -q "$name" "$work/configure.log"; then
    cat "$work/configure.log" >&2
    echo "missing-source: FAIL: without $f configure failed without naming it" >&2
    exit 1
  fi
  echo "missing-source: without $f: configure fails: $(grep -m1 -E 'Error|error|missing|Cannot find' "$work/configure.log" | sed 's/^ *//')"
  n=$((n + 1))
done
configure || { echo "missing-source: the restored copy does not configure" >&2; exit 1; }
echo "missing-source: each of the plug-in's $n files, taken away alone, stops the configure step"
