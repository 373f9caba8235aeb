# Cross build for 64-bit Windows with Debian's mingw-w64, POSIX-threads flavour
# (the win32-threads compiler has no std::thread, which Asio and Beast need).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(HELPER_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${HELPER_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HELPER_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${HELPER_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${HELPER_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "archiver")
set(CMAKE_RANLIB ${HELPER_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "ranlib")

# Look for libraries and headers only in the mingw sysroot (and in the
# prefixes given on the command line); programs come from the build host.
set(CMAKE_FIND_ROOT_PATH /usr/${HELPER_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
