# Vesk: network-boot firmware as an EFI application.
#
#   make run    boot Vesk in the emulated machine on its demo network
#               (tests/vm/demo-run.sh)
#   make test   build everything and run every test
#   make build  build the EFI image and the host test build
#
# Each target first installs what it needs that is missing (Debian 12).

JOBS      ?= $(shell nproc)
EFI_DIR   := build/efi
HOST_DIR  := build/host
BENCH_DIR := build/bench
IMAGE     := $(EFI_DIR)/vesk.efi

BUILD_PKGS := clang lld llvm ninja-build cmake make python3
TEST_PKGS  := googletest libgtest-dev libbenchmark-dev iproute2 dmidecode iputils-ping arping tshark \
              dnsmasq isc-dhcp-server tftpd-hpa nginx apache2 apache2-utils vde2 nftables \
              busybox-static python3 python3-pyte libssl-dev

.PHONY: all build efi host test run bench deps-build deps-test clean FORCE

all: build

deps-build:
	@scripts/ensure-packages.sh $(BUILD_PKGS)

deps-test: deps-build
	@scripts/ensure-packages.sh $(TEST_PKGS)

-include Makefile.vm

$(EFI_DIR)/build.ninja: | deps-build
	cmake -S . -B $(EFI_DIR) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/efi-toolchain.cmake -DCMAKE_BUILD_TYPE=Release

$(HOST_DIR)/build.ninja: | deps-test
	cmake -S . -B $(HOST_DIR) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
	  -DVESK_EFI_IMAGE=$(abspath $(IMAGE)) -DVESK_ROOT=$(abspath .)

efi: deps-build $(EFI_DIR)/build.ninja
	ninja -C $(EFI_DIR)

$(IMAGE): efi

host: deps-test $(HOST_DIR)/build.ninja
	ninja -C $(HOST_DIR)

build: efi host

test: build $(QEMU_STAMP)
	ctest --test-dir $(HOST_DIR) -j $(JOBS) --output-on-failure --timeout 600

run: efi $(QEMU_STAMP)
	$(MAKE) --no-print-directory vm-demo

bench: deps-test
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release -DVESK_SANITIZE=OFF
	ninja -C $(BENCH_DIR)

clean:
	rm -rf build
