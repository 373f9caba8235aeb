#include "child/stderr_reader.h"

#include <array>
#include <memory>
#include <thread>

#include "child/line_splitter.h"
#include "platform/service_manager.h"
#include "platform/thread_priority.h"

namespace helper::child {

void RunStderrReader(platform::PipeReadEnd pipe, LogBuffer& logs) {
  auto buffer = std::make_unique<std::array<std::byte, ReaderBufferSize>>();
  LineSplitter splitter([&logs](std::string line) { logs.AppendLine(std::move(line)); });
  bool capturing = true;
  for (;;) {
    auto read = pipe.Read(*buffer);
    if (!read) return;  // a read error: the partial line is dropped
    if (read.value() == 0) {
      if (capturing) splitter.Finish();
      return;
    }
    // After invalid UTF-8 nothing more is stored, but the pipe is still
    // drained to its end, so the child's writes go on succeeding.
    if (capturing) {
      capturing = splitter.Feed(std::span<const std::byte>(buffer->data(), read.value())) ==
                  LineSplitter::Status::kContinue;
    }
  }
}

void StartStderrReader(platform::PipeReadEnd pipe, LogBuffer& logs) {
  try {
    std::thread([pipe = std::move(pipe), &logs]() mutable {
      platform::NameCurrentThread(kReaderThreadName);
      // At the service's priority whoever created it, so that capture keeps
      // pace with the child and the child never blocks on a full pipe.
      platform::TakeServicePriority();
      RunStderrReader(std::move(pipe), logs);
    }).detach();
  } catch (...) {
    platform::FatalError("failed to spawn thread for the standard-error reader");
  }
}

}  // namespace helper::child
