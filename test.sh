#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
#   ./test.sh            the host build
#   ./test.sh asan|tsan  the same suite under a sanitizer
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
preset=${1:-host}
bash tools/install-deps.sh
jobs=$(nproc)
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
ctest --preset "$preset" -j "$jobs"
