#!/usr/bin/env bash
# Lints the tree's Python with flake8 (Debian's, configured in .flake8): every
# .py file git knows and every script whose first line runs python. Exit
# status 0 when all is clean, else flake8's with one line per finding.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
command -v flake8 >/dev/null || { echo "lint: flake8 is missing (bash tools/install-deps.sh)" >&2; exit 2; }
files=()
while IFS= read -r -d '' f; do
  [[ -f $f ]] || continue  # deleted, not yet committed
  if [[ $f == *.py ]] || head -n 1 -- "$f" | grep -qE '^#!.*python'; then
    files+=("$f")
  fi
done < <(git ls-files -z --cached --others --exclude-standard)
echo "lint: flake8 over ${#files[@]} Python files"
flake8 -- "${files[@]}"
