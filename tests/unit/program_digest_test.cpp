/*
 * Holds the digest and size checks to exact equality by feeding each the built-in value and then
 * near misses. Both tests first assert the value the binary was built with, since refusals
 * measured against some other value would prove nothing.
 */
#include "child/program_digest.h"

#include <gtest/gtest.h>

namespace helper::child {
namespace {

// The unit tests are built with this allowed digest.
constexpr const char* kAllowed = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(IsAllowedProgramDigest, IsExactAndCaseSensitive) {
  ASSERT_EQ(AllowedProgramDigest, kAllowed);
  EXPECT_TRUE(IsAllowedProgramDigest(kAllowed));
  const std::string allowed = kAllowed;
  const std::string refused[] = {
      "",
      "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef",
      allowed.substr(0, 63),
      allowed + "0",
      allowed.substr(0, 63) + "0",
      std::string(64, '0'),
  };
  for (const auto& digest : refused) EXPECT_FALSE(IsAllowedProgramDigest(digest)) << digest;
}

TEST(IsAllowedProgramSize, IsExact) {
  ASSERT_EQ(AllowedProgramSize, 4096u);  // the unit tests are built with this size
  EXPECT_TRUE(IsAllowedProgramSize(4096));
  // 4095 and 4097 rule out a comparison by bound in either direction.
  for (std::uint64_t size : {0ull, 1ull, 4095ull, 4097ull, 4096ull << 32, 9'000'000'000'000'000'000ull}) {
    EXPECT_FALSE(IsAllowedProgramSize(size)) << size;
  }
}

}  // namespace
}  // namespace helper::child
