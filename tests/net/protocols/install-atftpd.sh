#!/usr/bin/env bash
# Unpacks atftpd (the TFTP server with the multicast option and MTFTP)
# into tools/atftpd/. It cannot be installed beside tftpd-hpa, with which
# it conflicts in apt, so its .deb is only unpacked; its libraries
# (libwrap0, libpcre2-8-0) are ordinary packages.
#
# Idempotent: returns at once when the binary is there. Tests that run in
# parallel call it at the same time: one unpacks under a lock while the
# others wait for it, so no test sees the tree half replaced.
set -euo pipefail

REPO_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
DEST="$REPO_ROOT/tools/atftpd"
BIN="$DEST/usr/sbin/atftpd"

[[ -x "$BIN" ]] && exit 0

mkdir -p "$REPO_ROOT/tools"
exec 9>"$REPO_ROOT/tools/.atftpd.lock"
flock 9
[[ -x "$BIN" ]] && exit 0

missing=()
for p in libwrap0 libpcre2-8-0; do
    [[ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)" == installed ]] || missing+=("$p")
done
if (( ${#missing[@]} )); then
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >&2
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get download atftpd >&2)
mkdir -p "$DEST.tmp"
dpkg-deb -x "$work"/atftpd_*.deb "$DEST.tmp"
rm -rf "$DEST"
mv "$DEST.tmp" "$DEST"
[[ -x "$BIN" ]]
