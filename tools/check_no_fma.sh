#!/usr/bin/env bash
# Fails when the compiled korvo libraries contain a fused multiply-add
# instruction of any form (x86: vfmadd*, vfmsub*, vfnmadd*, vfnmsub*,
# vfmaddsub*, vfmsubadd*, and the FMA4 forms). A fused multiply-add rounds once
# where the models round twice, so one such instruction on the step path moves
# the trajectory hashes.
#   tools/check_no_fma.sh BUILD_DIR
# disassembles every korvo library under BUILD_DIR (the static libraries and
# the Python extension modules, when built) and lists the functions with their
# fused instructions.
set -euo pipefail
build=${1:?usage: check_no_fma.sh BUILD_DIR}

mapfile -t libs < <(find "$build" -type f \( -name 'libkorvo_*.a' -o -name '_korvo*.so' \) | sort)
if [ "${#libs[@]}" -eq 0 ]; then
  echo "check_no_fma: no korvo library under $build" >&2
  exit 2
fi

found=0
for lib in "${libs[@]}"; do
  # objdump prints "<symbol>:" before each function and one instruction per
  # line after a tab; keep the function of every fused instruction.
  hits=$(objdump -d --no-show-raw-insn -C "$lib" | awk '
    /^[0-9a-f]+ <.*>:$/ { fn = substr($0, index($0, "<") + 1); sub(/>:$/, "", fn); next }
    /\tv?f(n)?m(add|sub)(sub|add)?[0-9]*[ps][sdh]/ { split($0, f, "\t"); print fn "\t" f[2] }
  ' | sort | uniq -c)
  if [ -n "$hits" ]; then
    found=1
    echo "check_no_fma: fused multiply-add instructions in $lib:"
    echo "$hits"
  fi
done

if [ "$found" -ne 0 ]; then
  exit 1
fi
echo "check_no_fma: no fused multiply-add in ${#libs[@]} korvo libraries"
