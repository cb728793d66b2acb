#!/usr/bin/env bash
# Checks that every tracked C++ file is laid out as .clang-format says:
# clang-format --dry-run -Werror over them, naming each line that would
# change; the status is non-zero if any would. Without clang-format (Debian
# package clang-format) it says so and passes. CLANG_FORMAT names another
# binary. To lay the files out: the same file list with clang-format -i.
set -uo pipefail
cd "$(dirname "$0")/.."
cf=${CLANG_FORMAT:-clang-format}
if ! command -v "$cf" >/dev/null 2>&1; then
  echo "format-check: skipped: $cf not installed (Debian package clang-format)"
  exit 0
fi
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "format-check: skipped: not a git checkout (the tracked files are the ones checked)"
  exit 0
fi
git ls-files -z -- '*.cc' '*.h' | xargs -0 -r "$cf" --dry-run -Werror --style=file
status=$?
if [ "$status" != 0 ]; then
  echo "format-check: files differ from .clang-format; lay them out with:"
  echo "  git ls-files -z -- '*.cc' '*.h' | xargs -0 $cf -i --style=file"
  exit 1
fi
echo "format-check: every tracked C++ file as .clang-format says"
