/*
 * Looks up case tables compiled into the binary, parses each on first request and keeps it for the
 * rest of the run, so references and views into a table stay usable.
 */
#include "shared_cases.h"

#include <boost/json/parse.hpp>
#include <map>
#include <stdexcept>
#include <string>

namespace helper::testing {

// Generated from tests/cases/*.json by tests/CMakeLists.txt.
extern const std::map<std::string_view, std::string_view> kSharedCaseFiles;

const boost::json::array& SharedCases(std::string_view name) {
  // Map nodes do not move, so adding a table leaves earlier references valid.
  static std::map<std::string, boost::json::array, std::less<>> parsed;
  auto found = parsed.find(name);
  if (found == parsed.end()) {
    auto file = kSharedCaseFiles.find(name);
    if (file == kSharedCaseFiles.end()) throw std::runtime_error("no case table " + std::string(name));
    found = parsed.emplace(std::string(name), boost::json::parse(file->second).as_array()).first;
  }
  return found->second;
}

std::string_view CaseText(const boost::json::value& c, std::string_view key) {
  // A missing key throws; there is no fallback here.
  return c.as_object().at(key).as_string();
}

bool CaseFlag(const boost::json::value& c, std::string_view key, bool fallback) {
  const auto* value = c.as_object().if_contains(key);
  // The fallback covers only an absent key; a value that is not a bool throws.
  return value ? value->as_bool() : fallback;
}

}  // namespace helper::testing
