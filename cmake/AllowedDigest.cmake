# The allowed program digest: the one check of its form, and the one rule
# that turns it into build files. Included by the project (configure time)
# and by WriteAllowedDigest.cmake (build time, for a digest computed from a
# file).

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

# helper_allowed_digest_files(<prefix> DIGEST <hex> | DIGEST_OF_TARGET <t> | DIGEST_OF_FILE <f>)
# Generates <prefix>_allowed_digest.cpp, which defines AllowedProgramDigest,
# and <prefix>_allowed_digest.txt, the digest alone, in the current binary
# directory. Sets <prefix>_ALLOWED_DIGEST_SOURCE in the caller's scope.
function(helper_allowed_digest_files prefix)
  cmake_parse_arguments(ARG "" "DIGEST;DIGEST_OF_TARGET;DIGEST_OF_FILE" "" ${ARGN})
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${prefix}_allowed_digest.cpp)
  set(text ${CMAKE_CURRENT_BINARY_DIR}/${prefix}_allowed_digest.txt)
  set(script ${HELPER_CMAKE_DIR}/WriteAllowedDigest.cmake)
  if(ARG_DIGEST)
    helper_check_allowed_digest("${ARG_DIGEST}")
    set(input -DDIGEST=${ARG_DIGEST})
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
