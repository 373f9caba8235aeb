#include "api/start_params.h"

#include <boost/json/basic_parser_impl.hpp>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include "api/quoted_text.h"

namespace helper::api {
namespace {

namespace json = boost::json;

// How a found value is described in an "invalid type" message.
std::string DescribeString(std::string_view text) { return "string " + QuotedText(text); }

std::string DescribeDouble(double value) {
  char text[64];
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e16) {
    std::snprintf(text, sizeof text, "%.1f", value);
  } else {
    std::snprintf(text, sizeof text, "%.17g", value);
  }
  return std::string("floating point `") + text + "`";
}

// Event handler for boost::json::basic_parser that decodes StartParams as the
// events arrive. A semantic error stops the parser at the event that shows
// it, so the reported position is where the fault was found.
class StartParamsHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  enum class Container { kObject, kArray };

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code& ec) {
    if (!Value(ec, "map", /*is_container=*/true)) return false;
    if (containers_.empty()) form_ = Form::kObject;
    containers_.push_back(Container::kObject);
    return true;
  }
  bool on_object_end(std::size_t, json::error_code& ec) {
    containers_.pop_back();
    if (containers_.empty()) {
      if (!path_) return Fail(ec, "missing field `path`", kAfterToken);
      if (!arg_) return Fail(ec, "missing field `arg`", kAfterToken);
    }
    return true;
  }
  bool on_array_begin(json::error_code& ec) {
    if (!Value(ec, "sequence", /*is_container=*/true)) return false;
    if (containers_.empty()) form_ = Form::kArray;
    containers_.push_back(Container::kArray);
    return true;
  }
  bool on_array_end(std::size_t n, json::error_code& ec) {
    containers_.pop_back();
    if (containers_.empty() && n < 2) {
      return Fail(ec, "invalid length " + std::to_string(n) +
                          ", expected struct StartParams with 2 elements",
                  kAfterToken);
    }
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
    key_.append(s.data(), s.size());
    std::string key = std::exchange(key_, std::string());
    if (containers_.size() != 1) return true;  // a key of an ignored member's value
    target_ = nullptr;
    if (key == "path") target_ = &path_;
    if (key == "arg") target_ = &arg_;
    if (target_ != nullptr && target_->has_value()) {
      return Fail(ec, "duplicate field `" + key + "`", kAfterToken);
    }
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    text_.append(s.data(), s.size());
    std::string text = std::exchange(text_, std::string());
    if (containers_.empty()) {
      return Fail(ec, "invalid type: " + DescribeString(text) + ", expected struct StartParams", kAfterToken);
    }
    if (containers_.size() == 1 && form_ == Form::kArray && path_ && arg_) {
      return Fail(ec, "trailing characters", kAfterToken);
    }
    if (std::optional<std::string>* slot = CurrentSlot()) *slot = std::move(text);
    return true;
  }

  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t i, json::string_view, json::error_code& ec) {
    return Value(ec, "integer `" + std::to_string(i) + "`");
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code& ec) {
    return Value(ec, "integer `" + std::to_string(u) + "`");
  }
  bool on_double(double d, json::string_view, json::error_code& ec) { return Value(ec, DescribeDouble(d)); }
  bool on_bool(bool b, json::error_code& ec) {
    return Value(ec, std::string("boolean `") + (b ? "true" : "false") + "`", false, b ? 4 : 5);
  }
  bool on_null(json::error_code& ec) { return Value(ec, "null", false, 4); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  const std::optional<std::string>& message() const { return message_; }
  // The parser reports a string, a key or a closing bracket before its last
  // character; the position of a fault found there is after it.
  static constexpr std::size_t kAfterToken = 1;
  std::size_t position_adjustment() const { return adjustment_; }
  std::optional<Container> innermost() const {
    if (containers_.empty()) return std::nullopt;
    return containers_.back();
  }
  StartParams Take() { return StartParams{std::move(*path_), std::move(*arg_)}; }

 private:
  enum class Form { kUnknown, kObject, kArray };

  // The member or element that the value now arriving fills, if any.
  std::optional<std::string>* CurrentSlot() {
    if (containers_.size() != 1) return nullptr;
    if (form_ == Form::kObject) return std::exchange(target_, nullptr);
    // Array form: the elements fill path, then arg; a third is refused
    // before it gets here.
    return !path_ ? &path_ : &arg_;
  }

  // A value other than a string: acceptable only where it is ignored.
  // A container is refused as it opens, before its bracket is consumed; the
  // parser reports a literal (true, false, null) before its first character,
  // so `literal_length` moves the position after it.
  bool Value(json::error_code& ec, const std::string& description, bool is_container = false,
             std::size_t literal_length = 0) {
    if (containers_.empty()) {
      if (is_container) return true;
      return Fail(ec, "invalid type: " + description + ", expected struct StartParams", literal_length);
    }
    if (containers_.size() != 1) return true;
    if (form_ == Form::kArray && path_ && arg_) {
      return Fail(ec, "trailing characters");
    }
    if (form_ == Form::kObject && target_ == nullptr) return true;  // an ignored member
    return Fail(ec, "invalid type: " + description + ", expected a string", literal_length);
  }

  bool Fail(json::error_code& ec, std::string message, std::size_t adjustment = 0) {
    message_ = std::move(message);
    adjustment_ = adjustment;
    ec = json::error::exception;  // stops the parser; the message says why
    return false;
  }

  Form form_ = Form::kUnknown;
  std::vector<Container> containers_;
  std::optional<std::string> path_;
  std::optional<std::string> arg_;
  std::optional<std::string>* target_ = nullptr;  // member whose value comes next
  std::string key_;
  std::string text_;
  std::optional<std::string> message_;
  std::size_t adjustment_ = 0;
};

std::string SyntaxMessage(const json::error_code& ec, std::optional<StartParamsHandler::Container> open) {
  if (ec == json::error::incomplete) {
    if (!open) return "EOF while parsing a value";
    return *open == StartParamsHandler::Container::kObject ? "EOF while parsing an object"
                                                           : "EOF while parsing a list";
  }
  if (ec == json::error::extra_data) return "trailing characters";
  // The reader's other faults, each in the reader's own fixed words.
  if (ec == json::error::expected_hex_digit || ec == json::error::expected_utf16_escape ||
      ec == json::error::invalid_escape) {
    return "invalid escape";
  }
  if (ec == json::error::illegal_leading_surrogate || ec == json::error::illegal_trailing_surrogate) {
    return "invalid unicode code point";
  }
  if (ec == json::error::exponent_overflow) return "number out of range";
  if (ec == json::error::too_deep) return "recursion limit exceeded";
  return "expected value";
}

std::string Position(std::string_view body, std::size_t consumed) {
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < consumed && i < body.size(); ++i) {
    if (body[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

platform::Result<StartParams, platform::TextError> DecodeStartParams(std::string_view body) {
  json::parse_options options;
  options.max_depth = 128;
  json::basic_parser<StartParamsHandler> parser(options);
  json::error_code ec;
  std::size_t consumed = parser.write_some(false, body.data(), body.size(), ec);
  if (!ec) {
    // Only white space may follow the value.
    const std::size_t rest = body.find_first_not_of(" \t\n\r", consumed);
    if (rest == std::string_view::npos) return parser.handler().Take();
    return platform::TextError{"trailing characters" + Position(body, rest + 1)};
  }

  const StartParamsHandler& handler = parser.handler();
  if (handler.message()) {
    return platform::TextError{*handler.message() + Position(body, consumed + handler.position_adjustment())};
  }
  return platform::TextError{SyntaxMessage(ec, handler.innermost()) + Position(body, consumed)};
}

}  // namespace helper::api
