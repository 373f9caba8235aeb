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

}  // namespace
}  // namespace helper::child
