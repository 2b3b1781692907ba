#!/usr/bin/env bash
# Makes the report's fixture logs with the virtual phone (tools/phone/phone)
# and the host build: a clean run, the two faults, a run with no memory to
# test, an interrupted run, and two runs in one log (the program appends
# every run to the same file; the phone starts each run with a fresh one, so
# the two are joined here).
#
# Those are logs of a build without start and result lines, kept as that
# build wrote them. The logs with start and result lines (result_*.log,
# cut_short.log, appended.log) come from today's program:
#   tests/report/make_fixtures.sh --result-lines [PROGRAM]
# log_full.log and log_limit.log stay hand-made from those: they need a
# /cache that fills up mid-run and a bad phone's weekend of failure lines
# (4 MiB), which the virtual phone does not give.
# The virtual phone runs a cycle in a few ms: the runs stopped or signalled
# mid-way ask for 200 cycles, so the stop lands before their tenth cycle.
# The timed runs (timed_*.log, time:MINUTES) come from --timed: one that
# reached its 3 s, one the power key stopped after its first cycle.
#   tests/report/make_fixtures.sh [--result-lines | --timed] [PROGRAM]
set -euo pipefail
result_lines=false
timed=false
if [[ ${1:-} == --result-lines ]]; then result_lines=true; shift; fi
if [[ ${1:-} == --timed ]]; then timed=true; shift; fi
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

# A run killed from outside after SECONDS, as by a power loss: the phone's
# time-out (its exit status 3). A signal from inside the namespace cannot
# kill the program, its first process.
killed() {  # NAME SECONDS PHONE-ARGS...
  local name=$1 seconds=$2 status=0; shift 2
  "$project/tools/phone/phone" --quiet --frames none --program "$program" --out "$work/$name" \
    --timeout "$seconds" "$@" || status=$?
  if (( status != 3 )); then echo "make_fixtures: $name: the run was not cut off (status $status)" >&2; exit 1; fi
  cp "$work/$name/root/cache/ramcheck.log" "$dest/$name.log"
}

if $timed; then
  phone timed_passed time:0.05:2
  phone timed_stopped --booted --keys 'wait-for cycle: 1 left; power' time:10:2
elif ! $result_lines; then
  phone clean 3:2
  phone weak_bit --fault weak-bit:0x1234:3 3:2
  phone alias --fault alias:8 1:1
  phone no_memory --booted --free-mb 100 2:1
  phone interrupted --keys 'wait-for cycle: 1  errors:; signal TERM' 0:1
  cat "$dest/clean.log" "$dest/weak_bit.log" > "$dest/two_runs.log"
else
  phone result_passed 3:2
  phone result_failed --fault weak-bit:0x1234:3 3:2
  phone result_stopped --booted --keys 'wait-for cycle: 1 of; power' 200:2
  phone result_sigterm --keys 'wait-for cycle: 1  errors:; signal TERM' 0:1
  phone result_sigsegv --keys 'wait-for cycle: 1 of; signal SEGV' 200:2
  killed cut_short 1 1000:2
  cat "$dest/clean.log" "$dest/result_passed.log" "$dest/result_failed.log" > "$dest/appended.log"
fi
ls -l "$dest"
