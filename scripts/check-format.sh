#!/usr/bin/env bash
# Checks that every C and C++ file of the tree (tracked, or new and not
# ignored) is formatted as the committed .clang-format says; with --fix,
# formats them in place instead.
#   scripts/check-format.sh [--fix]
# CLANG_FORMAT names the clang-format program (default: clang-format).
# Exit status 0 when every file is formatted, 1 when some are not (each is
# named with clang-format's findings), 2 on a usage or setup error.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: $0 [--fix]" >&2; exit 2; }
fix=0
case "${1:-}" in
  "") ;;
  --fix) fix=1 ;;
  *) usage ;;
esac
[ $# -le 1 ] || usage

clang_format=${CLANG_FORMAT:-clang-format}
if ! command -v "$clang_format" > /dev/null; then
  echo "check-format: $clang_format not found (scripts/setup.sh installs clang-format)" >&2
  exit 2
fi
if [ ! -f .clang-format ]; then
  echo "check-format: no .clang-format at the top of the tree" >&2
  exit 2
fi
if ! git rev-parse --is-inside-work-tree > /dev/null 2>&1; then
  echo "check-format: not a git work tree; the files to check are taken from git" >&2
  exit 2
fi

mapfile -t files < <(git ls-files --cached --others --exclude-standard -- \
  '*.c' '*.cc' '*.cpp' '*.cxx' '*.h' '*.hh' '*.hpp' | sort -u)
if [ ${#files[@]} -eq 0 ]; then
  echo "check-format: no C or C++ files found" >&2
  exit 2
fi
version=$("$clang_format" --version)

if [ "$fix" -eq 1 ]; then
  "$clang_format" -i --style=file "${files[@]}"
  echo "check-format: formatted ${#files[@]} files with $version"
  exit 0
fi

failing=()
for f in "${files[@]}"; do
  if ! "$clang_format" --dry-run -Werror --style=file "$f"; then
    failing+=("$f")
  fi
done
echo "check-format: ${#files[@]} C/C++ files checked with $version"
if [ ${#failing[@]} -gt 0 ]; then
  echo "check-format: ${#failing[@]} not formatted (scripts/check-format.sh --fix formats them):" >&2
  printf '  %s\n' "${failing[@]}" >&2
  exit 1
fi
echo "check-format: all formatted"
