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
#include <utility>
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

// The notes and details a conversion said of its input and its output
// (the lines "sct: NAME: ..."), but the one that says whether it
// streamed, with each name in `renamed` replaced by the other first.
std::string notesOf(
    const std::string& said, const std::string& input,
    const std::string& output,
    const std::vector<std::pair<std::string, std::string>>& renamed) {
  std::string notes;
  size_t start = 0;
  while (start < said.size()) {
    const size_t end = said.find('\n', start);
    std::string line = said.substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? said.size() : end + 1;
    for (const auto& [name, other] : renamed) {
      for (size_t at = line.find(name); at != std::string::npos;
           at = line.find(name, at + other.size())) {
        line.replace(at, name.size(), other);
      }
    }
    const bool ofTheFiles = line.rfind("sct: " + input + ": ", 0) == 0 ||
                            line.rfind("sct: " + output + ": ", 0) == 0;
    if (ofTheFiles && !contains(line, ": streamed in bands of ") &&
        !contains(line, ": whole picture: ")) {
      notes += line + "\n";
    }
  }
  return notes;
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
  // And the same notes and details, but for the names and the way taken.
  EXPECT_EQ(notesOf(byRows.err, "standard input", whole,
                    {{from, "standard input"}, {streamed, whole}}),
            notesOf(byPicture.err, "standard input", whole, {}));
}

// Whether this build's colour library converts through ICC profiles.
#if defined(CLI_TEST_ICC)
constexpr bool kIccProfiles = true;
#else
constexpr bool kIccProfiles = false;
#endif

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
  std::vector<Output> outputs = {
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
      // Every separation count the tool writes from each (as it is, and
      // gray and CMYK as RGB), and a resolution of the user's.
      {".sct", {"--name", "same"}, {1, 3, 4}},
      {".sct", {"--name", "same", "--rgb"}, {1, 4}},
      {".sct", {"--name", "same", "--resolution", "150x75"}, {3}},
      // The colour steps convert each row as it passes, from the reader's
      // layout into the writer's: gray from RGB, and from inks by the
      // plain formula.
      {".png", {"--gray"}, {3, 4}},
      {".tif", {"--gray", "--compression", "lzw"}, {4}},
      {".sct", {"--gray", "--name", "same"}, {3, 4}},
  };
  // And through ICC profiles, where the colour library has them and
  // ghostscript's are installed (libgs-common).
  const std::string profiles = "/usr/share/color/icc/ghostscript/";
  const std::string press = profiles + "default_cmyk.icc";
  const std::string wide = profiles + "a98.icc";
  if (kIccProfiles && access(press.c_str(), R_OK) == 0 &&
      access(wide.c_str(), R_OK) == 0) {
    outputs.insert(
        outputs.end(),
        {
            {".tif", {"--gray", "--cmyk-profile", press}, {4}},
            {".tif", {"--separate", press}, {1, 3}},
            {".jpg", {"--separate", press}, {3}},
            {".sct", {"--separate", press, "--name", "same"}, {1, 3}},
            {".png", {"--rgb-profile", wide, "--intent", "relative"}, {3}},
            {".tif", {"--rgb-profile", wide, "--compression", "none"}, {3}},
            {".sct", {"--rgb-profile", wide, "--name", "same"}, {3}},
        });
  }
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
      bool tried = false;
      for (const int model : output.models) tried = tried || model == input.model;
      if (!tried) continue;
      // Only PNG, JPEG and deflate TIFF use threads of their own; the
      // colour steps run on the reading thread, whatever the count.
      bool deflate = true;
      bool colourStep = false;
      for (const std::string& option : output.options) {
        deflate = deflate && option != "--compression";
        colourStep = colourStep || option == "--gray" ||
                     option == "--separate" || option == "--rgb-profile";
      }
      const bool threaded =
          std::string(output.extension) == ".png" ||
          std::string(output.extension) == ".jpg" ||
          (std::string(output.extension) == ".tif" && deflate);
      const std::vector<const char*> threadCounts =
          !threaded    ? std::vector<const char*>{"2"}
          : colourStep ? std::vector<const char*>{"1", "4"}
                       : std::vector<const char*>{"1", "3", "8"};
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

// SCT to SCT loads on a thread of its own beside the save, a band of rows
// between them: pictures at the band's edges (one pixel, one row, lines
// longer than a band's bytes, which then holds two), the line layouts the
// loader tells apart or is told, and three conversions at once in a batch,
// each with its load beside it.
TEST_F(StreamTest, SctToSctOnTwoThreadsWritesTheWholePicturesBytes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;  // empty: the file of the case before
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"pixel.sct", patternedSct(1, 1, 1), {}},
      {"row.sct", patternedSct(1, 2001, 1), {"--rgb"}},
      {"wide.sct", patternedSct(4, 140001, 3), {}},
      {"wide.sct", {}, {"--rgb"}},
      {"padded.sct",
       SctBuilder(3, 301, 333).padded().samples(patterned).bytes(),
       {}},
      {"told.sct",
       SctBuilder(1, 301, 333).padded().samples(patterned).bytes(),
       {"--layout", "padded"}},
      {"trailing.sct",
       SctBuilder(4, 301, 333)
           .samples(patterned)
           .trailing(std::vector<uint8_t>(777, 0x41))
           .bytes(),
       {}},
  };
  for (const Case& test : cases) {
    if (!test.bytes.empty()) writeBytes(path(test.name), test.bytes);
    std::vector<std::string> options = {"--name", "same"};
    options.insert(options.end(), test.options.begin(), test.options.end());
    expectStreamedAsWhole(test.name, ".sct", options, "2");
  }

  const std::string out = path("batch");
  std::vector<std::string> batch = {
      "convert", "--to", "sct", "--out-dir", out, "-j", "3", "--name", "same"};
  struct Input {
    std::string name;
    uint8_t separations;
  };
  const Input inputs[] = {{"gray.sct", 1}, {"rgb.sct", 3}, {"cmyk.sct", 4}};
  for (const Input& input : inputs) {
    writeBytes(path(input.name), patternedSct(input.separations, kWidth, 601));
    batch.push_back(path(input.name));
  }
  const RunResult converted = runSct(batch);
  ASSERT_EQ(converted.exitCode, 0) << converted.err;
  for (const Input& input : inputs) {
    const std::string& name = input.name;
    SCOPED_TRACE(name);
    const RunResult whole = runSctWithInput(
        {"convert", "--name", "same", "-", path("whole.sct")}, path(name));
    ASSERT_EQ(whole.exitCode, 0) << whole.err;
    const std::vector<uint8_t> made = readBytes(out + "/" + name);
    ASSERT_FALSE(made.empty());
    EXPECT_TRUE(made == readBytes(path("whole.sct")))
        << "the batch's file differs from the whole picture's";
  }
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
      {"a TIFF whose orientation is applied",
       {path("turned.tif"), path("turned.png")},
       "the TIFF's orientation is applied"},
      {"an interlaced PNG",
       {path("interlaced.png"), path("interlaced.sct")},
       "the PNG is interlaced"},
      {"a progressive JPEG",
       {path("progressive.jpg"), path("progressive.pgm")},
       "the JPEG is progressive"},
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

// SCT to SCT failing on either thread: the save on a full disk while the
// loader still delivers rows (which then go nowhere), or before it has
// asked for any; the load on a read error while the save waits for its
// next row (which then fails the save). Either way nothing is left, an old
// file is kept, the message names the row, and nothing hangs.
TEST_F(StreamTest, SctToSctFailingOnEitherThreadLeavesNoOutputAndNamesTheRow) {
  // 1000 rows of 1000 gray samples: the data area is 1,000,000 bytes.
  writeBytes(path("in.sct"), patternedSct(1, 1000, 1000));
  const std::vector<uint8_t> old = {'o', 'l', 'd'};
  struct Case {
    const char* why;
    uint64_t fileSizeLimit;  // for the output, 0 for none
    std::vector<std::string> environment;
    bool inputNamed;  // the input's fault rather than the output's
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"the disk is full long before the last row",
       20000,
       {},
       false,
       {"cannot write the SCT file: File too large (at row ", " of 1000)"}},
      {"the disk is full before the first row",
       1000,
       {},
       false,
       {"cannot write the SCT file: File too large\n"}},
      {"a read fails in the middle of the data area",
       0,
       preloaded({"SCT_TEST_FAULTS=readpast", "SCT_TEST_READ_LIMIT=500000"}),
       true,
       {"cannot read row ", " of 1000: the file ends early or a read failed"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.why);
    writeBytes(path("kept.sct"), old);
    for (const std::string& output : {path("fresh.sct"), path("kept.sct")}) {
      const RunResult result =
          runSctWithEnvironment({"convert", path("in.sct"), output},
                                test.environment, test.fileSizeLimit);
      EXPECT_EQ(result.exitCode, 1) << result.err;
      const std::string named = test.inputNamed ? path("in.sct") : output;
      EXPECT_EQ(result.err.rfind("sct: " + named + ": ", 0), 0u) << result.err;
      for (const std::string& part : test.said) {
        EXPECT_TRUE(contains(result.err, part)) << result.err;
      }
    }
    EXPECT_TRUE(readBytes(path("kept.sct")) == old);
    EXPECT_EQ(folderEntries(folder()),
              std::vector<std::string>({"in.sct", "kept.sct"}));
  }
}

// A loader reads on to the end of its file whatever its rows' handler
// answers. Once a conversion has failed, the rest of the input is not read:
// a full disk or a bad block ends the conversion of a large scan at once,
// not after the whole file has been read (or failed to read) for nothing.
// Every read past a limit fails, and is counted.
TEST_F(StreamTest, AFailedStreamReadsNoMoreOfItsInput) {
  // 2000 rows of 1000 gray samples: the data area is 2,000,000 bytes.
  writeBytes(path("in.sct"), patternedSct(1, 1000, 2000));
  struct Case {
    const char* why;
    const char* output;
    uint64_t fileSizeLimit;  // 0: none
    const char* readLimit;
    size_t failedReads;  // the reads past the limit that may be tried
  };
  // An SCT to SCT copy may have read half a megabyte ahead of its save (its
  // band and the kernel's read-ahead) when the save fails.
  const Case cases[] = {
      {"the disk is full, to PGM", "out.pgm", 20000, "1000000", 0},
      {"the disk is full, SCT to SCT", "out.sct", 20000, "1000000", 0},
      {"a bad block, to PGM", "out.pgm", 0, "500000", 1},
      {"a bad block, SCT to SCT", "out.sct", 0, "500000", 1},
  };
  const std::string trace = path("reads.trace");
  for (const Case& test : cases) {
    SCOPED_TRACE(test.why);
    unlink(trace.c_str());
    const RunResult result = runSctWithEnvironment(
        {"convert", path("in.sct"), path(test.output)},
        preloaded({"SCT_TEST_FAULTS=readpast",
                   std::string("SCT_TEST_READ_LIMIT=") + test.readLimit,
                   "SCT_TEST_TRACE=" + trace}),
        test.fileSizeLimit);
    EXPECT_EQ(result.exitCode, 1) << result.err;
    const std::vector<uint8_t> traced = readBytes(trace);
    const std::string lines(traced.begin(), traced.end());
    size_t failed = 0;
    for (size_t at = 0;
         (at = lines.find("read past the limit\n", at)) != std::string::npos;
         at += 1) {
      ++failed;
    }
    EXPECT_LE(failed, test.failedReads) << result.err;
    EXPECT_FALSE(fileExists(path(test.output)));
  }
}

// The band is what an SCT to SCT copy holds of the conversion's memory:
// the copy fits a limit its whole picture does not, and a band of two lines
// longer than the limit is refused before anything is written.
TEST_F(StreamTest, SctToSctCountsItsBandInTheMemoryLimit) {
  writeBytes(path("square.sct"), patternedSct(4, 2000, 2000));  // 16 MB
  writeBytes(path("wide.sct"), patternedSct(4, 140001, 3));  // 560,004 a line
  const std::vector<std::string> limit = {"SCT_MEMORY_LIMIT=1M"};
  const RunResult streamed = runSctWithEnvironment(
      {"convert", path("square.sct"), path("copy.sct")}, limit);
  EXPECT_EQ(streamed.exitCode, 0) << streamed.err;
  const RunResult whole = runProgramWithEnvironment(
      "/bin/sh",
      {"-c", "exec \"$0\" convert - \"$1\" < \"$2\"", SCT_EXECUTABLE,
       path("whole.sct"), path("square.sct")},
      limit);
  EXPECT_EQ(whole.exitCode, 1);
  EXPECT_TRUE(contains(whole.err, "image too large for memory")) << whole.err;
  const RunResult wide = runSctWithEnvironment(
      {"convert", path("wide.sct"), path("wide-copy.sct")}, limit);
  EXPECT_EQ(wide.exitCode, 1);
  EXPECT_TRUE(contains(wide.err,
                       "sct: " + path("wide-copy.sct") +
                           ": image too large for memory (140001 x 3): it "
                           "needs 1.1 MiB, more than the memory limit of 1 "
                           "MiB (SCT_MEMORY_LIMIT=1M)\n"))
      << wide.err;
  EXPECT_FALSE(fileExists(path("wide-copy.sct")));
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
  // 4000 x 4000 CMYK: 64 MB of inks, kept as inks in the TIFF, the JPEG
  // (which holds its compressed bands until the end) and an SCT copy; and
  // as RGB in a PNG, 48 MB.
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
    const char* option;  // may be empty
    long pictureKilobytes;
  };
  // Made gray, the inks go through the colour steps a row at a time.
  for (const Case& test : {Case{"big.tif", "", 4000 * 4000 * 4 / 1024},
                           Case{"big.png", "", 4000 * 4000 * 3 / 1024},
                           Case{"big.jpg", "", 4000 * 4000 * 4 / 1024},
                           Case{"gray.png", "--gray", 4000 * 4000 * 4 / 1024},
                           Case{"copy.sct", "", 4000 * 4000 * 4 / 1024}}) {
    SCOPED_TRACE(test.output);
    std::vector<std::string> arguments = {"convert", "-j", "2"};
    if (*test.option != '\0') arguments.push_back(test.option);
    arguments.insert(arguments.end(), {path("big.sct"), path(test.output)});
    const long streamed =
        peakOf(runSctWithEnvironment(arguments, environment), peakFile);
    // The same conversion holding the whole picture holds more than the
    // picture; the streamed one, less than half of that, sanitizers and
    // all (they add to both).
    const long whole = peakOf(
        runProgramWithEnvironment(
            "/bin/sh",
            {"-c", "exec \"$0\" convert -j 2 $3 - \"$1\" < \"$2\"",
             SCT_EXECUTABLE, path(test.output), path("big.sct"), test.option},
            environment),
        peakFile);
    EXPECT_GT(whole, test.pictureKilobytes);
    EXPECT_LT(streamed, whole / 2);
  }
}

}  // namespace
