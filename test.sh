#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
#   ./test.sh            the host build
#   ./test.sh asan|tsan  the same suite under a sanitizer
#   ./test.sh emu        the emulated-phone scenarios (tools/emu; the armhf build's program too)
#   ./test.sh -j N ...   at most N build and test jobs at once (default: the machine's cores)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
source tools/job-count.sh
take_job_count test.sh "$@"
shift "$job_args"
preset=${1:-host}
bash tools/install-deps.sh
if [[ $preset == emu ]]; then
  cmake --preset armhf >/dev/null
  cmake --build --preset armhf -j "$jobs" --target ramcheck_mode
fi
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
ctest --preset "$preset" -j "$jobs"
