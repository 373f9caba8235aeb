#include "child/log_buffer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace helper::child {
namespace {

// The buffer is never cleared, so one test walks it through its life.
TEST(LogBuffer, KeepsTheLast100EntriesJoinedWithAnExtraLineFeed) {
  LogBuffer buffer;
  EXPECT_EQ(*buffer.SnapshotText(), "");  // before anything was ever stored

  buffer.AppendLine("a");
  EXPECT_EQ(*buffer.SnapshotText(), "a\n");
  buffer.AppendLine("b");
  EXPECT_EQ(*buffer.SnapshotText(), "a\n\nb\n");
  buffer.AppendLine("");
  EXPECT_EQ(*buffer.SnapshotText(), "a\n\nb\n\n\n");

  for (int i = 0; i < 100; ++i) buffer.AppendLine("line " + std::to_string(i));
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += (i ? "\n" : "") + ("line " + std::to_string(i)) + "\n";
  EXPECT_EQ(*buffer.SnapshotText(), expected);

  buffer.AppendLine("newest");
  const std::string snapshot = *buffer.SnapshotText();
  EXPECT_EQ(snapshot.rfind("line 1\n\n", 0), 0u);
  EXPECT_EQ(snapshot.substr(snapshot.size() - 8), "\nnewest\n");
}

// Responses that wait on slow readers hold one text between them: every
// snapshot taken while the buffer is unchanged is the same object, and one
// taken earlier keeps its own content after the buffer changes.
TEST(LogBuffer, SnapshotsAreSharedUntilTheBufferChanges) {
  LogBuffer buffer;
  const auto empty = buffer.SnapshotText();
  EXPECT_EQ(buffer.SnapshotText(), empty);

  buffer.AppendLine("a");
  const auto first = buffer.SnapshotText();
  EXPECT_NE(first, empty);
  EXPECT_EQ(buffer.SnapshotText(), first);
  EXPECT_EQ(buffer.SnapshotText(), first);

  buffer.AppendLine("b");
  const auto second = buffer.SnapshotText();
  EXPECT_NE(second, first);
  EXPECT_EQ(*first, "a\n");  // what an earlier response sends is unchanged
  EXPECT_EQ(*second, "a\n\nb\n");

  // The ring wraps: each change still makes a new text, once.
  for (std::size_t i = 0; i < 2 * LogBufferCapacity; ++i) buffer.AppendLine("x");
  const auto wrapped = buffer.SnapshotText();
  EXPECT_EQ(buffer.SnapshotText(), wrapped);
  EXPECT_EQ(wrapped->size(), LogBufferCapacity * 3 - 1);
}

// Readers and writers at once (run under TSan in CI): every snapshot is a
// whole text of whole entries, and ends with the newest line it saw.
TEST(LogBuffer, SnapshotsTakenWhileLinesArriveAreWhole) {
  LogBuffer buffer;
  constexpr int kLines = 2000;
  std::thread writer([&buffer] {
    for (int i = 0; i < kLines; ++i) buffer.AppendLine("line " + std::to_string(i));
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&buffer] {
      for (int i = 0; i < 500; ++i) {
        const auto text = buffer.SnapshotText();
        if (text->empty()) continue;
        ASSERT_EQ(text->back(), '\n');
        ASSERT_EQ(text->rfind("line ", 0), 0u) << *text;
      }
    });
  }
  writer.join();
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(buffer.SnapshotText()->substr(buffer.SnapshotText()->size() - 10), "line 1999\n");
}

}  // namespace
}  // namespace helper::child
