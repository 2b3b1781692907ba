#!/usr/bin/env bash
# The main command: installs what is missing, builds both programs, and runs
# ramcheck_mode on the virtual phone with a short automatic run (three cycles
# over at most two slots). The frames (PNG), the test log and a summary land
# in out/phone/. Any arguments go to tools/phone/phone instead of the
# default run, e.g. ./run.sh --booted 2:1, or ./run.sh --help. A first
# -j N sets the build's job count (default: the machine's cores).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
jobs=$(nproc)
if [[ ${1:-} == -j ]]; then
  jobs=${2:-}
  shift $(($# < 2 ? $# : 2))
elif [[ ${1:-} == -j?* ]]; then
  jobs=${1#-j}
  shift
fi
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "run.sh: -j takes a job count above 0, not '$jobs'" >&2; exit 2; }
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
