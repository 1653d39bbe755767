#!/usr/bin/env bash
# Installs the emulator used by the VM tests into tools/qemu/ (repo-local).
#
# We deliberately do NOT install the qemu-system-x86 package itself: it drags
# in the adapter boot-ROM package (ipxe-qemu) and seabios, neither of which we
# want on the machine. Instead we install only its shared-library dependencies
# plus qemu-system-common/-data and ovmf, then unpack the qemu-system-x86,
# qemu-system-common and qemu-system-data .debs into tools/qemu/. The binary
# resolves its data dir (../share/qemu) and module dir (../lib/<triplet>/qemu)
# relative to its own location, so the unpacked tree is self-contained.
#
# Idempotent: when the stamp is present and every package is installed it
# returns immediately without touching apt.
set -euo pipefail

REPO_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
DEST="$REPO_ROOT/tools/qemu"
STAMP="$DEST/.installed"
QEMU_BIN="$DEST/usr/bin/qemu-system-x86_64"
FORBIDDEN=(ipxe-qemu)

log() { printf 'install-qemu: %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

pkg_installed() {
    [[ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" == installed ]]
}

# True when every named package is installed (one dpkg-query call).
all_installed() {
    local n
    n=$(dpkg-query -W -f='${db:Status-Status}\n' "$@" 2>/dev/null | grep -cx installed || true)
    (( n == $# ))
}

check_forbidden() {
    local p
    for p in "${FORBIDDEN[@]}"; do
        if pkg_installed "$p"; then
            die "package '$p' is installed on this machine; the VM tests must run without adapter boot ROMs. Remove it with: apt-get purge $p"
        fi
    done
}

# ---- fast path -------------------------------------------------------------
# The stamp lists the packages that were installed for us, one per line.
if [[ -f "$STAMP" && -x "$QEMU_BIN" ]]; then
    mapfile -t stamped < <(grep -v -e '^#' -e '^$' "$STAMP")
    if (( ${#stamped[@]} > 0 )) && all_installed "${stamped[@]}"; then
        check_forbidden
        exit 0
    fi
    log "stamp present but some packages are missing; reinstalling"
fi

[[ $(id -u) -eq 0 ]] || die "must run as root (needs apt-get install)"
export DEBIAN_FRONTEND=noninteractive

check_forbidden

updated=0
apt_update_once() {
    if (( ! updated )); then
        log "apt-get update"
        apt-get update -qq >&2
        updated=1
    fi
}

# Library dependencies of qemu-system-x86 (everything it Depends on that is
# a lib* package). Needs package lists; fetch them if apt knows nothing yet.
lib_deps() {
    apt-cache depends --no-recommends --no-suggests --no-conflicts \
        --no-breaks --no-replaces --no-enhances qemu-system-x86 2>/dev/null \
        | awk '$1 == "Depends:" && $2 ~ /^lib/ { print $2 }' | sort -u
}
mapfile -t LIBS < <(lib_deps)
if (( ${#LIBS[@]} == 0 )); then
    apt_update_once
    mapfile -t LIBS < <(lib_deps)
fi
(( ${#LIBS[@]} > 0 )) || die "cannot resolve the dependencies of qemu-system-x86"

WANT=(qemu-system-common qemu-system-data ovmf "${LIBS[@]}")
MISSING=()
for p in "${WANT[@]}"; do pkg_installed "$p" || MISSING+=("$p"); done

if (( ${#MISSING[@]} > 0 )); then
    apt_update_once
    # Dry run first: refuse to go ahead if anything would bring in a
    # forbidden package.
    plan="$(apt-get install -s --no-install-recommends "${MISSING[@]}")"
    for p in "${FORBIDDEN[@]}"; do
        if grep -qE "^Inst $p( |$)" <<<"$plan"; then
            die "installing ${MISSING[*]} would pull in $p; aborting"
        fi
    done
    log "apt-get install ${MISSING[*]}"
    apt-get install -y -qq --no-install-recommends "${MISSING[@]}" >&2
fi

# ---- unpack the emulator into tools/qemu -----------------------------------
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# apt downloads as its sandbox user, which must be able to write here.
if id -u _apt >/dev/null 2>&1; then chown _apt "$work"; fi

download() {
    (cd "$work" && apt-get download -qq qemu-system-x86 qemu-system-common qemu-system-data) >&2
}
if ! download; then
    apt_update_once
    download || die "apt-get download failed"
fi

rm -rf "$DEST.tmp"
mkdir -p "$DEST.tmp"
for deb in "$work"/*.deb; do
    log "unpack $(basename "$deb")"
    dpkg-deb -x "$deb" "$DEST.tmp"
done
[[ -x "$DEST.tmp/usr/bin/qemu-system-x86_64" ]] || die "qemu-system-x86_64 missing after unpack"

rm -rf "$DEST"
mv "$DEST.tmp" "$DEST"
# tools/ holds only generated files; keep it out of git.
[[ -f "$REPO_ROOT/tools/.gitignore" ]] || printf '*\n' > "$REPO_ROOT/tools/.gitignore"

if ! "$QEMU_BIN" --version >/dev/null; then
    die "unpacked $QEMU_BIN does not run (missing shared libraries?)"
fi

check_forbidden

{
    echo "# packages required by tools/qemu ($("$QEMU_BIN" --version | head -n1))"
    printf '%s\n' "${WANT[@]}"
} > "$STAMP"
log "ready: $QEMU_BIN"
