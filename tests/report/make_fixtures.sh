#!/usr/bin/env bash
# Makes the report's fixture logs with the virtual phone (tools/phone/phone)
# and the host build: a clean run, the two faults, a run with no memory to
# test, an interrupted run, and two runs in one log (the program appends
# every run to the same file; the phone starts each run with a fresh one, so
# the two are joined here).
#
# The logs with start and result lines (result_*.log, cut_short.log,
# log_full.log, log_limit.log, appended.log) are written by hand from those
# and the program's new lines until the program writes them; then
#   tests/report/make_fixtures.sh --result-lines [PROGRAM]
# makes them too (log_full.log and log_limit.log need a full /cache and a bad
# phone's weekend, so they stay hand-made).
#   tests/report/make_fixtures.sh [--result-lines] [PROGRAM]
set -euo pipefail
result_lines=false
if [[ ${1:-} == --result-lines ]]; then result_lines=true; shift; fi
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
project=$(cd "$here/../.." && pwd)
program=${1:-$project/build/host/ramcheck_mode/ramcheck_mode}
work=$(mktemp -d "${TMPDIR:-/tmp}/report-fixtures.XXXXXX")
trap 'rm -rf "$work"' EXIT
dest=$here/fixtures

phone() {  # NAME PHONE-ARGS...
  local name=$1; shift
  "$project/tools/phone/phone" --quiet --frames none --program "$program" --out "$work/$name" "$@"
  cp "$work/$name/root/cache/ramcheck.log" "$dest/$name.log"
}

if ! $result_lines; then
  phone clean 3:2
  phone weak_bit --fault weak-bit:0x1234:3 3:2
  phone alias --fault alias:8 1:1
  phone no_memory --booted --free-mb 100 2:1
  phone interrupted --keys 'wait-for cycle: 1  errors:; signal TERM' 0:1
  cat "$dest/clean.log" "$dest/weak_bit.log" > "$dest/two_runs.log"
else
  phone result_passed 3:2
  phone result_failed --fault weak-bit:0x1234:3 3:2
  phone result_stopped --booted --keys 'wait-for cycle: 3 of; power' 20:2
  phone result_sigterm --keys 'wait-for cycle: 1  errors:; signal TERM' 0:1
  phone result_sigsegv --keys 'wait-for cycle: 2 of; signal SEGV' 20:2
  phone cut_short --keys 'wait-for cycle: 2 of; signal KILL' 20:2
  cat "$dest/clean.log" "$dest/result_passed.log" "$dest/result_failed.log" > "$dest/appended.log"
fi
ls -l "$dest"
