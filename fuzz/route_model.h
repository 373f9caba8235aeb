// A second reading of the route table and its preference rule: which of the
// defined answers a request head gets.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "media_type_model.h"

namespace helper::fuzz {

enum class Answer { kPing, kLogs, kStop, kTakeBody, kUnsupportedMediaType, kMethodNotAllowed, kNotLocal };

// The path segment that routes compare, read from the request target as
// RFC 9112 writes targets: origin-form "/p?q", absolute-form
// "scheme://authority/p?q", and anything else taken as a path.
inline std::string_view ModelSegment(std::string_view target) {
  std::string_view path = target;
  if (!target.empty() && target[0] != '/') {
    const std::size_t scheme_end = target.find("://");
    if (scheme_end != std::string_view::npos) {
      std::size_t i = scheme_end + 3;
      while (i < target.size() && target[i] != '/' && target[i] != '?') ++i;  // the authority
      path = target.substr(i);
      if (!path.empty() && path[0] == '?') path = {};
    }
  }
  std::size_t end = 0;
  while (end < path.size() && path[end] != '?') ++end;
  path = path.substr(0, end);
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  std::size_t slash = 0;
  while (slash < path.size() && path[slash] != '/') ++slash;
  return path.substr(0, slash);
}

inline Answer ModelAnswer(std::string_view method, std::string_view target, const std::optional<std::string>& content_type) {
  const std::string_view segment = ModelSegment(target);
  if (method == "GET" && segment == "ping") return Answer::kPing;
  if (method == "POST" && segment == "start") {
    if (!content_type || helper::fuzz::ModelIsJson(*content_type)) return Answer::kTakeBody;
    return Answer::kUnsupportedMediaType;
  }
  if (method == "POST" && segment == "stop") return Answer::kStop;
  if (method == "GET" && segment == "logs") return Answer::kLogs;
  return Answer::kMethodNotAllowed;
}

inline const char* Name(Answer answer) {
  switch (answer) {
    case Answer::kPing: return "ping";
    case Answer::kLogs: return "logs";
    case Answer::kStop: return "stop";
    case Answer::kTakeBody: return "take the start body";
    case Answer::kUnsupportedMediaType: return "415";
    case Answer::kMethodNotAllowed: return "405";
    case Answer::kNotLocal: return "403";
  }
  return "?";
}

}  // namespace helper::fuzz
