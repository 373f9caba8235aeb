#include "child/log_buffer.h"

#include <gtest/gtest.h>

namespace helper::child {
namespace {

// The buffer is never cleared, so one test walks it through its life.
TEST(LogBuffer, KeepsTheLast100EntriesJoinedWithAnExtraLineFeed) {
  LogBuffer buffer;
  EXPECT_EQ(buffer.SnapshotText(), "");  // before anything was ever stored

  buffer.AppendLine("a");
  EXPECT_EQ(buffer.SnapshotText(), "a\n");
  buffer.AppendLine("b");
  EXPECT_EQ(buffer.SnapshotText(), "a\n\nb\n");
  buffer.AppendLine("");
  EXPECT_EQ(buffer.SnapshotText(), "a\n\nb\n\n\n");

  for (int i = 0; i < 100; ++i) buffer.AppendLine("line " + std::to_string(i));
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += (i ? "\n" : "") + ("line " + std::to_string(i)) + "\n";
  EXPECT_EQ(buffer.SnapshotText(), expected);

  buffer.AppendLine("newest");
  const std::string snapshot = buffer.SnapshotText();
  EXPECT_EQ(snapshot.rfind("line 1\n\n", 0), 0u);
  EXPECT_EQ(snapshot.substr(snapshot.size() - 8), "\nnewest\n");
}

}  // namespace
}  // namespace helper::child
