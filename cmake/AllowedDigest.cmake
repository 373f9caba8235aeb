# The allowed program: the checks of its digest and size, the choice between
# naming its file and giving both figures, and the one rule that turns them
# into build files. Included by the project (configure time) and by
# WriteAllowedDigest.cmake (build time, for a program built or read then).

# Fails the configuration or the build unless `digest` is 64 lowercase
# hexadecimal characters.
function(helper_check_allowed_digest digest)
  string(LENGTH "${digest}" _length)
  if(NOT digest MATCHES "^[0-9a-f]+$" OR NOT _length EQUAL 64)
    message(FATAL_ERROR "HELPER_ALLOWED_PROGRAM_DIGEST must be 64 lowercase hexadecimal characters "
                        "(0-9, a-f), the SHA-256 digest of the allowed program; got '${digest}' "
                        "(${_length} characters)")
  endif()
endfunction()

# The largest size a file can have (a signed 64-bit file offset).
set(HELPER_LARGEST_FILE_SIZE 9223372036854775807)

# Fails unless `size` is a byte count written in decimal, without sign or
# leading zeros, that a file can have.
function(helper_check_allowed_size size)
  string(LENGTH "${size}" _length)
  string(LENGTH "${HELPER_LARGEST_FILE_SIZE}" _largest_length)
  # Same length: decimal digits compare like text.
  if(NOT size MATCHES "^(0|[1-9][0-9]*)$" OR _length GREATER _largest_length
     OR (_length EQUAL _largest_length AND size STRGREATER HELPER_LARGEST_FILE_SIZE))
    message(FATAL_ERROR "HELPER_ALLOWED_PROGRAM_SIZE must be the size in bytes of the allowed program, "
                        "in decimal (0 to ${HELPER_LARGEST_FILE_SIZE}); got '${size}'")
  endif()
endfunction()

# Reads `file` once for both figures. Its size is taken before and after the
# digest, so a file that changes meanwhile fails instead of pairing the
# digest of one content with the size of another.
function(helper_read_allowed_program file digest_var size_var)
  if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
    message(FATAL_ERROR "the allowed program is not a file: '${file}'")
  endif()
  file(SIZE "${file}" _before)
  file(SHA256 "${file}" _digest)
  file(SIZE "${file}" _after)
  if(NOT _before EQUAL _after)
    message(FATAL_ERROR "the allowed program changed while it was read: '${file}'")
  endif()
  set(${digest_var} ${_digest} PARENT_SCOPE)
  set(${size_var} ${_after} PARENT_SCOPE)
endfunction()

# Sets `out_var` to the arguments of helper_add_service for the allowed
# program that the cache variables choose:
#   HELPER_ALLOWED_PROGRAM                                   its file, read now;
#   HELPER_ALLOWED_PROGRAM_DIGEST + HELPER_ALLOWED_PROGRAM_SIZE  both figures;
#   none of them                                             `default_target`, read when built.
# The digest's form is checked first.
function(helper_configured_allowed_program out_var default_target)
  set(_file "${HELPER_ALLOWED_PROGRAM}")
  set(_digest "${HELPER_ALLOWED_PROGRAM_DIGEST}")
  set(_size "${HELPER_ALLOWED_PROGRAM_SIZE}")
  if(NOT _digest STREQUAL "")
    helper_check_allowed_digest("${_digest}")
  endif()
  if(NOT _size STREQUAL "")
    helper_check_allowed_size("${_size}")
  endif()
  set(_switch "These are cache variables: to change from one form to the other in an existing build "
              "directory, clear the other with -U (e.g. -UHELPER_ALLOWED_PROGRAM_DIGEST "
              "-UHELPER_ALLOWED_PROGRAM_SIZE).")
  if(NOT _file STREQUAL "" AND (NOT _digest STREQUAL "" OR NOT _size STREQUAL ""))
    message(FATAL_ERROR "give either HELPER_ALLOWED_PROGRAM (a file) or HELPER_ALLOWED_PROGRAM_DIGEST "
                        "with HELPER_ALLOWED_PROGRAM_SIZE, not both. " ${_switch})
  endif()
  if(_digest STREQUAL "" AND NOT _size STREQUAL "" OR NOT _digest STREQUAL "" AND _size STREQUAL "")
    message(FATAL_ERROR "HELPER_ALLOWED_PROGRAM_DIGEST and HELPER_ALLOWED_PROGRAM_SIZE go together: "
                        "give both, or name the file with HELPER_ALLOWED_PROGRAM instead. " ${_switch})
  endif()
  if(NOT _file STREQUAL "")
    helper_read_allowed_program("${_file}" _digest _size)
    # A changed file configures the build again.
    set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_file}")
  endif()
  if(_digest STREQUAL "")
    message(STATUS "Allowed program: ${default_target}, its digest and size read when it is built")
    set(${out_var} DIGEST_OF_TARGET ${default_target} PARENT_SCOPE)
  else()
    message(STATUS "Allowed program: sha256 ${_digest}, ${_size} bytes")
    set(${out_var} DIGEST ${_digest} SIZE ${_size} PARENT_SCOPE)
  endif()
endfunction()

# helper_allowed_digest_files(<prefix> DIGEST <hex> SIZE <bytes> | DIGEST_OF_TARGET <t> | DIGEST_OF_FILE <f>)
# Generates <prefix>_allowed_digest.cpp, which defines AllowedProgramDigest
# and AllowedProgramSize, and <prefix>_allowed_digest.txt, the digest alone,
# in the current binary directory. A target or file is read when it is
# built. Sets <prefix>_ALLOWED_DIGEST_SOURCE in the caller's scope.
function(helper_allowed_digest_files prefix)
  cmake_parse_arguments(ARG "" "DIGEST;SIZE;DIGEST_OF_TARGET;DIGEST_OF_FILE" "" ${ARGN})
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${prefix}_allowed_digest.cpp)
  set(text ${CMAKE_CURRENT_BINARY_DIR}/${prefix}_allowed_digest.txt)
  set(script ${HELPER_CMAKE_DIR}/WriteAllowedDigest.cmake)
  if(DEFINED ARG_DIGEST)
    helper_check_allowed_digest("${ARG_DIGEST}")
    helper_check_allowed_size("${ARG_SIZE}")
    set(input -DDIGEST=${ARG_DIGEST} -DSIZE=${ARG_SIZE})
    set(depends)
  elseif(ARG_DIGEST_OF_TARGET)
    set(input -DINPUT=$<TARGET_FILE:${ARG_DIGEST_OF_TARGET}>)
    set(depends ${ARG_DIGEST_OF_TARGET})
  else()
    set(input -DINPUT=${ARG_DIGEST_OF_FILE})
    set(depends ${ARG_DIGEST_OF_FILE})
  endif()
  add_custom_command(OUTPUT ${source} ${text}
    COMMAND ${CMAKE_COMMAND} ${input} -DSOURCE=${source} -DTEXT=${text} -P ${script}
    DEPENDS ${depends} ${script} ${HELPER_CMAKE_DIR}/AllowedDigest.cmake VERBATIM)
  set(${prefix}_ALLOWED_DIGEST_SOURCE ${source} PARENT_SCOPE)
endfunction()
