#include "api/media_type.h"

#include <gtest/gtest.h>

namespace helper::api {
namespace {

struct Case {
  const char* value;
  bool is_json;
};

TEST(IsJsonContentType, FollowsTheMediaTypeGrammar) {
  const Case cases[] = {
      {"application/json", true},
      {"Application/JSON; charset=utf-8", true},
      {"APPLICATION/JSON", true},
      {"application/json;charset=utf-8", true},
      {"application/json;  charset=\"utf-8\"", true},
      {"application/json; a=b; c=\"d;e\"", true},
      {"application/json+x", true},
      {"application/json+", true},            // cut at the last "+"
      {"application/json\t", false},          // a tab is allowed only in a parameter value
      {"application/json; q=\"a\tb\"", true},
      {"application/x+json", false},
      {"application/+json", false},           // "+" at the first character: not cut
      {"application/json+a+b", false},
      {"application/jsonx", false},
      {"text/plain", false},
      {"text/json", false},
      {"*/*", false},
      {"application/*", false},
      {"application/json ; charset=utf-8", false},  // no space before ";"
      {"application/json charset=utf-8", false},
      {"application/json;", false},
      {"application/json; charset", false},
      {"application/json; charset=", false},
      {"application/json; charset=\"utf-8", false},
      {"application/", false},
      {"application", false},
      {"/json", false},
      {"", false},
      {" application/json", false},
      {"application/json\x7f", false},
      {"application/json; x=\xc3\xa9", false},  // not visible ASCII
      {"application/j son", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsJsonContentType(c.value), c.is_json) << '"' << c.value << '"';
}

TEST(ParseMediaType, LowercasesTypeAndSubtype) {
  auto parsed = ParseMediaType("Application/Vnd.Thing+JSON; Charset=UTF-8");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->type, "application");
  EXPECT_EQ(parsed->subtype, "vnd.thing+json");
}

}  // namespace
}  // namespace helper::api
