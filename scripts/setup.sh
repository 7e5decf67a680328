#!/usr/bin/env bash
# Installs everything Tandrel needs to build, run and test on Debian 12.
# Safe to run again: packages already present are not touched, and each
# library built from source (libjpeg and the tool kit's libraries for the
# MinGW triples and for 32-bit Linux) is made only once, into .deps/TARGET.
# .deps is a link into a cache outside the clone (TANDREL_DEPS_CACHE, by
# default ~/.cache/tandrel), keyed by the build steps and the compilers, so a
# fresh clone on the same machine reuses the libraries already built.
set -euo pipefail
shopt -s inherit_errexit

root=$(cd "$(dirname "$0")/.." && pwd)
deps="$root/.deps"

packages=(
  build-essential cmake ninja-build pkg-config file dpkg-dev
  g++-mingw-w64-x86-64 g++-mingw-w64-i686
  clang libclang-rt-14-dev clang-format
  googletest libgtest-dev libbenchmark-dev libjpeg62-turbo-dev
  libbrotli-dev zlib1g-dev
  wine64 xvfb xauth x11-apps imagemagick
  locales fonts-wqy-zenhei fonts-wqy-microhei fonts-wine python3
  # The tool kit's libraries (native) and zlib for MinGW.
  libbrotli-dev zlib1g-dev liblz4-dev liblzma-dev libbz2-dev libzstd-dev libpcre2-dev
  libext2fs-dev comerr-dev uuid-dev libz-mingw-w64-dev libmbedtls-dev
  # Reference tools of the tool kit's tests.
  e2fsprogs android-sdk-libsparse-utils mkbootimg abootimg brotli lz4 xz-utils zstd bzip2
  cpio attr selinux-utils erofs-utils
  # Payloads: delta patches, dm-verity hash trees, and Phil Karn's Reed-Solomon
  # codec that Android's libfec is built on (Debian's android-libfec package
  # ships a library with nothing in it).
  bsdiff cryptsetup-bin libfec-dev
  # A console face without Chinese glyphs, for the console font tests under Wine.
  fonts-dejavu-core
  # 32-bit Linux builds, run under qemu-i386.
  qemu-user g++-multilib
)

# Debian source packages built here; their files are kept in .deps/src.
source_packages=(libjpeg-turbo brotli lz4 xz-utils bzip2 libzstd pcre2 e2fsprogs zlib mbedtls)
jobs=2

missing_packages() {
  local p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

add_source_entries() {
  # apt-get source needs deb-src lines; mirror the machine's own deb lines.
  local target=/etc/apt/sources.list.d/tandrel-deb-src.sources
  [ -f "$target" ] && return 0
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    sed -e 's/^Types:.*$/Types: deb-src/' "$f"
    echo
  done | as_root tee "$target" >/dev/null
  if [ -f /etc/apt/sources.list ]; then
    grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
      as_root tee /etc/apt/sources.list.d/tandrel-deb-src.list >/dev/null || true
  fi
}

install_packages() {
  local missing
  missing=$(missing_packages)
  if [ -n "$missing" ]; then
    as_root apt-get update
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive as_root apt-get install -y --no-install-recommends $missing
  fi
}

ensure_locale() {
  if ! locale -a 2>/dev/null | grep -qi '^zh_CN\.utf8$'; then
    as_root sed -i 's/^# *zh_CN.UTF-8 UTF-8/zh_CN.UTF-8 UTF-8/' /etc/locale.gen
    grep -q '^zh_CN.UTF-8 UTF-8' /etc/locale.gen || echo 'zh_CN.UTF-8 UTF-8' | as_root tee -a /etc/locale.gen >/dev/null
    as_root locale-gen
  fi
}

# Downloads the source packages not yet in .deps/src, from the release suite:
# the plain "apt-get source PKG" may pick a suite whose sources are not served.
fetch_sources() {
  local src="$deps/src" missing=() p suite
  mkdir -p "$src"
  for p in "${source_packages[@]}"; do
    ls "$src/${p}_"*.dsc >/dev/null 2>&1 || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
  add_source_entries
  as_root apt-get update >&2
  (cd "$src" && apt-get source --download-only "${missing[@]/%//$suite}" >&2)
}

fetch_libjpeg_source() {
  fetch_sources
  ls "$deps/src"/libjpeg-turbo_*.orig.tar.gz | head -n 1
}

# Unpacks source package PKG with Debian's patches applied into WORK/src.
unpack_source() {
  local pkg=$1 work=$2 dsc
  fetch_sources
  dsc=$(ls "$deps/src/${pkg}_"*.dsc | head -n 1)
  (cd "$work" && dpkg-source --no-check -x "$dsc" src >&2)
  echo "$work/src"
}

build_libjpeg() {
  local triple=$1
  local prefix="$deps/$triple"
  [ -f "$prefix/lib/libjpeg.a" ] && return 0
  progress "$1"
  local tarball work
  tarball=$(fetch_libjpeg_source)
  work=$(mktemp -d)
  tar -xzf "$tarball" -C "$work"
  local dir
  dir=$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n 1)
  cmake -S "$dir" -B "$work/build" -G Ninja \
    -DCMAKE_SYSTEM_NAME=Windows \
    -DCMAKE_SYSTEM_PROCESSOR="${triple%%-*}" \
    -DCMAKE_C_COMPILER="$triple-gcc" \
    -DCMAKE_RC_COMPILER="$triple-windres" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DENABLE_SHARED=OFF -DENABLE_STATIC=ON \
    -DWITH_SIMD=OFF -DWITH_TURBOJPEG=OFF -DWITH_JAVA=OFF >/dev/null
  cmake --build "$work/build" -j "$jobs" --target jpeg-static >/dev/null
  mkdir -p "$prefix/lib" "$prefix/include"
  cp "$work/build/libjpeg.a" "$prefix/lib/libjpeg.a"
  cp "$dir/jpeglib.h" "$dir/jmorecfg.h" "$dir/jerror.h" "$work/build/jconfig.h" "$prefix/include/"
  rm -rf "$work"
}

# The tool kit's static libraries, for TARGET: a MinGW triple or
# i686-linux-gnu (gcc -m32). Threads are left out of every library.

# Sets cc, ar, host and build (this machine's triple) for TARGET.
target_tools() {
  host=$1
  build=$(gcc -dumpmachine)
  case $1 in
    *-w64-mingw32) cc="$1-gcc" ar="$1-ar" ;;
    i686-linux-gnu) cc="gcc -m32" ar=ar ;;
    *) echo "setup: unknown target $1" >&2; return 1 ;;
  esac
}

# CMake arguments that build for TARGET.
cmake_target_args() {
  case $1 in
    *-w64-mingw32)
      echo "-DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=${1%%-*}" \
        "-DCMAKE_C_COMPILER=$1-gcc -DCMAKE_RC_COMPILER=$1-windres" ;;
    i686-linux-gnu)
      echo "-DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=i686" \
        "-DCMAKE_C_COMPILER=gcc -DCMAKE_C_FLAGS=-m32" ;;
  esac
}

# Says which library is being built for TARGET (called from a build run by quietly).
progress() {
  echo "setup: building ${FUNCNAME[1]#build_} for $1" >&3
}

# True when every FILE exists under PREFIX.
built() {
  local prefix=$1 f
  shift
  for f in "$@"; do
    [ -f "$prefix/$f" ] || return 1
  done
}

# Each build_* below makes one library for TARGET in a scratch folder and
# copies its headers, then its archives, into .deps/TARGET.

build_brotli() {
  local prefix="$deps/$1" work dir
  built "$prefix" lib/libbrotlienc.a lib/libbrotlidec.a lib/libbrotlicommon.a && return 0
  progress "$1"
  work=$(mktemp -d)
  dir=$(unpack_source brotli "$work")
  # shellcheck disable=SC2046
  cmake -S "$dir" -B "$work/build" -G Ninja $(cmake_target_args "$1") \
    -DCMAKE_BUILD_TYPE=Release -DBROTLI_DISABLE_TESTS=ON
  cmake --build "$work/build" -j "$jobs" \
    --target brotlienc-static brotlidec-static brotlicommon-static
  mkdir -p "$prefix/lib" "$prefix/include"
  cp -r "$dir/c/include/brotli" "$prefix/include/"
  local part
  for part in common dec enc; do
    cp "$work/build/libbrotli$part-static.a" "$prefix/lib/libbrotli$part.a"
  done
  rm -rf "$work"
}

build_lz4() {
  local prefix="$deps/$1" work dir cc ar host build
  built "$prefix" lib/liblz4.a && return 0
  progress "$1"
  target_tools "$1"
  work=$(mktemp -d)
  dir=$(unpack_source lz4 "$work")
  make -C "$dir/lib" -j "$jobs" liblz4.a CC="$cc" AR="$ar" CFLAGS=-O2
  mkdir -p "$prefix/lib" "$prefix/include"
  cp "$dir"/lib/lz4.h "$dir"/lib/lz4hc.h "$dir"/lib/lz4frame.h "$dir"/lib/lz4frame_static.h \
    "$dir"/lib/lz4file.h "$prefix/include/"
  cp "$dir/lib/liblz4.a" "$prefix/lib/"
  rm -rf "$work"
}

build_lzma() {
  local prefix="$deps/$1" work dir cc ar host build
  built "$prefix" lib/liblzma.a && return 0
  progress "$1"
  target_tools "$1"
  work=$(mktemp -d)
  dir=$(unpack_source xz-utils "$work")
  mkdir "$work/build"
  (cd "$work/build" && "$dir/configure" --host="$host" --build="$build" \
    CC="$cc" CFLAGS=-O2 --disable-shared --enable-static --disable-threads \
    --disable-xz --disable-xzdec --disable-lzmadec --disable-lzmainfo --disable-lzma-links \
    --disable-scripts --disable-doc --disable-nls)
  make -C "$work/build/src/liblzma" -j "$jobs" liblzma.la
  mkdir -p "$prefix/lib" "$prefix/include"
  cp -r "$dir/src/liblzma/api/lzma.h" "$dir/src/liblzma/api/lzma" "$prefix/include/"
  cp "$work/build/src/liblzma/.libs/liblzma.a" "$prefix/lib/"
  rm -rf "$work"
}

build_bz2() {
  local prefix="$deps/$1" work dir cc ar host build f
  built "$prefix" lib/libbz2.a && return 0
  progress "$1"
  target_tools "$1"
  work=$(mktemp -d)
  dir=$(unpack_source bzip2 "$work")
  for f in blocksort huffman crctable randtable compress decompress bzlib; do
    $cc -O2 -D_FILE_OFFSET_BITS=64 -c "$dir/$f.c" -o "$work/$f.o"
  done
  $ar rcs "$work/libbz2.a" "$work"/*.o
  mkdir -p "$prefix/lib" "$prefix/include"
  cp "$dir/bzlib.h" "$prefix/include/"
  cp "$work/libbz2.a" "$prefix/lib/"
  rm -rf "$work"
}

build_zstd() {
  local prefix="$deps/$1" work dir cc ar host build
  built "$prefix" lib/libzstd.a && return 0
  progress "$1"
  target_tools "$1"
  work=$(mktemp -d)
  dir=$(unpack_source libzstd "$work")
  # The static library is single-threaded by default.
  make -C "$dir/lib" -j "$jobs" libzstd.a CC="$cc" AR="$ar" CFLAGS=-O2
  mkdir -p "$prefix/lib" "$prefix/include"
  cp "$dir"/lib/zstd.h "$dir"/lib/zstd_errors.h "$dir"/lib/zdict.h "$prefix/include/"
  cp "$dir/lib/libzstd.a" "$prefix/lib/"
  rm -rf "$work"
}

build_pcre2() {
  local prefix="$deps/$1" work dir
  built "$prefix" lib/libpcre2-8.a && return 0
  progress "$1"
  work=$(mktemp -d)
  dir=$(unpack_source pcre2 "$work")
  # shellcheck disable=SC2046
  cmake -S "$dir" -B "$work/build" -G Ninja $(cmake_target_args "$1") \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON \
    -DPCRE2_BUILD_PCRE2_8=ON -DPCRE2_BUILD_PCRE2_16=OFF -DPCRE2_BUILD_PCRE2_32=OFF \
    -DPCRE2_SUPPORT_JIT=OFF -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_BUILD_TESTS=OFF
  cmake --build "$work/build" -j "$jobs" --target pcre2-8-static
  mkdir -p "$prefix/lib" "$prefix/include"
  cp "$work/build/pcre2.h" "$prefix/include/"
  cp "$work/build/libpcre2-8.a" "$prefix/lib/"
  rm -rf "$work"
}

# libext2fs with what it needs (com_err) and its companions e2p and uuid.
build_ext2fs() {
  local prefix="$deps/$1" work dir cc ar host build
  built "$prefix" lib/libext2fs.a lib/libcom_err.a lib/libe2p.a lib/libuuid.a && return 0
  progress "$1"
  target_tools "$1"
  work=$(mktemp -d)
  dir=$(unpack_source e2fsprogs "$work")
  mkdir "$work/build"
  # MinGW's semaphores would need winpthread: com_err goes without them.
  local no_threads=()
  [[ $1 == *-w64-mingw32 ]] && no_threads=(ac_cv_header_semaphore_h=no ac_cv_func_sem_init=no
    ac_cv_lib_pthread_sem_init=no)
  # No pkg-config: the build machine's libraries must not be taken for the target's.
  # (Its private blkid is enabled only so that configure wants no system one; it is not built.)
  (cd "$work/build" && PKG_CONFIG_LIBDIR=/nonexistent "$dir/configure" --host="$host" \
    --build="$build" CC="$cc" CFLAGS=-O2 --disable-nls --disable-elf-shlibs \
    --disable-bsd-shlibs --disable-defrag --disable-imager --disable-resizer \
    --disable-fuse2fs --disable-debugfs --disable-uuidd --disable-e2initrd-helper \
    --disable-tdb --disable-fsck --enable-libblkid --enable-libuuid --without-pthread \
    --disable-tls "${no_threads[@]}")
  local b="$work/build"
  make -C "$b" -j "$jobs" subs
  make -C "$b/lib/et" -j "$jobs" libcom_err.a
  make -C "$b/lib/uuid" -j "$jobs" libuuid.a
  make -C "$b/lib/e2p" -j "$jobs" libe2p.a
  make -C "$b/lib/ext2fs" -j "$jobs" libext2fs.a
  mkdir -p "$prefix/lib" "$prefix"/include/{ext2fs,et,e2p,uuid}
  (cd "$dir/lib/ext2fs" && cp bitops.h ext2fs.h ext2_io.h ext2_fs.h ext2_ext_attr.h \
    ext3_extents.h qcow2.h hashmap.h "$prefix/include/ext2fs/")
  cp "$b/lib/ext2fs/ext2_err.h" "$b/lib/ext2fs/ext2_types.h" "$prefix/include/ext2fs/"
  cp "$dir/lib/et/com_err.h" "$prefix/include/et/"
  cp "$dir/lib/e2p/e2p.h" "$prefix/include/e2p/"
  cp "$b/lib/uuid/uuid.h" "$prefix/include/uuid/"
  cp "$b/lib/uuid/libuuid.a" "$b/lib/e2p/libe2p.a" "$b/lib/et/libcom_err.a" "$prefix/lib/"
  cp "$b/lib/ext2fs/libext2fs.a" "$prefix/lib/"
  rm -rf "$work"
}

# Mbed TLS's crypto library (RSA, PEM, SHA-512), with upstream's default
# configuration: no threads, entropy from the system.
build_mbedtls() {
  local prefix="$deps/$1" work dir
  built "$prefix" lib/libmbedcrypto.a && return 0
  progress "$1"
  work=$(mktemp -d)
  dir=$(unpack_source mbedtls "$work")
  # shellcheck disable=SC2046
  cmake -S "$dir" -B "$work/build" -G Ninja $(cmake_target_args "$1") \
    -DCMAKE_BUILD_TYPE=Release -DENABLE_PROGRAMS=OFF -DENABLE_TESTING=OFF \
    -DUSE_SHARED_MBEDTLS_LIBRARY=OFF -DUSE_STATIC_MBEDTLS_LIBRARY=ON -DMBEDTLS_FATAL_WARNINGS=OFF
  cmake --build "$work/build" -j "$jobs" --target mbedcrypto
  mkdir -p "$prefix/lib" "$prefix/include"
  cp -r "$dir/include/mbedtls" "$dir/include/psa" "$prefix/include/"
  cp "$work/build/library/libmbedcrypto.a" "$prefix/lib/"
  rm -rf "$work"
}

# zlib for 32-bit Linux; MinGW's comes from libz-mingw-w64-dev.
build_zlib() {
  local prefix="$deps/$1" work dir cc ar host build
  built "$prefix" lib/libz.a && return 0
  progress "$1"
  target_tools "$1"
  work=$(mktemp -d)
  dir=$(unpack_source zlib "$work")
  (cd "$dir" && CC="$cc" CFLAGS=-O2 ./configure --static)
  make -C "$dir" -j "$jobs" libz.a
  mkdir -p "$prefix/lib" "$prefix/include"
  cp "$dir/zlib.h" "$dir/zconf.h" "$prefix/include/"
  cp "$dir/libz.a" "$prefix/lib/"
  rm -rf "$work"
}

# Runs one build with its output kept aside, shown only when it fails.
# The build says what it makes on descriptor 3.
quietly() {
  local log status=0
  log=$(mktemp)
  "$@" 3>&1 >"$log" 2>&1 &
  wait $! || status=$?
  if [ "$status" -ne 0 ]; then
    cat "$log" >&2
    echo "setup: failed: $*" >&2
  fi
  rm -f "$log"
  return "$status"
}

build_kit_libraries() {
  local lib
  for lib in brotli lz4 lzma bz2 zstd pcre2 ext2fs mbedtls; do
    quietly "build_$lib" "$1"
  done
}

# What the static libraries are built from: the source packages, the build
# steps below and the compilers.
deps_key() {
  {
    echo "${source_packages[*]}"
    declare -f target_tools cmake_target_args unpack_source build_libjpeg \
      build_brotli build_lz4 build_lzma build_bz2 build_zstd build_pcre2 build_ext2fs build_zlib \
      build_mbedtls
    local compiler
    for compiler in gcc x86_64-w64-mingw32-gcc i686-w64-mingw32-gcc; do
      "$compiler" --version | head -n 1
    done
  } | sha256sum | cut -c1-16
}

# Points .deps at the cache folder for the current key. A .deps folder of
# an older clone (a real folder) is left as it is.
link_deps_cache() {
  [ -d "$deps" ] && [ ! -L "$deps" ] && return 0
  local home="${XDG_CACHE_HOME:-${HOME:+$HOME/.cache}}"
  local cache="${TANDREL_DEPS_CACHE:-${home:+$home/tandrel}}"
  if [ -z "$cache" ]; then
    mkdir -p "$deps" # no home to keep a cache in: the clone keeps its own
    return 0
  fi
  local folder
  folder="$cache/deps-$(deps_key)"
  mkdir -p "$folder"
  ln -sfn "$folder" "$deps"
}

# One set-up at a time per cache: two clones building the same library into
# one folder would spoil it.
lock_deps_cache() {
  exec 9>"$deps/.lock"
  flock 9
}

install_packages
ensure_locale
link_deps_cache
lock_deps_cache
quietly build_libjpeg x86_64-w64-mingw32
quietly build_libjpeg i686-w64-mingw32
build_kit_libraries x86_64-w64-mingw32
build_kit_libraries i686-w64-mingw32
build_kit_libraries i686-linux-gnu
quietly build_zlib i686-linux-gnu
echo "setup: done"
