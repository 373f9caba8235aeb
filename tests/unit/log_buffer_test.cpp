#include "service/hub/log_buffer.h"

#include <gtest/gtest.h>

namespace helper::hub {
namespace {

// The buffer is process-wide and never cleared, so one test walks it
// through its life.
TEST(LogBuffer, KeepsTheLast100EntriesJoinedWithAnExtraLineFeed) {
  EXPECT_EQ(SnapshotText(), "");  // before anything was ever stored

  AppendLine("a");
  EXPECT_EQ(SnapshotText(), "a\n");
  AppendLine("b");
  EXPECT_EQ(SnapshotText(), "a\n\nb\n");
  AppendLine("");
  EXPECT_EQ(SnapshotText(), "a\n\nb\n\n\n");

  for (int i = 0; i < 100; ++i) AppendLine("line " + std::to_string(i));
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += (i ? "\n" : "") + ("line " + std::to_string(i)) + "\n";
  EXPECT_EQ(SnapshotText(), expected);

  AppendLine("newest");
  const std::string snapshot = SnapshotText();
  EXPECT_EQ(snapshot.rfind("line 1\n\n", 0), 0u);
  EXPECT_EQ(snapshot.substr(snapshot.size() - 8), "\nnewest\n");
}

}  // namespace
}  // namespace helper::hub
