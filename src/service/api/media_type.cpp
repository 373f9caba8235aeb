/*
 * Reads a Content-Type value from left to right with a view that shrinks as tokens and quoted
 * strings are taken off its front, then decides whether the result means JSON. The parser accepts
 * a value only when the view ends up empty, so trailing text is refused. Type and subtype come out
 * in lowercase, which lets the JSON check compare them directly.
 */
#include "api/media_type.h"

#include <algorithm>
#include <cctype>

namespace helper::api {
namespace {

bool IsTokenChar(char c) {  // tchar
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Consumes a run of token characters; returns it (empty when there is none).
std::string_view TakeToken(std::string_view& rest) {
  std::size_t n = 0;
  while (n < rest.size() && IsTokenChar(rest[n])) ++n;
  std::string_view token = rest.substr(0, n);
  rest.remove_prefix(n);
  return token;
}

// Takes one quoted string, both quotes included, off the front of `rest`. On failure `rest` is
// left as it was.
bool TakeQuotedString(std::string_view& rest) {
  if (rest.empty() || rest.front() != '"') return false;
  std::size_t i = 1;
  while (i < rest.size()) {
    char c = rest[i];
    if (c == '"') {
      rest.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\') {
      // A backslash must have an octet to escape. Skipping both keeps an escaped quote from ending
      // the string: "a\"b" is taken whole.
      if (i + 1 >= rest.size()) return false;
      i += 2;
      continue;
    }
    ++i;  // qdtext: tab, space and visible ASCII (checked for the whole value)
  }
  return false;
}

std::string Lowercase(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

}  // namespace

std::optional<MediaType> ParseMediaType(std::string_view value) {
  // Checked once for the whole value, so the quoted-string scan below need not test its octets.
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
  }
  std::string_view rest = value;
  std::string_view type = TakeToken(rest);
  if (type.empty() || rest.empty() || rest.front() != '/') return std::nullopt;
  rest.remove_prefix(1);
  std::string_view subtype = TakeToken(rest);
  if (subtype.empty()) return std::nullopt;

  while (!rest.empty()) {
    if (rest.front() != ';') return std::nullopt;  // also a space before ";"
    rest.remove_prefix(1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    // A parameter name is required after each ";", so "a/b;" and "a/b; " are refused, as is a
    // space before "=".
    if (TakeToken(rest).empty() || rest.empty() || rest.front() != '=') return std::nullopt;
    rest.remove_prefix(1);
    if (!rest.empty() && rest.front() == '"') {
      if (!TakeQuotedString(rest)) return std::nullopt;
    } else if (TakeToken(rest).empty()) {
      return std::nullopt;
    }
  }
  return MediaType{Lowercase(type), Lowercase(subtype)};
}

bool IsJsonContentType(std::string_view value) {
  std::optional<MediaType> media_type = ParseMediaType(value);
  if (!media_type || media_type->type != "application") return false;
  std::string_view subtype = media_type->subtype;
  std::size_t plus = subtype.rfind('+');
  // Only the last suffix goes: "json+a+b" becomes "json+a" and fails. With the "+" in front,
  // "+json" stays whole and fails too.
  if (plus != std::string_view::npos && plus > 0) subtype = subtype.substr(0, plus);
  return subtype == "json";
}

}  // namespace helper::api
