// POSIX backend. Implementation here must contain only POSIX / Linux code.
#include "platform/sha256.h"

#include <openssl/evp.h>

#include "platform/service_manager.h"

namespace helper::platform {

// Hashes data piece by piece through OpenSSL's EVP interface: construction starts the digest,
// Update feeds it, Finish ends it, and a failed step aborts through FatalError.
struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
  ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) {
    FatalError("SHA-256 initialisation failed");
  }
}
// Moving leaves the source's state_ null, so it may then only be assigned to or destroyed.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::Update(std::span<const std::byte> bytes) {
  if (EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) != 1) {
    FatalError("SHA-256 update failed");
  }
}

// Finalises the context without starting it again, so neither Update nor Finish may follow.
Sha256::Digest Sha256::Finish() {
  Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->context, digest.data(), &length) != 1 || length != kDigestBytes) {
    FatalError("SHA-256 finish failed");
  }
  return digest;
}

}  // namespace helper::platform
