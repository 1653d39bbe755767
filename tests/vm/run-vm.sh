#!/usr/bin/env bash
# shellcheck disable=SC2054,SC2317  # commas are QEMU syntax; cleanup() runs from a trap
# Boot an EFI image under QEMU + OVMF with the firmware console on serial.
#
# The image is copied to EFI/BOOT/BOOTX64.EFI on a virtual FAT drive (vvfat)
# built from a private temp directory, which OVMF boots as removable media.
# That drive is one of two (--disk):
#   * sata: q35's own SATA (AHCI) port, no boot index, and the firmware's
#     network stack on, as on most real machines: the boot manager connects
#     every device, so the firmware's network driver, its Simple Network
#     interface and the stack above it are running on each adapter before
#     the image starts;
#   * virtio: a virtio disk with boot index 0 and the firmware's PXE client
#     off: the firmware connects only what it boots from and never starts
#     its network stack.
# OVMF mirrors ConOut to the serial port, so everything the image prints via
# ConOut->OutputString shows up on the serial stream.
#
# How a run ends:
#   * the image calls RuntimeServices->ResetSystem(EfiResetShutdown) -> QEMU
#     exits with status 0 (a reboot request also exits, due to -no-reboot);
#   * otherwise the hard time-out kills QEMU and we exit with status 124.
#   If the image merely returns, OVMF moves on to its next boot option and
#   ends up in its setup menu, where it waits until the time-out.
#
# Usage: run-vm.sh --image PATH [options] [-- extra qemu args]
#   --image PATH        EFI application to boot (required)
#   --log FILE          also record the serial output in FILE
#   --quiet             do not copy serial output to stdout (use with --log)
#   --timeout S         kill QEMU after S seconds (default 120; 0 = never;
#                       with --interactive the default is 0)
#   --input FILE        feed FILE (or a FIFO) to the serial port; '-' = our
#                       stdin. Default: nothing is typed. With a FIFO, QEMU
#                       starts once a writer has opened it.
#   --interactive       serial console on this terminal (Ctrl-A X quits,
#                       Ctrl-A C toggles the QEMU monitor)
#   --net user          QEMU user networking (always restrict=on: the guest
#                       reaches only the emulated DHCP/TFTP server and the
#                       forwards below)
#   --tftp DIR          serve DIR over TFTP on 10.0.2.2 (implies --net user)
#   --bootfile NAME     DHCP boot file name handed out by user networking
#   --http-port PORT    forward guest TCP 10.0.2.100:80 to 127.0.0.1:PORT
#                       (one relay process per connection; implies --net user)
#   --guestfwd RULE     raw guestfwd rule, e.g. tcp:10.0.2.100:80-cmd:CMD
#   --netdev SPEC       any other -netdev backend, e.g.
#                       'tap,ifname=vtap0,script=no,downscript=no' (id=n0 is
#                       appended; a 'user' backend always gets restrict=on)
#   --nic MODEL         NIC model with any device properties (default
#                       virtio-net-pci, transitional), or a preset:
#                         virtio-legacy  virtio-net-pci,disable-modern=on
#                                        (1af4:1000, legacy interface only)
#                         virtio-modern  virtio-net-pci,disable-legacy=on
#                                        (1af4:1041, modern interface only)
#                         e1000          e1000
#                       Adapter option ROMs are never loaded (romfile= is
#                       always empty; a MODEL naming one is refused). ISA
#                       models (ne2k_isa) have no ROM and get no romfile.
#   --pcap FILE         record the wire of the NIC in FILE (QEMU filter-dump)
#   --netns NAME        run QEMU inside the network namespace NAME (as root;
#                       for a --netdev tap,... whose TAP device lives there)
#   --mac MAC           NIC MAC address (default 52:54:00:12:34:56)
#   --esp-extra DIR     copy DIR's contents into the root of the boot drive
#   --disk KIND         the boot drive: sata or virtio (see above); the
#                       default is $VESK_VM_DISK, else virtio
#   --launcher EFI      boot EFI (the harness's launcher) instead, with the
#                       image as \vesk.efi beside it: the launcher starts the
#                       image, prints what it returned and powers off
#   --debugcon FILE     capture the firmware debug port (0x402) in FILE
#   --no-rng            leave out the virtio-rng-pci device (by default the
#                       machine has one, so the firmware offers an RNG
#                       protocol as most real firmware does)
#   --dry-run           print the QEMU command line and exit
#
# Environment: QEMU (emulator binary), OVMF_CODE, OVMF_VARS (firmware files).
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
REPO_ROOT="$(cd "$HERE/../.." && pwd)"

die() { printf 'run-vm: %s\n' "$*" >&2; exit 2; }
# QEMU option values use ',' as separator; a literal comma is written ',,'.
qesc() { printf '%s' "${1//,/,,}"; }

image="" log="" quiet=0 timeout="" input="" interactive=0 dry_run=0
net="none" tftp="" bootfile="" http_port="" netdev_spec="" debugcon="" pcap="" netns=""
nic="virtio-net-pci" mac="52:54:00:12:34:56" esp_extra="" launcher="" disk="${VESK_VM_DISK:-virtio}"
guestfwds=() extra=()
rng=1

need() { (( $# >= 2 )) || die "option $1 needs a value"; }
while (( $# )); do
    case "$1" in
        --image)       need "$@"; image="$2"; shift 2 ;;
        --log)         need "$@"; log="$2"; shift 2 ;;
        --quiet)       quiet=1; shift ;;
        --timeout)     need "$@"; timeout="$2"; shift 2 ;;
        --input)       need "$@"; input="$2"; shift 2 ;;
        --interactive) interactive=1; shift ;;
        --net)         need "$@"; net="$2"; shift 2 ;;
        --tftp)        need "$@"; tftp="$2"; net=user; shift 2 ;;
        --bootfile)    need "$@"; bootfile="$2"; net=user; shift 2 ;;
        --http-port)   need "$@"; http_port="$2"; net=user; shift 2 ;;
        --guestfwd)    need "$@"; guestfwds+=("$2"); net=user; shift 2 ;;
        --netdev)      need "$@"; netdev_spec="$2"; net=custom; shift 2 ;;
        --nic)         need "$@"; nic="$2"; shift 2 ;;
        --mac)         need "$@"; mac="$2"; shift 2 ;;
        --pcap)        need "$@"; pcap="$2"; shift 2 ;;
        --netns)       need "$@"; netns="$2"; shift 2 ;;
        --esp-extra)   need "$@"; esp_extra="$2"; shift 2 ;;
        --launcher)    need "$@"; launcher="$2"; shift 2 ;;
        --disk)        need "$@"; disk="$2"; shift 2 ;;
        --debugcon)    need "$@"; debugcon="$2"; shift 2 ;;
        --dry-run)     dry_run=1; shift ;;
        --no-rng)      rng=0; shift ;;
        -h|--help)     sed -n '3,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
        --)            shift; extra=("$@"); break ;;
        *)             die "unknown option: $1 (see --help)" ;;
    esac
done

[[ -n "$image" ]] || die "--image is required"
[[ -f "$image" ]] || die "image not found: $image"
if [[ -z "$timeout" ]]; then
    if (( interactive )); then timeout=0; else timeout=120; fi
fi
[[ "$timeout" =~ ^[0-9]+$ ]] || die "--timeout must be a whole number of seconds"
case "$net" in none|user|custom) ;; *) die "--net must be 'user' or 'none'" ;; esac
case "$disk" in sata|virtio) ;; *) die "--disk must be 'sata' or 'virtio'" ;; esac
case "$nic" in
    virtio-legacy) nic="virtio-net-pci,disable-modern=on" ;;
    virtio-modern) nic="virtio-net-pci,disable-legacy=on" ;;
esac
# No adapter ROM may ever run: only our image drives the network.
[[ "$nic" != *romfile=* ]] || die "--nic: the adapter ROM is always left out (no romfile=)"
[[ -z "$pcap" || "$net" != none ]] || die "--pcap needs a network (--net, --tftp, --netdev ...)"

# ---- emulator and firmware ----------------------------------------------------
if [[ -z "${QEMU:-}" ]]; then
    if [[ -x "$REPO_ROOT/tools/qemu/usr/bin/qemu-system-x86_64" ]]; then
        QEMU="$REPO_ROOT/tools/qemu/usr/bin/qemu-system-x86_64"
    elif command -v qemu-system-x86_64 >/dev/null; then
        QEMU="$(command -v qemu-system-x86_64)"
    else
        die "no QEMU found; run tests/vm/install-qemu.sh (as root)"
    fi
fi
OVMF_CODE="${OVMF_CODE:-/usr/share/OVMF/OVMF_CODE_4M.fd}"
OVMF_VARS="${OVMF_VARS:-/usr/share/OVMF/OVMF_VARS_4M.fd}"
[[ -f "$OVMF_CODE" ]] || die "firmware not found: $OVMF_CODE (apt-get install ovmf)"
[[ -f "$OVMF_VARS" ]] || die "firmware variable store not found: $OVMF_VARS"

# ---- private run directory --------------------------------------------------
run_dir="$(mktemp -d "${TMPDIR:-/tmp}/vesk-vm.XXXXXX")"
qemu_pid=""
cleanup() {
    if [[ -n "$qemu_pid" ]] && kill -0 "$qemu_pid" 2>/dev/null; then
        kill -TERM "$qemu_pid" 2>/dev/null || true
        wait "$qemu_pid" 2>/dev/null || true
    fi
    rm -rf "$run_dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

esp="$run_dir/esp"
mkdir -p "$esp/EFI/BOOT"
if [[ -n "$esp_extra" ]]; then
    [[ -d "$esp_extra" ]] || die "--esp-extra: not a directory: $esp_extra"
    cp -r "$esp_extra/." "$esp/"
fi
cp "$image" "$esp/EFI/BOOT/BOOTX64.EFI"
cp "$OVMF_VARS" "$run_dir/vars.fd"
if [[ -n "$launcher" ]]; then
    [[ -f "$launcher" ]] || die "--launcher: no such file: $launcher"
    cp "$image" "$esp/vesk.efi"
    cp "$launcher" "$esp/EFI/BOOT/BOOTX64.EFI"
fi

# ---- command line -------------------------------------------------------------
args=(
    -machine q35,smbios-entry-point-type=32
    -accel tcg
    -cpu max
    -m 512
    -nodefaults
    -vga none
    -display none
    -no-reboot
    -drive "if=pflash,format=raw,unit=0,readonly=on,file=$(qesc "$OVMF_CODE")"
    -drive "if=pflash,format=raw,unit=1,file=$(qesc "$run_dir/vars.fd")"
    -drive "if=none,id=esp,format=raw,file=fat:rw:$(qesc "$esp")"
)
if [[ "$disk" == sata ]]; then
    # No boot index: the boot manager connects everything and orders its
    # boot options itself, the disk before the network.
    args+=(-device ide-hd,drive=esp,bus=ide.0)
else
    args+=(-device virtio-blk-pci,drive=esp,bootindex=0
           # Keep OVMF's own PXE client from ever trying the NIC.
           -fw_cfg name=opt/org.tianocore/IPv4PXESupport,string=n
           -fw_cfg name=opt/org.tianocore/IPv6PXESupport,string=n)
fi

chardev="stdio,id=ser0,signal=off"
if (( interactive )); then
    chardev+=",mux=on"
fi
[[ -n "$log" ]] && chardev+=",logfile=$(qesc "$log"),logappend=off"
args+=(-chardev "$chardev" -serial chardev:ser0)
if (( interactive )); then
    args+=(-mon chardev=ser0,mode=readline)
else
    args+=(-monitor none)
fi

if [[ -n "$debugcon" ]]; then
    args+=(-chardev "file,id=dbg,path=$(qesc "$debugcon")"
           -device isa-debugcon,iobase=0x402,chardev=dbg)
fi

if [[ "$net" != none ]]; then
    if [[ "$net" == user ]]; then
        spec="user,restrict=on"
        [[ -n "$tftp" ]] && { [[ -d "$tftp" ]] || die "--tftp: not a directory: $tftp"
                              spec+=",tftp=$(qesc "$(cd "$tftp" && pwd)")"; }
        [[ -n "$bootfile" ]] && spec+=",bootfile=$(qesc "$bootfile")"
        if [[ -n "$http_port" ]]; then
            [[ "$http_port" =~ ^[0-9]+$ ]] || die "--http-port must be a port number"
            # One relay per guest connection; the command is split on blanks
            # by QEMU, so the relay path must not contain spaces.
            guestfwds+=("tcp:10.0.2.100:80-cmd:python3 $HERE/tcp_relay.py 127.0.0.1 $http_port")
        fi
        for g in "${guestfwds[@]}"; do spec+=",guestfwd=$(qesc "$g")"; done
    else
        spec="$netdev_spec"
        if [[ "$spec" == user || "$spec" == user,* ]]; then
            spec="${spec//restrict=off/restrict=on}"
            [[ "$spec" == *restrict=on* ]] || spec+=",restrict=on"
        fi
    fi
    # The capture cannot strip a TAP backend's virtio header off the frames.
    if [[ -n "$pcap" && "$spec" == tap* && "$spec" != *vnet_hdr=* ]]; then
        spec+=",vnet_hdr=off"
    fi
    # ISA adapters carry no option ROM and have no romfile property.
    rom=",romfile="
    [[ "$nic" == *_isa* || "$nic" == isa-* ]] && rom=""
    args+=(-netdev "$spec,id=n0"
           -device "$nic,netdev=n0,mac=$mac$rom")
    if [[ -n "$pcap" ]]; then
        args+=(-object "filter-dump,id=dump0,netdev=n0,file=$(qesc "$pcap")")
    fi
fi
if (( rng )); then
    args+=(-object rng-random,id=rng0,filename=/dev/urandom
           -device virtio-rng-pci,rng=rng0)
fi
args+=("${extra[@]}")

launch=()
[[ -n "$netns" ]] && launch=(ip netns exec "$netns")

if (( dry_run )); then
    printf '%q ' "${launch[@]}" "$QEMU" "${args[@]}"; echo
    exit 0
fi

# ---- run ----------------------------------------------------------------------
if (( interactive )); then
    echo "run-vm: serial console attached; Ctrl-A X quits, Ctrl-A C = monitor" >&2
    # Foreground, so QEMU owns the terminal.
    rc=0
    if (( timeout > 0 )); then
        timeout --foreground -k 5 "$timeout" "${launch[@]}" "$QEMU" "${args[@]}" || rc=$?
    else
        "${launch[@]}" "$QEMU" "${args[@]}" || rc=$?
    fi
else
    in=/dev/null
    if [[ -n "$input" ]]; then
        if [[ "$input" == - ]]; then in=/dev/stdin; else in="$input"; fi
    fi
    out=/dev/stdout
    (( quiet )) && out=/dev/null
    if (( timeout > 0 )); then
        timeout -k 5 "$timeout" "${launch[@]}" "$QEMU" "${args[@]}" <"$in" >"$out" &
    else
        "${launch[@]}" "$QEMU" "${args[@]}" <"$in" >"$out" &
    fi
    qemu_pid=$!
    rc=0
    wait "$qemu_pid" || rc=$?
    qemu_pid=""
fi

if (( rc == 124 )); then
    echo "run-vm: time-out after ${timeout}s, QEMU killed" >&2
fi
exit "$rc"
