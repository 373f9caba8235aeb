// The case tables that the unit tests share with the end-to-end suites
// (tests/cases/*.json), compiled into the test binary.
#pragma once

#include <boost/json/value.hpp>
#include <string_view>

namespace helper::testing {

// The parsed table tests/cases/<name>.json: an array of objects.
const boost::json::array& SharedCases(std::string_view name);

// A case member, or `fallback` when the case does not name it.
std::string_view CaseText(const boost::json::value& c, std::string_view key);
bool CaseFlag(const boost::json::value& c, std::string_view key, bool fallback);

}  // namespace helper::testing
