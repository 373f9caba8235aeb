// The start-body decoder never accepts what the body rules refuse, and every
// refusal carries a fixed prefix and a position inside the input.
//
// The independent reading: Boost.JSON's full parser builds the value, the
// body rules are checked on that value, and duplicate top-level members are
// found by walking the (then known to be valid) text once more.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/start_params.h"
#include "check.h"

namespace {

namespace json = boost::json;
using helper::fuzz::Printable;

// The prefixes a refusal may start with: the body rules' own messages and
// the reader's syntax and end-of-input messages.
constexpr std::string_view kPrefixes[] = {
    "missing field `path`",
    "missing field `arg`",
    "duplicate field `path`",
    "duplicate field `arg`",
    "invalid length ",
    "invalid type: ",
    "trailing characters",
    "EOF while parsing a value",
    "EOF while parsing an object",
    "EOF while parsing a list",
    "expected value",
    "invalid escape",
    "invalid unicode code point",
    "number out of range",
    "recursion limit exceeded",
};

bool HasKnownPrefix(std::string_view text) {
  for (std::string_view prefix : kPrefixes) {
    if (text.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

// Parses " at line L column C" at the end of `text`; false when it is not there.
bool SplitPosition(std::string_view text, std::string_view& message, std::size_t& line, std::size_t& column) {
  const std::size_t at = text.rfind(" at line ");
  if (at == std::string_view::npos) return false;
  message = text.substr(0, at);
  std::string_view rest = text.substr(at + 9);
  auto number = [&rest](std::size_t& out) {
    std::size_t n = 0;
    out = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9' && n < 12) out = out * 10 + (rest[n++] - '0');
    rest.remove_prefix(n);
    return n > 0;
  };
  if (!number(line)) return false;
  if (rest.substr(0, 8) != " column ") return false;
  rest.remove_prefix(8);
  return number(column) && rest.empty();
}

// True when line L, column C (C characters into the line) lies inside `body`.
bool PositionInside(std::string_view body, std::size_t line, std::size_t column) {
  if (line == 0) return false;
  std::size_t start = 0;
  for (std::size_t l = 1; l < line; ++l) {
    const std::size_t newline = body.find('\n', start);
    if (newline == std::string_view::npos) return false;
    start = newline + 1;
  }
  const std::size_t end = std::min(body.find('\n', start), body.size());
  return column <= end - start;
}

// Skips a JSON string token starting at body[i] == '"'; returns the index after it.
std::size_t SkipString(std::string_view body, std::size_t i) {
  for (++i; body[i] != '"'; ++i) {
    if (body[i] == '\\') ++i;
  }
  return i + 1;
}

std::size_t SkipSpace(std::string_view body, std::size_t i) {
  while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r')) ++i;
  return i;
}

// Skips one JSON value of valid JSON text.
std::size_t SkipValue(std::string_view body, std::size_t i) {
  if (body[i] == '"') return SkipString(body, i);
  if (body[i] != '{' && body[i] != '[') {  // a number or a literal
    while (i < body.size() && std::string_view(",]} \t\n\r").find(body[i]) == std::string_view::npos) ++i;
    return i;
  }
  int depth = 0;
  do {
    if (body[i] == '"') {
      i = SkipString(body, i);
      continue;
    }
    if (body[i] == '{' || body[i] == '[') ++depth;
    if (body[i] == '}' || body[i] == ']') --depth;
    ++i;
  } while (depth > 0);
  return i;
}

// How often each of "path" and "arg" occurs among the top-level members of
// the valid JSON object `body`. The keys are decoded by Boost.JSON itself,
// so escapes such as "p\u0061th" count.
void CountMembers(std::string_view body, int& paths, int& args) {
  paths = args = 0;
  std::size_t i = SkipSpace(body, 0);
  ++i;  // '{'
  i = SkipSpace(body, i);
  if (body[i] == '}') return;
  for (;;) {
    const std::size_t key_end = SkipString(body, i);
    const json::value key = json::parse(body.substr(i, key_end - i));
    if (key.as_string() == "path") ++paths;
    if (key.as_string() == "arg") ++args;
    i = SkipSpace(body, key_end);
    ++i;  // ':'
    i = SkipValue(body, SkipSpace(body, i));
    i = SkipSpace(body, i);
    if (body[i] == '}') return;
    i = SkipSpace(body, i + 1);  // ','
  }
}

// What the body rules make of `body`: the parameters, or nothing.
std::optional<helper::api::StartParams> Expected(std::string_view body) {
  json::parse_options options;
  options.max_depth = 128;  // the decoder's nesting bound
  json::error_code ec;
  json::value value;
  try {
    value = json::parse(body, ec, {}, options);
  } catch (const std::exception&) {
    return std::nullopt;  // a number out of range, for instance
  }
  if (ec) return std::nullopt;
  if (const json::array* array = value.if_array()) {
    if (array->size() != 2 || !(*array)[0].is_string() || !(*array)[1].is_string()) return std::nullopt;
    return helper::api::StartParams{std::string((*array)[0].get_string()), std::string((*array)[1].get_string())};
  }
  if (const json::object* object = value.if_object()) {
    const json::value* path = object->if_contains("path");
    const json::value* arg = object->if_contains("arg");
    if (path == nullptr || arg == nullptr || !path->is_string() || !arg->is_string()) return std::nullopt;
    int paths = 0, args = 0;
    CountMembers(body, paths, args);
    if (paths != 1 || args != 1) return std::nullopt;
    return helper::api::StartParams{std::string(path->get_string()), std::string(arg->get_string())};
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto decoded = helper::api::DecodeStartParams(body);
  const std::optional<helper::api::StartParams> expected = Expected(body);

  if (decoded) {
    FUZZ_CHECK(expected.has_value(), "accepted a body the rules refuse: " + Printable(body));
    FUZZ_CHECK(decoded.value().path == expected->path,
               "path " + Printable(decoded.value().path) + " for " + Printable(expected->path));
    FUZZ_CHECK(decoded.value().arg == expected->arg,
               "arg " + Printable(decoded.value().arg) + " for " + Printable(expected->arg));
    return 0;
  }

  const std::string& text = decoded.error().text;
  FUZZ_CHECK(!expected.has_value(), "refused a valid body: " + Printable(body) + " with " + Printable(text));
  std::string_view message;
  std::size_t line = 0, column = 0;
  FUZZ_CHECK(SplitPosition(text, message, line, column), "no position in " + Printable(text));
  FUZZ_CHECK(HasKnownPrefix(message), "unknown message " + Printable(text) + " for " + Printable(body));
  FUZZ_CHECK(PositionInside(body, line, column), Printable(text) + " for " + Printable(body));
  return 0;
}
