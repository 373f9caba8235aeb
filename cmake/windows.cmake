# Windows build (mingw-w64 cross build from Linux, see
# cmake/mingw-w64-x86_64.cmake and scripts/build-windows.sh): Boost headers from
# the build host, nghttp2 as a static mingw library, BCrypt for SHA-256, and a
# statically linked executable that needs only system DLLs.
set(HELPER_PLATFORM_DIR win32)

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

# Target Windows 8 and later: WSA_FLAG_NO_HANDLE_INHERIT and the
# PROC_THREAD_ATTRIBUTE_HANDLE_LIST of STARTUPINFOEXW.
add_compile_definitions(_WIN32_WINNT=0x0602 WINVER=0x0602 UNICODE _UNICODE
                        WIN32_LEAN_AND_MEAN NOMINMAX)

# Boost is used header-only. The cross compiler must not see the host's
# /usr/include as a whole (its C library headers would shadow mingw's), so it
# gets a directory that holds nothing but a link to the boost headers.
set(HELPER_BOOST_HEADERS "/usr/include/boost" CACHE PATH
    "the boost header directory (the one holding version.hpp)")
if(NOT EXISTS "${HELPER_BOOST_HEADERS}/version.hpp")
  message(FATAL_ERROR "Boost headers not found in ${HELPER_BOOST_HEADERS} "
                      "(install libboost1.81-dev or set HELPER_BOOST_HEADERS)")
endif()
set(HELPER_BOOST_INCLUDE_DIR ${CMAKE_BINARY_DIR}/boost-include)
file(MAKE_DIRECTORY ${HELPER_BOOST_INCLUDE_DIR})
file(CREATE_LINK ${HELPER_BOOST_HEADERS} ${HELPER_BOOST_INCLUDE_DIR}/boost SYMBOLIC)

# nghttp2: a static library built for mingw (scripts/build-windows.sh builds
# it from Debian's source package into HELPER_NGHTTP2_PREFIX).
set(HELPER_NGHTTP2_PREFIX "" CACHE PATH "install prefix of a static mingw nghttp2")
find_path(HELPER_NGHTTP2_INCLUDE_DIR nghttp2/nghttp2.h
          HINTS ${HELPER_NGHTTP2_PREFIX}/include NO_CMAKE_FIND_ROOT_PATH)
find_library(HELPER_NGHTTP2_LIBRARY NAMES libnghttp2.a nghttp2
             HINTS ${HELPER_NGHTTP2_PREFIX}/lib NO_CMAKE_FIND_ROOT_PATH)
if(NOT HELPER_NGHTTP2_INCLUDE_DIR OR NOT HELPER_NGHTTP2_LIBRARY)
  message(FATAL_ERROR "static nghttp2 for mingw not found; build with scripts/build-windows.sh "
                      "or set HELPER_NGHTTP2_PREFIX")
endif()
add_library(helper_nghttp2 INTERFACE)
target_include_directories(helper_nghttp2 SYSTEM INTERFACE ${HELPER_NGHTTP2_INCLUDE_DIR})
target_link_libraries(helper_nghttp2 INTERFACE ${HELPER_NGHTTP2_LIBRARY} ws2_32)
target_compile_definitions(helper_nghttp2 INTERFACE NGHTTP2_STATICLIB)
# Its headers are named by the same path wherever the prefix lies (inside
# this build or another's), so a rebuild gives the same bytes; this comes
# after the maps of cmake/Reproducible.cmake, and GCC takes the last match.
if(HELPER_NGHTTP2_PREFIX)
  target_compile_options(helper_nghttp2 INTERFACE -ffile-prefix-map=${HELPER_NGHTTP2_PREFIX}=nghttp2)
endif()
set(HELPER_NGHTTP2_LIBRARIES helper_nghttp2)

# Winsock (the listener and Asio), BCrypt (SHA-256), the IP helper (who owns
# a client's socket), and what Asio needs.
set(HELPER_PLATFORM_LIBRARIES ws2_32 mswsock iphlpapi bcrypt Threads::Threads)

# Everything static: the C and C++ run times and winpthreads, so helper.exe
# depends on system DLLs alone.
function(helper_finish_service_executable target)
  target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++)
endfunction()

# GoogleTest for the cross-built unit tests, compiled from Debian's source
# package (googletest), since no mingw build of it is packaged.
if(BUILD_TESTING)
  set(HELPER_GOOGLETEST_SOURCE "/usr/src/googletest" CACHE PATH "GoogleTest sources")
  if(NOT EXISTS "${HELPER_GOOGLETEST_SOURCE}/CMakeLists.txt")
    message(FATAL_ERROR "GoogleTest sources not found in ${HELPER_GOOGLETEST_SOURCE} "
                        "(install googletest or set HELPER_GOOGLETEST_SOURCE)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(${HELPER_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()
