#!/usr/bin/env bash
# Installs the fake platform tools into a sandbox root (ROOT): getprop and
# setprop at /system/bin, and an empty property table.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mkdir -p "$ROOT/system/bin" "$ROOT/data/fake-android"
cp "$here/getprop" "$here/setprop" "$ROOT/system/bin/"
: > "$ROOT/data/fake-android/properties"
: > "$ROOT/data/fake-android/requests"
