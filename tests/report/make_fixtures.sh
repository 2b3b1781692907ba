#!/usr/bin/env bash
# Makes the report's fixture logs with the virtual phone (tools/phone/phone)
# and the host build: a clean run, the two faults, a run with no memory to
# test, an interrupted run, and two runs in one log (the program appends
# every run to the same file; the phone starts each run with a fresh one, so
# the two are joined here).
#   tests/report/make_fixtures.sh [PROGRAM]
set -euo pipefail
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

phone clean 3:2
phone weak_bit --fault weak-bit:0x1234:3 3:2
phone alias --fault alias:8 1:1
phone no_memory --booted --free-mb 100 2:1
phone interrupted --keys 'wait-for cycle: 1  errors:; signal TERM' 0:1
cat "$dest/clean.log" "$dest/weak_bit.log" > "$dest/two_runs.log"
ls -l "$dest"
