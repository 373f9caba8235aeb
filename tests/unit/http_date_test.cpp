#include "http/http_date.h"

#include <gtest/gtest.h>

namespace helper::http {
namespace {

TEST(FormatHttpDate, WritesImfFixdate) {
  using std::chrono::seconds;
  using std::chrono::system_clock;
  EXPECT_EQ(FormatHttpDate(system_clock::time_point(seconds(784111777))), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHttpDate(system_clock::time_point(seconds(0))), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(FormatHttpDate(system_clock::time_point(seconds(951782400))), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(FormatHttpDate(system_clock::time_point(seconds(1797119999))), "Sat, 12 Dec 2026 23:59:59 GMT");
}

}  // namespace
}  // namespace helper::http
