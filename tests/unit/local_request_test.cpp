#include "api/local_request.h"

#include <gtest/gtest.h>

#include <string>

#include "shared_cases.h"

namespace helper::api {
namespace {

using testing::CaseFlag;
using testing::CaseText;
using testing::SharedCases;

constexpr std::uint16_t kPort = 47890;

const char* Name(SourceVerdict verdict) {
  switch (verdict) {
    case SourceVerdict::kLocal: return "local";
    case SourceVerdict::kAmbiguousHost: return "ambiguous host";
    case SourceVerdict::kNotLocal: return "not local";
  }
  return "?";
}

// Every place a request can name an authority, each judged on its own: the
// verdict must be the same wherever the authority stands.
TEST(JudgeSource, AnAuthorityIsJudgedAlikeWhereverTheRequestNamesIt) {
  for (const auto& c : SharedCases("authorities")) {
    const std::string authority(CaseText(c, "authority"));
    const SourceVerdict expected = CaseFlag(c, "local", false) ? SourceVerdict::kLocal : SourceVerdict::kNotLocal;
    SCOPED_TRACE("authority \"" + authority + "\" should be " + Name(expected));

    EXPECT_EQ(IsLocalAuthority(authority, kPort), expected == SourceVerdict::kLocal);

    RequestSource host_field;  // HTTP/1 Host, HTTP/2 host
    host_field.AddField("Host", authority);
    EXPECT_EQ(Name(JudgeSource("/ping", host_field, kPort)), Name(expected)) << "as the Host field";

    RequestSource none;  // absolute form, with no Host field or with a local one
    EXPECT_EQ(Name(JudgeSource("http://" + authority + "/ping", none, kPort)), Name(expected)) << "in the target";
    RequestSource local_host;
    local_host.AddField("host", "127.0.0.1:47890");
    EXPECT_EQ(Name(JudgeSource("http://" + authority + "/ping?x", local_host, kPort)), Name(expected))
        << "in the target, next to a local Host field";

    RequestSource pseudo;  // HTTP/2 :authority
    pseudo.SetAuthority(authority);
    EXPECT_EQ(Name(JudgeSource("/ping", pseudo, kPort)), Name(expected)) << "as :authority";

    RequestSource both;  // HTTP/2: a local :authority does not cover a host field
    both.SetAuthority("localhost:47890");
    both.AddField("host", authority);
    EXPECT_EQ(Name(JudgeSource("/ping", both, kPort)), Name(expected)) << "as host next to a local :authority";
  }
}

TEST(JudgeSource, FieldsOfARequest) {
  for (const auto& c : SharedCases("request_sources")) {
    RequestSource source;
    std::string shown;
    for (const auto& field : c.at("fields").as_array()) {
      const auto& pair = field.as_array();
      const std::string_view name = pair.at(0).as_string(), value = pair.at(1).as_string();
      source.AddField(name, value);
      shown += std::string(name) + ": " + std::string(value) + "; ";
    }
    const std::int64_t answer = c.at("answer").as_int64();
    const SourceVerdict expected = answer == 200   ? SourceVerdict::kLocal
                                   : answer == 400 ? SourceVerdict::kAmbiguousHost
                                                   : SourceVerdict::kNotLocal;
    EXPECT_EQ(Name(JudgeSource("/ping", source, kPort)), Name(expected)) << shown;
  }
}

// A head may repeat a field many times, and over HTTP/2 a one-octet
// reference may repeat a long value from the header table: the record keeps
// no value whole, and what it keeps still gives the verdict of the whole.
TEST(RequestSource, KeepsNoValueWholeAndJudgesAsIfItHad) {
  const std::string long_value(1 << 20, 'x');
  const std::string local_then_more = "localhost:47890" + long_value;
  RequestSource source;
  source.AddField("Host", local_then_more);
  source.SetAuthority(local_then_more);
  for (int i = 0; i < 1000; ++i) source.AddField("Sec-Fetch-Site", "none");
  EXPECT_LE(source.first_host.size(), kLongestLocalAuthority + 1);
  EXPECT_LE(source.authority->size(), kLongestLocalAuthority + 1);
  EXPECT_EQ(Name(JudgeSource("/ping", source, kPort)), Name(SourceVerdict::kNotLocal));

  RequestSource sites;
  sites.AddField("Host", "localhost:47890");
  for (int i = 0; i < 1000; ++i) sites.AddField("Sec-Fetch-Site", "none");
  EXPECT_EQ(Name(JudgeSource("/ping", sites, kPort)), Name(SourceVerdict::kLocal));
  sites.AddField("sec-fetch-site", long_value);
  sites.AddField("Sec-Fetch-Site", "none");
  EXPECT_EQ(Name(JudgeSource("/ping", sites, kPort)), Name(SourceVerdict::kNotLocal));
}

TEST(JudgeSource, TheServedPortIsTheOneAllowed) {
  EXPECT_TRUE(IsLocalAuthority("localhost:8080", 8080));
  EXPECT_FALSE(IsLocalAuthority("localhost:47890", 8080));
  EXPECT_TRUE(IsLocalAuthority("127.0.0.1", 8080));
}

TEST(TargetAuthority, OnlyTheAbsoluteFormNamesOneAndItEndsWhereThePathBegins) {
  struct Case {
    const char* target;
    std::optional<std::string_view> authority;
  };
  const Case cases[] = {
      {"/ping", std::nullopt},
      {"/ping?next=http://evil.example/", std::nullopt},
      {"//evil.example/ping", std::nullopt},
      {"ping", std::nullopt},
      {"*", std::nullopt},
      {"", std::nullopt},
      {"evil.example:80", std::nullopt},  // authority form: no route takes it
      {"http://evil.example/ping", "evil.example"},
      {"HTTP://Evil.Example:47890/ping", "Evil.Example:47890"},
      {"http://evil.example?/ping", "evil.example"},
      {"http://evil.example", "evil.example"},
      {"http:///ping", ""},
      {"http://user@127.0.0.1/ping", "user@127.0.0.1"},
      {"http://127.0.0.1:47890#@evil.example/ping", "127.0.0.1:47890#@evil.example"},
      {"ws://evil.example/ping", "evil.example"},
      {"x?y://evil.example/ping", "evil.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string_view target = c.target;
    EXPECT_EQ(TargetAuthority(target), c.authority);
    if (!c.authority) continue;
    // What the route table takes as the path follows the authority at once:
    // no octet between them escapes both readings.
    const std::size_t authority_end = target.find("://") + 3 + c.authority->size();
    const std::string_view path = RequestPath(target);
    const std::string_view after = target.substr(authority_end);
    EXPECT_EQ(after.substr(0, after.find('?')), path);
  }
}

TEST(NotLocalResponse, Is403WithItsText) {
  const Response response = NotLocalResponse();
  EXPECT_EQ(response.status, 403u);
  EXPECT_EQ(response.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(response.body, "Request refused: only local programs may use this service");
}

}  // namespace
}  // namespace helper::api
