#!/usr/bin/env bash
# Installs the Debian packages that building, testing, benchmarking, fuzzing
# and the demo need, for both ABIs (amd64 and i386 through multiarch).
# As root it installs whatever is missing; otherwise it prints the one
# command that would. Exit status: 0 when everything is present.
set -euo pipefail

packages=(
  cmake make g++ gcc g++-multilib gcc-multilib clang lld libclang-rt-14-dev
  googletest libgtest-dev:amd64 libgtest-dev:i386
  libbenchmark-dev:amd64 libbenchmark-dev:i386
  libpng-dev:amd64 libpng-dev:i386 zlib1g-dev:amd64 zlib1g-dev:i386
  libdeflate-dev:amd64 libdeflate-dev:i386 python3-pil
  libstb-dev libcli11-dev nlohmann-json3-dev valgrind clang-format
  libtsan2
  libc6-dbg:amd64 libc6-dbg:i386 jq
  dpkg-dev file pkgconf lintian git imagemagick graphicsmagick netpbm
  libgdk-pixbuf2.0-bin shared-mime-info
)
# libdeflate compresses tgaread's PNGs (both ABIs, as tgaread is built for
# both); Pillow is the PNG benchmark's peer; Pillow, ImageMagick and
# GraphicsMagick (and netpbm) write the other writers' files the metadata
# and check tests read. gdk-pixbuf-thumbnailer is the thumbnail
# benchmark's peer; the shared MIME database (shared-mime-info) names the
# types the thumbnailer entry must list.
# make check's AddressSanitizer + UndefinedBehaviorSanitizer trees and the
# fuzzer build with clang, whose runtimes for both ABIs libclang-rt-14-dev
# holds; lld links clang's i386 programs. The ThreadSanitizer tree builds
# with gcc (libtsan2). valgrind needs the dynamic linker's symbols of each
# ABI it runs,
# which libc6-dbg carries; scripts/memcheck.sh reads ctest's list of
# cases with jq. CPack's Debian packages take their dependencies from
# dpkg-shlibdeps (dpkg-dev) on the programs that file finds; make check
# builds the example host with pkg-config, runs lintian on the packages
# and clones the checkout with git to run the suite without the corpus.

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
i386_enabled=0
dpkg --print-foreign-architectures | grep -qx i386 && i386_enabled=1

if [ ${#missing[@]} -eq 0 ] && [ $i386_enabled -eq 1 ]; then
  exit 0
fi

cmd="dpkg --add-architecture i386 && apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]:-(i386 architecture not enabled)}" >&2
  echo "install-deps: run as root:  $cmd" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]:-(enabling i386)}" >&2
export DEBIAN_FRONTEND=noninteractive
if [ $i386_enabled -eq 0 ]; then dpkg --add-architecture i386; fi
apt-get update -q >/dev/null
if [ ${#missing[@]} -gt 0 ]; then
  apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
fi
echo "install-deps: done" >&2
