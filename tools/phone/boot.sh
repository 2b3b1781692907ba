#!/usr/bin/env bash
# Starts the program as the virtual phone's first process. It ends by asking
# the kernel to restart the device, so this refuses to run anywhere but as
# the first process of the sandbox's private namespaces.
#   boot.sh PROGRAM [ARG]   (PHONE_PRELOAD: libraries to preload)
set -euo pipefail
if [[ $$ -ne 1 || ! -e /.ramcheck-sandbox ]]; then
  echo "boot.sh: refusing to start the program outside the sandbox; use tools/phone/phone" >&2
  exit 2
fi
program=$1; shift
if [[ -n "${PHONE_PRELOAD:-}" ]]; then
  export LD_PRELOAD=$PHONE_PRELOAD
  # A sanitizer build wants its runtime first; the screen library is harmless
  # in front of it.
  export ASAN_OPTIONS=verify_asan_link_order=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}
fi
exec "$program" "$@"
