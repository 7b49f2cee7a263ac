// Host bitmaps: set-up and line padding, sizes that cannot be held, row
// copies, rows served by a source, the gray palette; and module
// registration.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "host/kernel.h"
#include "host/kernel/host_services.h"

namespace {

// A descriptor as a host makes one: zeroed, then the host's own settings.
FltBitmap freshBitmap() {
  FltBitmap bitmap;
  // The zeros leave pixels null, so the first hostInitBitmap on the descriptor finds no earlier
  // pixels to let go, and give the fields a set-up leaves alone a known value.
  std::memset(&bitmap, 0, sizeof bitmap);
  return bitmap;
}

// A count of 0 passes, so the result means something only once the caller has checked the pixel
// count.
bool allZero(const uint8_t* bytes, uint64_t count) {
  return std::all_of(bytes, bytes + count,
                     [](uint8_t byte) { return byte == 0; });
}

// A line takes width x depth / 8 bytes, rounded up to a multiple of 4: 5 pixels of 24 bits need 15
// bytes and get 16, 1001 need 3003 and get 3004, while 4 need exactly 12 and get no padding.
TEST(HostBitmap, LinesArePaddedToWholeWords) {
  struct Case {
    int32_t width;
    int32_t bitsPerPixel;
    int32_t bytesPerLine;
  };
  const Case cases[] = {
      {1, 8, 4},   {3, 8, 4},  {4, 8, 4},   {5, 8, 8},
      {1, 24, 4},  {2, 24, 8}, {3, 24, 12}, {4, 24, 12},
      {5, 24, 16}, {1, 32, 4}, {7, 32, 28}, {1001, 24, 3004},
  };
  // The counters are compared with this starting point rather than with zero, so blocks that are
  // already live do not disturb the test.
  const HostMemoryStatistics before = hostMemoryStatistics();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.bitsPerPixel);
    FltBitmap bitmap = freshBitmap();
    // Values other than zero show what a set-up touches: these three settings must survive it,
    // while paletteSize, just as stale, must come back as 0.
    bitmap.flags = 0x5A;
    bitmap.rowOrder = 7;
    bitmap.colorOrder = 9;
    bitmap.paletteSize = 99;
    const int32_t height = 3;
    ASSERT_EQ(
        hostInitBitmap(&bitmap, sizeof bitmap, c.width, height, c.bitsPerPixel),
        1);
    EXPECT_EQ(bitmap.structSize, sizeof bitmap);
    EXPECT_EQ(bitmap.width, c.width);
    EXPECT_EQ(bitmap.height, height);
    EXPECT_EQ(bitmap.bitsPerPixel, c.bitsPerPixel);
    EXPECT_EQ(bitmap.bytesPerLine, c.bytesPerLine);
    // The cast widens before the multiplication, so the product is formed in 64 bits like the
    // field it is compared with.
    EXPECT_EQ(bitmap.pixelBytes, uint64_t(c.bytesPerLine) * height);
    ASSERT_NE(bitmap.pixels, nullptr);
    EXPECT_TRUE(allZero(bitmap.pixels, bitmap.pixelBytes));
    EXPECT_EQ(bitmap.paletteSize, 0u);
    // The filter's fields are the filter's.
    EXPECT_EQ(bitmap.flags, 0x5Au);
    EXPECT_EQ(bitmap.rowOrder, 7);
    EXPECT_EQ(bitmap.colorOrder, 9);
    // Pixel memory belongs to the host's bitmap, not to any filter.
    const HostMemoryStatistics during = hostMemoryStatistics();
    EXPECT_EQ(during.liveBlocks, before.liveBlocks);
    EXPECT_EQ(during.bitmapBlocks, before.bitmapBlocks + 1);
    EXPECT_EQ(during.bitmapBytes, before.bitmapBytes + bitmap.pixelBytes);
    // Releasing inside the loop brings the counters back to the starting point, which the next
    // case's "one block more" relies on.
    EXPECT_TRUE(hostReleaseBitmap(&bitmap));
    EXPECT_EQ(bitmap.pixels, nullptr);
    EXPECT_EQ(bitmap.pixelBytes, 0u);
  }
  EXPECT_EQ(hostMemoryStatistics().bitmapBlocks, before.bitmapBlocks);
}

TEST(HostBitmap, SizesAndDepthsThatCannotBeHeldAreRefused) {
  struct Case {
    const char* why;
    int32_t width;
    int32_t height;
    int32_t bitsPerPixel;
  };
  // The large cases fail at different steps. 2^29 pixels of 32 bits make 2^31 bytes, one more than
  // an int32_t holds; 715827883 x 3 is 2^31 + 1, which padding raises to 2^31 + 4. In the last two
  // the line still fits (2^31 - 4 and 2^26 bytes), and only the total over all lines is
  // impossible.
  const Case cases[] = {
      {"no depth", 10, 10, 0},
      {"1 bit", 10, 10, 1},
      {"4 bits", 10, 10, 4},
      {"16 bits", 10, 10, 16},
      {"48 bits", 10, 10, 48},
      {"negative depth", 10, 10, -24},
      {"no width", 0, 10, 24},
      {"no height", 10, 0, 24},
      {"negative width", -1, 10, 24},
      {"negative height", 10, -5, 24},
      {"a line beyond 2 GiB", INT32_MAX, 1, 32},
      {"a line of 2^31 bytes, one past the field", 1 << 29, 1, 32},
      {"a 24-bit line of 2^31 + 4 bytes", 715827883, 1, 24},
      {"lines of 2 GiB, 2^31 of them", (1 << 29) - 1, INT32_MAX, 32},
      {"2^52 bytes", 1 << 26, 1 << 26, 8},
  };
  const HostMemoryStatistics before = hostMemoryStatistics();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Set up first: a failed set-up must still let go of the old pixels.
    FltBitmap bitmap = freshBitmap();
    bitmap.rowOrder = 1;
    ASSERT_EQ(hostInitBitmap(&bitmap, sizeof bitmap, 8, 8, 24), 1);
    EXPECT_EQ(hostInitBitmap(&bitmap, sizeof bitmap, c.width, c.height,
                             c.bitsPerPixel),
              0);
    // A refused set-up leaves an empty descriptor, not the old 8 x 8 one, so no size remains that
    // suggests pixels; rowOrder is kept, as it is after a success.
    EXPECT_EQ(bitmap.pixels, nullptr);
    EXPECT_EQ(bitmap.pixelBytes, 0u);
    EXPECT_EQ(bitmap.width, 0);
    EXPECT_EQ(bitmap.height, 0);
    EXPECT_EQ(bitmap.bytesPerLine, 0);
    EXPECT_EQ(bitmap.rowOrder, 1);
    EXPECT_EQ(hostMemoryStatistics().bitmapBlocks, before.bitmapBlocks);
    // The failed set-up has already released the old pixels, so nothing is left to release.
    EXPECT_FALSE(hostReleaseBitmap(&bitmap));
  }
  EXPECT_EQ(hostInitBitmap(nullptr, sizeof(FltBitmap), 8, 8, 24), 0);
}

TEST(HostBitmap, ASecondSetUpReleasesTheFirstPixels) {
  const HostMemoryStatistics before = hostMemoryStatistics();
  FltBitmap bitmap = freshBitmap();
  ASSERT_EQ(hostInitBitmap(&bitmap, sizeof bitmap, 100, 100, 24), 1);
  ASSERT_EQ(hostInitBitmap(&bitmap, sizeof bitmap, 10, 10, 8), 1);
  HostMemoryStatistics during = hostMemoryStatistics();
  EXPECT_EQ(during.bitmapBlocks, before.bitmapBlocks + 1);
  // 10 pixels of 8 bits pad to 12 bytes, times 10 lines is 120; the 30000 bytes of the first
  // set-up must be gone from the count.
  EXPECT_EQ(during.bitmapBytes, before.bitmapBytes + 120);
  EXPECT_TRUE(hostReleaseBitmap(&bitmap));
  // The second release must report false and leave the counters alone, or the byte count below
  // would fall under its starting value.
  EXPECT_FALSE(hostReleaseBitmap(&bitmap));
  EXPECT_EQ(hostMemoryStatistics().bitmapBytes, before.bitmapBytes);
}

TEST(HostBitmap, PixelsThatAreNotTheKernelsAreLeftAlone) {
  uint8_t hostOwned[16] = {};
  FltBitmap bitmap = freshBitmap();
  EXPECT_FALSE(hostReleaseBitmap(&bitmap));
  EXPECT_FALSE(hostReleaseBitmap(nullptr));
  bitmap.pixels = hostOwned;
  bitmap.pixelBytes = sizeof hostOwned;
  EXPECT_FALSE(hostReleaseBitmap(&bitmap));
  EXPECT_EQ(bitmap.pixels, hostOwned);

  // A filter freeing pixel memory as if it were its own block is caught.
  ASSERT_EQ(hostInitBitmap(&bitmap, sizeof bitmap, 4, 4, 8), 1);
  // The refused free must leave the block in place, since the release on the next line still has
  // to succeed.
  EXPECT_EQ(hostFree(bitmap.pixels, 1, u"filter.cpp"), -1);
  EXPECT_TRUE(hostReleaseBitmap(&bitmap));
}

TEST(HostBitmap, RowCopiesStayInsideTheBitmap) {
  FltBitmap bitmap = freshBitmap();
  ASSERT_EQ(hostInitBitmap(&bitmap, sizeof bitmap, 5, 3, 24), 1);
  ASSERT_EQ(bitmap.bytesPerLine, 16);
  for (uint64_t index = 0; index < bitmap.pixelBytes; ++index) {
    // The 48 bytes get the values 1 to 48, all different and none equal to 0xEE, so a copy from a
    // wrong offset or a byte written too far shows up.
    bitmap.pixels[index] = static_cast<uint8_t>(index + 1);
  }
  constexpr uint8_t kUntouched = 0xEE;
  // The buffer is twice as long as a line, so the byte after a full copy can be checked without
  // leaving it.
  std::vector<uint8_t> buffer(32, kUntouched);

  for (int32_t row = 0; row < 3; ++row) {
    SCOPED_TRACE(row);
    std::fill(buffer.begin(), buffer.end(), kUntouched);
    EXPECT_EQ(hostGetBitmapRow(&bitmap, buffer.data(), row, 16), 1);
    EXPECT_EQ(std::memcmp(buffer.data(), bitmap.pixels + row * 16, 16), 0);
    EXPECT_EQ(buffer[16], kUntouched);
  }
  std::fill(buffer.begin(), buffer.end(), kUntouched);
  EXPECT_EQ(hostGetBitmapRow(&bitmap, buffer.data(), 1, 7), 1);
  EXPECT_EQ(std::memcmp(buffer.data(), bitmap.pixels + 16, 7), 0);
  EXPECT_EQ(buffer[7], kUntouched);
  // A count of zero is a valid request as long as the bitmap has pixels; after the release below
  // the same count is refused.
  EXPECT_EQ(hostGetBitmapRow(&bitmap, buffer.data(), 1, 0), 1);

  struct Case {
    const char* why;
    int32_t row;
    int32_t byteCount;
  };
  const Case refused[] = {
      {"row before the first", -1, 16},
      {"row after the last", 3, 16},
      {"negative count", 0, -1},
      {"count beyond the line", 0, 17},
  };
  std::fill(buffer.begin(), buffer.end(), kUntouched);
  for (const Case& c : refused) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(hostGetBitmapRow(&bitmap, buffer.data(), c.row, c.byteCount), 0);
  }
  EXPECT_EQ(hostGetBitmapRow(&bitmap, nullptr, 0, 16), 0);
  EXPECT_EQ(hostGetBitmapRow(nullptr, buffer.data(), 0, 16), 0);
  // A descriptor changed behind the kernel's back cannot reach past the
  // pixel memory.
  bitmap.bytesPerLine = 32;
  // At 32 bytes a line, row 2 would begin at byte 64, beyond the 48 bytes allocated, though row
  // and count both agree with the altered descriptor.
  EXPECT_EQ(hostGetBitmapRow(&bitmap, buffer.data(), 2, 32), 0);
  bitmap.bytesPerLine = 16;
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(),
                          [](uint8_t byte) { return byte == kUntouched; }));

  EXPECT_TRUE(hostReleaseBitmap(&bitmap));
  EXPECT_EQ(hostGetBitmapRow(&bitmap, buffer.data(), 0, 0), 0);
}

TEST(HostBitmap, AnEightBitBitmapGetsTheGrayPalette) {
  FltBitmap bitmap = freshBitmap();
  ASSERT_EQ(hostInitBitmap(&bitmap, sizeof bitmap, 3, 2, 8), 1);
  std::fill(std::begin(bitmap.palette), std::end(bitmap.palette), 0xDEADu);
  EXPECT_EQ(hostPrepareGrayBitmap(&bitmap), 1);
  EXPECT_EQ(bitmap.paletteSize, 256u);
  for (uint32_t level = 0; level < 256; ++level) {
    // Each entry repeats its level in three bytes, so level 128 gives 0x808080; the filler 0xDEAD
    // is no such value and betrays an entry left unwritten.
    ASSERT_EQ(bitmap.palette[level], level * 0x010101u) << level;
  }
  EXPECT_EQ(bitmap.palette[255], 0xFFFFFFu);
  EXPECT_TRUE(hostReleaseBitmap(&bitmap));
}

TEST(HostBitmap, OtherDepthsGetNoPalette) {
  for (int32_t depth : {24, 32}) {
    SCOPED_TRACE(depth);
    FltBitmap bitmap = freshBitmap();
    ASSERT_EQ(hostInitBitmap(&bitmap, sizeof bitmap, 3, 2, depth), 1);
    std::fill(std::begin(bitmap.palette), std::end(bitmap.palette), 0xDEADu);
    EXPECT_EQ(hostPrepareGrayBitmap(&bitmap), 0);
    EXPECT_EQ(bitmap.paletteSize, 0u);
    EXPECT_TRUE(std::all_of(std::begin(bitmap.palette),
                            std::end(bitmap.palette),
                            [](uint32_t entry) { return entry == 0xDEADu; }));
    EXPECT_TRUE(hostReleaseBitmap(&bitmap));
  }
  EXPECT_EQ(hostPrepareGrayBitmap(nullptr), 0);
}

// The different return values keep the two bodies distinct, so a linker that merges identical
// functions cannot give both hooks one address.
int32_t FLT_CALL firstHook() { return 1; }
int32_t FLT_CALL secondHook() { return 2; }

// What a row source was asked for.
struct Asked {
  std::vector<int32_t> rows;
  std::vector<int32_t> counts;
};

int32_t serveRowNumber(void* context, void* buffer, int32_t row,
                       int32_t byteCount) {
  auto* asked = static_cast<Asked*>(context);
  // The request is noted before the result is chosen, so the failing row 2 is recorded too.
  asked->rows.push_back(row);
  asked->counts.push_back(byteCount);
  std::memset(buffer, row, static_cast<size_t>(byteCount));
  return row == 2 ? 0 : 1;  // row 2 fails, as a reader's error would
}

TEST(HostBitmap, ARowSourceServesABitmapWithoutPixels) {
  FltBitmap bitmap = freshBitmap();
  bitmap.width = 5;
  bitmap.height = 4;
  bitmap.bitsPerPixel = 24;
  bitmap.bytesPerLine = 16;
  Asked asked;
  // The source keeps a pointer to asked, which therefore has to live until the detach.
  ASSERT_TRUE(hostAttachRowSource(&bitmap, &serveRowNumber, &asked));
  uint8_t row[16] = {};
  EXPECT_EQ(hostGetBitmapRow(&bitmap, row, 1, 15), 1);
  EXPECT_TRUE(std::all_of(row, row + 15, [](uint8_t b) { return b == 1; }));
  // Only 15 bytes were asked for, so the last one keeps its initial zero.
  EXPECT_EQ(row[15], 0);
  EXPECT_EQ(hostGetBitmapRow(&bitmap, row, 2, 16), 0);  // the source's result
  // Rows and counts outside the descriptor never reach the source.
  EXPECT_EQ(hostGetBitmapRow(&bitmap, row, 4, 16), 0);
  EXPECT_EQ(hostGetBitmapRow(&bitmap, row, -1, 16), 0);
  EXPECT_EQ(hostGetBitmapRow(&bitmap, row, 0, 17), 0);
  EXPECT_EQ(hostGetBitmapRow(&bitmap, nullptr, 0, 16), 0);
  EXPECT_EQ(asked.rows, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(asked.counts, (std::vector<int32_t>{15, 16}));
  // Detached, the bitmap is one without pixels again.
  hostDetachRowSource(&bitmap);
  EXPECT_EQ(hostGetBitmapRow(&bitmap, row, 1, 16), 0);
  EXPECT_EQ(asked.rows.size(), 2u);
}

TEST(HostModules, EachRegisteredModuleIsRecordedOnce) {
  EXPECT_EQ(hostRegisterModule(&firstHook), 1);
  EXPECT_EQ(hostRegisterModule(&secondHook), 1);
  EXPECT_EQ(hostRegisterModule(&firstHook), 1);
  const std::vector<FltLoadHook> modules = hostRegisteredModules();
  // Counting each hook, rather than comparing the whole list, holds whatever else is registered.
  EXPECT_EQ(std::count(modules.begin(), modules.end(), &firstHook), 1);
  EXPECT_EQ(std::count(modules.begin(), modules.end(), &secondHook), 1);
  const auto first = std::find(modules.begin(), modules.end(), &firstHook);
  const auto second = std::find(modules.begin(), modules.end(), &secondHook);
  // Registering firstHook again succeeds but must not move it behind secondHook.
  EXPECT_LT(first, second);
}

}  // namespace
