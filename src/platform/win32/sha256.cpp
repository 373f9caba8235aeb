// Windows backend. Implementation here must contain only Win32 code.
// SHA-256 through BCrypt, the platform's own cryptography.
#include "platform/sha256.h"

#include <algorithm>
#include <string>

#include "platform/service_manager.h"
#include "win32/native.h"

#include <bcrypt.h>  // after <windows.h>, which it needs

namespace helper::platform {
namespace {

[[noreturn]] void FailBcrypt(const char* call, NTSTATUS status) {
  FatalError(std::string("SHA-256: ") + call + " failed with status " +
             std::to_string(static_cast<unsigned long>(status)));
}

// Opened once and kept for the life of the process; BCrypt algorithm
// handles may be shared by threads.
BCRYPT_ALG_HANDLE Sha256Algorithm() {
  static const BCRYPT_ALG_HANDLE algorithm = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    NTSTATUS status = ::BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (!BCRYPT_SUCCESS(status)) FailBcrypt("BCryptOpenAlgorithmProvider", status);
    return handle;
  }();
  return algorithm;
}

}  // namespace

struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash != nullptr) ::BCryptDestroyHash(hash);
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  NTSTATUS status = ::BCryptCreateHash(Sha256Algorithm(), &state_->hash, nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(status)) FailBcrypt("BCryptCreateHash", status);
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::Update(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
    // BCryptHashData does not write through the pointer.
    auto* data = reinterpret_cast<PUCHAR>(const_cast<std::byte*>(bytes.data()));
    NTSTATUS status = ::BCryptHashData(state_->hash, data, chunk, 0);
    if (!BCRYPT_SUCCESS(status)) FailBcrypt("BCryptHashData", status);
    bytes = bytes.subspan(chunk);
  }
}

Sha256::Digest Sha256::Finish() {
  Digest digest{};
  NTSTATUS status = ::BCryptFinishHash(state_->hash, digest.data(), kDigestBytes, 0);
  if (!BCRYPT_SUCCESS(status)) FailBcrypt("BCryptFinishHash", status);
  state_.reset();
  return digest;
}

}  // namespace helper::platform
