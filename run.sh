#!/usr/bin/env bash
# The main command: installs what is missing, builds both programs, and runs
# ramcheck_mode on the virtual phone with a short automatic run (three cycles
# over at most two slots). The frames (PNG), the test log and a summary land
# in out/phone/. Any arguments go to tools/phone/phone instead of the
# default run, e.g. ./run.sh --booted 2:1, or ./run.sh --help. A first
# -j N sets the build's job count (default: the machine's cores).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
source tools/job-count.sh
take_job_count run.sh "$@"
shift "$job_args"
bash tools/install-deps.sh
cmake --preset host >/dev/null
cmake --build --preset host -j "$jobs" --target ramcheck_mode cobalt fakefb fakefb_png
if [[ $# -gt 0 ]]; then
  exec tools/phone/phone "$@"
fi
tools/phone/phone 3:2
echo
echo "frames:  $PWD/out/phone/frames/"
echo "log:     $PWD/out/phone/root/cache/ramcheck.log"
echo "summary: $PWD/out/phone/summary.txt"
echo "cobalt:  $PWD/build/host/cobalt/cobalt"
