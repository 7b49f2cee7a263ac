// fltLoad through the test host: the header fields and their codes, the
// bitmap step, the eight buffers, the ClrParams block, the data-size probe,
// the line layout, the row loop and every exit with its release order.
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "testhost/entry_points.h"
#include "testhost/fixture.h"
#include "testhost/sct_builder.h"

namespace testhost {
namespace {

const char16_t kFileName[] = u"image.sct";
constexpr FltHostValue kContext = 0x0C0FFEE1;
constexpr FltHostValue kUserData = 0x0BADF00D;
// Ordinals of the eight buffers in allocation order.
enum Buffer {
  kConversionBuffer = 1,
  kRowBuffer,
  kPlane0,
  kPlane1,
  kPlane2,
  kPlane3,
  kAuxBlock,
  kSourceFormat
};
// Releases of every failure exit from the converter on: the reverse of the
// allocations.
const std::vector<int> kAllReversed = {8, 7, 6, 5, 4, 3, 2, 1};
// Releases of a successful load.
const std::vector<int> kSuccessOrder = {3, 4, 5, 6, 1, 2, 7, 8};

int32_t depthOf(int separations) {
  return separations == 1 ? 8 : separations == 3 ? 24 : 32;
}

// The bytes the host should receive for row r of a file built by `file`,
// given which bytes of each plane line the reads delivered (`delivered`
// returns false for a sample the file did not hold).
std::vector<uint8_t> expectedRow(
    const SctBuilder& file, int32_t row,
    const std::function<bool(int32_t, int, int32_t)>& delivered = nullptr) {
  const int32_t width = file.pixelsPerLine();
  auto sample = [&](int plane, int32_t column) -> uint8_t {
    if (delivered && !delivered(row, plane, column)) return 0;
    return file.sample(row, plane, column);
  };
  std::vector<uint8_t> bytes;
  for (int32_t i = 0; i < width; ++i) {
    switch (file.planeCount()) {
      case 1:
        bytes.push_back(sample(0, i));
        break;
      case 3:
        bytes.push_back(sample(2, i));
        bytes.push_back(sample(1, i));
        bytes.push_back(sample(0, i));
        break;
      case 4: {
        const auto yellow = static_cast<uint8_t>(~sample(2, i));
        const auto magenta = static_cast<uint8_t>(~sample(1, i));
        const auto cyan = static_cast<uint8_t>(~sample(0, i));
        const auto black = static_cast<uint8_t>(~sample(3, i));
        bytes.push_back(lightFromInk(yellow, black));
        bytes.push_back(lightFromInk(magenta, black));
        bytes.push_back(lightFromInk(cyan, black));
        bytes.push_back(255);
        break;
      }
    }
  }
  return bytes;
}

// The converter's input for row r of a four-separation file: complemented
// samples of plane lines 2, 1, 0 and 3.
std::vector<uint8_t> expectedInk(const SctBuilder& file, int32_t row) {
  std::vector<uint8_t> bytes;
  for (int32_t i = 0; i < file.pixelsPerLine(); ++i) {
    for (int plane : {2, 1, 0, 3}) {
      bytes.push_back(static_cast<uint8_t>(~file.sample(row, plane, i)));
    }
  }
  return bytes;
}

uint32_t rowFlags(int32_t row, int32_t lines) {
  uint32_t flags = FLT_ROWFLAGS_ALWAYS;
  if (row == 0) flags |= FLT_ROWFLAG_FIRST;
  if (row == lines - 1) flags |= FLT_ROWFLAG_LAST;
  return flags;
}

class LoadTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    bitmap_ = nullptr;
  }

  // Loads `bytes` into a fresh descriptor whose rowOrder and colorOrder hold
  // values the loader must overwrite.
  int32_t load(const std::vector<uint8_t>& bytes, uint32_t bitmapFlags = 0) {
    host().addFile(kFileName, bytes);
    bitmap_ = host().newDescriptor();
    bitmap_->structSize = 0x1234;  // handed back to hostInitBitmap as is
    bitmap_->flags = bitmapFlags;
    bitmap_->rowOrder = 7;
    bitmap_->colorOrder = 9;
    memset(&request_, 0, sizeof request_);
    request_.fileName = kFileName;
    request_.bitmap = bitmap_;
    request_.rowCallback = testhost::rowCallback;
    request_.callbackUserData = kUserData;
    request_.callbackContext = kContext;
    return fltLoad(&request_);
  }
  int32_t load(const SctBuilder& file, uint32_t bitmapFlags = 0) {
    return load(file.bytes(), bitmapFlags);
  }

  // The block that allocation number `ordinal` returned.
  const void* block(int ordinal) const {
    for (const Event& event : host().log()) {
      if (event.op == Op::Alloc && event.allocation == ordinal) {
        return event.address;
      }
    }
    return nullptr;
  }

  // The hostRead calls after the seek to the data area.
  std::vector<Event> dataReads() const {
    std::vector<Event> reads;
    bool inData = false;
    // From the last seek to the data area's start: a layout test before it
    // reads elsewhere.
    for (const Event& event : host().log()) {
      if (event.op == Op::Seek && event.origin == HOST_SEEK_SET &&
          event.offset == 2048) {
        inData = true;
        reads.clear();
      } else if (inData && event.op == Op::Read) {
        reads.push_back(event);
      }
    }
    return reads;
  }

  // The file is closed, and closed before anything is released.
  void expectClosedFirst() const {
    ASSERT_EQ(host().count(Op::Close), 1u) << "the file must be closed once";
    const long close = host().firstIndex(Op::Close);
    for (Op later : {Op::Free, Op::ClrRelease}) {
      const long first = host().firstIndex(later);
      if (first >= 0) {
        EXPECT_LT(close, first) << opName(later) << " before hostClose";
      }
    }
    for (Op earlier : {Op::Read, Op::Seek, Op::RowCallback, Op::ClrConvert}) {
      EXPECT_LT(host().lastIndex(earlier), close)
          << opName(earlier) << " after hostClose";
    }
  }

  FltBitmap* bitmap_;
  FltLoadRequest request_;
};

// --- Rows ------------------------------------------------------------------

struct RowCase {
  const char* reason;
  uint8_t separations;
  int32_t lines;
  int32_t width;
  bool padded;
};

const RowCase kRowCases[] = {
    {"gray, unpadded", 1, 3, 4, false},
    {"gray, padded", 1, 3, 4, true},
    {"gray, odd width", 1, 2, 5, false},
    {"gray, one pixel", 1, 1, 1, true},
    {"RGB, unpadded", 3, 3, 4, false},
    {"RGB, padded, odd width", 3, 2, 5, true},
    {"RGB, width 1 padded", 3, 2, 1, true},
    {"CMYK, unpadded", 4, 3, 4, false},
    {"CMYK, padded, odd width", 4, 2, 3, true},
    {"wide RGB row", 3, 2, 1000, false},
};

TEST_F(LoadTest, DeliversEveryRowInTheLayoutOfItsDepth) {
  for (const RowCase& item : kRowCases) {
    SCOPED_TRACE(item.reason);
    const SctBuilder file = SctBuilder(item.separations, item.lines, item.width)
                                .padded(item.padded);
    ASSERT_EQ(load(file), FLT_SUCCESS);
    ASSERT_EQ(host().rowCalls.size(), static_cast<size_t>(item.lines));
    for (int32_t row = 0; row < item.lines; ++row) {
      SCOPED_TRACE("row " + std::to_string(row));
      const RowCall& call = host().rowCalls[static_cast<size_t>(row)];
      EXPECT_EQ(call.bytes, expectedRow(file, row));
      EXPECT_EQ(call.row, row);
      EXPECT_EQ(call.flags, rowFlags(row, item.lines));
      EXPECT_EQ(call.rowCount, 1);
      EXPECT_EQ(call.context, kContext);
      EXPECT_EQ(call.userData, kUserData);
      EXPECT_EQ(call.bitmap, bitmap_);
      // One buffer, the second allocation, filled again for every row.
      EXPECT_EQ(call.rowBuffer, block(kRowBuffer));
    }
    // Each plane line is one read, in file order, of the layout's length.
    const std::vector<Event> reads = dataReads();
    ASSERT_EQ(reads.size(), static_cast<size_t>(item.lines) * item.separations);
    int64_t position = 2048;
    for (const Event& read : reads) {
      EXPECT_EQ(read.byteCount, item.width + (item.padded ? 1 : 0));
      EXPECT_EQ(read.position, position);
      position += read.byteCount;
    }
    if (item.separations == 4) {
      ASSERT_EQ(host().converts.size(), static_cast<size_t>(item.lines));
      for (int32_t row = 0; row < item.lines; ++row) {
        const ConvertCall& convert = host().converts[static_cast<size_t>(row)];
        EXPECT_EQ(convert.sourceBytes, expectedInk(file, row));
        EXPECT_EQ(convert.converter, host().creates.at(0).converter);
        EXPECT_EQ(convert.source, block(kConversionBuffer));
        EXPECT_EQ(convert.destination, block(kRowBuffer));
        EXPECT_EQ(convert.pixelCount, item.width);
        EXPECT_EQ(convert.rows, 1);
        EXPECT_EQ(convert.reserved1, 0);
        EXPECT_EQ(convert.reserved2, 0);
      }
    }
    nextCase();
  }
}

TEST_F(LoadTest, OneRowImageGetsFlags15) {
  ASSERT_EQ(load(SctBuilder(3, 1, 2)), FLT_SUCCESS);
  ASSERT_EQ(host().rowCalls.size(), 1u);
  EXPECT_EQ(host().rowCalls[0].flags, 15u);
  EXPECT_EQ(host().rowCalls[0].row, 0);
  EXPECT_EQ(host().rowCalls[0].rowCount, 1);
}

TEST_F(LoadTest, ComplementsExtremeInkSamples) {
  // A file sample of 0 is full ink (255) and 255 is none (0), in every
  // separation including black.
  const SctBuilder file =
      SctBuilder(4, 1, 2).samples([](int32_t, int, int32_t column) -> uint8_t {
        return column == 0 ? 0 : 255;
      });
  ASSERT_EQ(load(file), FLT_SUCCESS);
  ASSERT_EQ(host().converts.size(), 1u);
  EXPECT_EQ(host().converts[0].sourceBytes,
            std::vector<uint8_t>({255, 255, 255, 255, 0, 0, 0, 0}));
  // Through the converter: all ink is black, no ink is white.
  EXPECT_EQ(host().rowCalls.at(0).bytes,
            std::vector<uint8_t>({0, 0, 0, 255, 255, 255, 255, 255}));
}

TEST_F(LoadTest, CallbackResultDoesNotStopTheLoad) {
  for (int32_t result : {0, -1, -7}) {
    SCOPED_TRACE("callback returns " + std::to_string(result));
    host().rowCallbackResult = result;
    EXPECT_EQ(load(SctBuilder(1, 4, 2)), FLT_SUCCESS);
    EXPECT_EQ(host().rowCalls.size(), 4u);
    nextCase();
  }
}

TEST_F(LoadTest, ReadsTheBitmapFromTheRequestForEveryRow) {
  FltBitmap* other = host().newDescriptor();
  host().rowCopyBytes = 2;
  host().onRow = [this, other](const RowCall& call) {
    if (call.row == 0) request_.bitmap = other;
  };
  ASSERT_EQ(load(SctBuilder(1, 3, 2)), FLT_SUCCESS);
  ASSERT_EQ(host().rowCalls.size(), 3u);
  EXPECT_EQ(host().rowCalls[0].bitmap, bitmap_);
  EXPECT_EQ(host().rowCalls[1].bitmap, other);
  EXPECT_EQ(host().rowCalls[2].bitmap, other);
}

// --- The order of events -----------------------------------------------------

// The whole conversation of a successful load with the host, step by step.
TEST_F(LoadTest, TalksToTheHostInOrder) {
  for (uint8_t separations : {1, 3, 4}) {
    SCOPED_TRACE("separations " + std::to_string(separations));
    const int32_t width = 3;
    ASSERT_EQ(load(SctBuilder(separations, 2, width)), FLT_SUCCESS);
    LogCursor calls(host().log());
    const Event& open = calls.next(Op::Open);
    EXPECT_EQ(open.fileName, kFileName);
    EXPECT_EQ(open.openFlags, 0);
    EXPECT_EQ(open.permission, 0x100);
    const FltHandle handle = static_cast<FltHandle>(open.result);

    const Event& toCount = calls.next(Op::Seek);
    EXPECT_EQ(toCount.offset, 1025);
    EXPECT_EQ(toCount.origin, HOST_SEEK_SET);
    EXPECT_EQ(toCount.handle, handle);
    EXPECT_EQ(calls.next(Op::Read).byteCount, 1);
    EXPECT_EQ(calls.next(Op::Read).byteCount, 2);
    const Event& toLines = calls.next(Op::Seek);
    EXPECT_EQ(toLines.offset, 1057);
    EXPECT_EQ(toLines.origin, HOST_SEEK_SET);
    EXPECT_EQ(calls.next(Op::Read).byteCount, 11);
    const Event& toWidth = calls.next(Op::Seek);
    EXPECT_EQ(toWidth.offset, 1069);
    EXPECT_EQ(toWidth.origin, HOST_SEEK_SET);
    EXPECT_EQ(calls.next(Op::Read).byteCount, 11);

    const Event& init = calls.next(Op::InitBitmap);
    EXPECT_EQ(init.bitmap, bitmap_);
    EXPECT_EQ(init.structSize, 0x1234u);
    EXPECT_EQ(init.width, width);
    EXPECT_EQ(init.height, 2);
    EXPECT_EQ(init.bitsPerPixel, depthOf(separations));

    const std::vector<uint32_t> sizes = {5 * width, 5 * width, 2 * width,
                                         2 * width, 2 * width, 2 * width,
                                         20,        12};
    for (uint32_t size : sizes) {
      const Event& alloc = calls.next(Op::Alloc);
      EXPECT_EQ(alloc.size, size);
      EXPECT_EQ(alloc.allocFlags, 1);
      EXPECT_GT(alloc.sourceLine, 0);
      EXPECT_FALSE(alloc.sourceFile.empty());
    }
    if (separations == 4) calls.next(Op::ClrCreate);
    if (separations == 1) {
      const Event& gray = calls.next(Op::PrepareGrayBitmap);
      EXPECT_EQ(gray.bitmap, bitmap_);
    }

    const Event& here = calls.next(Op::Seek);
    EXPECT_EQ(here.offset, 0);
    EXPECT_EQ(here.origin, HOST_SEEK_CURRENT);
    const Event& end = calls.next(Op::Seek);
    EXPECT_EQ(end.offset, 0);
    EXPECT_EQ(end.origin, HOST_SEEK_END);
    const Event& back = calls.next(Op::Seek);
    EXPECT_EQ(back.offset, here.result);
    EXPECT_EQ(back.origin, HOST_SEEK_SET);
    const Event& data = calls.next(Op::Seek);
    EXPECT_EQ(data.offset, 2048);
    EXPECT_EQ(data.origin, HOST_SEEK_SET);

    for (int32_t row = 0; row < 2; ++row) {
      for (int plane = 0; plane < separations; ++plane) calls.next(Op::Read);
      if (separations == 4) calls.next(Op::ClrConvert);
      EXPECT_EQ(calls.next(Op::RowCallback).row, row);
    }
    EXPECT_EQ(calls.next(Op::Close).handle, handle);
    for (int ordinal : kSuccessOrder) {
      if (ordinal == kAuxBlock && separations == 4) calls.next(Op::ClrRelease);
      const Event& free = calls.next(Op::Free);
      EXPECT_EQ(free.allocation, ordinal);
      EXPECT_GT(free.sourceLine, 0);
      EXPECT_FALSE(free.sourceFile.empty());
    }
    EXPECT_EQ(calls.position(), host().log().size())
        << "calls after the last release";
    EXPECT_EQ(bitmap_->rowOrder, 1);
    EXPECT_EQ(bitmap_->colorOrder, 1);
    nextCase();
  }
}

TEST_F(LoadTest, FillsTheConversionParameters) {
  ASSERT_EQ(load(SctBuilder(4, 1, 2)), FLT_SUCCESS);
  ASSERT_EQ(host().creates.size(), 1u);
  const CreateCall& create = host().creates[0];
  EXPECT_EQ(create.target, CLR_CREATE_TARGET);
  EXPECT_EQ(create.options, CLR_CREATE_OPTIONS);
  ASSERT_EQ(create.params.size(), static_cast<size_t>(CLR_PARAMS_SIZE));
  ClrParams params;
  memcpy(&params, create.params.data(), sizeof params);
  EXPECT_EQ(params.structSize, 1628u);
  EXPECT_EQ(params.version, 2u);
  EXPECT_EQ(params.sourceKind, 2u);
  EXPECT_EQ(params.bitsPerSample, 8u);
  EXPECT_EQ(clrParamsAuxBlock(&params), block(kAuxBlock));
  EXPECT_EQ(clrParamsSourceFormat(&params), block(kSourceFormat));
  EXPECT_EQ(create.auxLevel, 50u);
  EXPECT_EQ(create.sourceFormatCopy.structSize, 12u);
  EXPECT_EQ(create.sourceFormatCopy.format, 250u);
  EXPECT_EQ(create.sourceFormatCopy.planar, 1u);
  // The block lives in the loader's frame, not on the host heap.
  for (int ordinal = 1; ordinal <= 8; ++ordinal) {
    EXPECT_NE(static_cast<const void*>(create.paramsAddress), block(ordinal));
  }
}

TEST_F(LoadTest, GrayAndRgbNeverUseTheColourLibrary) {
  for (uint8_t separations : {1, 3}) {
    ASSERT_EQ(load(SctBuilder(separations, 2, 2)), FLT_SUCCESS);
    EXPECT_EQ(host().count(Op::ClrCreate), 0u);
    EXPECT_EQ(host().count(Op::ClrConvert), 0u);
    EXPECT_EQ(host().count(Op::ClrRelease), 0u);
    EXPECT_EQ(host().count(Op::Alloc), 8u);
    EXPECT_EQ(host().count(Op::PrepareGrayBitmap), separations == 1 ? 1u : 0u);
    nextCase();
  }
}

TEST_F(LoadTest, PreparedBitmapIsNotInitialisedAgain) {
  for (uint8_t separations : {1, 3, 4}) {
    SCOPED_TRACE("separations " + std::to_string(separations));
    host().rowCopyBytes = 2;
    EXPECT_EQ(load(SctBuilder(separations, 2, 2), FLT_BITMAP_READY),
              FLT_SUCCESS);
    EXPECT_EQ(host().count(Op::InitBitmap), 0u);
    EXPECT_EQ(bitmap_->rowOrder, 1);
    EXPECT_EQ(bitmap_->colorOrder, 1);
    EXPECT_EQ(bitmap_->width, 0) << "the descriptor was changed";
    EXPECT_EQ(host().rowCalls.size(), 2u);
    EXPECT_EQ(host().count(Op::PrepareGrayBitmap), separations == 1 ? 1u : 0u);
    nextCase();
  }
}

TEST_F(LoadTest, OnlyBitZeroOfTheBitmapFlagsCounts) {
  EXPECT_EQ(load(SctBuilder(3, 1, 2), ~uint32_t{FLT_BITMAP_READY}),
            FLT_SUCCESS);
  EXPECT_EQ(host().count(Op::InitBitmap), 1u);
}

// Lines of 0 or less: everything is set up and released, nothing delivered.
TEST_F(LoadTest, NoRowsForLinesZeroOrNegative) {
  for (uint8_t separations : {1, 3, 4}) {
    for (int32_t lines : {0, -1, INT32_MIN}) {
      SCOPED_TRACE("separations " + std::to_string(separations) + ", lines " +
                   std::to_string(lines));
      ASSERT_EQ(load(SctBuilder(separations, lines, 3)), FLT_SUCCESS);
      EXPECT_EQ(host().rowCalls.size(), 0u);
      EXPECT_EQ(host().count(Op::InitBitmap), 1u);
      EXPECT_EQ(host().count(Op::Alloc), 8u);
      EXPECT_EQ(host().releaseOrder(), kSuccessOrder);
      EXPECT_EQ(host().count(Op::ClrCreate), separations == 4 ? 1u : 0u);
      EXPECT_EQ(host().count(Op::ClrRelease), separations == 4 ? 1u : 0u);
      EXPECT_EQ(host().count(Op::PrepareGrayBitmap),
                separations == 1 ? 1u : 0u);
      EXPECT_EQ(dataReads().size(), 0u);
      // The data-size probe still ran.
      bool measured = false;
      for (const Event& event : host().events(Op::Seek)) {
        measured = measured || event.origin == HOST_SEEK_END;
      }
      EXPECT_TRUE(measured);
      expectClosedFirst();
      nextCase();
    }
  }
}

TEST_F(LoadTest, WidthZeroWithNoLinesIsNotRefused) {
  ASSERT_EQ(load(SctBuilder(3, 0, 0)), FLT_SUCCESS);
  EXPECT_EQ(host().allocationSizes(),
            std::vector<uint32_t>({0, 0, 0, 0, 0, 0, 20, 12}));
}

// --- Exits before any allocation --------------------------------------------

TEST_F(LoadTest, OpenFailure) {
  host().failOpen();
  EXPECT_EQ(load(SctBuilder(3, 2, 2)), FLT_ERR_FILE_OPEN);
  EXPECT_EQ(host().ops(), std::vector<Op>({Op::Open}));
}

// Header faults end the load with the file closed and nothing allocated; the
// bitmap is not touched.
TEST_F(LoadTest, RefusesHeaderFields) {
  struct Case {
    const char* reason;
    SctBuilder file;
    int64_t cutRead;  // hostRead call that delivers nothing; 0: none
    int32_t code;
  };
  const std::vector<Case> cases = {
      {"count read short", SctBuilder(3, 2, 2), 1, FLT_ERR_FILE_READ},
      {"count 0", SctBuilder(3, 2, 2).separationCount(0), 0, FLT_ERR_FILE_READ},
      {"mask read short", SctBuilder(3, 2, 2), 2, FLT_ERR_FILE_READ},
      {"mask first byte 1", SctBuilder(3, 2, 2).mask(1, 7), 0,
       FLT_ERR_FILE_READ},
      {"mask second byte 0", SctBuilder(1, 2, 2).mask(0, 0), 0,
       FLT_ERR_FILE_READ},
      {"mask fault beats a bad count",
       SctBuilder(3, 2, 2).separationCount(2).mask(0, 0), 0, FLT_ERR_FILE_READ},
      {"count 2", SctBuilder(3, 2, 2).separationCount(2), 0,
       FLT_ERR_INVALID_FORMAT},
      {"count 5", SctBuilder(3, 2, 2).separationCount(5), 0,
       FLT_ERR_INVALID_FORMAT},
      {"count 255", SctBuilder(3, 2, 2).separationCount(255), 0,
       FLT_ERR_INVALID_FORMAT},
      {"lines read short", SctBuilder(3, 2, 2), 3, FLT_ERR_FILE_READ},
      {"width read short", SctBuilder(3, 2, 2), 4, FLT_ERR_FILE_READ},
      {"file ends in the width field", SctBuilder(3, 2, 2).truncateTo(1075), 0,
       FLT_ERR_FILE_READ},
      {"lines hold no number", SctBuilder(3, 2, 2).linesText("           "), 0,
       FLT_ERR_INVALID_FORMAT},
      {"width holds no number", SctBuilder(3, 2, 2).widthText("x"), 0,
       FLT_ERR_INVALID_FORMAT},
      {"width is a lone sign", SctBuilder(3, 2, 2).widthText("+"), 0,
       FLT_ERR_INVALID_FORMAT},
      {"width 0 with lines", SctBuilder(3, 2, 0), 0, FLT_ERR_INVALID_FORMAT},
      {"width -1 with lines", SctBuilder(1, 2, 2).widthText("-0000000001"), 0,
       FLT_ERR_INVALID_FORMAT},
      {"5 x width beyond int32", SctBuilder(4, 1, 2).widthText("00429496730"),
       0, FLT_ERR_INVALID_FORMAT},
      {"eleven nines: 5 x 1215752191 beyond int32",
       SctBuilder(1, 1, 2).widthText("99999999999"), 0, FLT_ERR_INVALID_FORMAT},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.reason);
    if (item.cutRead != 0) host().cutRead(item.cutRead, 0);
    EXPECT_EQ(load(item.file), item.code);
    EXPECT_EQ(host().count(Op::Alloc), 0u);
    EXPECT_EQ(host().count(Op::InitBitmap), 0u);
    EXPECT_EQ(host().count(Op::PrepareGrayBitmap), 0u);
    EXPECT_EQ(host().count(Op::ClrCreate), 0u);
    EXPECT_EQ(host().rowCalls.size(), 0u);
    EXPECT_EQ(bitmap_->rowOrder, 7);
    EXPECT_EQ(bitmap_->colorOrder, 9);
    expectClosedFirst();
    EXPECT_EQ(host().lastIndex(Op::Close),
              static_cast<long>(host().log().size()) - 1);
    nextCase();
  }
}

// The largest width whose 5 x width still fits passes the guard: the load
// then fails only because the host has no memory that large.
TEST_F(LoadTest, LargestWidthPassesTheGuard) {
  host().failAllocationOfSize(5 * 429496729u);
  EXPECT_EQ(load(SctBuilder(1, 1, 2).widthText("00429496729")),
            FLT_ERR_NO_MEMORY);
  EXPECT_EQ(host().allocationSizes().at(0), 5 * 429496729u);
}

// --- Allocation failures ---------------------------------------------------

TEST_F(LoadTest, AllocationFailureReleasesWhatCameBefore) {
  for (uint8_t separations : {1, 3, 4}) {
    for (int failing = 1; failing <= 8; ++failing) {
      SCOPED_TRACE("separations " + std::to_string(separations) +
                   ", allocation " + std::to_string(failing) + " fails");
      host().failAllocation(failing);
      EXPECT_EQ(load(SctBuilder(separations, 2, 3)), FLT_ERR_NO_MEMORY);
      EXPECT_EQ(host().count(Op::Alloc), static_cast<size_t>(failing));
      std::vector<int> expected;
      for (int ordinal = failing - 1; ordinal >= 1; --ordinal) {
        expected.push_back(ordinal);
      }
      EXPECT_EQ(host().releaseOrder(), expected);
      EXPECT_EQ(host().count(Op::ClrCreate), 0u);
      EXPECT_EQ(host().count(Op::PrepareGrayBitmap), 0u);
      EXPECT_EQ(host().rowCalls.size(), 0u);
      expectClosedFirst();
      nextCase();
    }
  }
}

// --- The converter's failures ------------------------------------------------

TEST_F(LoadTest, ConverterCreationFailurePassesItsStatusThrough) {
  for (int32_t status : {0, -101, -102, 7}) {
    SCOPED_TRACE("clrCreate returns " + std::to_string(status));
    host().clrCreateReturns(status);
    EXPECT_EQ(load(SctBuilder(4, 2, 2)), status);
    EXPECT_EQ(host().releaseOrder(), kAllReversed);
    EXPECT_EQ(host().count(Op::ClrRelease), 0u);
    EXPECT_EQ(host().rowCalls.size(), 0u);
    // It fails before the file is measured.
    for (const Event& seek : host().events(Op::Seek)) {
      EXPECT_NE(seek.origin, HOST_SEEK_END);
    }
    expectClosedFirst();
    nextCase();
  }
}

TEST_F(LoadTest, ConversionFailureOnRowKEndsTheLoad) {
  const int32_t lines = 4;
  const SctBuilder file(4, lines, 3);
  for (int64_t failingRow = 0; failingRow < lines; ++failingRow) {
    SCOPED_TRACE("conversion of row " + std::to_string(failingRow) + " fails");
    host().clrConvertReturnsOnCall(failingRow + 1, CLR_ERR_ARGUMENT);
    EXPECT_EQ(load(file), CLR_ERR_ARGUMENT);
    ASSERT_EQ(host().rowCalls.size(), static_cast<size_t>(failingRow));
    for (size_t row = 0; row < host().rowCalls.size(); ++row) {
      EXPECT_EQ(host().rowCalls[row].bytes,
                expectedRow(file, static_cast<int32_t>(row)));
    }
    EXPECT_EQ(host().count(Op::ClrConvert),
              static_cast<size_t>(failingRow + 1));
    expectClosedFirst();
    // The converter goes first, right after the close.
    EXPECT_EQ(host().firstIndex(Op::ClrRelease),
              host().firstIndex(Op::Close) + 1);
    EXPECT_EQ(host().releaseOrder(), kAllReversed);
    nextCase();
  }
}

// --- The data-size probe
// -------------------------------------------------------

// Faults in measuring the file: each ends the load with -7, the file closed,
// the converter (four separations) and then every buffer released.
TEST_F(LoadTest, DataSizeProbeFailures) {
  struct Case {
    const char* reason;
    std::vector<SeekFault> seeks;
    int64_t cutRead;  // 0: none
  };
  auto endReports = [](int64_t result) {
    SeekFault fault;
    fault.origin = HOST_SEEK_END;
    fault.result = result;
    return fault;
  };
  auto stepBackReports = [](int64_t result) {
    SeekFault fault;
    fault.origin = HOST_SEEK_CURRENT;
    fault.matchOffset = true;
    fault.offset = -1;
    fault.result = result;
    return fault;
  };
  // The second seek of 0 from the current position is the re-measure.
  auto remeasureReports = [](int64_t result) {
    SeekFault fault;
    fault.origin = HOST_SEEK_CURRENT;
    fault.matchOffset = true;
    fault.offset = 0;
    fault.occurrence = 2;
    fault.result = result;
    return fault;
  };
  const std::vector<Case> cases = {
      {"the end is at 0", {endReports(0)}, 0},
      {"step back lands at 0", {endReports(0x7FFFFFFF), stepBackReports(0)}, 0},
      {"the scratch byte is not delivered", {endReports(0x7FFFFFFF)}, 5},
      {"re-measure gives 0", {endReports(0x7FFFFFFF), remeasureReports(0)}, 0},
      {"a file of exactly 2147483647 bytes",
       {endReports(0x7FFFFFFF), remeasureReports(0x7FFFFFFF)},
       0},
  };
  for (uint8_t separations : {1, 3, 4}) {
    for (const Case& item : cases) {
      SCOPED_TRACE(std::string(item.reason) + ", separations " +
                   std::to_string(separations));
      for (const SeekFault& fault : item.seeks) host().addSeekFault(fault);
      if (item.cutRead != 0) host().cutRead(item.cutRead, 0);
      EXPECT_EQ(load(SctBuilder(separations, 2, 2)), FLT_ERR_FILE_READ);
      EXPECT_EQ(host().rowCalls.size(), 0u);
      EXPECT_EQ(host().releaseOrder(), kAllReversed);
      EXPECT_EQ(host().count(Op::ClrRelease), separations == 4 ? 1u : 0u);
      if (separations == 4) {
        EXPECT_EQ(host().firstIndex(Op::ClrRelease),
                  host().firstIndex(Op::Close) + 1);
      }
      expectClosedFirst();
      nextCase();
    }
  }
}

// A seek to the end that reports 0x7FFFFFFF makes the loader step back one
// byte, read it, and take the position then as the file's length.
TEST_F(LoadTest, RemeasuresASuspiciousEnd) {
  const SctBuilder file = SctBuilder(3, 2, 3).padded();
  host().seekToEndReports(0x7FFFFFFF);
  ASSERT_EQ(load(file), FLT_SUCCESS);
  std::vector<Event> seeks = host().events(Op::Seek);
  // 1025, 1057, 1069, here, end, step back, re-measure, return, 2048.
  ASSERT_EQ(seeks.size(), 9u) << host().logText();
  EXPECT_EQ(seeks[5].origin, HOST_SEEK_CURRENT);
  EXPECT_EQ(seeks[5].offset, -1);
  EXPECT_EQ(seeks[6].origin, HOST_SEEK_CURRENT);
  EXPECT_EQ(seeks[6].offset, 0);
  EXPECT_EQ(seeks[7].origin, HOST_SEEK_SET);
  EXPECT_EQ(seeks[7].offset, seeks[3].result);
  // The real length gives padded lines.
  ASSERT_EQ(host().rowCalls.size(), 2u);
  EXPECT_EQ(host().rowCalls[1].bytes, expectedRow(file, 1));
  EXPECT_EQ(dataReads().at(0).byteCount, 4);
}

TEST_F(LoadTest, RemeasuredLengthIsTakenAsItIs) {
  // The host reports 0x7FFFFFFF at the end and then a position that makes
  // the data size exactly the unpadded size of a padded file: the layout
  // follows the re-measured length.
  const SctBuilder file = SctBuilder(1, 2, 3).padded();
  SeekFault remeasure;
  remeasure.origin = HOST_SEEK_CURRENT;
  remeasure.matchOffset = true;
  remeasure.offset = 0;
  remeasure.occurrence = 2;
  remeasure.result = 2048 + 6;
  host().seekToEndReports(0x7FFFFFFF);
  host().addSeekFault(remeasure);
  ASSERT_EQ(load(file), FLT_SUCCESS);
  EXPECT_EQ(dataReads().at(0).byteCount, 3);
}

TEST_F(LoadTest, OnlyTheExact32BitValueIsRemeasured) {
  // 0x17FFFFFFF has the same low word, and is a length like any other.
  host().seekToEndReports(0x17FFFFFFFll);
  ASSERT_EQ(load(SctBuilder(1, 2, 3)), FLT_SUCCESS);
  for (const Event& seek : host().events(Op::Seek)) {
    EXPECT_NE(seek.offset, -1) << "stepped back to re-measure";
  }
  EXPECT_EQ(host().rowCalls.size(), 2u);
}

// --- The line layout
// -----------------------------------------------------------

// Exact sizes decide alone; what no line pair can tell goes by the size:
// more than the unpadded lines is unpadded with stray bytes behind them,
// less is padded lines cut short.
TEST_F(LoadTest, ChoosesTheLineLayoutByTheExactSizesThenTheSize) {
  struct Case {
    const char* reason;
    SctBuilder file;
    int32_t planeLine;  // bytes per plane-line read
  };
  const std::vector<Case> cases = {
      {"exact unpadded size", SctBuilder(1, 2, 3), 3},
      {"padded size", SctBuilder(1, 2, 3).padded(), 4},
      {"one byte more than unpadded", SctBuilder(1, 2, 3).trailing({9}), 3},
      {"one byte less than unpadded", SctBuilder(1, 2, 3).truncateTo(2048 + 5),
       4},
      {"header only", SctBuilder(1, 2, 3).dataLines(0), 4},
      {"shorter than the header", SctBuilder(1, 2, 3).truncateTo(1080), 4},
      {"RGB unpadded with stray bytes", SctBuilder(3, 2, 4).trailing({1, 2}),
       4},
      {"CMYK exact", SctBuilder(4, 2, 5), 5},
      {"CMYK padded", SctBuilder(4, 2, 5).padded(), 6},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.reason);
    ASSERT_EQ(load(item.file), FLT_SUCCESS);
    const std::vector<Event> reads = dataReads();
    ASSERT_FALSE(reads.empty());
    for (const Event& read : reads) EXPECT_EQ(read.byteCount, item.planeLine);
    nextCase();
  }
}

// Files of either exact size get the host calls they always got: no layout
// test, one seek to the data area.
TEST_F(LoadTest, ExactSizesTakeNoLayoutTest) {
  for (const SctBuilder& file :
       {SctBuilder(3, 4, 6), SctBuilder(3, 4, 6).padded(),
        SctBuilder(1, 3, 5).padded(), SctBuilder(4, 2, 2)}) {
    ASSERT_EQ(load(file), FLT_SUCCESS);
    size_t dataStarts = 0;
    for (const Event& seek : host().events(Op::Seek)) {
      if (seek.origin == HOST_SEEK_SET && seek.offset == 2048) ++dataStarts;
      EXPECT_FALSE(seek.origin == HOST_SEEK_SET && seek.offset > 2048)
          << "a seek into the data area";
    }
    EXPECT_EQ(dataStarts, 1u);
    EXPECT_EQ(dataReads().size(),
              static_cast<size_t>(file.lineCount()) * file.planeCount());
    nextCase();
  }
}

TEST_F(LoadTest, StrayBytesAfterUnpaddedLinesAreIgnored) {
  // Too few lines to compare: more than the unpadded size is unpadded.
  const SctBuilder file = SctBuilder(1, 2, 3).trailing({0x99});
  ASSERT_EQ(load(file), FLT_SUCCESS);
  ASSERT_EQ(host().rowCalls.size(), 2u);
  for (int32_t row = 0; row < 2; ++row) {
    EXPECT_EQ(host().rowCalls[static_cast<size_t>(row)].bytes,
              std::vector<uint8_t>({file.sample(row, 0, 0),
                                    file.sample(row, 0, 1),
                                    file.sample(row, 0, 2)}));
  }
}

// Data sizes beyond 32 bits, from a host that reports the end of a file too
// large to hold: the exact 64-bit product gives unpadded lines, its value
// reduced to 32 bits does not. The conversion of the first row fails, so
// the load stops after reading it.
TEST_F(LoadTest, ComparesDataSizesBeyond32Bits) {
  const int64_t product = 4ll * 40000 * 40000;
  struct Case {
    const char* reason;
    int64_t dataSize;
    int32_t planeLine;
  };
  const Case cases[] = {
      {"exact product", product, 40000},
      {"product reduced to 32 bits", product & 0xFFFFFFFF, 40001},
      {"padded product", 4ll * 40000 * 40001, 40001},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.reason);
    host().seekToEndReports(2048 + item.dataSize);
    host().clrConvertReturnsOnCall(1, -55);
    EXPECT_EQ(load(SctBuilder(4, 40000, 40000).dataLines(0)), -55);
    const std::vector<Event> reads = dataReads();
    ASSERT_EQ(reads.size(), 4u);
    for (const Event& read : reads) EXPECT_EQ(read.byteCount, item.planeLine);
    nextCase();
  }
}

// --- Short reads in the data area
// ----------------------------------------------

// Bytes a read did not deliver reach the host as zero, never as the previous
// row's bytes or as uninitialised memory.
TEST_F(LoadTest, UndeliveredBytesAreZero) {
  for (uint8_t separations : {1, 3, 4}) {
    for (bool padded : {false, true}) {
      SCOPED_TRACE("separations " + std::to_string(separations) +
                   (padded ? ", padded" : ", unpadded"));
      const int32_t width = 5;
      const int32_t lines = 4;
      const SctBuilder full =
          SctBuilder(separations, lines, width).padded(padded);
      // The file ends two samples into plane line 1 of row 1; rows 2 and 3
      // are missing altogether.
      const size_t planeLine = full.planeLineBytes();
      const size_t kept = static_cast<size_t>(separations) * planeLine +
                          (separations > 1 ? planeLine : 0) + 2;
      SctBuilder file = full;
      file.truncateTo(2048 + kept);
      // The host reports the full length, so the layout stays the file's.
      host().seekToEndReports(2048 + static_cast<int64_t>(full.dataSize()));
      ASSERT_EQ(load(file), FLT_SUCCESS);
      ASSERT_EQ(host().rowCalls.size(), static_cast<size_t>(lines));
      auto delivered = [&](int32_t row, int plane, int32_t column) {
        const size_t offset =
            (static_cast<size_t>(row) * static_cast<size_t>(separations) +
             static_cast<size_t>(plane)) *
                planeLine +
            static_cast<size_t>(column);
        return offset < kept;
      };
      for (int32_t row = 0; row < lines; ++row) {
        SCOPED_TRACE("row " + std::to_string(row));
        EXPECT_EQ(host().rowCalls[static_cast<size_t>(row)].bytes,
                  expectedRow(file, row, delivered));
      }
      nextCase();
    }
  }
}

TEST_F(LoadTest, FailedDataReadsGiveZeroSamples) {
  // Every read in the data area fails outright.
  host().cutReadsFrom(2048, 0);
  ReadFault fail;
  fail.position = 2048;
  fail.fromPosition = true;
  fail.fail = true;
  host().addReadFault(fail);
  const SctBuilder file = SctBuilder(3, 2, 3);
  ASSERT_EQ(load(file), FLT_SUCCESS);
  ASSERT_EQ(host().rowCalls.size(), 2u);
  for (const RowCall& call : host().rowCalls) {
    EXPECT_EQ(call.bytes, std::vector<uint8_t>(9, 0));
  }
}

}  // namespace
}  // namespace testhost
