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
  void TearDown() override {
    for (const std::string& problem : host().problems()) {
      ADD_FAILURE() << problem;
    }
    if (HasFailure()) {
      std::cout << "Host calls of the failing test:\n" << host().logText();
    }
    host().reset();
  }
};

}  // namespace testhost

#endif
