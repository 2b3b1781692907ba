#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
#   ./test.sh            the host build
#   ./test.sh asan|tsan  the same suite under a sanitizer
#   ./test.sh emu        the emulated-phone scenarios (tools/emu; the armhf build's program too)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
preset=${1:-host}
bash tools/install-deps.sh
jobs=$(nproc)
if [[ $preset == emu ]]; then
  cmake --preset armhf >/dev/null
  cmake --build --preset armhf -j "$jobs" --target ramcheck_mode
fi
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
ctest --preset "$preset" -j "$jobs"
