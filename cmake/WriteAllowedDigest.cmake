# Writes the translation unit that defines AllowedProgramDigest (-DSOURCE=)
# and a text file holding the digest alone (-DTEXT=), from a given digest
# (-DDIGEST=...) or from the SHA-256 of a file (-DINPUT=...).
include(${CMAKE_CURRENT_LIST_DIR}/AllowedDigest.cmake)
if(DEFINED INPUT)
  file(SHA256 "${INPUT}" DIGEST)
endif()
helper_check_allowed_digest("${DIGEST}")

function(write_if_changed path content)
  if(EXISTS "${path}")
    file(READ "${path}" _old)
    if(_old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${content}")
endfunction()

write_if_changed("${SOURCE}" "// Generated at build time; the running service cannot change it.
#include \"child/program_digest.h\"

namespace helper::child {
const std::string_view AllowedProgramDigest = \"${DIGEST}\";
}  // namespace helper::child
")
write_if_changed("${TEXT}" "${DIGEST}\n")
