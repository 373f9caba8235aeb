/*
 * Runs the JSON content-type check over the shared "media_types" cases, then parses one mixed-case
 * value that carries a parameter.
 */
#include "api/media_type.h"

#include <gtest/gtest.h>

#include "shared_cases.h"

namespace helper::api {
namespace {

TEST(IsJsonContentType, FollowsTheMediaTypeGrammar) {
  for (const auto& c : testing::SharedCases("media_types")) {
    const std::string_view value = testing::CaseText(c, "value");
    EXPECT_EQ(IsJsonContentType(value), testing::CaseFlag(c, "is_json", false)) << '"' << value << '"';
  }
}

TEST(ParseMediaType, LowercasesTypeAndSubtype) {
  auto parsed = ParseMediaType("Application/Vnd.Thing+JSON; Charset=UTF-8");
  // Must stop the test on failure, because the lines below dereference the result.
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->type, "application");
  EXPECT_EQ(parsed->subtype, "vnd.thing+json");
}

}  // namespace
}  // namespace helper::api
