// Only local programs may drive the service. A page in any browser on this
// machine can reach the loopback port too: by a request across sites, or by
// a host name of its own that it makes resolve to 127.0.0.1. Such requests
// are told apart by the authority they name and by the fields that browsers
// add to every request a page makes, and are refused before any route runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/routes.h"

namespace helper::api {

inline constexpr std::string_view kNotLocalText = "Request refused: only local programs may use this service";

// The longest authority that can name this service: "localhost:65535".
inline constexpr std::size_t kLongestLocalAuthority = 15;

// What a request says about where it comes from, gathered from its head.
// Flags and counts, and the few authorities that can differ, each cut to
// one octet past the longest local one: a head can repeat a field many
// times, and over HTTP/2 one octet can repeat a long value from the header
// table, so no value is kept whole.
struct RequestSource {
  // How many Host fields (HTTP/2: "host" fields) came, and the first one.
  // Only the first can matter: with two, the request is ambiguous.
  std::size_t host_count = 0;
  std::string first_host;
  // HTTP/2 ":authority"; for HTTP/1, the target of a CONNECT (authority form).
  std::optional<std::string> authority;
  // An Origin field is present (any value, "null" and empty included).
  bool origin = false;
  // Some Sec-Fetch-Site field has a value other than "none".
  bool fetch_site_not_none = false;

  // Keeps a header field if it is one of the above (names in any letter
  // case); any other field is left to the caller.
  void AddField(std::string_view name, std::string_view value);
  // Keeps an HTTP/2 ":authority", or an HTTP/1 CONNECT target.
  void SetAuthority(std::string_view value);
};

enum class SourceVerdict {
  kLocal,          // routed as usual
  kAmbiguousHost,  // two or more Host fields: 400, the HTTP server's own refusal
  kNotLocal,       // refused with NotLocalResponse()
};

// True when `authority` names this service on `port`: "127.0.0.1" or
// "localhost" in any letter case, alone or followed by ":" and the port
// exactly as written in decimal. Everything else is refused: other names,
// other ports, an empty port, an empty host, a trailing dot, userinfo,
// another loopback address or another spelling of this one.
bool IsLocalAuthority(std::string_view authority, std::uint16_t port);

// The authority of a request target in absolute form ("scheme://authority/
// path"), cut where RequestPath starts the path; nullopt for every other form.
std::optional<std::string_view> TargetAuthority(std::string_view target);

// The verdict on a request with this target (HTTP/2: ":path") and source,
// served on `port`:
// - two or more host fields make the request ambiguous: which one counts is
//   not known. HTTP/2 gets the same rule for "host" fields.
// - every authority named must be local: each host field, ":authority", and
//   the authority of an absolute-form target. A request that names none is
//   local: raw local clients may send none, browsers always send one.
// - an Origin field, or a Sec-Fetch-Site field with any value other than
//   "none" (a person typing the address), marks a request that a page made.
//   With several Sec-Fetch-Site fields, every one must be "none".
SourceVerdict JudgeSource(std::string_view target, const RequestSource& source, std::uint16_t port);

// The refusal of a request that did not come from a local program: 403.
Response NotLocalResponse();

}  // namespace helper::api
