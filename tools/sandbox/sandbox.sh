#!/usr/bin/env bash
# Runs a command as the first process of a throw-away private namespace set
# (user + mount + PID, or mount + PID with --no-userns), chrooted into a fake
# device root on a tmpfs. Inside, /sys, /cache, /data, /system, /dev and
# /proc/fs are the sandbox's own; /proc is a fresh procfs of the new PID
# namespace; the host's /usr and /etc and the project tree are bound in.
# A restart request inside only ends the namespace's first process with SIGHUP.
#
# usage: sandbox.sh [--no-userns] [--net] [--kmsg] [--bind HOST[:INSIDE]]...
#                   [--setup SCRIPT] [--cwd DIR] -- COMMAND [ARGS...]
#   --no-userns  stay real root (mknod needs it); still a private mount + PID ns
#   --net        a private network namespace too (no uevents from the machine)
#   --kmsg       bind the machine's kernel log device at /dev/kmsg
#   --bind       bind a host path at the same path (or INSIDE) in the sandbox
#   --setup      run SCRIPT with ROOT set to the sandbox root before the chroot
#   --cwd        working directory inside the sandbox (default /)
# Exit status: the command's, or 128+N when it ended by signal N (129: SIGHUP,
# which is how a restart request shows).
set -euo pipefail

# --- in the new namespaces but the old PID namespace: start the first
# process of the new one and report how it ended (unshare --fork reports a
# first process killed by SIGKILL as status 1). Its first fork must be that
# process, so this comes before anything that forks. Should this shell go,
# the first process goes too.
if [[ "${1:-}" == "--fork" ]]; then
  shift
  # A background child of the shell starts with SIGINT and SIGQUIT ignored,
  # which the first process passes on to everything in the sandbox: give
  # them back their default action, as a phone's programs have it.
  env --default-signal=SIGINT,SIGQUIT setpriv --pdeathsig KILL -- "${BASH_SOURCE[0]}" --inner "$@" &
  init=$!
  trap 'kill -KILL "$init" 2>/dev/null' HUP INT TERM
  status=0
  wait "$init" 2>/dev/null || status=$?
  exit "$status"
fi

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
project=$(cd "$here/../.." && pwd)

if [[ "${1:-}" != "--inner" ]]; then
  userns=(--user --map-root-user)
  netns=()
  args=()
  while [[ $# -gt 0 && "$1" != "--" ]]; do
    case "$1" in
      --no-userns) userns=(); shift ;;
      --net) netns=(--net); shift ;;
      --help|-h) sed -n '2,18p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
      --bind|--setup|--cwd) args+=("$1" "$2"); shift 2 ;;
      *) args+=("$1"); shift ;;
    esac
  done
  [[ "${1:-}" == "--" ]] || { echo "sandbox.sh: missing -- COMMAND" >&2; exit 2; }
  shift
  root=$(mktemp -d "${TMPDIR:-/tmp}/ramcheck-sandbox.XXXXXX")
  status=0
  unshare "${userns[@]}" "${netns[@]}" --mount --propagation private --pid \
    -- "${BASH_SOURCE[0]}" --fork "$root" "${args[@]}" -- "$@" || status=$?
  rmdir "$root" 2>/dev/null || true
  exit "$status"
fi

# --- inside the new namespaces, as their first process ---
shift
root=$1; shift
binds=(); setup=""; cwd=/; kmsg=0
while [[ "$1" != "--" ]]; do
  case "$1" in
    --bind) binds+=("$2"); shift 2 ;;
    --setup) setup=$2; shift 2 ;;
    --cwd) cwd=$2; shift 2 ;;
    --kmsg) kmsg=1; shift ;;
    *) echo "sandbox.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
shift

[[ $$ -eq 1 ]] || { echo "sandbox.sh: not the first process of a new PID namespace" >&2; exit 2; }

mount -t tmpfs -o mode=755 ramcheck-sandbox "$root"
for d in usr etc; do
  mkdir "$root/$d"
  mount --rbind "/$d" "$root/$d"
done
for l in bin sbin lib lib32 lib64 libx32; do
  [[ -L "/$l" ]] && ln -s "$(readlink "/$l")" "$root/$l"
done
mkdir -p "$root"/{proc,sys,dev,cache,data,system/bin,tmp,mnt}
chmod 1777 "$root/tmp"
mount -t proc proc "$root/proc"
mkdir -p "$root/proc/fs" 2>/dev/null || true
mount -t tmpfs -o mode=755 proc-fs "$root/proc/fs"

mount -t tmpfs -o mode=755 dev "$root/dev"
for n in null zero full random urandom; do
  touch "$root/dev/$n"
  mount --bind "/dev/$n" "$root/dev/$n"
done
if [[ $kmsg -eq 1 ]]; then
  touch "$root/dev/kmsg"
  mount --bind /dev/kmsg "$root/dev/kmsg"
fi
mkdir -p "$root/dev/shm" "$root/dev/pts"
chmod 1777 "$root/dev/shm"
ln -s /proc/self/fd "$root/dev/fd"
for i in 0 1 2; do ln -s "/proc/self/fd/$i" "$root/dev/$(echo stdin stdout stderr | cut -d' ' -f$((i + 1)))"; done

# The project (sources, build trees, tools) at its own path.
mkdir -p "$root$project"
mount --rbind "$project" "$root$project"
for b in "${binds[@]}"; do
  host=${b%%:*}; inside=${b#*:}; [[ "$b" == *:* ]] || inside=$host
  if [[ -d "$host" ]]; then mkdir -p "$root$inside"; else mkdir -p "$(dirname "$root$inside")"; touch "$root$inside"; fi
  mount --rbind "$host" "$root$inside"
done

# Marks the fake root; sandboxed test binaries refuse to run without it.
echo "ramcheck sandbox" > "$root/.ramcheck-sandbox"

if [[ -n "$setup" ]]; then
  ROOT="$root" bash "$setup"
fi

cd "$root"
exec chroot "$root" /bin/sh -c 'cd "$1" && shift && exec "$@"' sandbox "$cwd" "$@"
