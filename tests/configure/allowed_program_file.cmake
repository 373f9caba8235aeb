# The allowed program in an existing build tree: named by its file, its
# digest and size are the file's, and a change to the file configures the
# build again; the tree switches to given figures with -U and back.
#   cmake -DSOURCE_DIR=<src> -DWORK_DIR=<dir> -P allowed_program_file.cmake
# Uses Ninja, whose build files can be read for the figures. Then the
# definitions written for the largest size.
set(build ${WORK_DIR}/build)
set(program ${WORK_DIR}/program)
set(generated ${build}/helper_allowed_digest.cpp)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(status ${status} PARENT_SCOPE)
  set(out "${out}${err}" PARENT_SCOPE)
endfunction()

function(configure)
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} -G Ninja -DBUILD_TESTING=OFF ${ARGN})
  set(status ${status} PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
endfunction()

# The figures that the build will write into the service: those on the
# command that generates its definitions. Building build.ninja first
# configures again where a configure dependency changed, and nothing else.
function(expect_figures digest size)
  run(${CMAKE_COMMAND} --build ${build} --target build.ninja)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "bringing the build files up to date failed:\n${out}")
  endif()
  file(READ ${build}/build.ninja rules)
  string(FIND "${rules}" "-DDIGEST=${digest} -DSIZE=${size} -DSOURCE=${generated}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the build does not write sha256 ${digest} and ${size} bytes into ${generated}")
  endif()
endfunction()

function(expect_program_figures)
  file(SHA256 ${program} digest)
  file(SIZE ${program} size)
  expect_figures(${digest} ${size})
endfunction()

# Named by its file.
file(WRITE ${program} "first\n")
configure(-DHELPER_ALLOWED_PROGRAM=${program})
if(NOT status EQUAL 0)
  message(FATAL_ERROR "configuring with HELPER_ALLOWED_PROGRAM failed:\n${out}")
endif()
expect_program_figures()

# The file changes: the next build configures again and takes its new figures.
file(WRITE ${program} "second, and longer\n")
expect_program_figures()

# Figures given as well: refused until the file is cleared with -U.
set(digest 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef)
set(largest 9223372036854775807)
configure(-DHELPER_ALLOWED_PROGRAM_DIGEST=${digest} -DHELPER_ALLOWED_PROGRAM_SIZE=${largest})
if(status EQUAL 0 OR NOT out MATCHES "not both")
  message(FATAL_ERROR "a file and figures together were accepted:\n${out}")
endif()
configure(-UHELPER_ALLOWED_PROGRAM -DHELPER_ALLOWED_PROGRAM_DIGEST=${digest} -DHELPER_ALLOWED_PROGRAM_SIZE=${largest})
if(NOT status EQUAL 0)
  message(FATAL_ERROR "switching to figures with -U failed:\n${out}")
endif()
expect_figures(${digest} ${largest})

# And back to the file, clearing both figures.
configure(-UHELPER_ALLOWED_PROGRAM_DIGEST -UHELPER_ALLOWED_PROGRAM_SIZE -DHELPER_ALLOWED_PROGRAM=${program})
if(NOT status EQUAL 0)
  message(FATAL_ERROR "switching back to the file with -U failed:\n${out}")
endif()
expect_program_figures()

# The definitions written for the largest size.
run(${CMAKE_COMMAND} -DDIGEST=${digest} -DSIZE=${largest} -DSOURCE=${WORK_DIR}/largest.cpp
    -DTEXT=${WORK_DIR}/largest.txt -P ${SOURCE_DIR}/cmake/WriteAllowedDigest.cmake)
file(READ ${WORK_DIR}/largest.cpp source)
file(READ ${WORK_DIR}/largest.txt text)
string(FIND "${source}" "AllowedProgramSize = ${largest}ull;" at_size)
string(FIND "${source}" "AllowedProgramDigest = \"${digest}\";" at_digest)
if(NOT status EQUAL 0 OR at_size EQUAL -1 OR at_digest EQUAL -1 OR NOT text STREQUAL "${digest}\n")
  message(FATAL_ERROR "the definitions for the largest size are wrong:\n${out}${source}${text}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
