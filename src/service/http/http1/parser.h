// The HTTP/1 request parser as the connection configures it: Beast's parser
// with the head limits of the service, keeping of the head only what the
// route table needs. Internal to the HTTP layer (and its fuzz target).
#pragma once

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "http/request_pipeline.h"

namespace helper::http {

namespace http1 {
namespace beast = boost::beast;
using boost::system::error_code;

constexpr std::uint32_t kMaxHeadBytes = kMaxRequestHeadBytes;  // the whole request head
constexpr std::size_t kMaxHeaderFields = 100;
constexpr std::size_t kMaxTargetBytes = 65534;
// A chunked body's trailer section has limits of its own, the head's again:
// a request may carry a full head and full trailers.
constexpr std::size_t kMaxTrailerFields = kMaxHeaderFields;
constexpr std::size_t kMaxTrailerBytes = kMaxHeadBytes;  // each field as "name: value" CRLF, and the empty line
// What a connection buffers of a request it has not parsed yet: a head, or
// a chunk's line or the trailer section, which the parser takes only once
// whole. Beyond it the request fails ("buffer overflow"), so a chunk
// extension or trailers padded with white space cannot grow it further.
constexpr std::size_t kMaxUnparsedBytes = 2 * std::size_t{kMaxHeadBytes};

// Head limits that Beast's parser does not know itself.
enum class HeadLimit { kTooManyFields = 1, kTargetTooLong, kTooManyTrailerFields, kTrailersTooLarge };

class HeadLimitCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "helper.http1"; }
  std::string message(int value) const override {
    switch (static_cast<HeadLimit>(value)) {
      case HeadLimit::kTooManyFields: return "too many header fields";
      case HeadLimit::kTargetTooLong: return "request target too long";
      case HeadLimit::kTooManyTrailerFields: return "too many trailer fields";
      case HeadLimit::kTrailersTooLarge: return "trailer section too large";
    }
    return "request head limit";
  }
};

inline error_code MakeError(HeadLimit limit) {
  static const HeadLimitCategory category;
  return error_code(static_cast<int>(limit), category);
}

inline unsigned StatusForHeadError(const error_code& ec) {
  if (ec == MakeError(HeadLimit::kTooManyFields) || ec == beast::http::error::header_limit) return 431;
  if (ec == MakeError(HeadLimit::kTargetTooLong)) return 414;
  return 400;
}

// Parses one request, keeping of its head only what the route table needs and
// collecting the body only when the start route asks for it.
class RequestParser : public beast::http::basic_parser<true> {
 public:
  RequestParser() {
    header_limit(kMaxHeadBytes);
    body_limit(boost::none);  // bounded below, and only where the body is kept
  }

  std::string method;
  std::string target;
  int version = 11;
  std::optional<std::string> content_type;
  api::RequestSource source;  // Host, Origin, Sec-Fetch-Site of the head
  bool expects_continue = false;
  bool collect_body = false;
  BodyCollector body;

  // What the parser keeps of the head in copies of its own (the body is
  // counted apart): a long Content-Type value costs what it holds.
  std::size_t head_copy_bytes() const {
    return method.capacity() + target.capacity() + (content_type ? content_type->capacity() : 0) +
           source.first_host.capacity() + (source.authority ? source.authority->capacity() : 0);
  }

 private:
  void on_request_impl(beast::http::verb, beast::string_view method_text, beast::string_view target_text,
                       int version_number, error_code& ec) override {
    if (target_text.size() > kMaxTargetBytes) {
      ec = MakeError(HeadLimit::kTargetTooLong);
      return;
    }
    method.assign(method_text.data(), method_text.size());
    target.assign(target_text.data(), target_text.size());
    version = version_number;
    // CONNECT names the authority it wants reached in its target, as HTTP/2
    // does in ":authority": judged the same way. Other methods keep a target
    // without "/" as a path.
    if (method == "CONNECT") source.SetAuthority(target);
    // The parser applies its limit to the fields alone; the request line
    // ("METHOD SP target SP HTTP/x.y CRLF", single spaces and CRLF are all
    // it accepts) counts against the same head budget.
    const std::size_t request_line = method_text.size() + 1 + target_text.size() + 1 + 8 + 2;
    if (request_line >= kMaxHeadBytes) {
      ec = beast::http::error::header_limit;
      return;
    }
    header_limit(static_cast<std::uint32_t>(kMaxHeadBytes - request_line));
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}

  void on_field_impl(beast::http::field name, beast::string_view name_text, beast::string_view value,
                     error_code& ec) override {
    if (is_header_done()) {
      // Trailers count against limits of their own, and name no source.
      trailer_bytes_ += name_text.size() + 2 + value.size() + 2;
      if (++trailer_count_ > kMaxTrailerFields) {
        ec = MakeError(HeadLimit::kTooManyTrailerFields);
      } else if (trailer_bytes_ + 2 > kMaxTrailerBytes) {
        ec = MakeError(HeadLimit::kTrailersTooLarge);
      }
      return;
    }
    if (++field_count_ > kMaxHeaderFields) {
      ec = MakeError(HeadLimit::kTooManyFields);
      return;
    }
    source.AddField(std::string_view(name_text.data(), name_text.size()), std::string_view(value.data(), value.size()));
    if (name == beast::http::field::content_type && !content_type) content_type.emplace(value.data(), value.size());
    if (name == beast::http::field::expect && beast::iequals(value, "100-continue")) expects_continue = true;
    if (name == beast::http::field::transfer_encoding) transfer_encoding_ = true;
  }
  // A body whose length cannot be known for certain is refused (400, and
  // the connection closes): a Transfer-Encoding whose last coding is not
  // chunked, any Transfer-Encoding together with a Content-Length, or any
  // Transfer-Encoding in an HTTP/1.0 request, whose framing RFC 9112 calls
  // faulty. Differing Content-Length values, and Content-Length with
  // chunked, the parser refuses itself.
  void on_header_impl(error_code& ec) override {
    if (transfer_encoding_ && (version < 11 || !chunked() || content_length())) {
      ec = beast::http::error::bad_transfer_encoding;
    }
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

  std::size_t on_body_impl(beast::string_view bytes, error_code& ec) override {
    if (!collect_body) return bytes.size();  // a body no route reads is skipped
    if (!body.Append(std::string_view(bytes.data(), bytes.size()))) {
      ec = beast::http::error::body_limit;
      return 0;
    }
    return bytes.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view bytes, error_code& ec) override {
    return on_body_impl(bytes, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t field_count_ = 0;
  std::size_t trailer_count_ = 0;
  std::size_t trailer_bytes_ = 0;
  bool transfer_encoding_ = false;
};

}  // namespace http1

}  // namespace helper::http
