// The cost of opening a program file, apart from hashing and launching it:
// OpenProgramFileForReading of one path, N times, median of 20 batches.
// Built against a build tree's platform library (see BENCHMARKS.md); with
// -DHELPER_OPEN_WITHOUT_SIZE for trees whose open takes no size.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/program_file.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  struct stat status {};
  if (stat(argv[1], &status) != 0) return 1;
  const int per_batch = argc > 2 ? std::atoi(argv[2]) : 200;
  std::vector<double> batches;
  for (int batch = 0; batch < 20; ++batch) {
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < per_batch; ++i) {
#ifdef HELPER_OPEN_WITHOUT_SIZE
      auto file = helper::platform::OpenProgramFileForReading(argv[1]);
#else
      auto file = helper::platform::OpenProgramFileForReading(argv[1], static_cast<std::uint64_t>(status.st_size));
#endif
      if (!file) return 1;
    }
    batches.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count() /
                      per_batch);
  }
  std::sort(batches.begin(), batches.end());
  std::printf("%s: %.1f us per open (median of 20 batches of %d)\n", argv[1], batches[10], per_batch);
}
