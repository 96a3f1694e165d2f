#!/usr/bin/env bash
# Counts the C maths library calls of one model step and of its floor, per
# tier, integrator and diagnostics setting, under ltrace, and fails when they
# differ. Takes some minutes: every traced run first warms its car up.
# Usage: bench/count_libm_calls.sh [BUILD_DIR]   (default build/release)
set -euo pipefail
build=${1:-build/release}
bin="$build/bench/libm_calls"
functions='sin+cos+sincos+tan+atan+atan2+tanh+hypot+sqrt+pow+log+round+fmin+fmax+exp'
steps=200

# "name:count" lines of the calls made by one run, sorted by name.
calls() {
  ltrace -c -e "$functions" "$bin" "$@" 2>&1 >/dev/null |
    awk '$4 ~ /^[0-9]+$/ && $5 != "" { print $5 ":" $4 }' | sort
}

# Calls per step: a run of `steps` steps less the warm-up alone (file $1).
per_step() {
  local warmup=$1
  shift
  join -t: -a1 -e 0 -o 0,1.2,2.2 <(calls "$@" "$steps") "$warmup" |
    awk -F: -v n="$steps" '$2 != $3 { printf "%s:%g ", $1, ($2 - $3) / n }'
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
for tier in 0 1 2; do
  # The warm-up is the same for every case of a tier.
  calls "$tier" 0 0 step 0 >"$scratch/warmup"
  for integrator in 0 1; do
    for diagnostics in 0 1; do
      step=$(per_step "$scratch/warmup" "$tier" "$integrator" "$diagnostics" step)
      floor=$(per_step "$scratch/warmup" "$tier" "$integrator" "$diagnostics" floor)
      verdict=same
      if [ "$step" != "$floor" ]; then
        verdict="DIFFERENT (floor: $floor)"
        status=1
      fi
      echo "L$tier integrator $integrator diagnostics $diagnostics: $step $verdict"
    done
  done
done
exit $status
