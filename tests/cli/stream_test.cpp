// Conversions that stream: an SCT file's rows go to the output's writer as
// the loader delivers them. The file is the one the whole picture makes
// (standard input is read whole), whatever the thread count and the bands;
// the conversions that must hold the whole picture do, and -v says which
// way each went; a failure halfway leaves no output; and the memory held is
// a band's, not the picture's.
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

#include <string>
#include <vector>

#include "cli_support.h"
#include "testhost/sct_builder.h"

namespace {

using namespace cli_test;
using testhost::SctBuilder;

class StreamTest : public CliTest {
 protected:
  // Converts `input` to `extension` with `options` on `threads` threads,
  // once streamed and once from standard input, which is read whole, and
  // expects the same file.
  void expectStreamedAsWhole(const std::string& input,
                             const std::string& extension,
                             const std::vector<std::string>& options,
                             const char* threads);
};

// Samples that differ from row to row and plane to plane, with enough
// noise that the compressors cannot make them trivial.
uint8_t patterned(int32_t row, int plane, int32_t column) {
  uint32_t mixed = static_cast<uint32_t>(row) * 2654435761u ^
                   static_cast<uint32_t>(column) * 40503u ^
                   static_cast<uint32_t>(plane) * 97u;
  mixed ^= mixed >> 13;
  mixed *= 0x5bd1e995u;
  return static_cast<uint8_t>((row + 3 * column + 40 * plane) / 4 +
                              (mixed >> 28));
}

std::vector<uint8_t> patternedSct(uint8_t separations, int32_t width,
                                  int32_t height) {
  return SctBuilder(separations, height, width).samples(patterned).bytes();
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

void StreamTest::expectStreamedAsWhole(const std::string& input,
                                       const std::string& extension,
                                       const std::vector<std::string>& options,
                                       const char* threads) {
  std::string said;
  for (const std::string& option : options) said += option + " ";
  SCOPED_TRACE(input + " to " + extension + " " + said + "-j " + threads);
  const std::string from = path(input);
  const std::string streamed = path("streamed" + extension);
  const std::string whole = path("whole" + extension);
  std::vector<std::string> arguments = {"convert", "-v", "-j", threads};
  arguments.insert(arguments.end(), options.begin(), options.end());
  std::vector<std::string> streaming = arguments;
  streaming.insert(streaming.end(), {from, streamed});
  const RunResult byRows = runSct(streaming);
  ASSERT_EQ(byRows.exitCode, 0) << byRows.err;
  EXPECT_TRUE(contains(byRows.err, from + ": streamed in bands of "))
      << byRows.err;
  std::vector<std::string> reading = arguments;
  reading.insert(reading.end(), {"-", whole});
  const RunResult byPicture = runSctWithInput(reading, from);
  ASSERT_EQ(byPicture.exitCode, 0) << byPicture.err;
  EXPECT_TRUE(contains(byPicture.err,
                       "standard input: whole picture: standard input is "
                       "read whole"))
      << byPicture.err;
  const std::vector<uint8_t> streamedBytes = readBytes(streamed);
  ASSERT_FALSE(streamedBytes.empty());
  EXPECT_TRUE(streamedBytes == readBytes(whole))
      << "the streamed file differs from the whole picture's";
}

// Odd sizes, and tall enough for several PNG bands and TIFF strips, so
// that one thread's group of bands ends inside the picture.
constexpr int32_t kWidth = 333;
constexpr int32_t kHeight = 1999;

// A Netpbm file of the pattern: P5 or P6, with 8-bit samples or, for a
// maximum above 255, two bytes a sample.
std::vector<uint8_t> patternedNetpbm(int channels, uint32_t maximum) {
  std::vector<uint8_t> body;
  for (int32_t row = 0; row < kHeight; ++row) {
    for (int32_t column = 0; column < kWidth; ++column) {
      for (int channel = 0; channel < channels; ++channel) {
        const uint32_t sample =
            patterned(row, channel, column) * maximum / 255;
        if (maximum > 255) body.push_back(static_cast<uint8_t>(sample >> 8));
        body.push_back(static_cast<uint8_t>(sample));
      }
    }
  }
  return netpbmBytes(channels == 1 ? "P5" : "P6", kWidth, kHeight, maximum,
                     body);
}

// The pattern's samples as PNG rows of `channels` (1 gray, 2 gray and
// alpha, 3 RGB, 4 RGBA) at `bitDepth` 8 or 16, most significant byte first.
std::vector<uint8_t> patternedPngRows(int channels, int bitDepth) {
  std::vector<uint8_t> rows;
  for (int32_t row = 0; row < kHeight; ++row) {
    for (int32_t column = 0; column < kWidth; ++column) {
      for (int channel = 0; channel < channels; ++channel) {
        const uint8_t sample = patterned(row, channel, column);
        rows.push_back(sample);
        if (bitDepth == 16) rows.push_back(static_cast<uint8_t>(sample * 3));
      }
    }
  }
  return rows;
}

// An 8-bit gray PNG stored interlaced (Adam7), as libpng writes it.
void writeInterlacedPng(const std::string& path, int32_t width,
                        int32_t height) {
  FILE* file = fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<uint8_t> rows(static_cast<size_t>(width) * height);
  for (size_t at = 0; at < rows.size(); ++at) {
    rows[at] = static_cast<uint8_t>(at * 7);
  }
  std::vector<png_bytep> pointers;
  for (int32_t row = 0; row < height; ++row) {
    pointers.push_back(rows.data() + static_cast<size_t>(row) * width);
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width),
               static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_ADAM7, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_rows(png, info, pointers.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  fclose(file);
}

// A gray JPEG stored progressively, as libjpeg writes it.
void writeProgressiveJpeg(const std::string& path, int32_t width,
                          int32_t height) {
  FILE* file = fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, file);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 1;
  info.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&info);
  jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(width));
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      row[static_cast<size_t>(x)] = static_cast<uint8_t>(x * 5 + y * 3);
    }
    JSAMPROW pointer = row.data();
    jpeg_write_scanlines(&info, &pointer, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  fclose(file);
}

TEST_F(StreamTest, StreamedAndWholePicturesGiveTheSameBytes) {
  struct Input {
    const char* name;
    int model;  // 1 gray, 3 RGB, 4 CMYK
    std::vector<uint8_t> bytes;
  };
  const std::vector<Input> inputs = {
      {"gray.sct", 1, patternedSct(1, kWidth, kHeight)},
      {"rgb.sct", 3, patternedSct(3, kWidth, kHeight)},
      {"cmyk.sct", 4, patternedSct(4, kWidth, kHeight)},
      {"gray.pgm", 1, patternedNetpbm(1, 255)},
      {"deep.pgm", 1, patternedNetpbm(1, 1000)},
      {"rgb.ppm", 3, patternedNetpbm(3, 255)},
      {"rgb.png", 3, {}},
      {"rgba.png", 3, {}},
      {"deep.png", 1, {}},
      {"rgb.jpg", 3, {}},
      {"cmyk.jpg", 4, {}},
      {"rgb.tif", 3, {}},
      {"cmyk.tif", 4, {}},
      {"tiled.tif", 3, {}},
  };
  writePng(path("rgb.png"), kWidth, kHeight, PNG_COLOR_TYPE_RGB, 8,
           patternedPngRows(3, 8));
  writePng(path("rgba.png"), kWidth, kHeight, PNG_COLOR_TYPE_RGB_ALPHA, 8,
           patternedPngRows(4, 8));
  writePng(path("deep.png"), kWidth, kHeight, PNG_COLOR_TYPE_GRAY, 16,
           patternedPngRows(1, 16));
  struct Output {
    const char* extension;
    std::vector<std::string> options;
    std::vector<int> models;  // the input models it is tried with
  };
  const std::vector<Output> outputs = {
      {".png", {}, {1, 3, 4}},
      {".png", {"--compression-level", "1"}, {3}},
      {".tif", {}, {1, 3, 4}},
      {".tif", {"--rgb"}, {1, 4}},
      {".tif", {"--compression", "none"}, {1, 3, 4}},
      {".tif", {"--compression", "lzw"}, {3, 4}},
      {".jpg", {}, {1, 3, 4}},
      {".jpg", {"--quality", "60"}, {3}},
      {".ppm", {}, {1, 3, 4}},
      {".pgm", {}, {1}},
      {".pnm", {}, {1, 3}},
      // SCT to SCT holds the whole picture either way.
      {".sct", {"--name", "same"}, {1, 3}},
      {".sct", {"--name", "same", "--rgb"}, {1}},
  };
  for (const Input& input : inputs) {
    if (!input.bytes.empty()) writeBytes(path(input.name), input.bytes);
  }
  // JPEG and TIFF inputs as the tool writes them: RGB, and CMYK kept as
  // inks.
  for (const char* made : {"rgb.jpg", "cmyk.jpg", "rgb.tif", "cmyk.tif"}) {
    const std::string name = made;
    const RunResult result = runSct(
        {"convert", path(name.substr(0, name.find('.')) + ".sct"), path(name)});
    ASSERT_EQ(result.exitCode, 0) << result.err;
  }
  // And a TIFF of 16-bit samples in planes and tiles, decoded a row of
  // tiles at a time.
  TiffLayout tiled;
  tiled.width = kWidth;
  tiled.height = kHeight;
  tiled.bitsPerSample = 16;
  tiled.planar = 2;
  tiled.tileSize = 64;
  for (int32_t row = 0; row < kHeight; ++row) {
    for (int32_t column = 0; column < kWidth; ++column) {
      for (int channel = 0; channel < 3; ++channel) {
        const uint16_t sample = static_cast<uint16_t>(
            patterned(row, channel, column) * 257 + (row & 7));
        const auto* bytes = reinterpret_cast<const uint8_t*>(&sample);
        tiled.samples.insert(tiled.samples.end(), bytes, bytes + 2);
      }
    }
  }
  writeTiff(path("tiled.tif"), tiled);
  for (const Input& input : inputs) {
    for (const Output& output : outputs) {
      const bool sctToSct = std::string(output.extension) == ".sct" &&
                            std::string(input.name).find(".sct") !=
                                std::string::npos;
      bool tried = false;
      for (const int model : output.models) tried = tried || model == input.model;
      if (!tried || sctToSct) continue;
      // Only PNG, JPEG and deflate TIFF use threads of their own.
      const bool threaded =
          std::string(output.extension) == ".png" ||
          std::string(output.extension) == ".jpg" ||
          (std::string(output.extension) == ".tif" &&
           (output.options.empty() || output.options[0] == "--rgb"));
      const std::vector<const char*> threadCounts =
          threaded ? std::vector<const char*>{"1", "3", "8"}
                   : std::vector<const char*>{"2"};
      for (const char* threads : threadCounts) {
        expectStreamedAsWhole(input.name, output.extension, output.options,
                              threads);
      }
    }
  }
}

// The compressors' threads on rows that come one at a time, as the
// thread sanitizer sees them.
TEST_F(StreamTest, StreamedCompressorsOnParallelThreadsWriteTheSameBytes) {
  writeBytes(path("rgb.sct"), patternedSct(3, kWidth, kHeight));
  writeBytes(path("cmyk.sct"), patternedSct(4, kWidth, kHeight));
  writeBytes(path("rgb.ppm"), patternedNetpbm(3, 255));
  expectStreamedAsWhole("rgb.sct", ".png", {}, "8");
  expectStreamedAsWhole("rgb.sct", ".jpg", {}, "8");
  expectStreamedAsWhole("cmyk.sct", ".tif", {}, "8");
  expectStreamedAsWhole("rgb.ppm", ".tif", {}, "3");
}

TEST_F(StreamTest, ConversionsThatNeedTheWholePictureHoldIt) {
  writeBytes(path("rgb.sct"), patternedSct(3, 40, 30));
  const std::vector<uint8_t> full = patternedSct(1, 40, 30);
  writeBytes(path("cut.sct"),
             std::vector<uint8_t>(full.begin(), full.end() - 100));
  writeInterlacedPng(path("interlaced.png"), 37, 29);
  TiffLayout upsideDown;
  upsideDown.width = 37;
  upsideDown.height = 29;
  upsideDown.orientation = 3;  // bottom right first
  upsideDown.samples.assign(37 * 29 * 3, 0x5A);
  writeTiff(path("turned.tif"), upsideDown);
  writeProgressiveJpeg(path("progressive.jpg"), 37, 29);
  struct Case {
    const char* why;
    std::vector<std::string> arguments;
    const char* said;  // after "NAME: whole picture: "
  };
  const Case cases[] = {
      {"gray made from RGB",
       {"--gray", path("rgb.sct"), path("gray.png")},
       "its colours are converted as a whole picture"},
      {"a TIFF whose orientation is applied",
       {path("turned.tif"), path("turned.png")},
       "the TIFF's orientation is applied"},
      {"an interlaced PNG",
       {path("interlaced.png"), path("interlaced.sct")},
       "the PNG is interlaced"},
      {"a progressive JPEG",
       {path("progressive.jpg"), path("progressive.pgm")},
       "the JPEG is progressive"},
      {"SCT to SCT",
       {path("rgb.sct"), path("copy.sct")},
       "SCT to SCT goes through a whole bitmap"},
      {"a file cut short, converted",
       {"--allow-truncated", path("cut.sct"), path("cut.png")},
       "the file is cut short"},
      {"standard output",
       {path("rgb.sct"), "png:-"},
       "standard output is written whole"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.why);
    std::vector<std::string> arguments = {"convert", "-v"};
    arguments.insert(arguments.end(), test.arguments.begin(),
                     test.arguments.end());
    const RunResult result = runSct(arguments);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const std::string input = test.arguments[test.arguments.size() - 2];
    EXPECT_TRUE(
        contains(result.err, input + ": whole picture: " + test.said + "\n"))
        << result.err;
    EXPECT_FALSE(contains(result.err, "streamed")) << result.err;
  }
}

// The environment that preloads the test library into bin/sct with
// `settings` for it.
std::vector<std::string> preloaded(std::vector<std::string> settings) {
  const char* sanitizer = getenv("ASAN_OPTIONS");
  // A preloaded library comes before the sanitizer's runtime, which it
  // would otherwise refuse; freed blocks held in the sanitizer's
  // quarantine would count as the tool's own.
  settings.push_back(std::string("LD_PRELOAD=") + FAULT_LIBRARY_PATH);
  settings.push_back(
      std::string("ASAN_OPTIONS=") +
      (sanitizer != nullptr ? std::string(sanitizer) + ":" : "") +
      "verify_asan_link_order=0:quarantine_size_mb=0");
  return settings;
}

TEST_F(StreamTest, AFailureHalfwayLeavesNoOutputAndNamesTheRow) {
  // 1000 rows of 1000 gray samples: the data area is 1,000,000 bytes.
  writeBytes(path("in.sct"), patternedSct(1, 1000, 1000));
  const std::vector<uint8_t> old = {'o', 'l', 'd'};
  for (const char* extension : {".ppm", ".png", ".tif", ".jpg"}) {
    SCOPED_TRACE(extension);
    const std::string fresh = path(std::string("fresh") + extension);
    const std::string kept = path(std::string("kept") + extension);
    writeBytes(kept, old);
    // Files may not grow past 20 KB: the disk is full long before the
    // last row.
    for (const std::string& output : {fresh, kept}) {
      std::vector<std::string> arguments = {"convert", path("in.sct"), output};
      if (std::string(extension) == ".tif") {
        arguments.insert(arguments.begin() + 1, {"--compression", "none"});
      }
      const RunResult full = runSct(arguments, 20000);
      EXPECT_EQ(full.exitCode, 1) << full.err;
      EXPECT_TRUE(contains(full.err, "sct: " + output + ": ")) << full.err;
      EXPECT_TRUE(contains(full.err, " of 1000)")) << full.err;
    }
    EXPECT_FALSE(fileExists(fresh));
    EXPECT_TRUE(readBytes(kept) == old);

    // A read fails in the middle of the data area, as on a bad block.
    const RunResult bad = runSctWithEnvironment(
        {"convert", path("in.sct"), kept},
        preloaded({"SCT_TEST_FAULTS=readpast", "SCT_TEST_READ_LIMIT=500000"}));
    EXPECT_EQ(bad.exitCode, 1) << bad.err;
    EXPECT_TRUE(contains(bad.err, "sct: " + path("in.sct") +
                                      ": cannot read row "))
        << bad.err;
    EXPECT_TRUE(contains(bad.err, " of 1000: the file ends early or a read "
                                  "failed"))
        << bad.err;
    EXPECT_TRUE(readBytes(kept) == old);
    EXPECT_FALSE(fileExists(fresh));
  }
  for (const std::string& name : folderEntries(folder())) {
    EXPECT_TRUE(name == "in.sct" || name.rfind("kept", 0) == 0)
        << name << " left behind";
  }
}

// The peak the tool reported, in KiB.
long peakOf(const RunResult& result, const std::string& peakFile) {
  EXPECT_EQ(result.exitCode, 0) << result.err;
  const std::vector<uint8_t> peak = readBytes(peakFile);
  EXPECT_FALSE(peak.empty()) << "the tool did not report its memory";
  if (peak.empty()) return -1;
  unlink(peakFile.c_str());
  return std::stol(std::string(peak.begin(), peak.end()));
}

TEST_F(StreamTest, AStreamedConversionHoldsBandsNotThePicture) {
  // 4000 x 4000 CMYK: 64 MB of inks, kept as inks in the TIFF and the
  // JPEG (which holds its compressed bands until the end); and as RGB in a
  // PNG, 48 MB.
  writeBytes(path("big.sct"),
             SctBuilder(4, 4000, 4000)
                 .samples([](int32_t row, int plane, int32_t column) {
                   return static_cast<uint8_t>(row + column + 60 * plane);
                 })
                 .bytes());
  const std::string peakFile = path("peak");
  const std::vector<std::string> environment =
      preloaded({"SCT_TEST_PEAK_FILE=" + peakFile});
  struct Case {
    const char* output;
    long pictureKilobytes;
  };
  for (const Case& test : {Case{"big.tif", 4000 * 4000 * 4 / 1024},
                           Case{"big.png", 4000 * 4000 * 3 / 1024},
                           Case{"big.jpg", 4000 * 4000 * 4 / 1024}}) {
    SCOPED_TRACE(test.output);
    const long streamed = peakOf(
        runSctWithEnvironment(
            {"convert", "-j", "2", path("big.sct"), path(test.output)},
            environment),
        peakFile);
    // The same conversion holding the whole picture holds more than the
    // picture; the streamed one, less than half of that, sanitizers and
    // all (they add to both).
    const long whole = peakOf(
        runProgramWithEnvironment(
            "/bin/sh",
            {"-c", "exec \"$0\" convert -j 2 - \"$1\" < \"$2\"", SCT_EXECUTABLE,
             path(test.output), path("big.sct")},
            environment),
        peakFile);
    EXPECT_GT(whole, test.pictureKilobytes);
    EXPECT_LT(streamed, whole / 2);
  }
}

}  // namespace
