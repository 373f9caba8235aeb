# Linux build: system packages found through CMake and pkg-config.
set(HELPER_PLATFORM_DIR posix)
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)

set(HELPER_BOOST_INCLUDE_DIR ${Boost_INCLUDE_DIRS})
set(HELPER_PLATFORM_LIBRARIES OpenSSL::Crypto PkgConfig::SYSTEMD Threads::Threads)
# nghttp2: the system's, or a static build of it (the fuzz build compiles
# one with the fuzzer's instrumentation, scripts/build-fuzz.sh).
set(HELPER_NGHTTP2_PREFIX "" CACHE PATH "install prefix of a static nghttp2 to use instead of the system's")
if(HELPER_NGHTTP2_PREFIX)
  find_path(HELPER_NGHTTP2_INCLUDE_DIR nghttp2/nghttp2.h PATHS ${HELPER_NGHTTP2_PREFIX}/include NO_DEFAULT_PATH REQUIRED)
  find_library(HELPER_NGHTTP2_LIBRARY NAMES libnghttp2.a PATHS ${HELPER_NGHTTP2_PREFIX}/lib NO_DEFAULT_PATH REQUIRED)
  add_library(helper_nghttp2 STATIC IMPORTED)
  set_target_properties(helper_nghttp2 PROPERTIES IMPORTED_LOCATION ${HELPER_NGHTTP2_LIBRARY}
                        INTERFACE_INCLUDE_DIRECTORIES ${HELPER_NGHTTP2_INCLUDE_DIR})
  set(HELPER_NGHTTP2_LIBRARIES helper_nghttp2)
else()
  pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
  set(HELPER_NGHTTP2_LIBRARIES PkgConfig::NGHTTP2)
endif()

function(helper_finish_service_executable target)
endfunction()
