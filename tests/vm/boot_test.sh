#!/usr/bin/env bash
# Boot an EFI image and check its serial output.
#
# Usage: boot_test.sh [--timeout S] [--allow-timeout] IMAGE LOG [TEXT...] [-- run-vm.sh args]
#
# Each TEXT is a fixed string that must appear in the serial log, in the
# order given (each one after the end of the previous match). Terminal
# escape sequences and CRs are removed before matching. The run must also end
# with the guest shutting the machine down (QEMU exit status 0) unless
# --allow-timeout is given, in which case being killed by the time-out is
# accepted too.
#
# Exit status: 0 = pass, 1 = fail, 2 = usage error.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
timeout=120
allow_timeout=0
while (( $# )); do
    case "$1" in
        --timeout) timeout="$2"; shift 2 ;;
        --allow-timeout) allow_timeout=1; shift ;;
        *) break ;;
    esac
done
if (( $# < 2 )); then
    sed -n 's/^# Usage: /usage: /p' "$0" >&2
    exit 2
fi
image="$1" log="$2"
shift 2
patterns=()
while (( $# )) && [[ "$1" != -- ]]; do patterns+=("$1"); shift; done
(( $# )) && shift   # drop '--'

mkdir -p "$(dirname "$log")"
rm -f "$log"
start=$(date +%s.%N)
rc=0
"$HERE/run-vm.sh" --image "$image" --log "$log" --quiet --timeout "$timeout" "$@" || rc=$?
elapsed=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }')

fail=0
if (( rc == 124 )); then
    if (( ! allow_timeout )); then
        echo "boot_test: FAIL: the guest did not shut down within ${timeout}s" >&2
        fail=1
    fi
elif (( rc != 0 )); then
    echo "boot_test: FAIL: run-vm.sh exited with status $rc" >&2
    fail=1
fi

[[ -f "$log" ]] || { echo "boot_test: FAIL: no serial log written ($log)" >&2; exit 1; }

# Ordered fixed-string matching on the cleaned log.
if ! PYTHONDONTWRITEBYTECODE=1 PYTHONPATH="$HERE${PYTHONPATH:+:$PYTHONPATH}" python3 - "$log" "${patterns[@]}" <<'EOF'
import sys
from serial_session import clean

log, patterns = sys.argv[1], sys.argv[2:]
with open(log, "rb") as f:
    text = clean(f.read())
pos = 0
for n, pat in enumerate(patterns, 1):
    i = text.find(pat, pos)
    if i < 0:
        where = "anywhere" if text.find(pat) < 0 else "after the previous match"
        print(f"boot_test: FAIL: text {n}/{len(patterns)} {pat!r} not found {where}",
              file=sys.stderr)
        print("---- end of serial log ----", file=sys.stderr)
        print(text[-2000:], file=sys.stderr)
        print("---------------------------", file=sys.stderr)
        sys.exit(1)
    pos = i + len(pat)
EOF
then
    fail=1
fi

if (( fail )); then
    echo "boot_test: FAIL ($image, ${elapsed}s, log: $log)" >&2
    exit 1
fi
echo "boot_test: PASS ($image, ${#patterns[@]} texts matched, ${elapsed}s)"
