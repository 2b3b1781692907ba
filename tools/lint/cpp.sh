#!/usr/bin/env bash
# Checks that every C++ file of the tree is formatted as .clang-format says
# (clang-format-14 --dry-run --Werror): the formatter's lines for each file
# that differs, then one summary line.
#   tools/lint/cpp.sh          check; exit 1 when a file differs
#   tools/lint/cpp.sh --fix    rewrite those files in place
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
format=${CLANG_FORMAT:-clang-format-14}
if ! command -v "$format" >/dev/null; then
  echo "cpp.sh: $format not found: Debian's clang-format-14 has it (tools/install-deps.sh installs it)" >&2
  exit 2
fi
mapfile -t files < <(find . \( -path ./.git -o -path ./build -o -path ./out \) \
  -prune -o -type f \( -name '*.cpp' -o -name '*.h' \) -print | sed 's|^\./||' | LC_ALL=C sort)
if [[ ${1:-} == --fix ]]; then
  "$format" -i --style=file "${files[@]}"
  echo "cpp.sh: ${#files[@]} files formatted"
  exit 0
fi
differ=0
for f in "${files[@]}"; do
  "$format" --dry-run --Werror --style=file "$f" 2>&1 || differ=$((differ + 1))
done
if ((differ > 0)); then
  echo "cpp.sh: $differ of ${#files[@]} files are not formatted as .clang-format says (tools/lint/cpp.sh --fix)" >&2
  exit 1
fi
echo "cpp.sh: ${#files[@]} files formatted as .clang-format says"
