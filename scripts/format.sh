#!/usr/bin/env bash
# Formats every C++ file of the project with the style in .clang-format.
# With --check it changes nothing and fails, naming the files, when one of
# them is not formatted.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h' | grep -v '^tests/fixtures/')
if [ "${1:-}" = "--check" ]; then
  if ! clang-format --dry-run --Werror "${files[@]}" 2>/dev/null; then
    echo "These files are not formatted (run: make format):"
    for f in "${files[@]}"; do
      clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || echo "  $f"
    done
    exit 1
  fi
else
  clang-format -i "${files[@]}"
fi
