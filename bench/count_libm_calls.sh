#!/usr/bin/env bash
# Counts the C maths library calls of one model step and of its floor, per
# tier, integrator and diagnostics setting, under ltrace, and fails when they
# differ. Usage: bench/count_libm_calls.sh [BUILD_DIR]   (default build/release)
set -euo pipefail
build=${1:-build/release}
bin="$build/bench/libm_calls"
functions='sin+cos+sincos+tan+atan+atan2+tanh+hypot+sqrt+pow+log+round+fmin+fmax+exp'
steps=200

# "name:count ..." of the calls made by one run, sorted by name.
calls() {
  ltrace -c -e "$functions" "$bin" "$@" 2>&1 >/dev/null |
    awk '$4 ~ /^[0-9]+$/ && $5 != "" { print $5 ":" $4 }' | sort
}

# Calls per step: the difference between n = steps and n = 0, divided by steps.
per_step() {
  join -t: -a1 -e 0 -o 0,1.2,2.2 <(calls "$@" "$steps") <(calls "$@" 0) |
    awk -F: -v n="$steps" '$2 != $3 { printf "%s:%g ", $1, ($2 - $3) / n }'
}

status=0
for tier in 0 1 2; do
  for integrator in 0 1; do
    for diagnostics in 0 1; do
      step=$(per_step "$tier" "$integrator" "$diagnostics" step)
      floor=$(per_step "$tier" "$integrator" "$diagnostics" floor)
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
