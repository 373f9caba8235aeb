# Instrumented builds, each in a build directory of its own:
#   HELPER_SANITIZE=address,undefined   the suites under ASan and UBSan
#   HELPER_SANITIZE=thread              the suites under TSan
#   HELPER_FUZZ=ON                      the libFuzzer targets of fuzz/ (clang only)
# The flags apply to every target, so the layer libraries and the Boost code
# compiled into them are instrumented too.
option(HELPER_FUZZ "build the libFuzzer targets in fuzz/ (clang only)" OFF)
set(HELPER_SANITIZE "" CACHE STRING "sanitizers for the whole build: address,undefined or thread")

if(HELPER_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "HELPER_FUZZ needs clang (CXX=clang++-14); the compiler is ${CMAKE_CXX_COMPILER_ID}")
  endif()
  if(NOT HELPER_SANITIZE STREQUAL "")
    message(FATAL_ERROR "HELPER_FUZZ brings its own sanitizers; leave HELPER_SANITIZE empty")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(NOT HELPER_SANITIZE STREQUAL "")
  if(NOT HELPER_SANITIZE MATCHES "^(address,undefined|undefined,address|address|undefined|thread)$")
    message(FATAL_ERROR "HELPER_SANITIZE: address,undefined or thread, not '${HELPER_SANITIZE}'")
  endif()
  add_compile_options(-fsanitize=${HELPER_SANITIZE} -fno-omit-frame-pointer)
  if(HELPER_SANITIZE MATCHES "undefined")
    # A report fails the run instead of scrolling past. The vptr check is
    # left out: it probes memory through a pipe of its own, so in a process
    # out of descriptors (what the descriptor suites bring about on purpose)
    # every virtual call it checks is reported as an invalid object.
    add_compile_options(-fno-sanitize-recover=undefined -fno-sanitize=vptr)
  endif()
  add_link_options(-fsanitize=${HELPER_SANITIZE})
endif()
