#include "child/program_digest.h"

#include <array>
#include <cstddef>

#include "platform/sha256.h"

namespace helper::child {

platform::Result<platform::ProgramFile> OpenProgramFile(std::string_view path) {
  return platform::OpenProgramFileForReading(path);
}

platform::Result<std::string> ComputeProgramDigest(platform::ProgramFile& file) {
  platform::Sha256 sha256;
  std::array<std::byte, kDigestReadBytes> buffer;
  for (;;) {
    auto read = file.Read(buffer);
    if (!read) return read.error();
    if (read.value() == 0) break;
    sha256.Update(std::span<const std::byte>(buffer.data(), read.value()));
  }
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * platform::Sha256::kDigestBytes);
  for (std::uint8_t byte : sha256.Finish()) {
    text.push_back(kHexDigits[byte >> 4]);
    text.push_back(kHexDigits[byte & 0x0f]);
  }
  return text;
}

bool IsAllowedProgramDigest(std::string_view digest) {
  return digest.size() == 64 && digest == AllowedProgramDigest;
}

}  // namespace helper::child
