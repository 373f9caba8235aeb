/*
 * Feeds JSON bodies to DecodeStartParams and checks either the path and argument it yields or the
 * error text it returns. Exact error wording is compared only for the shared cases; the inline
 * malformed bodies check just the form of the position. Each case decodes afresh, so none depends
 * on another.
 */
#include "api/start_params.h"

#include <gtest/gtest.h>

#include "shared_cases.h"

namespace helper::api {
namespace {

struct Accepted {
  std::string body;
  std::string path;
  std::string arg;
};

TEST(DecodeStartParams, AcceptsBothFormsAndIgnoresOtherMembers) {
  const Accepted cases[] = {
      {R"({"path":"/bin/p","arg":"x"})", "/bin/p", "x"},
      {R"({"arg":"x","path":"/bin/p"})", "/bin/p", "x"},
      {R"({"path":"p","arg":"","extra":[1,{"a":null,"path":5}],"n":-2.5})", "p", ""},
      {R"(["p","a b"])", "p", "a b"},
      {" \n\t{\"path\":\"p\",\"arg\":\"a\"}\r\n ", "p", "a"},
      {R"({"pa\u0074h":"p","arg":"a\u0000b"})", "p", std::string("a\0b", 3)},
      {R"({"path":"C:\\dir\\p.exe","arg":"\"q\""})", "C:\\dir\\p.exe", "\"q\""},
      {R"({"path":"caf\u00e9","arg":"\ud83d\ude00"})", "caf\xc3\xa9", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    auto decoded = DecodeStartParams(c.body);
    // Fatal, because value() below may be read only after a successful decode.
    ASSERT_TRUE(decoded.ok()) << c.body << " -> " << decoded.error().text;
    EXPECT_EQ(decoded.value().path, c.path) << c.body;
    EXPECT_EQ(decoded.value().arg, c.arg) << c.body;
  }
}

TEST(DecodeStartParams, RefusesWithTheReadersMessageAndPosition) {
  for (const auto& c : testing::SharedCases("decode_errors")) {
    const std::string_view body = testing::CaseText(c, "body");
    auto decoded = DecodeStartParams(body);
    ASSERT_FALSE(decoded.ok()) << body;
    EXPECT_EQ(decoded.error().text, testing::CaseText(c, "error")) << body;
  }
}

TEST(DecodeStartParams, RefusesMalformedJsonWithAPosition) {
  // None of these bodies holds a newline, so the line stays 1; the column is left open.
  for (std::string body : {R"({"path":"a" "arg":"b"})", "[1,]", R"({"path":"\x"})", "{'path':1}",
                           "\xff", R"(["a","b")", R"({"path":"a","arg":"b",})"}) {
    auto decoded = DecodeStartParams(body);
    ASSERT_FALSE(decoded.ok()) << body;
    EXPECT_NE(decoded.error().text.find(" at line 1 column "), std::string::npos) << decoded.error().text;
  }
}

}  // namespace
}  // namespace helper::api
