// HTTP/1 requests through the service's own parser configuration
// (http1/parser.h), read the way the connection reads them: the head with
// Beast's header read, the start route's body (or a body no route reads,
// skipped) with its full read, and the next request on a persistent
// connection. Properties:
// - every head is refused with 400, 414 or 431, or refused with 403 as not
//   from a local program, or routed, and a routed head gets the answer the
//   route table calls for (route_model.h);
// - the input cut into chunks at any byte boundary gives the same requests,
//   answers and bodies as the input read at once.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/local_request.h"
#include "api/routes.h"
#include "check.h"
#include "http1/parser.h"
#include "route_model.h"

namespace {

namespace api = helper::api;
namespace http = boost::beast::http;
using boost::system::error_code;
using helper::fuzz::Printable;
using helper::http::http1::RequestParser;

// The octets of one connection as reads deliver them: `chunks` gives the
// size of each read in turn (repeating), none meaning all at once.
class Reads {
 public:
  Reads(std::string_view input, const std::vector<std::size_t>& chunks) : input_(input), chunks_(chunks) {}

  std::size_t consumed() const { return at_; }

  // One read into `buffer`; false at the end of the stream.
  bool ReadSome(std::string& buffer) {
    if (at_ == input_.size()) return false;
    std::size_t n = chunks_.empty() ? input_.size() : chunks_[next_++ % chunks_.size()];
    n = std::min(n, input_.size() - at_);
    buffer.append(input_.substr(at_, n));
    at_ += n;
    return true;
  }

 private:
  std::string_view input_;
  const std::vector<std::size_t>& chunks_;
  std::size_t at_ = 0;
  std::size_t next_ = 0;
};

// Beast's read loop (http::read_header / http::read): feed what is buffered,
// read more on need_more, and at the end of the stream put_eof when the
// message has begun, else end_of_stream.
error_code ReadUntil(Reads& reads, std::string& buffer, RequestParser& parser, bool header_only) {
  parser.eager(!header_only);
  int idle = 0;
  for (;;) {
    if (header_only ? parser.is_header_done() : parser.is_done()) return {};
    error_code ec;
    if (!buffer.empty()) {
      const std::size_t used = parser.put(boost::asio::buffer(buffer), ec);
      buffer.erase(0, used);
      if (ec && ec != http::error::need_more) return ec;
      if (!ec) {
        FUZZ_CHECK(used > 0 || ++idle < 16, "the parser makes no progress");
        continue;
      }
    }
    if (!reads.ReadSome(buffer)) {
      if (!parser.got_some()) return http::error::end_of_stream;
      ec = {};
      parser.put_eof(ec);
      return ec;
    }
  }
}

// Everything the connection does with the input, written down as text.
// "METHOD SP target SP HTTP/d.d" CRLF at the start of `head`.
bool WellFormedRequestLine(std::string_view head) {
  const std::size_t end = head.find("\r\n");
  if (end == std::string_view::npos) return false;
  const std::string_view line = head.substr(0, end);
  const std::size_t space = line.find(' ');
  const std::size_t last_space = line.rfind(' ');
  if (space == std::string_view::npos || space == 0 || last_space <= space + 1) return false;
  for (unsigned char c : line.substr(space + 1, last_space - space - 1)) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  const std::string_view version = line.substr(last_space + 1);
  return version.size() == 8 && version.substr(0, 5) == "HTTP/" && version[5] >= '0' && version[5] <= '9' &&
         version[6] == '.' && version[7] >= '0' && version[7] <= '9';
}

// `last_head` is set to where the last head began in the input.
std::string Serve(std::string_view input, const std::vector<std::size_t>& chunks, std::size_t& last_head) {
  Reads reads(input, chunks);
  std::string buffer;
  std::string log;
  api::RouteHandlers handlers{
      [] { return std::string("PING"); },
      [](const api::StartParams& params, std::uint64_t) { return "START " + params.path + "|" + params.arg; },
      [] { return std::string("STOP"); },
      [] { return std::make_shared<const std::string>("LOGS"); },
  };

  for (int request = 0; request < 64; ++request) {
    RequestParser parser;
    last_head = reads.consumed() - buffer.size();
    error_code ec = ReadUntil(reads, buffer, parser, /*header_only=*/true);
    if (ec == http::error::end_of_stream) {
      log += "closed\n";
      break;
    }
    if (ec == http::error::partial_message) {
      log += "closed in a head\n";
      break;
    }
    if (ec) {
      const unsigned status = helper::http::http1::StatusForHeadError(ec);
      FUZZ_CHECK(status == 400 || status == 414 || status == 431, std::to_string(status));
      log += "refused " + std::to_string(status) + "\n";
      break;
    }

    // A routed head: its method is a token and its target has no space or
    // control character.
    FUZZ_CHECK(!parser.method.empty() && !parser.target.empty(), log);
    for (unsigned char c : parser.target) FUZZ_CHECK(c > 0x20 && c != 0x7f, Printable(parser.target));
    for (unsigned char c : parser.method) {
      FUZZ_CHECK(helper::fuzz::Classify(c) == helper::fuzz::CharClass::kToken, Printable(parser.method));
    }

    api::RequestHead head{parser.method, parser.target, std::nullopt};
    if (parser.content_type) head.content_type = *parser.content_type;
    log += "head " + Printable(parser.method) + " " + Printable(parser.target) + " " +
           std::to_string(parser.version) + (parser.content_type ? " type " + Printable(*parser.content_type) : "") +
           (parser.expects_continue ? " expects-continue" : "") + "\n";
    helper::fuzz::Answer expected = helper::fuzz::ModelAnswer(parser.method, parser.target, parser.content_type);

    // Before any route: only a local program's request is routed.
    const api::SourceVerdict verdict = helper::http::JudgeRequestSource(parser.target, parser.source);
    if (verdict == api::SourceVerdict::kAmbiguousHost) {
      log += "refused 400\n";
      break;
    }
    api::HeadRoute routed = api::NotLocalResponse();
    if (verdict == api::SourceVerdict::kLocal) {
      routed = api::RouteHead(head, handlers);
    } else {
      expected = helper::fuzz::Answer::kNotLocal;
    }
    api::Response response;
    bool close = false;
    bool continue_sent = false;
    if (auto* answer = std::get_if<api::Response>(&routed)) {
      response = std::move(*answer);
    } else if (auto* work = std::get_if<api::BlockingWork>(&routed)) {
      response = work->run();
    } else {
      FUZZ_CHECK(expected == helper::fuzz::Answer::kTakeBody, helper::fuzz::Name(expected));
      api::RequestBody body = api::BodyTooLarge{};
      if (auto length = parser.content_length(); length && helper::http::BodyCollector::Exceeds(*length)) {
        log += "body announced too large\n";
      } else {
        parser.collect_body = true;
        continue_sent = helper::http::ShouldSendContinue(parser.expects_continue && parser.version >= 11,
                                                         parser.is_done());
        if (continue_sent) log += "100 continue\n";
        ec = ReadUntil(reads, buffer, parser, /*header_only=*/false);
        if (parser.body.too_large()) {
          body = api::BodyTooLarge{};
        } else if (ec) {
          body = api::BodyReadFailure{ec.message()};
        } else {
          body = parser.body.Take();
        }
      }
      close = !std::holds_alternative<api::BodyRead>(body);
      auto finished = api::RouteStartBody(std::move(body), handlers, 0);
      if (auto* answer = std::get_if<api::Response>(&finished)) {
        response = std::move(*answer);
      } else {
        response = std::get<api::BlockingWork>(finished).run();
      }
    }
    // The answer the route table calls for.
    switch (expected) {
      case helper::fuzz::Answer::kPing: FUZZ_CHECK(response.body == "PING", log); break;
      case helper::fuzz::Answer::kLogs: FUZZ_CHECK(response.Body() == "LOGS", log); break;
      case helper::fuzz::Answer::kStop: FUZZ_CHECK(response.body == "STOP", log); break;
      case helper::fuzz::Answer::kUnsupportedMediaType: FUZZ_CHECK(response.status == 415, log); break;
      case helper::fuzz::Answer::kMethodNotAllowed: FUZZ_CHECK(response.status == 405, log); break;
      case helper::fuzz::Answer::kNotLocal: FUZZ_CHECK(response.status == 403, log); break;
      case helper::fuzz::Answer::kTakeBody:
        FUZZ_CHECK(response.status == 400 || response.status == 413 || response.body.substr(0, 6) == "START ", log);
        break;
    }
    log += "response " + std::to_string(response.status) + " " + Printable(std::string(response.Body())) + "\n";

    bool keep_alive = !close && parser.keep_alive();
    if (!parser.is_done() && parser.expects_continue && !continue_sent) keep_alive = false;
    if (!keep_alive) {
      log += "close\n";
      break;
    }
    if (!parser.is_done()) {
      // The rest of a body that no route reads is skipped.
      ec = ReadUntil(reads, buffer, parser, /*header_only=*/false);
      if (ec) {
        log += "closed while skipping a body\n";
        break;
      }
    }
  }
  return log;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t last_head = 0;
  const std::string whole = Serve(input, {}, last_head);

  auto same = [&](const std::vector<std::size_t>& chunks, const std::string& how) {
    std::size_t split_last_head = 0;
    const std::string split = Serve(input, chunks, split_last_head);
    if (split == whole) return;
    // One difference is allowed, in the last request: a head may be refused
    // (400, 414 or 431) in one case while the connection waits for more and
    // then closes in the other, when
    // - the head is never finished (no blank line before the end): Beast
    //   checks the request line and the fields as soon as they arrive in
    //   one piece, but once it has had to wait it looks at nothing more
    //   until the blank line; so 101 fields are refused with 431 when they
    //   come at once, and not when they come one by one;
    // - or the request line is bad: Beast needs eight octets after the
    //   target to read a version, and once it has waited it looks no
    //   further until the next blank line, so "POST /x %4" CRLF CRLF is
    //   refused when eight octets follow the target in the buffer, and left
    //   waiting when fewer have arrived.
    // A finished head with a well-formed request line is never affected.
    std::size_t common = 0;  // the lines both have
    while (common < split.size() && common < whole.size() && split[common] == whole[common]) ++common;
    while (common > 0 && split[common - 1] != '\n') --common;
    const std::string a = whole.substr(common), b = split.substr(common);
    auto refused = [](const std::string& line) { return line.substr(0, 8) == "refused "; };
    const bool cut_head = (refused(a) && b == "closed in a head\n") || (refused(b) && a == "closed in a head\n");
    FUZZ_CHECK(cut_head && (input.find("\r\n\r\n", last_head) == std::string_view::npos ||
                            !WellFormedRequestLine(input.substr(last_head))),
               how + " gives\n" + split + "instead of\n" + whole + "for " + Printable(input));
  };
  same({1}, "byte by byte");
  // Every cut into two reads (at most 200 cuts, spread over the input).
  const std::size_t cuts = std::min<std::size_t>(size > 0 ? size - 1 : 0, 200);
  for (std::size_t k = 1; k <= cuts; ++k) {
    const std::size_t cut = cuts == size - 1 ? k : k * size / (cuts + 1);
    if (cut == 0 || cut >= size) continue;
    same({cut, size}, "cut at " + std::to_string(cut));
  }
  // Reads of sizes drawn from the input.
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < size && sizes.size() < 16; i += 11) sizes.push_back(1 + data[i] % 29);
  if (!sizes.empty()) same(sizes, "reads of varying sizes");
  return 0;
}
