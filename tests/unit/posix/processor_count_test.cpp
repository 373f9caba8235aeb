// The worker count follows the processors the process may run on.
#include <sched.h>

#include <gtest/gtest.h>

#include <vector>

#include "platform/service_manager.h"

namespace {

// Restores the calling thread's affinity when the test ends.
class AffinityRestorer {
 public:
  AffinityRestorer() { sched_getaffinity(0, sizeof(saved_), &saved_); }
  ~AffinityRestorer() { sched_setaffinity(0, sizeof(saved_), &saved_); }
  const cpu_set_t& saved() const { return saved_; }

 private:
  cpu_set_t saved_{};
};

TEST(LogicalProcessorCount, CountsTheProcessorsTheAffinityAllows) {
  AffinityRestorer restorer;
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &restorer.saved())) allowed.push_back(cpu);
  }
  ASSERT_FALSE(allowed.empty());
  EXPECT_EQ(helper::platform::LogicalProcessorCount(), allowed.size());

  // Confined to the first k allowed processors, for each k the machine has.
  for (std::size_t k = 1; k <= allowed.size(); ++k) {
    cpu_set_t confined;
    CPU_ZERO(&confined);
    for (std::size_t i = 0; i < k; ++i) CPU_SET(allowed[i], &confined);
    ASSERT_EQ(sched_setaffinity(0, sizeof(confined), &confined), 0);
    EXPECT_EQ(helper::platform::LogicalProcessorCount(), k) << "confined to " << k << " processors";
  }
}

}  // namespace
