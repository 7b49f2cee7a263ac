// The cores a process may use: its affinity mask, lowered by a control
// group's CPU quota, read from a made-up hierarchy here.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "usable_cores.h"

namespace {

// A fraction of a processor counts as one more: 150000 in 100000 gives 2 and 50000 gives 1, so a
// small quota doesn't come out as zero cores. A quota of -1 and a period of 0 give no value, which
// callers must tell apart from a number.
TEST(UsableCores, AQuotaIsRoundedUpToWholeProcessors) {
  struct Case {
    long long quota, period;
    std::optional<unsigned> cores;
  };
  const Case cases[] = {
      {100000, 100000, 1u}, {150000, 100000, 2u}, {50000, 100000, 1u},
      {800000, 100000, 8u}, {-1, 100000, std::nullopt},
      {100000, 0, std::nullopt},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(sct::coresOfQuota(test.quota, test.period), test.cores)
        << test.quota << " in " << test.period;
  }
}

class CgroupTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X's in place, so it needs a modifiable string,
    // and root_ is set after the call.
    std::string pattern = "/tmp/sct-cgroup-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // The group is appended to root_ as it stands: it is empty for the root group and otherwise
  // starts with a slash. Missing parent folders are made too.
  void write(const std::string& group, const std::string& name,
             const std::string& text) {
    std::filesystem::create_directories(root_ + group);
    std::ofstream(root_ + group + "/" + name) << text;
  }

  std::string root_;
};

// For /a/b/c the group's own 2.5 processors round up to 3, which is below the 4 of /a, so 3 wins.
// The "max" entries between and above them set no limit.
TEST_F(CgroupTree, TheTightestQuotaOnTheWayUpCounts) {
  write("", "cpu.max", "max 100000\n");
  write("/a", "cpu.max", "400000 100000\n");
  write("/a/b", "cpu.max", "max 100000\n");
  write("/a/b/c", "cpu.max", "250000 100000\n");
  EXPECT_EQ(sct::cgroupCoreLimit(root_, "/a/b/c"), 3u);
  EXPECT_EQ(sct::cgroupCoreLimit(root_, "/a/b"), 4u) << "a parent's quota";
  EXPECT_EQ(sct::cgroupCoreLimit(root_, "/"), std::nullopt) << "max";
  // A group the folder does not show (a container sees its own group as
  // the root): what is above it still counts.
  EXPECT_EQ(sct::cgroupCoreLimit(root_, "/a/gone"), 4u);
}

// Here quota and period stand in two files instead of one line, and -1 takes the place of "max".
TEST_F(CgroupTree, VersionOneQuotasAreReadToo) {
  write("/job", "cpu.cfs_quota_us", "200000\n");
  write("/job", "cpu.cfs_period_us", "100000\n");
  write("", "cpu.cfs_quota_us", "-1\n");
  write("", "cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(sct::cgroupCoreLimit(root_, "/job"), 2u);
  EXPECT_EQ(sct::cgroupCoreLimit(root_, "/"), std::nullopt) << "unlimited";
}

TEST_F(CgroupTree, NothingToReadIsNoLimit) {
  EXPECT_EQ(sct::cgroupCoreLimit(root_, "/a"), std::nullopt);
  // A file that is present but can't be parsed must give the same answer as the absent file above.
  write("", "cpu.max", "garbage\n");
  EXPECT_EQ(sct::cgroupCoreLimit(root_, "/"), std::nullopt);
}

TEST(UsableCores, AreTheAffinityMasksAtMost) {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
  const unsigned all = sct::usableCores();
  EXPECT_GE(all, 1u);
  // An upper bound, not an equality, because a quota on the machine running the test may lower the
  // count below the mask.
  EXPECT_LE(all, static_cast<unsigned>(CPU_COUNT(&original)));

  // Processor 0 may be outside the mask, so the first permitted one is looked up. Pinning to a
  // processor that isn't permitted could fail.
  int first = 0;
  while (!CPU_ISSET(first, &original)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const unsigned pinned = sct::usableCores();
  // The old mask goes back before the result is checked, so later tests in this process don't run
  // pinned to one processor.
  ASSERT_EQ(sched_setaffinity(0, sizeof original, &original), 0);
  EXPECT_EQ(pinned, 1u);
}

}  // namespace
