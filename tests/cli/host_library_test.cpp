// The host library against the real kernel and module, where the command
// line cannot reach: a load into a bitmap the host set up itself with
// another size or depth, and saves of 8- and 32-bit bitmaps, which
// prepareSave widens for the writer and finishSave gives back unchanged.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "bitmap.h"
#include "errors.h"
#include "file_kind.h"
#include "input_file.h"
#include "host/kernel.h"
#include "host/kernel/host_services.h"
#include "module.h"
#include "sct_files.h"
#include "testhost/sct_builder.h"
#include "unicode.h"

namespace {

using testhost::SctBuilder;

class HostLibraryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    module_ = sct::FilterModule::open(FILTER_MODULE_PATH).release();
  }
  static void TearDownTestSuite() {
    delete module_;
    module_ = nullptr;
  }

  void SetUp() override {
    std::string pattern = "/tmp/sct-host-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    std::filesystem::remove_all(folder_);
    // Whatever a test did, the filter gave back every block it took.
    EXPECT_EQ(hostLiveBlockCount(), 0u) << hostMemoryReport();
  }

  std::string write(const std::string& name,
                    const std::vector<uint8_t>& bytes) {
    const std::string file = folder_ + "/" + name;
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return file;
  }

  std::vector<uint8_t> read(const std::string& file) {
    std::ifstream stream(file, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(stream),
                                std::istreambuf_iterator<char>());
  }

  static sct::FilterModule* module_;
  std::string folder_;
};

sct::FilterModule* HostLibraryTest::module_ = nullptr;

struct PreparedBitmapCase {
  const char* reason;
  int32_t width, height, bitsPerPixel;
};

TEST_F(HostLibraryTest, RowsReachAHostBitmapOnlyAsFarAsBothHold) {
  // A 5 x 3 RGB file: rows of 15 bytes.
  const SctBuilder file(3, 3, 5);
  const std::string path = write("in.sct", file.bytes());
  const sct::ProbeResult probe = sct::probeSct(*module_, path);
  ASSERT_TRUE(probe.accepted()) << probe.problem;

  const PreparedBitmapCase cases[] = {
      {"fewer rows and shorter lines", 2, 2, 24},
      {"more rows and longer lines", 8, 5, 32},
      {"the same size at 8 bits", 5, 3, 8},
      {"a single pixel", 1, 1, 8},
  };
  for (const PreparedBitmapCase& testCase : cases) {
    SCOPED_TRACE(testCase.reason);
    sct::Bitmap bitmap = sct::tryCreateBitmap(testCase.width, testCase.height,
                                              testCase.bitsPerPixel);
    ASSERT_TRUE(bitmap);
    ASSERT_EQ(sct::loadSctIntoBitmap(*module_, path, probe.info, bitmap.get()),
              FLT_SUCCESS);
    EXPECT_EQ(bitmap->width, testCase.width) << "the loader kept its hands off";
    const auto lineBytes = static_cast<size_t>(bitmap->bytesPerLine);
    for (int32_t row = 0; row < bitmap->height; ++row) {
      const uint8_t* stored =
          bitmap->pixels + static_cast<size_t>(row) * lineBytes;
      const size_t copied = row < 3 ? std::min<size_t>(15, lineBytes) : 0;
      for (size_t byte = 0; byte < lineBytes; ++byte) {
        // Byte 3i + k of a loaded row is plane 2 - k of pixel i.
        const uint8_t expected =
            byte < copied ? file.sample(row, 2 - static_cast<int>(byte % 3),
                                        static_cast<int32_t>(byte / 3))
                          : 0;
        ASSERT_EQ(+stored[byte], +expected)
            << "row " << row << " byte " << byte;
      }
    }
  }
}

TEST_F(HostLibraryTest, ABitmapWithoutPixelsSurvivesALoad) {
  const std::string path = write("in.sct", SctBuilder(3, 3, 5).bytes());
  const sct::ProbeResult probe = sct::probeSct(*module_, path);
  sct::Bitmap bitmap = sct::emptyBitmap();
  EXPECT_EQ(sct::loadSctIntoBitmap(*module_, path, probe.info, bitmap.get()),
            FLT_SUCCESS);
  EXPECT_EQ(bitmap->pixels, nullptr);
}

// A bitmap whose neighbouring bytes all differ, so that a saved file shows
// where each one went; null when the kernel cannot give it memory.
sct::Bitmap patternedBitmap(int32_t width, int32_t height,
                            int32_t bitsPerPixel) {
  sct::Bitmap bitmap = sct::tryCreateBitmap(width, height, bitsPerPixel);
  if (!bitmap) return bitmap;
  for (uint64_t byte = 0; byte < bitmap->pixelBytes; ++byte) {
    bitmap->pixels[byte] = static_cast<uint8_t>(byte * 29 + 5);
  }
  return bitmap;
}

struct WidenCase {
  const char* reason;
  int32_t bitsPerPixel;
  int32_t rowOrder;
};

TEST_F(HostLibraryTest, SavingWidensToRgbAndGivesTheBitmapBack) {
  const WidenCase cases[] = {
      {"gray, top down", 8, 1},
      {"gray with its rows bottom up", 8, 0},
      {"CMYK-style 32-bit pixels", 32, 1},
      {"24 bits need no copy", 24, 1},
  };
  for (const WidenCase& testCase : cases) {
    SCOPED_TRACE(testCase.reason);
    constexpr int32_t kWidth = 3;
    constexpr int32_t kHeight = 2;
    sct::Bitmap bitmap =
        patternedBitmap(kWidth, kHeight, testCase.bitsPerPixel);
    ASSERT_TRUE(bitmap);
    bitmap->rowOrder = testCase.rowOrder;
    const size_t pixelBytes = static_cast<size_t>(testCase.bitsPerPixel / 8);
    const FltBitmap before = *bitmap;
    const std::vector<uint8_t> pixelsBefore(
        bitmap->pixels, bitmap->pixels + bitmap->pixelBytes);

    const std::string path = folder_ + "/out.sct";
    ASSERT_NO_THROW(sct::saveSct(*module_, bitmap.get(), path));

    EXPECT_EQ(bitmap->pixels, before.pixels);
    EXPECT_EQ(bitmap->bitsPerPixel, before.bitsPerPixel);
    EXPECT_EQ(bitmap->rowOrder, before.rowOrder);
    EXPECT_EQ(std::vector<uint8_t>(bitmap->pixels,
                                   bitmap->pixels + bitmap->pixelBytes),
              pixelsBefore);
    EXPECT_EQ(hostMemoryStatistics().bitmapBlocks, 1u) << "the copy is gone";

    // The file's lines, top first, red, green and blue planes padded to
    // an even length.
    const std::vector<uint8_t> saved = read(path);
    ASSERT_EQ(saved.size(), 2048u + 3 * 4 * kHeight);
    for (int32_t line = 0; line < kHeight; ++line) {
      const int32_t memoryRow =
          testCase.rowOrder == 1 ? line : kHeight - 1 - line;
      const uint8_t* row =
          pixelsBefore.data() + static_cast<size_t>(memoryRow) *
                                    static_cast<size_t>(before.bytesPerLine);
      for (int32_t x = 0; x < kWidth; ++x) {
        const uint8_t* pixel = row + static_cast<size_t>(x) * pixelBytes;
        const uint8_t red = pixelBytes == 1 ? pixel[0] : pixel[2];
        const uint8_t green = pixelBytes == 1 ? pixel[0] : pixel[1];
        const uint8_t blue = pixel[0];
        const size_t lineStart = 2048 + static_cast<size_t>(line) * 12;
        EXPECT_EQ(saved[lineStart + static_cast<size_t>(x)], red);
        EXPECT_EQ(saved[lineStart + 4 + static_cast<size_t>(x)], green);
        EXPECT_EQ(saved[lineStart + 8 + static_cast<size_t>(x)], blue);
      }
    }
  }
}

struct LayoutCase {
  const char* reason;
  int32_t bitsPerPixel;
  int32_t separations;
};

// With one or four separations the writer takes the bitmap as it is: no
// 24-bit copy, and the file holds each pixel byte (gray) or each ink
// complemented (CMYK) in its own plane.
TEST_F(HostLibraryTest, GrayAndInksAreSavedWithoutACopy) {
  const LayoutCase cases[] = {
      {"gray, one separation", 8, 1},
      {"C, M, Y, K inks, four separations", 32, 4},
  };
  for (const LayoutCase& testCase : cases) {
    SCOPED_TRACE(testCase.reason);
    constexpr int32_t kWidth = 3;
    constexpr int32_t kHeight = 2;
    sct::Bitmap bitmap =
        patternedBitmap(kWidth, kHeight, testCase.bitsPerPixel);
    ASSERT_TRUE(bitmap);
    const std::string path = folder_ + "/out.sct";
    sct::SctSaveLayout layout;
    layout.separations = testCase.separations;
    layout.xResolution = 300;
    layout.yResolution = 150;
    ASSERT_NO_THROW(sct::saveSct(*module_, bitmap.get(), path, layout));
    EXPECT_EQ(bitmap->bitsPerPixel, testCase.bitsPerPixel);
    EXPECT_EQ(hostMemoryStatistics().bitmapBlocks, 1u);

    const std::vector<uint8_t> saved = read(path);
    const auto planes = static_cast<size_t>(testCase.separations);
    constexpr size_t kPlaneLine = kWidth + 1;  // odd widths are padded
    ASSERT_EQ(saved.size(), 2048 + planes * kPlaneLine * kHeight);
    EXPECT_EQ(saved[1025], testCase.separations);
    for (size_t line = 0; line < kHeight; ++line) {
      for (size_t x = 0; x < kWidth; ++x) {
        for (size_t plane = 0; plane < planes; ++plane) {
          const uint8_t pixelByte =
              bitmap->pixels[line * static_cast<size_t>(bitmap->bytesPerLine) +
                             x * planes + plane];
          const uint8_t expected =
              planes == 4 ? static_cast<uint8_t>(255 - pixelByte) : pixelByte;
          EXPECT_EQ(saved[2048 + (line * planes + plane) * kPlaneLine + x],
                    expected)
              << "line " << line << " pixel " << x << " plane " << plane;
        }
      }
    }
    // The resolution reads back through the probe.
    const sct::ProbeResult probe = sct::probeSct(*module_, path);
    ASSERT_TRUE(probe.extended()) << probe.problem;
    EXPECT_EQ(probe.info.xResolution, 300);
    EXPECT_EQ(probe.info.yResolution, 150);
    EXPECT_EQ(probe.info.extension.separations, testCase.separations);
  }
}

TEST_F(HostLibraryTest, ABitmapWithoutPixelsIsRefusedBeforeAnyFile) {
  sct::Bitmap bitmap = sct::emptyBitmap();
  const std::string path = folder_ + "/out.sct";
  try {
    sct::saveSct(*module_, bitmap.get(), path);
    FAIL() << "saved a bitmap without pixels";
  } catch (const sct::FileError& error) {
    EXPECT_EQ(error.problem(), "the image has no pixels to save");
    EXPECT_EQ(error.filterStatus(), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

// The most this process may grow while refusing a claim: far below what
// any of the claims would take, far above what a refusal needs.
constexpr long kRefusalGrowthKilobytes = 64 * 1024;

long peakResidentKilobytes() {
  struct rusage usage = {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

struct ClaimCase {
  const char* reason;
  SctBuilder file;
};

// A few header bytes claiming gigabytes are refused from the probe's
// measurement of the data area alone: the loader never runs, nothing is
// allocated for pixels, whatever the claim.
TEST_F(HostLibraryTest, AClaimTheFileCannotHoldIsRefusedBeforeAnyAllocation) {
  const ClaimCase cases[] = {
      {"2 KB of gray claiming 1 GiB",
       SctBuilder(1, 1048576, 1024).dataLines(0)},
      {"a lines field of eleven digits, 1410065408 rows once reduced to 32 "
       "bits",
       SctBuilder(1, 1, 1).linesText("10000000000")},
      {"four separations of 40000 x 40000, beyond 32-bit sizes",
       SctBuilder(4, 40000, 40000).dataLines(1)},
  };
  for (const ClaimCase& testCase : cases) {
    SCOPED_TRACE(testCase.reason);
    const std::vector<uint8_t> bytes = testCase.file.bytes();
    ASSERT_LT(bytes.size(), 2048u + 200000u);
    const std::string path = write("claim.sct", bytes);
    const uint64_t allocationsBefore = hostMemoryStatistics().allocations;
    const long peakBefore = peakResidentKilobytes();
    try {
      sct::loadSct(*module_, path, false);
      FAIL() << "loaded a file that holds almost none of its rows";
    } catch (const sct::FileError& error) {
      EXPECT_EQ(error.problem().rfind("truncated: the data area is ", 0), 0u)
          << error.problem();
    }
    EXPECT_EQ(hostMemoryStatistics().allocations, allocationsBefore)
        << "the loader ran";
    EXPECT_EQ(hostMemoryStatistics().bitmapBlocks, 0u);
    EXPECT_LT(peakResidentKilobytes() - peakBefore, kRefusalGrowthKilobytes);
  }
}

// Detection, probe and load read the one open of the input: a name that
// leads to another file meanwhile changes nothing they see.
TEST_F(HostLibraryTest, AnOpenInputIsWhatDetectionProbeAndLoadRead) {
  const SctBuilder file(3, 3, 5);
  const std::string path = write("in.sct", file.bytes());
  {
    const sct::OpenInput opened(path);
    // In its place now a PNG's signature.
    write("other", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'});
    ASSERT_EQ(rename((folder_ + "/other").c_str(), path.c_str()), 0);
    EXPECT_EQ(sct::formatOfContent(path), std::nullopt) << "no signature";
    const sct::ProbeResult probe = sct::probeSct(*module_, path);
    ASSERT_TRUE(probe.accepted()) << probe.problem;
    EXPECT_EQ(probe.info.width, 5);
    const sct::LoadedSct loaded = sct::loadSct(*module_, path, false);
    EXPECT_EQ(loaded.bitmap->height, 3);
    EXPECT_EQ(+loaded.bitmap->pixels[0], +file.sample(0, 2, 0));
  }
  // Once it is gone, the name is opened again.
  EXPECT_EQ(sct::formatOfContent(path), sct::FileFormat::kPng);
  EXPECT_FALSE(sct::probeSct(*module_, path).accepted());
}

// A thread that loads on behalf of the one holding the open reads that
// open too, not what the name leads to by then; a thread without it opens
// the name.
TEST_F(HostLibraryTest, AnOpenInputHandedToAnotherThreadIsWhatThatThreadReads) {
  const SctBuilder file(3, 3, 5);
  const std::string path = write("in.sct", file.bytes());
  const sct::OpenInput opened(path);
  write("other", SctBuilder(1, 2, 7).bytes());
  ASSERT_EQ(rename((folder_ + "/other").c_str(), path.c_str()), 0);
  const sct::OpenInput* handed = sct::OpenInput::inForce(path);
  ASSERT_EQ(handed, &opened);
  EXPECT_EQ(sct::OpenInput::inForce(path + ".other"), nullptr);
  int32_t handedWidth = 0;
  int32_t aloneWidth = 0;
  std::thread([&] {
    const sct::OpenInput same(handed);
    EXPECT_EQ(sct::OpenInput::inForce(path), &same);
    handedWidth = sct::probeSct(*module_, path).info.width;
  }).join();
  std::thread([&] {
    EXPECT_EQ(sct::OpenInput::inForce(path), nullptr);
    aloneWidth = sct::probeSct(*module_, path).info.width;
  }).join();
  EXPECT_EQ(handedWidth, 5);
  EXPECT_EQ(aloneWidth, 7);
}

TEST_F(HostLibraryTest, ModuleErrorsNameThePath) {
  try {
    sct::FilterModule::open(folder_ + "/nothing.so");
    FAIL() << "loaded a module that does not exist";
  } catch (const sct::ModuleError& error) {
    EXPECT_NE(std::string(error.what()).find(folder_ + "/nothing.so"),
              std::string::npos);
  }
}

// A name's bytes and the UTF-16 the kernel is given for them: UTF-8 as
// itself, every other byte as U+DC00 + byte.
struct NameCase {
  const char* reason;
  std::string bytes;
  std::u16string units;
};

const NameCase kNameCases[] = {
    {"ASCII", "a.sct", u"a.sct"},
    {"two-byte UTF-8", "\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
    {"three-byte UTF-8", "\xE2\x82\xAC", u"\u20AC"},
    {"four-byte UTF-8, a pair", "\xF0\x9F\x96\xBC", u"\U0001F5BC"},
    {"the highest value", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
    {"a Latin-1 byte", "caf\xE9.sct", u"caf\xDCE9.sct"},
    {"lone continuation bytes", "\x80\xBF", u"\xDC80\xDCBF"},
    {"a two-byte lead at the end", "a\xC3", u"a\xDCC3"},
    {"a three-byte sequence cut short by ASCII", "\xE2\x82z", u"\xDCE2\xDC82z"},
    {"a sequence cut short by another that is whole", "\xF0\x9F\xC3\xA9",
     u"\xDCF0\xDC9F\u00E9"},
    {"overlong slash", "\xC0\xAF", u"\xDCC0\xDCAF"},
    {"overlong three-byte form", "\xE0\x80\xAF", u"\xDCE0\xDC80\xDCAF"},
    {"overlong four-byte form", "\xF0\x8F\xBF\xBF",
     u"\xDCF0\xDC8F\xDCBF\xDCBF"},
    {"an encoded high surrogate", "\xED\xA0\x80", u"\xDCED\xDCA0\xDC80"},
    // The UTF-8 form of U+DC80 is three bytes and stays three units: were it
    // U+DC80, the name "\x80" would share its UTF-16.
    {"the encoded unit that stands for 0x80", "\xED\xB2\x80",
     u"\xDCED\xDCB2\xDC80"},
    {"a pair encoded as two surrogates", "\xED\xA0\xBD\xED\xB8\x80",
     u"\xDCED\xDCA0\xDCBD\xDCED\xDCB8\xDC80"},
    {"above U+10FFFF", "\xF4\x90\x80\x80", u"\xDCF4\xDC90\xDC80\xDC80"},
    {"a lead of a value above U+10FFFF", "\xF5\x80\x80\x80",
     u"\xDCF5\xDC80\xDC80\xDC80"},
    {"five- and six-byte leads", "\xF8\xFC", u"\xDCF8\xDCFC"},
    {"0xFE and 0xFF", "\xFE\xFF", u"\xDCFE\xDCFF"},
};

TEST(Utf8ToUtf16, EachByteThatIsNotUtf8BecomesOneLoneLowSurrogate) {
  for (const NameCase& testCase : kNameCases) {
    SCOPED_TRACE(testCase.reason);
    EXPECT_EQ(sct::utf8ToUtf16(testCase.bytes), testCase.units);
  }
  // No path holds a NUL: the system would take the name as ending there.
  EXPECT_FALSE(sct::utf8ToUtf16(std::string("a\0b", 3)).has_value());
}

// Each name opens, through the kernel, the file of exactly its bytes, and a
// create makes the file of exactly its bytes: the kernel turns the units back
// into what the tool made them from.
TEST_F(HostLibraryTest, EveryNameReachesTheFileOfItsOwnBytes) {
  for (const NameCase& testCase : kNameCases) {
    SCOPED_TRACE(testCase.reason);
    write(testCase.bytes, {'C', 'T'});
    const std::string path = folder_ + "/" + testCase.bytes;
    const std::u16string name = *sct::utf8ToUtf16(path);
    FltHandle file = hostOpen(name.c_str(), HOST_OPEN_READ, 0);
    ASSERT_NE(file, FLT_INVALID_HANDLE);
    char bytes[3] = {};
    EXPECT_EQ(hostRead(file, bytes, 3), 2);
    EXPECT_EQ(std::string(bytes), "CT");
    EXPECT_EQ(hostClose(file), 0);
    std::filesystem::remove(path);

    file = hostOpen(name.c_str(), HOST_OPEN_CREATE | HOST_OPEN_READ_WRITE,
                    HOST_PERMISSION_WRITE);
    ASSERT_NE(file, FLT_INVALID_HANDLE);
    EXPECT_EQ(hostClose(file), 0);
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
      entries.push_back(entry.path().filename().native());
    }
    EXPECT_EQ(entries, std::vector<std::string>{testCase.bytes});
    std::filesystem::remove(path);
  }
}

TEST(PrintableName, ShowsEachByteThatIsNotUtf8AsItsHexValue) {
  struct PrintCase {
    std::string bytes;
    std::string shown;
  };
  const PrintCase cases[] = {
      {"dir/a.sct", "dir/a.sct"},
      {"caf\xC3\xA9 \xF0\x9F\x96\xBC.sct", "caf\xC3\xA9 \xF0\x9F\x96\xBC.sct"},
      {"caf\xE9.sct", "caf\\xE9.sct"},
      {"\xED\xB2\x80", "\\xED\\xB2\\x80"},
      {"\xE2\x82z\xFF", "\\xE2\\x82z\\xFF"},
  };
  for (const PrintCase& testCase : cases) {
    EXPECT_EQ(sct::printableName(testCase.bytes), testCase.shown);
  }
}

}  // namespace
