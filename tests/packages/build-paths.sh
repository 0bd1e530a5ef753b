#!/usr/bin/env bash
# Reads every file of unpacked packages (contents.sh unpacks them, control
# files in DEBIAN/ included, into <folder>/root-<arch>/<package>), compressed
# ones uncompressed, for the given absolute paths of the build machine (the
# source tree, the build folder). Any hit fails, with the file and the text.
#   tests/packages/build-paths.sh <unpacked packages> <path>...
set -euo pipefail
root=$(cd "${1:?usage: $0 <unpacked packages> <path>...}" && pwd)
shift
[ $# -ge 1 ] || { echo "usage: $0 <unpacked packages> <path>..." >&2; exit 2; }
paths=("$@")

shopt -s nullglob
packages=("$root"/*/)
[ ${#packages[@]} -gt 0 ] || { echo "build-paths: no packages in $root: unpack them first" >&2; exit 1; }
shopt -u nullglob

files=0
hits=0
read_file() {
  case $1 in
    *.gz) zcat "$1" ;;
    *) cat "$1" ;;
  esac
}
check() {
  local f=$1 p
  files=$((files + 1))
  for p in "${paths[@]}"; do
    # (grep -c reads to the end: with -q an early stop would break the pipe)
    if [ "$(read_file "$f" | grep -acF "$p")" -gt 0 ]; then
      hits=$((hits + 1))
      echo "build-paths: ${f#"$root"/} carries $p:"
      read_file "$f" | strings -n 8 | grep -F "$p" | sort -u | sed -n "1,3s/^/    /p"
    fi
  done
}
while IFS= read -r -d '' f; do
  check "$f"
done < <(find "${packages[@]}" -type f -print0)
names=$(for p in "${packages[@]}"; do basename "$p"; done | xargs)
echo "build-paths: read $files files of $names for ${paths[*]}: $hits found"
[ "$hits" -eq 0 ]
