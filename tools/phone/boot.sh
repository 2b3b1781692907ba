#!/usr/bin/env bash
# Starts the program as the virtual phone's first process. It ends by asking
# the kernel to restart the device, so this refuses to run anywhere but as
# the first process of the sandbox's private namespaces.
#   boot.sh PROGRAM [ARG]   (PHONE_PRELOAD: libraries to preload;
#                            PHONE_CONSOLE_LINES=N: see below)
set -euo pipefail
if [[ $$ -ne 1 || ! -e /.ramcheck-sandbox ]]; then
  echo "boot.sh: refusing to start the program outside the sandbox; use tools/phone/phone" >&2
  exit 2
fi
program=$1; shift
# Set-up is over: the phone tool tells a program's own ending from a set-up
# that failed by this mark.
if [[ -n "${PHONE_OUT:-}" ]]; then
  : > "$PHONE_OUT/phone/started"
fi
if [[ -n "${PHONE_PRELOAD:-}" ]]; then
  export LD_PRELOAD=$PHONE_PRELOAD
  # A sanitizer build wants its runtime first; the screen library is harmless
  # in front of it.
  export ASAN_OPTIONS=verify_asan_link_order=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}
fi
if [[ -n "${PHONE_CONSOLE_LINES:-}" ]]; then
  # As "ramcheck_mode | head -n N": the console's reader goes after N lines.
  # The program runs as a child of this first process, where a signal it
  # leaves at its default action acts as on a phone (the first process of
  # a namespace ignores such signals); the device process finds it by the
  # pid file.
  # Its oom_adj is the phone's fake one too, as the first process's is.
  # In the foreground: the shell starts a background child with SIGINT and
  # SIGQUIT ignored, which a phone's program never is. The reader's last
  # lines are awaited: this first process ending ends everything in the
  # namespace.
  exec {console}> >(LD_PRELOAD= head -n "$PHONE_CONSOLE_LINES")
  reader=$!
  status=0
  ( mount --bind /proc/1/oom_adj "/proc/$BASHPID/oom_adj"
    echo "$BASHPID" > /.phone/program.pid
    exec "$program" "$@" {console}>&- ) >&"$console" || status=$?
  exec {console}>&-
  wait "$reader" || true
  exit "$status"
fi
exec "$program" "$@"
