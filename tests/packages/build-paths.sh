#!/usr/bin/env bash
# Reads every file of a build folder's packages (made by contents.sh or
# packaging/make-debs.sh into <build>/packages), compressed ones
# uncompressed, and the control files, for the absolute paths of the source
# tree and of the build folder. Any hit fails, with the file and the text.
#   tests/packages/build-paths.sh <build> [source tree]
set -euo pipefail
build=$(cd "${1:?usage: $0 <build> [source tree]}" && pwd)
src=$(cd "${2:-$(dirname "$0")/../..}" && pwd)
out=$build/packages

shopt -s nullglob
roots=("$out"/root-*)
[ ${#roots[@]} -gt 0 ] || { echo "build-paths: no packages in $out: make them first" >&2; exit 1; }

paths=("$src" "$build")
files=0
hits=0
while IFS= read -r -d '' f; do
  files=$((files + 1))
  case $f in
    *.gz) read_file() { zcat "$1"; } ;;
    *) read_file() { cat "$1"; } ;;
  esac
  for p in "${paths[@]}"; do
    if read_file "$f" | grep -aqF "$p"; then
      hits=$((hits + 1))
      echo "build-paths: ${f#"$out"/} carries $p:"
      read_file "$f" | grep -aoF "$p" > /dev/null
      read_file "$f" | strings -n 8 | grep -F "$p" | sort -u | head -3 | sed 's/^/    /'
    fi
  done
done < <(find "${roots[@]}" -type f -print0)

echo "build-paths: read $files files of $(printf '%s ' "${roots[@]##*/root-}")for ${paths[*]}: $hits found"
[ "$hits" -eq 0 ]
