#!/usr/bin/env bash
# Installs what building and testing need, from Debian's packages, when it is
# missing. Extra package names may be given as arguments.
set -euo pipefail
packages=(cmake make g++ libgtest-dev libbenchmark-dev libpng-dev util-linux file python3 "$@")
# The run report (tools/report): charts, the fast path over huge logs, and
# the check of its JSON against its schema in the tests.
packages+=(python3-matplotlib python3-numpy python3-jsonschema)
# The phone builds: Debian's cross compilers, GoogleTest's source to build it
# for the phone, and qemu-user to run their tests here.
packages+=(g++-aarch64-linux-gnu g++-arm-linux-gnueabihf googletest qemu-user)
# The platform build's check: bpfmt, the platform's formatter of Android.bp.
packages+=(blueprint-tools)
# The build identifier in the program's start line: the tree's commit.
packages+=(git)
# The Python linter of tools/lint/python.sh (pycodestyle and pyflakes with it).
packages+=(flake8)
# The C++ formatter that tools/lint/cpp.sh checks the tree with.
packages+=(clang-format-14)
# The station (tools/station): the adb client, PostgreSQL's server and psycopg
# for its store's tests, and the headless browser that reads its page.
packages+=(adb postgresql python3-psycopg chromium chromium-driver)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=(); [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
