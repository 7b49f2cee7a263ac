// The SCT builder lays files out as the format does; the filter's tests take
// their expectations from it, so a fault here would hide one there.
#include <gtest/gtest.h>

#include <string>

#include "testhost/sct_builder.h"

namespace testhost {
namespace {

std::string text(const std::vector<uint8_t>& bytes, size_t offset,
                 size_t length) {
  return std::string(bytes.begin() + static_cast<long>(offset),
                     bytes.begin() + static_cast<long>(offset + length));
}

TEST(SctBuilderTest, DefaultHeaderIsTheWritersLayout) {
  // No data lines are written though the header still says 2, so the file is exactly the 2048
  // header bytes.
  const std::vector<uint8_t> file = SctBuilder(3, 2, 640).dataLines(0).bytes();
  ASSERT_EQ(file.size(), 2048u);
  EXPECT_EQ(text(file, 80, 2), "CT");
  EXPECT_EQ(file[1024], 0);
  EXPECT_EQ(file[1025], 3);
  EXPECT_EQ(file[1026], 0);
  EXPECT_EQ(file[1027], 7);
  // Two 14-byte size fields and two 12-byte counts, each including its sign, fill these 52 bytes
  // and end just before offset 1080.
  EXPECT_EQ(text(file, 1028, 52),
            "+.26666666E+01+.34133333E+01+00000000002+00000000640");
  EXPECT_EQ(file[1080], 0);
}

TEST(SctBuilderTest, DataAreaSizes) {
  // Three separations, 2 lines, 4 pixels: 24 bytes unpadded, 30 padded.
  EXPECT_EQ(SctBuilder(3, 2, 4).bytes().size(), 2048u + 24);
  EXPECT_EQ(SctBuilder(3, 2, 4).padded().bytes().size(), 2048u + 30);
  // 2 lines of 3 samples make 6 bytes, and the 2 trailing ones bring the area to 8.
  EXPECT_EQ(SctBuilder(1, 2, 3).trailing({1, 2}).bytes().size(), 2048u + 8);
  // The cut falls right after the width field, so it takes the rest of the header along with the
  // data.
  EXPECT_EQ(SctBuilder(4, 2, 3).truncateTo(1080).bytes().size(), 1080u);
}

TEST(SctBuilderTest, PlaneLinesFollowEachOtherInSeparationOrder) {
  const SctBuilder builder = SctBuilder(3, 2, 2).padded().padByte(0xEE);
  const std::vector<uint8_t> file = builder.bytes();
  // Expected values come from the builder's own sample(), so this checks order and padding, not
  // the pattern itself.
  size_t at = 2048;
  for (int32_t row = 0; row < 2; ++row) {
    for (int plane = 0; plane < 3; ++plane) {
      EXPECT_EQ(file[at++], builder.sample(row, plane, 0));
      EXPECT_EQ(file[at++], builder.sample(row, plane, 1));
      EXPECT_EQ(file[at++], 0xEE);
    }
  }
}

TEST(SctBuilderTest, CountTexts) {
  EXPECT_EQ(SctBuilder::countText(200), "00000000200");
  EXPECT_EQ(SctBuilder::countText(0), "00000000000");
  // The minus sign uses one of the 11 places; the ten digits left are just enough for INT32_MIN.
  EXPECT_EQ(SctBuilder::countText(-1), "-0000000001");
  EXPECT_EQ(SctBuilder::countText(INT32_MIN), "-2147483648");
}

}  // namespace
}  // namespace testhost
