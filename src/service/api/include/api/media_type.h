// The start route's Content-Type check.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace helper::api {

struct MediaType {
  std::string type;     // lowercase
  std::string subtype;  // lowercase, suffix included
};

// Parses `value` as type "/" subtype *( ";" *SP parameter ), where type and
// subtype are tokens, a parameter is token "=" ( token / quoted-string ),
// spaces may follow a ";" but not precede it, and only visible ASCII and tabs
// may occur. nullopt when the value is not such a media type.
std::optional<MediaType> ParseMediaType(std::string_view value);

// True when a request with this Content-Type value carries JSON: type
// "application" and subtype "json", the subtype cut at its last "+" when that
// "+" is not its first character (so application/json+x passes and
// application/x+json does not).
bool IsJsonContentType(std::string_view value);

}  // namespace helper::api
