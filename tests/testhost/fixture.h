// A GoogleTest fixture over the test host: every test starts from a fresh
// host and fails when the filter leaked, freed twice, left a converter or a
// file behind.
#ifndef TESTHOST_FIXTURE_H
#define TESTHOST_FIXTURE_H

#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "testhost/test_host.h"

namespace testhost {

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override { host().reset(); }
  void TearDown() override { checkAndReset("test"); }

  // Ends one case of a table, inside the case's trace: what the case left
  // behind fails it, and the next case starts from a fresh host. reset()
  // alone would free leaked blocks and forget converters and open files
  // without a word, so only the last case would be checked.
  virtual void nextCase() { checkAndReset("case"); }

 private:
  void checkAndReset(const char* what) {
    for (const std::string& problem : host().problems()) {
      ADD_FAILURE() << problem;
    }
    // The log shown is the one of the case that failed, not of the last.
    const int failures = failureCount();
    if (failures > failuresShown_) {
      std::cout << "Host calls of the failing " << what << ":\n"
                << host().logText();
      failuresShown_ = failures;
    }
    host().reset();
  }

  static int failureCount() {
    const ::testing::TestResult* result =
        ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int failures = 0;
    for (int i = 0; i < result->total_part_count(); ++i) {
      if (result->GetTestPartResult(i).failed()) ++failures;
    }
    return failures;
  }

  int failuresShown_ = 0;
};

}  // namespace testhost

#endif
