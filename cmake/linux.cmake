# Linux build: system packages found through CMake and pkg-config.
set(HELPER_PLATFORM_DIR posix)
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(PkgConfig REQUIRED)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)

set(HELPER_BOOST_INCLUDE_DIR ${Boost_INCLUDE_DIRS})
set(HELPER_PLATFORM_LIBRARIES OpenSSL::Crypto PkgConfig::SYSTEMD Threads::Threads)
set(HELPER_NGHTTP2_LIBRARIES PkgConfig::NGHTTP2)

function(helper_finish_service_executable target)
endfunction()
