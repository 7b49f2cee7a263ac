// Files of a few kilobytes that once made the tool take gigabytes: each is
// refused at once, saying why, and costs what its file can hold; a batch of
// them beside real work stays within SCT_MEMORY_LIMIT. The peak is the
// tool's own (VmHWM, reported by the preloaded test library).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

#include <functional>
#include <string>
#include <vector>

#include "cli_support.h"
#include "testhost/sct_builder.h"

namespace {

using namespace cli_test;

class MemoryTest : public CliTest {};

void appendBigEndian(std::vector<uint8_t>* bytes, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    bytes->push_back(static_cast<uint8_t>(value >> shift));
  }
}

void appendLittleEndian(std::vector<uint8_t>* bytes, uint32_t value,
                        int count) {
  for (int index = 0; index < count; ++index) {
    bytes->push_back(static_cast<uint8_t>(value >> (8 * index)));
  }
}

// A 1 x 1 gray PNG header, then a chunk of `type` whose length field says
// 2^31 - 1 while only a few bytes follow.
std::vector<uint8_t> pngWithHugeChunk(const char* type) {
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> header = {'I', 'H', 'D', 'R'};
  appendBigEndian(&header, 1);
  appendBigEndian(&header, 1);
  header.insert(header.end(), {8, 0, 0, 0, 0});
  appendBigEndian(&png, 13);
  png.insert(png.end(), header.begin(), header.end());
  appendBigEndian(&png, static_cast<uint32_t>(crc32(0, header.data(), 17)));
  appendBigEndian(&png, 0x7FFFFFFF);
  png.insert(png.end(), type, type + 4);
  const std::string text = "Comment";
  png.insert(png.end(), text.begin(), text.end());
  png.insert(png.end(), {0, 0, 'x'});
  return png;
}

// A G4 fax TIFF of `width` x `height` white pixels in one strip: every row
// the same as the (white) row above is one vertical-mode code, a single 1
// bit, so the strip is height / 8 bytes of 0xFF.
std::vector<uint8_t> whiteFaxTiff(uint32_t width, uint32_t height) {
  struct Entry {
    uint16_t tag;
    uint16_t type;  // 3 short, 4 long
    uint32_t value;
  };
  const uint32_t stripBytes = height / 8;
  const Entry entries[] = {
      {256, 4, width}, {257, 4, height},     {258, 3, 1},
      {259, 3, 4},     {262, 3, 0},          {273, 4, 8 + 2 + 9 * 12 + 4},
      {277, 3, 1},     {278, 4, height},     {279, 4, stripBytes},
  };
  std::vector<uint8_t> tiff = {'I', 'I', 42, 0, 8, 0, 0, 0};
  appendLittleEndian(&tiff, 9, 2);
  for (const Entry& entry : entries) {
    appendLittleEndian(&tiff, entry.tag, 2);
    appendLittleEndian(&tiff, entry.type, 2);
    appendLittleEndian(&tiff, 1, 4);
    appendLittleEndian(&tiff, entry.value, 4);
  }
  appendLittleEndian(&tiff, 0, 4);  // no next directory
  tiff.insert(tiff.end(), stripBytes, 0xFF);
  return tiff;
}

// A gray or RGB JPEG of `width` x `height` through libjpeg, progressive
// when asked.
std::vector<uint8_t> jpegOf(int32_t width, int32_t height, int components,
                            bool progressive) {
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = components;
  info.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&info);
  if (progressive) jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(width) * components);
  while (info.next_scanline < info.image_height) {
    for (size_t index = 0; index < row.size(); ++index) {
      row[index] = static_cast<uint8_t>(index * 7 + info.next_scanline * 3);
    }
    JSAMPROW pointer = row.data();
    jpeg_write_scanlines(&info, &pointer, 1);
  }
  jpeg_finish_compress(&info);
  std::vector<uint8_t> bytes(buffer, buffer + size);
  free(buffer);
  jpeg_destroy_compress(&info);
  return bytes;
}

// A small JPEG whose frame claims 65500 x 65500 pixels, padded after SOI
// with `comments` comment segments of 64 KiB.
std::vector<uint8_t> paddedClaimingJpeg(bool progressive, int comments) {
  std::vector<uint8_t> jpeg = jpegOf(64, 64, 3, progressive);
  for (size_t at = 0; at + 8 < jpeg.size(); ++at) {
    if (jpeg[at] == 0xFF && (jpeg[at + 1] == 0xC0 || jpeg[at + 1] == 0xC2)) {
      jpeg[at + 5] = 0xFF;  // 65500 rows and columns
      jpeg[at + 6] = 0xDC;
      jpeg[at + 7] = 0xFF;
      jpeg[at + 8] = 0xDC;
      break;
    }
  }
  std::vector<uint8_t> padding;
  for (int comment = 0; comment < comments; ++comment) {
    padding.insert(padding.end(), {0xFF, 0xFE, 0xFF, 0xFF});
    padding.insert(padding.end(), 65533, 'x');
  }
  jpeg.insert(jpeg.begin() + 2, padding.begin(), padding.end());
  return jpeg;
}

std::vector<std::string> peakEnvironment(const std::string& peakFile,
                                         const std::string& limit) {
  const char* sanitizer = getenv("ASAN_OPTIONS");
  // The preloaded library comes before a sanitizer's runtime; freed blocks
  // held in the sanitizer's quarantine would count as the tool's own.
  std::vector<std::string> environment = {
      std::string("LD_PRELOAD=") + FAULT_LIBRARY_PATH,
      "SCT_TEST_PEAK_FILE=" + peakFile,
      std::string("ASAN_OPTIONS=") +
          (sanitizer != nullptr ? std::string(sanitizer) + ":" : "") +
          "verify_asan_link_order=0:quarantine_size_mb=0"};
  if (!limit.empty()) environment.push_back("SCT_MEMORY_LIMIT=" + limit);
  return environment;
}

// The peak the tool reported, in KiB; fails the test when there is none.
long peakKilobytes(const std::string& peakFile) {
  const std::vector<uint8_t> peak = readBytes(peakFile);
  EXPECT_FALSE(peak.empty()) << "the tool did not report its memory";
  if (peak.empty()) return -1;
  unlink(peakFile.c_str());
  return std::stol(std::string(peak.begin(), peak.end()));
}

// Each took from 1.6 to over 8 GB before it failed; the tool itself,
// sanitizers and all, needs a few dozen megabytes.
constexpr long kSmallPeakKilobytes = 160 * 1024;

struct Hostile {
  const char* why;
  const char* name;
  std::function<std::vector<uint8_t>()> make;
  const char* limit;  // SCT_MEMORY_LIMIT, when set
  std::string problem;
};

std::vector<Hostile> hostileFiles() {
  return {
      {"a tEXt chunk whose length says 2^31 - 1", "text.png",
       [] { return pngWithHugeChunk("tEXt"); }, "",
       "truncated: the file ends after 51 bytes, inside its tEXt chunk"},
      {"a zTXt chunk whose length says 2^31 - 1", "ztext.png",
       [] { return pngWithHugeChunk("zTXt"); }, "",
       "truncated: the file ends after 51 bytes, inside its zTXt chunk"},
      {"an 8 KB G4 page of 65536 x 65536 white pixels, a byte each once "
       "unpacked",
       "fax.tif", [] { return whiteFaxTiff(65536, 65536); }, "256M",
       "image too large for memory (65536 x 65536, 8 bits per pixel): it "
       "needs 4 GiB, more than the memory limit of 256 MiB "
       "(SCT_MEMORY_LIMIT=256M)"},
      {"a G4 strip too short for its rows, at a bit a row", "short.tif",
       [] {
         std::vector<uint8_t> tiff = whiteFaxTiff(1000, 80000);
         // 10,000 rows' bytes of the 80,000 claimed, the directory still
         // naming all of them: libtiff reads no more than there is.
         tiff.resize(tiff.size() - 9000);
         return tiff;
       },
       "", "corrupt TIFF: it claims 1000 x 80000 pixels but holds 1122 bytes"},
      {"a 66 KB JPEG claiming 65500 x 65500, its bulk a comment",
       "comments.jpg", [] { return paddedClaimingJpeg(false, 1); }, "",
       "corrupt JPEG: it claims 65500 x 65500 pixels but holds "},
      {"a 200 KB progressive JPEG claiming 65500 x 65500", "progressive.jpg",
       [] { return paddedClaimingJpeg(true, 3); }, "",
       "corrupt JPEG: it claims 65500 x 65500 pixels but holds "},
      {"a progressive JPEG whose coefficients do not fit beside its bitmap",
       "coefficients.jpg", [] { return jpegOf(2048, 2048, 1, true); }, "10M",
       "image too large for memory (2048 x 2048, 8 bits per pixel): it needs "
       "4 MiB beside the "},
  };
}

// An output that cannot hold the picture is known from the input's header,
// before a byte of its data is read: a truncated SCT of 70000 x 70000
// would otherwise be loaded whole, black, to learn it.
TEST_F(MemoryTest, APictureTooLargeForItsOutputIsRefusedBeforeItIsRead) {
  writeBytes(path("big.sct"), testhost::SctBuilder(1, 70000, 70000).dataLines(0).bytes());
  const RunResult result = runSctWithEnvironment(
      {"convert", "--allow-truncated", path("big.sct"), path("big.jpg")},
      peakEnvironment(path("peak"), ""));
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err, "sct: " + path("big.jpg") +
                            ": too large for JPEG (70000 x 70000; at most "
                            "65500 a side)\n");
  EXPECT_LT(peakKilobytes(path("peak")), kSmallPeakKilobytes);
  EXPECT_FALSE(fileExists(path("big.jpg")));
}

TEST_F(MemoryTest, HostileFilesAreRefusedAtOnceAndCostLittle) {
  for (const Hostile& hostile : hostileFiles()) {
    SCOPED_TRACE(hostile.why);
    writeBytes(path(hostile.name), hostile.make());
    const RunResult result = runSctWithEnvironment(
        {"convert", path(hostile.name), path("out.png")},
        peakEnvironment(path("peak"), hostile.limit));
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err.rfind(
                  "sct: " + path(hostile.name) + ": " + hostile.problem, 0),
              0u)
        << result.err;
    EXPECT_EQ(lines(result.err).size(), 1u) << result.err;
    EXPECT_LT(peakKilobytes(path("peak")), kSmallPeakKilobytes);
    EXPECT_FALSE(fileExists(path("out.png")));
  }
}

// The coefficients a progressive image keeps are what refused it above: the
// same image stored baseline needs only its bitmap and a few rows.
TEST_F(MemoryTest, ABaselineJpegFitsWhereItsProgressiveTwinDoesNot) {
  writeBytes(path("baseline.jpg"), jpegOf(2048, 2048, 1, false));
  const RunResult result = runSctWithEnvironment(
      {"convert", path("baseline.jpg"), path("out.pgm")},
      peakEnvironment(path("peak"), "10M"));
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_LT(peakKilobytes(path("peak")), kSmallPeakKilobytes);
}

// Three at a time, the hostile files beside pictures of 12 MiB each, which
// a limit of 16 MiB lets run only one by one: the batch's peak is that of
// the same batch run one by one, not three pictures' worth or a hostile
// file's gigabytes.
TEST_F(MemoryTest, ABatchOfThemStaysWithinTheLimit) {
  std::vector<std::string> arguments = {"convert", "-j", "3", "--to", "ppm",
                                        "--out-dir", path("out")};
  for (const Hostile& hostile : hostileFiles()) {
    writeBytes(path(hostile.name), hostile.make());
    arguments.push_back(path(hostile.name));
  }
  const std::vector<uint8_t> picture = netpbmBytes(
      "P6", 2048, 2048, 255, std::vector<uint8_t>(2048 * 2048 * 3, 0x5A));
  for (int index = 0; index < 3; ++index) {
    const std::string name = path("picture" + std::to_string(index) + ".ppm");
    writeBytes(name, picture);
    arguments.push_back(name);
  }
  // The same batch one at a time: the tool's own needs and one picture.
  std::vector<std::string> oneByOne = arguments;
  oneByOne[2] = "1";
  EXPECT_EQ(
      runSctWithEnvironment(oneByOne, peakEnvironment(path("peak"), "16M"))
          .exitCode,
      1);
  const long oneByOnePeak = peakKilobytes(path("peak"));

  const RunResult batch = runSctWithEnvironment(
      arguments, peakEnvironment(path("peak"), "16M"));
  EXPECT_EQ(batch.exitCode, 1) << batch.err;
  for (int index = 0; index < 3; ++index) {
    EXPECT_TRUE(
        fileExists(path("out/picture" + std::to_string(index) + ".ppm")));
  }
  // Three pictures at once would add 24 MiB; a few MiB cover the other
  // threads' stacks (and a sanitizer's records of them).
  EXPECT_LT(peakKilobytes(path("peak")), oneByOnePeak + 12 * 1024)
      << batch.err;
}

}  // namespace
