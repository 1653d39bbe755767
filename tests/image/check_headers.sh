#!/usr/bin/env bash
# The EFI image is what the firmware loads: a PE32+ file for AMD64 with
# the EFI application subsystem that imports nothing (the firmware has no
# libraries to resolve imports from).
set -euo pipefail
image="$1"
readobj=$(command -v llvm-readobj || command -v llvm-readobj-14)
headers=$("$readobj" --file-headers --coff-imports "$image")
fail() { echo "check_headers: FAIL: $*" >&2; echo "$headers" >&2; exit 1; }
grep -q 'Machine: IMAGE_FILE_MACHINE_AMD64' <<<"$headers" || fail "not an AMD64 image"
grep -q 'Magic: 0x20B' <<<"$headers" || fail "not PE32+"
grep -q 'Subsystem: IMAGE_SUBSYSTEM_EFI_APPLICATION' <<<"$headers" || fail "not an EFI application"
grep -q 'ImportTableSize: 0x0$' <<<"$headers" || fail "the image imports symbols"
if grep -q 'Import {' <<<"$headers"; then fail "the image imports a library"; fi
echo "check_headers: PASS ($image)"
