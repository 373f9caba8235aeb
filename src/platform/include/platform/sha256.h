// SHA-256 (FIPS 180-4). Linux: OpenSSL's libcrypto. Windows: BCrypt.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace helper::platform {

// An incremental SHA-256 computation. Move-only. Failure of the underlying
// library (which cannot happen with a working system library) ends the process.
class Sha256 {
 public:
  static constexpr std::size_t kDigestBytes = 32;
  using Digest = std::array<std::uint8_t, kDigestBytes>;

  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void Update(std::span<const std::byte> bytes);
  Digest Finish();  // the computation cannot be used afterwards

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace helper::platform
