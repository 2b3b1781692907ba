#!/usr/bin/env bash
# Installs what is missing, builds both programs and says where they are.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
bash tools/install-deps.sh
cmake --preset host >/dev/null
cmake --build --preset host -j "$(nproc)" --target ramcheck_mode cobalt
echo "ramcheck_mode: $PWD/build/host/ramcheck_mode/ramcheck_mode"
echo "cobalt:        $PWD/build/host/cobalt/cobalt"
