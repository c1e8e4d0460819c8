# Finds BoringSSL's libcrypto and defines the imported target BoringSSL::Crypto.
#
# BoringSSL's headers and library carry OpenSSL's names (openssl/evp.h,
# libcrypto), so a machine with both keeps BoringSSL apart: Debian's
# android-libboringssl-dev puts the headers under <includedir>/android and the
# library under <libdir>/<multiarch>/android. Those folders are searched here,
# under the cross sysroot when there is one. Another BoringSSL (an Android
# build's own, say) is given with -DBoringSSL_INCLUDE_DIR=<folder holding
# openssl/> and -DBoringSSL_CRYPTO_LIBRARY=<libcrypto.a or .so>.
#
# Only a header that exists in BoringSSL alone (openssl/is_boringssl.h) is
# taken as the include folder, so OpenSSL's headers are never picked up.

find_path(BoringSSL_INCLUDE_DIR
  NAMES openssl/is_boringssl.h
  PATH_SUFFIXES android)

set(_boringssl_lib_dirs)
foreach(_prefix /usr /usr/local)
  if(CMAKE_LIBRARY_ARCHITECTURE)
    list(APPEND _boringssl_lib_dirs ${_prefix}/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android)
  endif()
  list(APPEND _boringssl_lib_dirs ${_prefix}/lib/android)
endforeach()
# NO_DEFAULT_PATH: the default folders hold OpenSSL's libcrypto of the same name.
find_library(BoringSSL_CRYPTO_LIBRARY
  NAMES crypto
  PATHS ${_boringssl_lib_dirs}
  NO_DEFAULT_PATH)
unset(_boringssl_lib_dirs)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(BoringSSL
  REQUIRED_VARS BoringSSL_CRYPTO_LIBRARY BoringSSL_INCLUDE_DIR)

if(BoringSSL_FOUND AND NOT TARGET BoringSSL::Crypto)
  add_library(BoringSSL::Crypto UNKNOWN IMPORTED)
  set_target_properties(BoringSSL::Crypto PROPERTIES
    IMPORTED_LOCATION "${BoringSSL_CRYPTO_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${BoringSSL_INCLUDE_DIR}")
  # A shared BoringSSL lies outside the linker's own folders: CMake gives every
  # program and shared library of the build tree that links it a run path to
  # its folder.
endif()

mark_as_advanced(BoringSSL_INCLUDE_DIR BoringSSL_CRYPTO_LIBRARY)
