# Sourced by the stages that build the C++ dependencies themselves (the
# clang + libc++ tree, the Android-shaped libraries): Protocol Buffers' lite
# runtime, GoogleTest and BoringSSL's libcrypto, compiled from Debian's
# source packages (fetch_source in scripts/sysroot.sh) with the compiler and
# flags the caller gives. Each build is kept in its folder and reused while
# its source and arguments stay the same (DEPS_NEW=1 builds again).

# dep_is_current DIR KEY: true when DIR holds a finished build made with KEY.
dep_is_current() {
  [ "${DEPS_NEW:-0}" != 1 ] && [ -f "$1/.built" ] && [ "$(cat "$1/.built")" = "$2" ]
}

# cmake_dep NAME SOURCE BUILD_DIR TARGETS INSTALL CMAKE-ARGS...: configures
# SOURCE into BUILD_DIR, builds TARGETS (space-separated; "" for all) and,
# when INSTALL is 1, installs into BUILD_DIR/install.
cmake_dep() {
  local name=$1 source=$2 dir=$3 targets=$4 install=$5
  shift 5
  local key
  # The source's version (or, for a project of this repository, its files'
  # checksums), the targets, the arguments and the files they name (a
  # toolchain file); paths relative to the repository, so that another
  # clone of the same sources finds the build current.
  key="$(cat "$source/.source" 2>/dev/null || cat "$source"/* | md5sum) $targets ${*//$PWD\//}"
  local arg
  for arg in "$@"; do
    if [[ $arg == -D*=* ]] && [ -f "${arg#*=}" ]; then key+=" $(md5sum <"${arg#*=}")"; fi
  done
  if dep_is_current "$dir" "$key"; then
    echo "kept from an earlier run: $name in $dir"
    return 0
  fi
  rm -rf "$dir"
  cmake -S "$source" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DCMAKE_INSTALL_PREFIX="$dir/install" "$@" || return
  local target_args=() target
  for target in $targets; do target_args+=(--target "$target"); done
  cmake --build "$dir" -j "${ZENTRIK_JOBS:-$(nproc)}" "${target_args[@]}" || return
  if [ "$install" = 1 ]; then
    cmake --install "$dir" >/dev/null || return
  fi
  echo "$key" >"$dir/.built"
  echo "built $name in $dir"
}

# protobuf_lite SOURCE BUILD_DIR CMAKE-ARGS...: libprotobuf-lite.a alone (the
# library links nothing else of Protocol Buffers; protoc is the host's, of
# the same version). Headers stay in SOURCE/src.
protobuf_lite() {
  local source=$1 dir=$2
  shift 2
  cmake_dep protobuf-lite "$source" "$dir" libprotobuf-lite 0 \
    -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_PROTOC_BINARIES=OFF \
    -Dprotobuf_BUILD_SHARED_LIBS=OFF -Dprotobuf_WITH_ZLIB=OFF -Dprotobuf_INSTALL=OFF "$@"
}

# googletest SOURCE BUILD_DIR CMAKE-ARGS...: GoogleTest and GoogleMock,
# installed into BUILD_DIR/install (its CMake package: lib/cmake/GTest).
googletest() {
  local source=$1 dir=$2
  shift 2
  cmake_dep googletest "$source" "$dir" "" 1 -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON "$@"
}

# boringssl_crypto SOURCE BUILD_DIR CMAKE-ARGS...: a static libcrypto.a from
# the Android source tree's own file lists (cmake/deps/boringssl).
boringssl_crypto() {
  local source=$1 dir=$2
  shift 2
  cmake_dep boringssl "$PWD/cmake/deps/boringssl" "$dir" "" 0 \
    -DBORINGSSL_SOURCE_DIR="$source" "$@"
}
