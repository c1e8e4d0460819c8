# Sourced by the 32-bit cross stages (scripts/test-armv7, scripts/test-x86),
# after scripts/steps.sh and scripts/sysroot.sh: the sysroot's packages and
# the checks that keep the host's package state as it was found.

# What a 32-bit tree links (the benchmarks' library for
# region_kernel_benchmark), with the C and C++ run-time libraries its
# programs load from the sysroot; apt adds their dependencies.
cross_sysroot_packages=(android-libboringssl-dev libprotobuf-dev libgtest-dev libgmock-dev
                        libbenchmark-dev libc6 libstdc++6 libgcc-s1)
# Development files of the C library: the cross compiler brings its own
# (libc6-dev-<arch>-cross), and two sets of C headers must not meet.
cross_toolchain_provided="libc6-dev libc-dev-bin linux-libc-dev libcrypt-dev libnsl-dev libtirpc-dev rpcsvc-proto"

# host_package_state: every package dpkg knows on the host with its version
# and state, and the host's dpkg architectures.
host_package_state() {
  echo "architectures: $(dpkg --print-architecture) $(dpkg --print-foreign-architectures | tr '\n' ' ')"
  dpkg-query -W -f='${Package}:${Architecture} ${Version} ${Status}\n'
}

# check_host_package_state FILE: the host's packages and architectures are
# those recorded in FILE (before the sysroot was made); prints what changed.
check_host_package_state() {
  local recorded=$1 changes
  changes=$(host_package_state | diff "$recorded" - || true)
  if [ -n "$changes" ]; then
    echo "the host's package state changed during the stage:"
    echo "$changes"
    return 1
  fi
  echo "unchanged: $(($(wc -l <"$recorded") - 1)) packages, $(head -n 1 "$recorded")"
}

# check_found_in_sysroot BUILD SYSROOT: every library and header folder the
# configure step found lies in the sysroot or the cross compiler's own
# folder, never in the host's folders (which a host set up by hand may have).
check_found_in_sysroot() {
  local build=$1 sysroot=$2 found
  found=$(grep -E '^(Protobuf_[A-Z_]*(LIBRARY|INCLUDE_DIR)[A-Z_]*|GTest_DIR|benchmark_DIR|BoringSSL_[A-Z_]+):' \
    "$build/CMakeCache.txt" | grep -v -e "=$sysroot/" -e '-NOTFOUND$' -e '=$' || true)
  if [ -n "$found" ]; then
    echo "found outside the sysroot:"
    echo "$found"
    return 1
  fi
  grep -E '^(Protobuf_LITE_LIBRARY_RELEASE|GTest_DIR|benchmark_DIR|BoringSSL_CRYPTO_LIBRARY):' \
    "$build/CMakeCache.txt"
}

# run_region_benchmark BUILD [RUNNER...]: region_kernel_benchmark, briefly,
# then its ratios (each kernel against the portable one, same run).
run_region_benchmark() {
  local build=$1
  shift
  "$@" "$build/bench/region_kernel_benchmark" --benchmark_min_time=0.2 2>/dev/null
}
