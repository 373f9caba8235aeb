#include "api/start_params.h"

#include <gtest/gtest.h>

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
    ASSERT_TRUE(decoded.ok()) << c.body << " -> " << decoded.error().text;
    EXPECT_EQ(decoded.value().path, c.path) << c.body;
    EXPECT_EQ(decoded.value().arg, c.arg) << c.body;
  }
}

struct Refused {
  std::string body;
  std::string error;
};

TEST(DecodeStartParams, RefusesWithTheReadersMessageAndPosition) {
  const Refused cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {"{}", "missing field `path` at line 1 column 2"},
      {R"({"arg":"a"})", "missing field `path` at line 1 column 11"},
      {R"({"path":"a"})", "missing field `arg` at line 1 column 12"},
      {R"({"path":"a","path":"b","arg":""})", "duplicate field `path` at line 1 column 18"},
      {R"({"path":"a","arg":"","arg":""})", "duplicate field `arg` at line 1 column 26"},
      {"[]", "invalid length 0, expected struct StartParams with 2 elements at line 1 column 2"},
      {R"(["a"])", "invalid length 1, expected struct StartParams with 2 elements at line 1 column 5"},
      {"5", "invalid type: integer `5`, expected struct StartParams at line 1 column 1"},
      {R"("x")", "invalid type: string \"x\", expected struct StartParams at line 1 column 3"},
      {"null", "invalid type: null, expected struct StartParams at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected struct StartParams at line 1 column 4"},
      {R"({"path":5,"arg":""})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"path":-1.5,"arg":""})", "invalid type: floating point `-1.5`, expected a string at line 1 column 12"},
      {R"({"path":null,"arg":""})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"path":false,"arg":""})", "invalid type: boolean `false`, expected a string at line 1 column 13"},
      {R"({"path":[1],"arg":""})", "invalid type: sequence, expected a string at line 1 column 8"},
      {R"({"path":"p","arg":{}})", "invalid type: map, expected a string at line 1 column 18"},
      {R"(["a",1])", "invalid type: integer `1`, expected a string at line 1 column 6"},
      {"{\n  \"path\": 7,\n  \"arg\": \"\"\n}", "invalid type: integer `7`, expected a string at line 2 column 11"},
      {R"({"path":"a","arg":"b"} x)", "trailing characters at line 1 column 24"},
      {R"({"path":"a",)", "EOF while parsing an object at line 1 column 12"},
  };
  for (const auto& c : cases) {
    auto decoded = DecodeStartParams(c.body);
    ASSERT_FALSE(decoded.ok()) << c.body;
    EXPECT_EQ(decoded.error().text, c.error) << c.body;
  }
}

TEST(DecodeStartParams, RefusesMalformedJsonWithAPosition) {
  for (std::string body : {R"({"path":"a" "arg":"b"})", "[1,]", R"({"path":"\x"})", "{'path':1}",
                           "\xff", R"(["a","b")", R"({"path":"a","arg":"b",})"}) {
    auto decoded = DecodeStartParams(body);
    ASSERT_FALSE(decoded.ok()) << body;
    EXPECT_NE(decoded.error().text.find(" at line 1 column "), std::string::npos) << decoded.error().text;
  }
}

}  // namespace
}  // namespace helper::api
