# Sourced by scripts/aar and scripts/test-android, after scripts/steps.sh,
# scripts/sysroot.sh and scripts/deps.sh, from the repository's root: the
# shipped libzentrik.so of each Android ABI, built as the NDK builds it
# (cmake/toolchains/android.cmake) against a Bionic sysroot, with
# protobuf-lite and BoringSSL built from Debian's source packages against the
# same sysroot.
#
#   ZENTRIK_ANDROID_SYSROOT   the sysroot (else the NDK's, from ANDROID_NDK_HOME)
#   ZENTRIK_ANDROID_DEPS      where the dependencies' builds live (default
#                             build-android): another clone's may be named

android_abis=(arm64-v8a armeabi-v7a x86_64 x86)
android_top=$PWD/build-android
android_sources=$PWD/build-sources
android_toolchain=$PWD/cmake/toolchains/android.cmake
android_api=$(grep -E '^[0-9]+$' cmake/android/api-level)

# android_sysroot: sets ANDROID_SYSROOT to the Bionic sysroot and returns 0;
# without one, says in one line what to set and returns 1 (neither variable
# set) or 2 (the one set names no sysroot).
android_sysroot() {
  local from
  if [ -n "${ZENTRIK_ANDROID_SYSROOT:-}" ]; then
    ANDROID_SYSROOT=$ZENTRIK_ANDROID_SYSROOT
    from=ZENTRIK_ANDROID_SYSROOT
  elif [ -n "${ANDROID_NDK_HOME:-}" ]; then
    ANDROID_SYSROOT=$ANDROID_NDK_HOME/toolchains/llvm/prebuilt/linux-x86_64/sysroot
    from=ANDROID_NDK_HOME
  else
    echo "no Android sysroot: set ZENTRIK_ANDROID_SYSROOT to a Bionic sysroot" \
      "(../shared/android-sysroot beside this repository) or ANDROID_NDK_HOME to an NDK"
    return 1
  fi
  if [ ! -f "$ANDROID_SYSROOT/usr/include/android/api-level.h" ]; then
    echo "$from names no Android sysroot: $ANDROID_SYSROOT/usr/include/android/api-level.h is missing"
    return 2
  fi
  ANDROID_SYSROOT=$(cd "$ANDROID_SYSROOT" && pwd)
  export ZENTRIK_ANDROID_SYSROOT=$ANDROID_SYSROOT
}

android_fetch_sources() {
  fetch_source protobuf "$android_sources/protobuf" "$android_sources/apt" &&
    fetch_source android-platform-external-boringssl "$android_sources/boringssl" \
      "$android_sources/apt"
}

# android_deps ABI: protobuf-lite and BoringSSL's libcrypto for ABI, built
# once and kept (deps.sh) in the dependencies' folder.
android_deps() {
  local abi=$1 deps=${ZENTRIK_ANDROID_DEPS:-$android_top}/$1/deps
  local args=("-DCMAKE_TOOLCHAIN_FILE=$android_toolchain" "-DZENTRIK_ABI=$abi")
  protobuf_lite "$android_sources/protobuf" "$deps/protobuf" "${args[@]}" &&
    boringssl_crypto "$android_sources/boringssl" "$deps/boringssl" "${args[@]}"
}

# android_configure ABI: the library's Release tree for ABI, configured anew
# when the toolchain file changed (CMake reads its flags only then).
android_configure() {
  local abi=$1 build=$android_top/$1/build deps=${ZENTRIK_ANDROID_DEPS:-$android_top}/$1/deps
  local stamp fresh=()
  stamp=$(md5sum <"$android_toolchain")
  if [ "$(cat "$build/.toolchain" 2>/dev/null)" != "$stamp" ]; then fresh=(--fresh); fi
  cmake "${fresh[@]}" -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$android_toolchain" \
    -DZENTRIK_ABI="$abi" -DCMAKE_BUILD_TYPE=Release \
    -DProtobuf_INCLUDE_DIR="$android_sources/protobuf/src" \
    -DProtobuf_LITE_LIBRARY="$deps/protobuf/libprotobuf-lite.a" \
    -DProtobuf_LIBRARY="$deps/protobuf/libprotobuf-lite.a" \
    -DProtobuf_PROTOC_EXECUTABLE=/usr/bin/protoc \
    -DBoringSSL_INCLUDE_DIR="$android_sources/boringssl/src/include" \
    -DBoringSSL_CRYPTO_LIBRARY="$deps/boringssl/libcrypto.a" || return
  echo "$stamp" >"$build/.toolchain"
}

android_build() {
  cmake --build "$android_top/$1/build" -j "${ZENTRIK_JOBS:-$(nproc)}" --target zentrik
}

# android_strip ABI: the stripped library an app packs, beside the build.
android_strip() {
  local dir=$android_top/$1 built=$android_top/$1/build/framework/jni/bindings/libzentrik.so
  mkdir -p "$dir/lib"
  llvm-strip --strip-unneeded -o "$dir/lib/libzentrik.so" "$built"
  echo "$1: $(stat -c %s "$dir/lib/libzentrik.so") bytes stripped, $(stat -c %s "$built") unstripped"
}

android_check() {
  scripts/check-shipped-library --abi "$1" --sysroot "$ANDROID_SYSROOT" \
    --build-path "$android_sources" "$android_top/$1/lib/libzentrik.so"
}

# android_libraries: every ABI's shipped library, one step line each part.
android_libraries() {
  local abi
  step sources "Debian sources: protobuf, boringssl" android_fetch_sources || return
  for abi in "${android_abis[@]}"; do
    step "$abi-deps" "$abi protobuf-lite, BoringSSL (API $android_api)" android_deps "$abi" &&
      step "$abi-configure" "configure $abi (Bionic, API $android_api)" android_configure "$abi" &&
      step "$abi-build" "build $abi libzentrik.so" android_build "$abi" &&
      step "$abi-strip" "$abi stripped copy" android_strip "$abi" &&
      step "$abi-check" "$abi checked against Bionic at API $android_api" android_check "$abi" ||
      return
  done
}
