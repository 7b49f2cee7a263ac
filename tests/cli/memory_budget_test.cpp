// The memory budget's limit as SCT_MEMORY_LIMIT writes it, and the refusal
// a conversion gets when its pixels cannot fit: the command line reaches
// only the variable's usual values, not the boundaries.
#include "memory_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(MemoryLimitTest, SettingsThatAreSizes) {
  struct Case {
    const char* setting;
    uint64_t bytes;
  };
  const std::vector<Case> cases = {
      {"1", 1},
      {"512", 512},
      {"8K", 8 << 10},
      {"8k", 8 << 10},
      {"3M", 3 << 20},
      {"2g", uint64_t{2} << 30},
      {"1G", uint64_t{1} << 30},
      {"1K", 1 << 10},
      {"1M", 1 << 20},
      {"0008M", 8 << 20},  // leading zeros are still digits
      {"18446744073709551615", UINT64_MAX},
      {"17179869183G", uint64_t{17179869183} << 30},  // the largest in G
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.setting);
    std::string problem;
    const std::optional<sct::MemoryLimit> limit =
        sct::memoryLimitFromSetting(testCase.setting, &problem);
    ASSERT_TRUE(limit) << problem;
    EXPECT_EQ(limit->bytes, testCase.bytes);
    EXPECT_EQ(limit->setting, testCase.setting);
  }
}

// strtoull would take the sign, the spaces and the wrapped values of some
// of these; each must be refused rather than become another limit.
TEST(MemoryLimitTest, SettingsThatAreNotSizes) {
  const std::vector<std::string> settings = {
      "",
      "lots",
      "12Q",
      "-5",
      "+5",
      " 5",
      "5 ",
      "5MB",
      "5KM",
      "0",
      "0K",
      "1.5G",
      "0x10",
      "M",
      "18446744073709551616",  // 2^64
      "17179869184G",          // 2^64 once shifted
  };
  for (const std::string& setting : settings) {
    SCOPED_TRACE("'" + setting + "'");
    std::string problem;
    EXPECT_FALSE(sct::memoryLimitFromSetting(setting, &problem));
    EXPECT_EQ(problem, "SCT_MEMORY_LIMIT is '" + setting +
                           "', not a size: give bytes, or a whole number "
                           "followed by K, M or G (as 512M), above 0 and "
                           "below 16 EiB");
  }
}

TEST(MemoryLimitTest, RefusalNamesWhatIsNeededAndTheLimit) {
  struct Case {
    const char* why;
    sct::MemoryLimit limit;
    uint64_t heldBefore;
    uint64_t asked;
    const char* refusal;
  };
  const std::vector<Case> cases = {
      {"the limit as the variable wrote it",
       {8 << 20, "8M"},
       0,
       9000000,
       "needs 8.6 MiB, more than the memory limit of 8 MiB "
       "(SCT_MEMORY_LIMIT=8M)"},
      {"sizes that round alike are given to the byte",
       {359999, "359999"},
       0,
       360000,
       "needs 360,000 bytes, more than the memory limit of 359,999 bytes "
       "(SCT_MEMORY_LIMIT=359999)"},
      {"what the conversion already holds counts",
       {1 << 20, "1M"},
       100 << 10,
       1 << 20,
       "needs 1 MiB beside the 100 KiB the conversion holds, more than the "
       "memory limit of 1 MiB (SCT_MEMORY_LIMIT=1M)"},
      {"no variable: the machine's memory",
       {uint64_t{3} << 30, ""},
       0,
       uint64_t{5} << 30,
       "needs 5 GiB, more than this machine's 3 GiB of memory"},
      {"small sizes in bytes",
       {1000, "1000"},
       0,
       1001,
       "needs 1001 bytes, more than the memory limit of 1000 bytes "
       "(SCT_MEMORY_LIMIT=1000)"},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.why);
    sct::MemoryBudget budget(testCase.limit);
    const sct::MemoryTicket ticket(budget);
    std::string refusal;
    if (testCase.heldBefore > 0) {
      ASSERT_TRUE(sct::reservePixelMemory(testCase.heldBefore, &refusal));
    }
    EXPECT_FALSE(sct::reservePixelMemory(testCase.asked, &refusal));
    EXPECT_EQ(refusal, testCase.refusal);
  }
}

// A conversion that holds memory and asks for more waits while another
// holder runs, and goes on once it is the last one running: two holders
// that both ask for more than is left never wait for each other.
TEST(MemoryBudgetTest, HoldersOnTwoThreadsAskingForMoreNeverWaitForEachOther) {
  sct::MemoryBudget budget({10, "10"});
  std::atomic<int> holding{0};
  std::atomic<bool> firstAsking{false};
  std::atomic<bool> secondGone{false};
  bool secondGoneFirst = false;
  std::thread first([&] {
    const sct::MemoryTicket ticket(budget);
    ASSERT_TRUE(sct::reservePixelMemory(5));
    ++holding;
    while (holding < 2) std::this_thread::yield();
    firstAsking = true;
    // Beyond the limit while the second runs: this waits for it.
    ASSERT_TRUE(sct::reservePixelMemory(3));
    secondGoneFirst = secondGone;
  });
  std::thread second([&] {
    {
      const sct::MemoryTicket ticket(budget);
      ASSERT_TRUE(sct::reservePixelMemory(5));
      ++holding;
      while (!firstAsking) std::this_thread::yield();
      // Let the first reach its wait; then ask for more as well, which
      // must not wait for the waiting first.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_TRUE(sct::reservePixelMemory(3));
      secondGone = true;
    }
  });
  first.join();
  second.join();
  EXPECT_TRUE(secondGoneFirst);
}

}  // namespace
