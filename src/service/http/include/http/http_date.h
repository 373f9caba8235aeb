// The "date" header value.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace helper::http {

// IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHttpDate(std::chrono::system_clock::time_point when);

// The current time as an IMF-fixdate. Formatted at most once a second per
// thread; the view stays valid on this thread until the next call.
std::string_view CurrentHttpDate();

}  // namespace helper::http
