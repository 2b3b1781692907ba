# Sourced by run.sh and test.sh: their first options "-j N" or "-jN".
# take_job_count NAME ARGS...: sets jobs (default: the machine's cores) and
# job_args (how many of ARGS it took), or exits 2 on a count that is not one.
take_job_count() {
  local name=$1
  shift
  jobs=$(nproc)
  job_args=0
  if [[ ${1:-} == -j ]]; then
    jobs=${2:-}
    job_args=$(($# < 2 ? $# : 2))
  elif [[ ${1:-} == -j?* ]]; then
    jobs=${1#-j}
    job_args=1
  fi
  [[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "$name: -j takes a job count above 0, not '$jobs'" >&2; exit 2; }
}
