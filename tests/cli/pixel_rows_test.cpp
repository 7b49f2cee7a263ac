// The tool's row conversions against the layouts written out byte by byte:
// every width up to a few wide steps (each length of the plain tail behind
// the 16-byte steps), a wide row, the exchange done in place, and no byte
// written past the row.
#include <gtest/gtest.h>
#include <stdint.h>

#include <functional>
#include <vector>

#include "pixel_rows.h"

namespace {

constexpr uint8_t kGuard = 0xA5;
constexpr size_t kGuardBytes = 32;

std::vector<uint8_t> pattern(size_t count) {
  std::vector<uint8_t> bytes(count);
  for (size_t index = 0; index < count; ++index) {
    bytes[index] = static_cast<uint8_t>(index * 37 + index / 256 + 1);
  }
  return bytes;
}

struct Conversion {
  const char* name;
  size_t fromBytes;  // per pixel
  std::function<void(const uint8_t*, uint8_t*, size_t)> convert;
  // The three output bytes of one pixel, from its input bytes.
  std::function<void(const uint8_t*, uint8_t*)> expected;
};

const Conversion kConversions[] = {
    {"swapOuterBytes3", 3, sct::swapOuterBytes3,
     [](const uint8_t* in, uint8_t* out) {
       out[0] = in[2];
       out[1] = in[1];
       out[2] = in[0];
     }},
    {"bgrxToRgb", 4, sct::bgrxToRgb,
     [](const uint8_t* in, uint8_t* out) {
       out[0] = in[2];
       out[1] = in[1];
       out[2] = in[0];
     }},
    {"bgrxToBgr", 4, sct::bgrxToBgr,
     [](const uint8_t* in, uint8_t* out) {
       out[0] = in[0];
       out[1] = in[1];
       out[2] = in[2];
     }},
    {"grayToTriples", 1, sct::grayToTriples,
     [](const uint8_t* in, uint8_t* out) {
       out[0] = in[0];
       out[1] = in[0];
       out[2] = in[0];
     }},
};

std::vector<size_t> widths() {
  std::vector<size_t> list;
  for (size_t width = 0; width <= 70; ++width) list.push_back(width);
  list.push_back(6001);
  return list;
}

TEST(PixelRows, EachConversionMatchesItsLayoutAtEveryWidth) {
  for (const Conversion& conversion : kConversions) {
    for (size_t width : widths()) {
      SCOPED_TRACE(testing::Message()
                   << conversion.name << ", " << width << " pixels");
      const std::vector<uint8_t> from = pattern(width * conversion.fromBytes);
      std::vector<uint8_t> to(3 * width + kGuardBytes, kGuard);
      conversion.convert(from.data(), to.data(), width);
      for (size_t x = 0; x < width; ++x) {
        uint8_t expected[3];
        conversion.expected(&from[x * conversion.fromBytes], expected);
        ASSERT_EQ(to[3 * x], expected[0]) << "pixel " << x;
        ASSERT_EQ(to[3 * x + 1], expected[1]) << "pixel " << x;
        ASSERT_EQ(to[3 * x + 2], expected[2]) << "pixel " << x;
      }
      for (size_t index = 3 * width; index < to.size(); ++index) {
        ASSERT_EQ(to[index], kGuard) << "written past the row at " << index;
      }
    }
  }
}

// The PNM reader reads colour rows straight into the bitmap and puts them
// into blue, green, red order there.
TEST(PixelRows, TheExchangeWorksInPlace) {
  for (size_t width : widths()) {
    SCOPED_TRACE(testing::Message() << width << " pixels");
    const std::vector<uint8_t> original = pattern(3 * width);
    std::vector<uint8_t> row = original;
    sct::swapOuterBytes3(row.data(), row.data(), width);
    for (size_t x = 0; x < width; ++x) {
      ASSERT_EQ(row[3 * x], original[3 * x + 2]) << "pixel " << x;
      ASSERT_EQ(row[3 * x + 1], original[3 * x + 1]) << "pixel " << x;
      ASSERT_EQ(row[3 * x + 2], original[3 * x]) << "pixel " << x;
    }
  }
}

}  // namespace
