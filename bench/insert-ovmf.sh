#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What `portolan insert` costs in Debian's OVMF, as each OVMF boot makes its
# firmware: the PEIM and the observer of the architecture into PEIFV (inside
# the LZMA section of CODE), run at 0x820000. For the IA32 and the X64 CODE
# unit that `portolan ovmf` boots, prints the median and the least wall time
# of RUNS inserts (default 5) and the largest peak resident memory. A
# measurement, not a test.
# Usage: bench/insert-ovmf.sh PORTOLAN [FIRMWARE_DIR]   (FIRMWARE_DIR: where
# portolan.ffs and the rest are, default PORTOLAN's build's firmware/; needs
# /usr/bin/time, Debian "time")
set -euo pipefail
portolan=$(realpath "$1")
firmware=$(realpath "${2:-$(dirname "$portolan")/firmware}")
runs=${RUNS:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

printf '%-44s %8s %8s %9s\n' "CODE unit" "median s" "least s" "peak MiB"
for unit in "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd:" "/usr/share/OVMF/OVMF_CODE.fd:-x64"; do
  code=${unit%:*} suffix=${unit##*:}
  : >"$work/times"
  for ((i = 0; i < runs; i++)); do
    /usr/bin/time -f "%e %M" -a -o "$work/times" "$portolan" insert "$code" \
      --volume 6938079b-b503-4e3d-9d24-b28337a25806 --run-base 0x820000 \
      "$firmware/portolan$suffix.ffs" "$firmware/observer$suffix.ffs" -o "$work/code.fd" >/dev/null
  done
  sort -n "$work/times" | awk -v unit="$code" '
    { secs[NR] = $1; if ($2 > kib) kib = $2 }
    END { printf "%-44s %8.2f %8.2f %9.1f\n", unit, secs[int((NR + 1) / 2)], secs[1], kib / 1024 }'
done
