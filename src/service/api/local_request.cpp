#include "api/local_request.h"

#include <algorithm>

namespace helper::api {
namespace {

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

// Cut one octet past the longest local authority: what is cut is not local
// whole, and is still not local once cut.
std::string KeptAuthority(std::string_view value) {
  return std::string(value.substr(0, kLongestLocalAuthority + 1));
}

}  // namespace

void RequestSource::AddField(std::string_view name, std::string_view value) {
  if (EqualsIgnoringCase(name, "host")) {
    if (host_count++ == 0) first_host = KeptAuthority(value);
  } else if (EqualsIgnoringCase(name, "origin")) {
    origin = true;
  } else if (EqualsIgnoringCase(name, "sec-fetch-site")) {
    if (value != "none") fetch_site_not_none = true;
  }
}

void RequestSource::SetAuthority(std::string_view value) { authority = KeptAuthority(value); }

bool IsLocalAuthority(std::string_view authority, std::uint16_t port) {
  std::string_view host = authority;
  if (std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    if (authority.substr(colon + 1) != std::to_string(port)) return false;
    host = authority.substr(0, colon);
  }
  return host == "127.0.0.1" || EqualsIgnoringCase(host, "localhost");
}

std::optional<std::string_view> TargetAuthority(std::string_view target) {
  // The same reading as RequestPath: a target that does not begin with "/"
  // and holds "://" is absolute, and its path begins at the first "/" or "?"
  // after that.
  if (target.empty() || target.front() == '/') return std::nullopt;
  const std::size_t scheme = target.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  const std::string_view rest = target.substr(scheme + 3);
  return rest.substr(0, rest.find_first_of("/?"));
}

SourceVerdict JudgeSource(std::string_view target, const RequestSource& source, std::uint16_t port) {
  if (source.host_count > 1) return SourceVerdict::kAmbiguousHost;
  if (source.host_count == 1 && !IsLocalAuthority(source.first_host, port)) return SourceVerdict::kNotLocal;
  if (source.authority && !IsLocalAuthority(*source.authority, port)) return SourceVerdict::kNotLocal;
  if (auto authority = TargetAuthority(target); authority && !IsLocalAuthority(*authority, port)) {
    return SourceVerdict::kNotLocal;
  }
  if (source.origin || source.fetch_site_not_none) return SourceVerdict::kNotLocal;
  return SourceVerdict::kLocal;
}

Response NotLocalResponse() { return Response{403, kTextPlainUtf8, std::string(kNotLocalText)}; }

}  // namespace helper::api
