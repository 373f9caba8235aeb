// A second reading of the start route's media-type rule, written apart from
// the service's parser: a table-driven automaton over character classes.
//
//   media-type = token "/" token *( ";" *SP token "=" ( token / quoted-string ) )
//   quoted-string = DQUOTE *( qdtext / "\" ( HTAB / SP / VCHAR ) ) DQUOTE
//   qdtext = HTAB / SP / VCHAR except DQUOTE and "\"
// Only HTAB and 0x20-0x7E may occur anywhere. The type must be
// "application" and the subtype "json" (both in any letter case), the
// subtype cut at its last "+" when that "+" is not its first character.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace helper::fuzz {

enum class CharClass { kToken, kSlash, kSemicolon, kSpace, kEquals, kQuote, kBackslash, kOtherVisible, kTab, kBad };

inline CharClass Classify(unsigned char c) {
  if (c == '\t') return CharClass::kTab;
  if (c < 0x20 || c > 0x7e) return CharClass::kBad;
  switch (c) {
    case '/': return CharClass::kSlash;
    case ';': return CharClass::kSemicolon;
    case ' ': return CharClass::kSpace;
    case '=': return CharClass::kEquals;
    case '"': return CharClass::kQuote;
    case '\\': return CharClass::kBackslash;
    // RFC 9110 delimiters that are not token characters.
    case '(': case ')': case ',': case ':': case '<': case '>': case '?': case '@': case '[': case ']':
    case '{': case '}':
      return CharClass::kOtherVisible;
    default: return CharClass::kToken;
  }
}

struct ModelMediaType {
  std::string type;     // lowercase
  std::string subtype;  // lowercase
};

inline std::optional<ModelMediaType> ModelParseMediaType(std::string_view value) {
  enum State { kTypeStart, kType, kSubtypeStart, kSubtype, kParamSpace, kName, kValueStart, kToken, kQuoted,
               kQuotedPair, kQuoteEnd, kReject, kStates };
  constexpr int kClasses = 10;
  // next[state][class]
  static constexpr State next[kStates][kClasses] = {
      //             token         slash          semicolon    space        equals       quote      backslash  other    tab      bad
      /*TypeStart*/ {kType,        kReject,       kReject,     kReject,     kReject,     kReject,   kReject,   kReject, kReject, kReject},
      /*Type     */ {kType,        kSubtypeStart, kReject,     kReject,     kReject,     kReject,   kReject,   kReject, kReject, kReject},
      /*SubStart */ {kSubtype,     kReject,       kReject,     kReject,     kReject,     kReject,   kReject,   kReject, kReject, kReject},
      /*Subtype  */ {kSubtype,     kReject,       kParamSpace, kReject,     kReject,     kReject,   kReject,   kReject, kReject, kReject},
      /*ParamSp  */ {kName,        kReject,       kReject,     kParamSpace, kReject,     kReject,   kReject,   kReject, kReject, kReject},
      /*Name     */ {kName,        kReject,       kReject,     kReject,     kValueStart, kReject,   kReject,   kReject, kReject, kReject},
      /*ValStart */ {kToken,       kReject,       kReject,     kReject,     kReject,     kQuoted,   kReject,   kReject, kReject, kReject},
      /*Token    */ {kToken,       kReject,       kParamSpace, kReject,     kReject,     kReject,   kReject,   kReject, kReject, kReject},
      /*Quoted   */ {kQuoted,      kQuoted,       kQuoted,     kQuoted,     kQuoted,     kQuoteEnd, kQuotedPair, kQuoted, kQuoted, kReject},
      /*QuotedPr */ {kQuoted,      kQuoted,       kQuoted,     kQuoted,     kQuoted,     kQuoted,   kQuoted,   kQuoted, kQuoted, kReject},
      /*QuoteEnd */ {kReject,      kReject,       kParamSpace, kReject,     kReject,     kReject,   kReject,   kReject, kReject, kReject},
      /*Reject   */ {kReject,      kReject,       kReject,     kReject,     kReject,     kReject,   kReject,   kReject, kReject, kReject},
  };
  State state = kTypeStart;
  ModelMediaType result;
  for (unsigned char c : value) {
    state = next[state][static_cast<int>(Classify(c))];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c);
    if (state == kType) result.type += lower;
    if (state == kSubtype) result.subtype += lower;
  }
  if (state != kSubtype && state != kToken && state != kQuoteEnd) return std::nullopt;
  return result;
}

inline bool ModelIsJson(std::string_view value) {
  const std::optional<ModelMediaType> media = ModelParseMediaType(value);
  if (!media || media->type != "application") return false;
  std::string subtype = media->subtype;
  for (std::size_t i = subtype.size(); i-- > 1;) {
    if (subtype[i] == '+') {
      subtype.resize(i);
      break;
    }
  }
  return subtype == "json";
}

}  // namespace helper::fuzz
