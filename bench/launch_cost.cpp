// What one launch costs against how much memory the launching process holds:
// LaunchProcess of a program, then TerminateAndWait, timed around the launch
// alone, while the process holds <MiB> of touched memory (as a service does
// that clients made hold their bodies and sockets). Median and 90th
// percentile of <count> launches, in microseconds, one line per size:
//   launch_cost <program> <count> <MiB>...
// The program is given "lines:0:0:", which the benchmark child
// (bench/child.cpp) takes as: write nothing, exit.
// Built against a build tree's platform library (see BENCHMARKS.md).
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/process.h"
#include "platform/program_file.h"

namespace {

// The program read to its end, as a start leaves it before its launch.
bool ReadToEnd(helper::platform::ProgramFile& file) {
  std::vector<std::byte> buffer(1 << 16);
  for (;;) {
    auto read = file.Read(buffer);
    if (!read) return false;
    if (read.value() == 0) return true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  struct stat status {};
  if (stat(argv[1], &status) != 0) return 1;
  auto file = helper::platform::OpenProgramFileForReading(argv[1], static_cast<std::uint64_t>(status.st_size));
  if (!file || !ReadToEnd(file.value())) return 1;
  const int count = std::atoi(argv[2]);

  std::vector<char*> held;
  std::size_t held_mib = 0;
  for (int size_arg = 3; size_arg < argc; ++size_arg) {
    const std::size_t mib = static_cast<std::size_t>(std::atol(argv[size_arg]));
    // Touched in blocks of 1 MiB, each a mapping of its own as the service's
    // large blocks are.
    for (; held_mib < mib; ++held_mib) {
      char* block = static_cast<char*>(std::malloc(1 << 20));
      if (block == nullptr) return 1;
      std::memset(block, 1, 1 << 20);
      held.push_back(block);
    }
    std::vector<double> micros;
    for (int i = 0; i < count; ++i) {
      const auto began = std::chrono::steady_clock::now();
      auto launched = helper::platform::LaunchProcess(helper::platform::LaunchOptions{
          .program_path = argv[1], .argument = "lines:0:0:", .program_file = &file.value()});
      const auto ended = std::chrono::steady_clock::now();
      if (!launched) {
        std::fprintf(stderr, "launch failed: %s\n", launched.error().text.c_str());
        return 1;
      }
      launched.value().process.TerminateAndWait();
      micros.push_back(std::chrono::duration<double, std::micro>(ended - began).count());
    }
    std::sort(micros.begin(), micros.end());
    std::printf("%zu MiB: median %.1f us, p90 %.1f us\n", mib, micros[micros.size() / 2],
                micros[micros.size() * 9 / 10]);
  }
  for (char* block : held) std::free(block);
  return 0;
}
