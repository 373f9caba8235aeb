# Writes the translation unit that defines AllowedProgramDigest and
# AllowedProgramSize (-DSOURCE=) and a text file holding the digest alone
# (-DTEXT=), from given figures (-DDIGEST=... -DSIZE=...) or from a file
# (-DINPUT=...).
include(${CMAKE_CURRENT_LIST_DIR}/AllowedDigest.cmake)
if(DEFINED INPUT)
  helper_read_allowed_program("${INPUT}" DIGEST SIZE)
endif()
helper_check_allowed_digest("${DIGEST}")
helper_check_allowed_size("${SIZE}")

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
const std::uint64_t AllowedProgramSize = ${SIZE}ull;
}  // namespace helper::child
")
write_if_changed("${TEXT}" "${DIGEST}\n")
