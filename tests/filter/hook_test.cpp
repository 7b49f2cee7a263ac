// The load hook hands the kernel its own entry address and passes the
// kernel's answer back.
#include "testhost/entry_points.h"
#include "testhost/fixture.h"

namespace testhost {
namespace {

using HookTest = HostTest;

TEST_F(HookTest, RegistersItsOwnAddress) {
  for (int32_t answer : {1, 0, -3}) {
    SCOPED_TRACE("hostRegisterModule returns " + std::to_string(answer));
    host().registerModuleReturns(answer);
    EXPECT_EQ(QUIM_Load(), answer);
    ASSERT_EQ(host().ops(), std::vector<Op>({Op::RegisterModule}));
    EXPECT_EQ(host().log()[0].address,
              reinterpret_cast<const void*>(&QUIM_Load));
    nextCase();
  }
}

}  // namespace
}  // namespace testhost
