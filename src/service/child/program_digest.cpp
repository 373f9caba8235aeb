/*
 * Opens a program file and turns its contents into a lower-case hex SHA-256 digest; the two checks
 * each accept one exact value. The digest covers the size reported at the start, and a file that
 * ends sooner or runs longer gives kLengthChanged instead.
 */
#include "child/program_digest.h"

#include <array>
#include <cstddef>

#include "platform/sha256.h"

namespace helper::child {

platform::Result<platform::ProgramFile> OpenProgramFile(std::string_view path, std::uint64_t account) {
  return platform::OpenProgramFileForReading(path, AllowedProgramSize, account);
}

bool IsAllowedProgramSize(std::uint64_t size) { return size == AllowedProgramSize; }

platform::Result<std::string> ComputeProgramDigest(platform::ProgramFile& file) {
  // One byte past the size is enough to tell that the file grew: the reads
  // stop there, so a file that keeps growing is not followed.
  const std::uint64_t size = file.Size();
  std::uint64_t hashed = 0;
  platform::Sha256 sha256;
  std::array<std::byte, kDigestReadBytes> buffer;
  for (;;) {
    const std::uint64_t left = size - hashed;
    // With 10 bytes left, 11 are asked for; with 0 left, 1, so growth still shows. The strict
    // comparison keeps left + 1 within the buffer.
    const std::size_t wanted = left < buffer.size() ? static_cast<std::size_t>(left) + 1 : buffer.size();
    auto read = file.Read(std::span<std::byte>(buffer.data(), wanted));
    if (!read) return read.error();
    if (read.value() == 0) break;
    hashed += read.value();
    // Tested before Update, so surplus bytes are never hashed and size - hashed cannot wrap.
    if (hashed > size) return kLengthChanged;
    sha256.Update(std::span<const std::byte>(buffer.data(), read.value()));
  }
  if (hashed != size) return kLengthChanged;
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
