// `sct convert` to SCT: PNG and Netpbm pictures of every kind become gray
// or RGB SCT files whose bytes hold the picture, the round trip gives the
// pixels back, and inputs that are not pictures never become SCT files.
#include <png.h>
#include <unistd.h>

#include <functional>

#include <filesystem>

#include "cli_support.h"
#include "testhost/sct_builder.h"

namespace cli_test {
namespace {

using testhost::SctBuilder;

// Runs the `sct` program on small pictures built in a test folder and judges it from outside, by
// its exit code, its standard error and the bytes it writes. A typical test makes an Image or raw
// bytes, stores them with a helper such as netpbmBytes or writePng, calls runSct, then decodes the
// output through readSavedSct and compares it with the picture it began with. Several table tests
// reuse one output name from case to case, and two tests of failures also list the folder, so
// files made along the way have to be removed or expected there. Exit code 1 marks an input or
// output that failed, 2 a usage error.
class SaveTest : public CliTest {};

// An RGB picture in memory, filled from a pattern that differs in every
// channel, row and column.
Image patternImage(int32_t width, int32_t height) {
  Image image;
  image.width = width;
  image.height = height;
  image.channels = 3;
  for (int32_t row = 0; row < height; ++row) {
    for (int32_t column = 0; column < width; ++column) {
      for (int channel = 0; channel < 3; ++channel) {
        // Samples go in interleaved, channel by channel within a pixel, which is the order a P6
        // body needs. The cast keeps the sum modulo 256: row 1, column 2, channel 1 gives 41 + 34
        // + 89 + 3 = 167, and the last sample of a 64 x 64 picture, 3835, becomes 251.
        image.samples.push_back(
            static_cast<uint8_t>(row * 41 + column * 17 + channel * 89 + 3));
      }
    }
  }
  return image;
}

// A saved SCT file's separations, read by the format's layout alone; the
// writer pads odd widths to an even plane line.
Image readSavedSct(const std::string& file) {
  const SctFile sct = readSct(file);
  // A width of 5 has to be saved padded and a width of 4 not. EXPECT lets the function go on and
  // return the image, since gtest's ASSERT macros work only in functions that return void.
  EXPECT_EQ(sct.padded, sct.pixelsPerLine % 2 == 1) << file;
  return sct.image;
}

// The name field: the output's base name, --name's text, and nothing of a
// temporary file's path for standard output.
TEST_F(SaveTest, TheNameFieldHoldsNoFolderOfTheUsers) {
  writeBytes(path("in.pgm"), netpbmBytes("P5", 2, 2, 255, {1, 2, 3, 4}));
  struct Case {
    const char* reason;
    std::vector<std::string> options;
    std::string output;
    std::string field;  // up to the 0x00
  };
  const Case cases[] = {
      {"the base name", {}, "sub/scan.sct", "scan.sct"},
      {"--name", {"--name", "Job 42, cyan plate"}, "named.sct",
       "Job 42, cyan plate"},
      {"an empty --name", {"--name", ""}, "blank.sct", ""},
      {"standard output", {}, "-", ""},
  };
  // The folder has to exist before the first case runs, because a conversion into a folder that
  // does not exist fails with exit code 1.
  std::filesystem::create_directory(path("sub"));
  for (const Case& item : cases) {
    SCOPED_TRACE(item.reason);
    std::vector<std::string> arguments = {"convert"};
    arguments.insert(arguments.end(), item.options.begin(),
                     item.options.end());
    const bool toStdout = item.output == "-";
    arguments.push_back(path("in.pgm"));
    // Standard output has no extension to tell the format, so the `sct:` prefix names it.
    arguments.push_back(toStdout ? "sct:-" : path(item.output));
    const RunResult result = runSct(arguments);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::vector<uint8_t> bytes =
        toStdout ? std::vector<uint8_t>(result.out.begin(), result.out.end())
                 : readBytes(path(item.output));
    // Stops the test before begin() + 80 could run past the end of a short output.
    ASSERT_GE(bytes.size(), 80u);
    // The field is 80 bytes: the text, one 0x00, then spaces. For "scan.sct" the text fills bytes
    // 0 to 7, the zero is byte 8 and bytes 9 to 79 are spaces; for an empty name the zero is byte
    // 0. The field's text in a case may be at most 79 bytes long, or the zero would land outside
    // the vector.
    std::vector<uint8_t> expected(80, ' ');
    memcpy(expected.data(), item.field.data(), item.field.size());
    expected[item.field.size()] = 0;
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 80),
              expected);
  }
  // 80 letters are one more than fits beside the 0x00. The input is a valid picture, so the option
  // alone is to blame for the usage error.
  const RunResult tooLong = runSct({"convert", "--name", std::string(80, 'n'),
                                    path("in.pgm"), path("long.sct")});
  EXPECT_EQ(tooLong.exitCode, 2);
  EXPECT_NE(tooLong.err.find("--name holds at most 79 bytes"),
            std::string::npos)
      << tooLong.err;
  // A name makes sense only for SCT output, so giving one with a PNG output is a usage error too.
  const RunResult notSct =
      runSct({"convert", "--name", "x", path("in.pgm"), path("out.png")});
  EXPECT_EQ(notSct.exitCode, 2);
}

// Goes from PPM to SCT and back, checking the SCT file in between, so that two errors that cancel
// out on the way back still show.
TEST_F(SaveTest, PpmRoundTripGivesThePixelsBack) {
  // Width 4 is saved without padding, 5 and 1 with it; the pad byte must not come back as a pixel.
  for (const auto& [width, height] :
       std::vector<std::pair<int32_t, int32_t>>{{4, 3}, {5, 2}, {1, 1}}) {
    SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
    const Image picture = patternImage(width, height);
    writeBytes(path("in.ppm"),
               netpbmBytes("P6", width, height, 255, picture.samples));

    const RunResult save = runSct({"convert", path("in.ppm"), path("out.sct")});
    ASSERT_EQ(save.exitCode, 0) << save.err;
    // Compares the whole of standard error, so any further note or warning fails the test.
    EXPECT_EQ(save.err, assumedResolutionNote(path("out.sct")));
    expectSameImage(readSavedSct(path("out.sct")), picture);
    // The name field holds the output's name without its folder.
    const std::vector<uint8_t> saved = readBytes(path("out.sct"));
    // The explicit length 8 keeps the 0x00 in the expected string; without it the constructor
    // would stop after the seven characters of the name.
    EXPECT_EQ(std::string(saved.begin(), saved.begin() + 8),
              std::string("out.sct\0", 8));

    const RunResult load =
        runSct({"convert", path("out.sct"), path("back.ppm")});
    ASSERT_EQ(load.exitCode, 0) << load.err;
    // Compares whole files, so the tool's PPM header has to be spelled just as netpbmBytes spells
    // it.
    EXPECT_EQ(readBytes(path("back.ppm")), readBytes(path("in.ppm")));
  }
}

// One PNG to write and the picture and notes it must lead to. Rows are packed as PNG stores them,
// so a row of two 1-bit pixels takes one byte and a 16-bit sample takes two, most significant
// first.
struct PngInput {
  const char* reason;
  int colourType;
  int bitDepth;
  std::vector<uint8_t> rows;  // 2 x 2 pixels
  // Three bytes, red, green and blue, for each entry; empty for the other colour types.
  std::vector<uint8_t> palette;
  // One alpha byte per palette entry from the first on; entries beyond its end are opaque, so {0}
  // makes only entry 0 transparent.
  std::vector<uint8_t> transparency;
  Image expected;  // 2 x 2, gray or RGB
  // Whether the note about the dropped alpha is expected. A palette with transparent entries
  // counts as well as a real alpha channel.
  bool alphaNote;
};

// Takes 12 samples, three to a pixel, the top row first; gray2x2 takes four.
Image rgb2x2(std::vector<uint8_t> samples) {
  return makeImage(2, 2, 3, std::move(samples));
}

Image gray2x2(std::vector<uint8_t> samples) {
  return makeImage(2, 2, 1, std::move(samples));
}

// The alpha cases expect the colour samples unchanged, even where alpha is 0: nothing is blended
// with a background. In the 1-bit case 0x40 is binary 01 followed by padding, so the first row is
// 0, 255, and 0x80 gives 255, 0. A 16-bit sample is divided by 257, as 65535 is 255 x 257: 0x8080
// is 32896 and gives 128, and 0x7FFF is 32767, or 127.498 times 257, and gives 127.
TEST_F(SaveTest, EveryKindOfPngBecomesGrayOrRgb) {
  const PngInput cases[] = {
      {"8-bit RGB",
       PNG_COLOR_TYPE_RGB,
       8,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       {},
       {},
       rgb2x2({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}),
       false},
      {"8-bit gray stays one separation",
       PNG_COLOR_TYPE_GRAY,
       8,
       {0, 100, 200, 255},
       {},
       {},
       gray2x2({0, 100, 200, 255}),
       false},
      {"1-bit gray is expanded to levels 0 and 255",
       PNG_COLOR_TYPE_GRAY,
       1,
       {0x40, 0x80},
       {},
       {},
       gray2x2({0, 255, 255, 0}),
       false},
      {"RGBA loses its alpha with a note",
       PNG_COLOR_TYPE_RGBA,
       8,
       {1, 2, 3, 0, 4, 5, 6, 128, 7, 8, 9, 255, 10, 11, 12, 7},
       {},
       {},
       rgb2x2({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}),
       true},
      {"gray with alpha",
       PNG_COLOR_TYPE_GRAY_ALPHA,
       8,
       {10, 0, 20, 50, 30, 100, 40, 255},
       {},
       {},
       gray2x2({10, 20, 30, 40}),
       true},
      {"16-bit RGB is reduced to 8 bits, rounded",
       PNG_COLOR_TYPE_RGB,
       16,
       {0x12, 0x12, 0xAB, 0xAB, 0xFF, 0xFF,  // exact multiples of 257
        0x00, 0x00, 0x00, 0x80, 0x01, 0x7F,  // 128 -> 0, 383 -> 1
        0x80, 0x7F, 0x80, 0x81, 0x7F, 0xFF, 0x00, 0x01, 0xFE, 0xFF, 0x12, 0x34},
       {},
       {},
       rgb2x2({0x12, 0xAB, 0xFF, 0, 0, 1, 0x80, 0x80, 0x7F, 0, 0xFE, 0x12}),
       false},
      {"16-bit gray",
       PNG_COLOR_TYPE_GRAY,
       16,
       {0x00, 0x00, 0xFF, 0xFF, 0x80, 0x80, 0x40, 0x40},
       {},
       {},
       gray2x2({0, 255, 0x80, 0x40}),
       false},
      {"a palette is looked up",
       PNG_COLOR_TYPE_PALETTE,
       8,
       {0, 1, 1, 0},
       {9, 8, 7, 200, 100, 50},
       {},
       rgb2x2({9, 8, 7, 200, 100, 50, 200, 100, 50, 9, 8, 7}),
       false},
      {"a palette with transparent entries",
       PNG_COLOR_TYPE_PALETTE,
       8,
       {0, 1, 1, 0},
       {9, 8, 7, 200, 100, 50},
       {0},
       rgb2x2({9, 8, 7, 200, 100, 50, 200, 100, 50, 9, 8, 7}),
       true},
  };
  for (const PngInput& testCase : cases) {
    SCOPED_TRACE(testCase.reason);
    const std::string in = path("in.png");
    writePng(in, 2, 2, testCase.colourType, testCase.bitDepth, testCase.rows,
             testCase.palette, testCase.transparency);
    const RunResult result = runSct({"convert", in, path("out.sct")});
    // A failed conversion ends the whole test here. Going on would read the out.sct that the case
    // before left under the same name.
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // Every change that loses something is said, in the order it happens.
    std::string notes;
    if (testCase.bitDepth == 16) {
      notes += "sct: " + in + ": note: 16-bit samples reduced to 8 bits\n";
    }
    if (testCase.alphaNote) {
      notes += "sct: " + in +
               ": note: alpha channel dropped (transparency is not kept)\n";
    }
    notes += assumedResolutionNote(path("out.sct"));
    // The notes are compared as one string, so their order counts: the reduction to 8 bits, then
    // the alpha, then the resolution.
    EXPECT_EQ(result.err, notes);
    expectSameImage(readSavedSct(path("out.sct")), testCase.expected);
  }
}

struct NetpbmInput {
  const char* reason;
  std::string text;  // the whole file
  Image expected;    // 2 x 2, gray or RGB
};

// Builds the samples of a binary file from numbers 0 to 255. Appending char by char keeps a sample
// of 0, which would end the text if it stood in a string literal.
std::string binary(std::initializer_list<int> bytes) {
  std::string text;
  for (const int value : bytes) text += static_cast<char>(value);
  return text;
}

// Covers the binary kinds P5 and P6 and the plain kinds P2 and P3. With a maximum of 15 each
// sample is multiplied by 255 / 15 = 17, so 1 becomes 17 and 14 becomes 238. The 16-bit PPM holds
// the same samples as the 16-bit RGB PNG above and must give the same pixels.
TEST_F(SaveTest, EveryKindOfNetpbmBecomesGrayOrRgb) {
  const NetpbmInput cases[] = {
      {"binary PPM",
       "P6\n2 2\n255\n" + binary({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}),
       rgb2x2({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})},
      {"binary PGM, one separation", "P5 2 2 255 " + binary({0, 9, 99, 255}),
       gray2x2({0, 9, 99, 255})},
      {"comments between the header's numbers",
       "P5\n# made by hand\n2 # width\n2\n#maximum next\n255\n" +
           binary({1, 2, 3, 4}),
       gray2x2({1, 2, 3, 4})},
      {"plain PPM", "P3\n2 2\n255\n1 2 3  4 5 6\n7 8 9\n10 11 12\n",
       rgb2x2({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})},
      {"plain PGM with a small maximum, scaled to 255", "P2 2 2 15 0 1 14 15",
       gray2x2({0, 17, 238, 255})},
      {"16-bit PPM, most significant byte first, rounded",
       "P6 2 2 65535\n" +
           binary({0x12, 0x12, 0xAB, 0xAB, 0xFF, 0xFF, 0x00, 0x00,
                   0x00, 0x80, 0x01, 0x7F, 0x80, 0x7F, 0x80, 0x81,
                   0x7F, 0xFF, 0x00, 0x01, 0xFE, 0xFF, 0x12, 0x34}),
       rgb2x2({0x12, 0xAB, 0xFF, 0, 0, 1, 0x80, 0x80, 0x7F, 0, 0xFE, 0x12})},
  };
  for (const NetpbmInput& testCase : cases) {
    SCOPED_TRACE(testCase.reason);
    // The extension names the family; the reader takes any of its members.
    const std::string in = path("in.pnm");
    writeBytes(
        in, std::vector<uint8_t>(testCase.text.begin(), testCase.text.end()));
    const RunResult result = runSct({"convert", in, path("out.sct")});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The header's numbers, comments left out.
    std::string header = testCase.text.substr(0, 64);
    // Cuts from each '#' up to its newline but leaves the newline, which still separates the
    // numbers: "2 # width\n2" becomes "2 \n2". Every round removes one '#', so the loop ends. A
    // sample of value 35 looks like a '#' as well, but it lies behind the numbers, where a cut
    // changes nothing.
    for (size_t hash; (hash = header.find('#')) != std::string::npos;) {
      header.erase(hash, header.find('\n', hash) - hash);
    }
    unsigned width = 0, height = 0, maximum = 0;
    // Skips the two characters of the kind, such as P5; %u then passes over spaces and newlines
    // alike.
    ASSERT_EQ(sscanf(header.c_str() + 2, "%u %u %u", &width, &height, &maximum),
              3);
    std::string notes;
    // The note depends on the maximum in the file, not on the samples. A maximum of 15 is scaled
    // without a note.
    if (maximum > 255) {
      notes += "sct: " + in + ": note: 16-bit samples reduced to 8 bits\n";
    }
    notes += assumedResolutionNote(path("out.sct"));
    EXPECT_EQ(result.err, notes);
    expectSameImage(readSavedSct(path("out.sct")), testCase.expected);
  }
}

// A broken file and the start of the message it must cause. The name's extension matters: it
// decides as which format the file is read, so text named .png is reported as not being a PNG.
struct CorruptInput {
  const char* reason;
  std::string name;
  // Called when its case runs, to make the file's contents.
  std::function<std::vector<uint8_t>(const std::string& folder)> bytes;
  std::string problem;  // stderr after "sct: <in>: "
};

// A 4 x 4 gray TIFF whose directory comes first and whose two strips of
// two rows (8 bytes each) end the file, so that cutting it short cuts a
// strip; writers that put the directory last leave nothing to cut there.
std::vector<uint8_t> tiffWithStripsLast() {
  // The header: "II" for low byte first, the number 42, and the directory's offset, 8, right
  // behind these eight bytes.
  std::vector<uint8_t> bytes = {'I', 'I', 42, 0, 8, 0, 0, 0};
  // Appends the lowest `count` bytes of `value`, low byte first as "II" promises: put(138, 4) adds
  // 0x8A, 0, 0, 0.
  const auto put = [&](uint32_t value, int count) {
    for (int index = 0; index < count; ++index) {
      bytes.push_back(static_cast<uint8_t>(value >> (8 * index)));
    }
  };
  // A directory entry of 12 bytes. The last field holds the value itself if it fits in four bytes,
  // otherwise the offset of the values. A SHORT can be written as four bytes here because in this
  // byte order its two bytes come first.
  struct Entry {
    uint16_t tag;
    uint16_t type;  // 3 SHORT, 4 LONG
    uint32_t count;
    uint32_t value;
  };
  // Directory at 8: a count, 9 entries, the next offset; then the two
  // strip offsets at 122, the two byte counts at 130, the strips at 138.
  const Entry entries[] = {
      {256, 3, 1, 4}, {257, 3, 1, 4}, {258, 3, 1, 8},
      {259, 3, 1, 1}, {262, 3, 1, 1}, {273, 4, 2, 122},
      {277, 3, 1, 1}, {278, 3, 1, 2}, {279, 4, 2, 130},
  };
  // Must equal the number of entries. The directory takes 2 + 9 x 12 + 4 = 114 bytes and so ends
  // at 122. One more entry would move everything behind it by 12, and with it the offsets 122,
  // 130, 138 and 146 and the cuts the corrupt-input test makes.
  put(9, 2);
  for (const Entry& entry : entries) {
    put(entry.tag, 2);
    put(entry.type, 2);
    put(entry.count, 4);
    put(entry.value, 4);
  }
  // An offset of 0 says that no other directory follows.
  put(0, 4);
  // The two strip offsets, at byte 122: the first strip at 138, the second 8 bytes later at 146.
  put(138, 4);
  put(146, 4);
  // The two byte counts, at byte 130: two rows of four pixels make 8 bytes each.
  put(8, 4);
  put(8, 4);
  // Sixteen gray pixels from 0 to 240 bring the file to 154 bytes.
  for (uint8_t level = 0; level < 16; ++level) bytes.push_back(level * 16);
  return bytes;
}

// A literal passed here becomes a string only up to its first 0x00, so contents with a zero byte
// need another way in.
std::vector<uint8_t> textBytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Builds three intact files, derives the broken ones from them or from text, and converts each to
// the same out.sct. Sizes and offsets are taken from the files as written where a library decides
// them.
TEST_F(SaveTest, CorruptInputsCreateNoSctFile) {
  // A valid PNG to cut short.
  std::vector<uint8_t> rows;
  for (int i = 0; i < 64 * 64 * 3; ++i)
    rows.push_back(static_cast<uint8_t>(i * 7));
  writePng(path("whole.png"), 64, 64, PNG_COLOR_TYPE_RGB, 8, rows);
  const std::vector<uint8_t> whole = readBytes(path("whole.png"));
  // Removed once it is in memory, since the folder has to be empty at the end of the test.
  unlink(path("whole.png").c_str());

  // Works on a copy, because the cut cases still need the intact bytes.
  std::vector<uint8_t> badCrc = whole;
  // XOR with a value other than 0 always changes the byte, so the checksum stored with the chunk
  // no longer matches.
  badCrc[whole.size() / 2] ^= 0x55;  // inside the pixel data
  // A TIFF writer's directory comes after the pixels; its offset is in the
  // header.
  writeTiff(path("whole.tif"),
            tiffLayoutOf(makeImage(8, 8, 3, std::vector<uint8_t>(192, 9)), 2));
  const std::vector<uint8_t> tiff = readBytes(path("whole.tif"));
  unlink(path("whole.tif").c_str());
  // Puts the offset together from header bytes 4 to 7, lowest first, which holds for a file
  // written low byte first.
  const size_t tiffDirectory = tiff[4] | tiff[5] << 8 | tiff[6] << 16 |
                               static_cast<size_t>(tiff[7]) << 24;
  const std::vector<uint8_t> stripsLast = tiffWithStripsLast();
  // Makes a function that returns the first `length` bytes. It keeps a reference to the vector,
  // not a copy, so pass only vectors that outlive the table, never a temporary; the length may not
  // exceed the vector's size.
  const auto cut = [](const std::vector<uint8_t>& bytes, size_t length) {
    return [&bytes, length](const std::string&) {
      return std::vector<uint8_t>(bytes.begin(),
                                  bytes.begin() + static_cast<long>(length));
    };
  };
  const auto nothing = [](const std::string&) {
    return std::vector<uint8_t>();
  };

  // The cuts sit at the edges of each format's parts. A PNG's signature is 8 bytes and its end
  // chunk 12, so dropping 12 ends the file right after the pixel data. In the TIFF, 20 bytes into
  // the directory is past the count and one entry. In the strip file 151 falls within the second
  // strip, bytes 146 to 153, and 140 within the first. The last plain PGM is padded with blanks:
  // it has enough bytes for two samples, so the fault shows only when the second is looked for.
  const CorruptInput cases[] = {
      {"a PNG cut in half", "cut.png", cut(whole, whole.size() / 2),
       "truncated: the file ends after " + grouped(whole.size() / 2) +
           " bytes, inside its IDAT chunk"},
      {"a PNG without its end", "noend.png", cut(whole, whole.size() - 12),
       "truncated: the file ends after " + grouped(whole.size() - 12) +
           " bytes, after its IDAT chunk"},
      {"a PNG cut inside its signature", "five.png", cut(whole, 5),
       "truncated: the file ends after 5 bytes, inside its signature"},
      {"a PNG of its signature only", "eight.png", cut(whole, 8),
       "truncated: the file ends after 8 bytes, after its signature"},
      {"a PNG whose pixel data is damaged", "damaged.png",
       [&](const std::string&) { return badCrc; }, "corrupt PNG: "},
      {"text named .png", "text.png",
       [](const std::string&) { return textBytes("hello, world"); },
       "not a PNG file (no PNG signature)"},
      {"an empty PNG", "empty.png", nothing, "is empty"},
      {"an empty TIFF", "empty.tif", nothing, "is empty"},
      {"an empty JPEG", "empty.jpg", nothing, "is empty"},
      {"a TIFF cut inside its header", "header.tif", cut(tiff, 6),
       "truncated: the file ends after 6 bytes, inside its header"},
      {"a TIFF cut before its directory", "nodirectory.tif",
       cut(tiff, tiffDirectory - 1),
       "truncated: the file ends after " + grouped(tiffDirectory - 1) +
           " bytes, before its image directory at byte " +
           grouped(tiffDirectory)},
      {"a TIFF cut inside its directory", "halfdirectory.tif",
       cut(tiff, tiffDirectory + 20),
       "truncated: the file ends after " + grouped(tiffDirectory + 20) +
           " bytes, inside its image directory"},
      {"a TIFF cut inside its last strip", "strip.tif",
       cut(stripsLast, stripsLast.size() - 3),
       "truncated: the file ends after 151 bytes, inside strip 2 of 2"},
      {"a TIFF cut inside its first strip", "firststrip.tif",
       cut(stripsLast, 140),
       "truncated: the file ends after 140 bytes, inside strip 1 of 2"},
      {"a PPM whose body is short", "short.ppm",
       [](const std::string&) { return textBytes("P6 2 2 255\n123456789"); },
       "truncated: the header claims 2 x 2 pixels, 12 bytes of samples, but "
       "only 9 bytes follow it"},
      {"a PPM with a word for its width", "word.ppm",
       [](const std::string&) { return textBytes("P6 two 2 255\n"); },
       "not a valid Netpbm file: the width is not a number"},
      {"a PGM of maximum 0", "zero.pgm",
       [](const std::string&) { return textBytes("P5 1 1 0\n\x01"); },
       "the maximum sample value 0 is outside 1 to 65535"},
      {"a sample above the maximum", "above.pgm",
       [](const std::string&) { return textBytes("P5 1 1 100\n\xC8"); },
       "sample value 200 exceeds the maximum 100 in row 1 of 1"},
      {"a plain PPM that stops early", "plain.ppm",
       [](const std::string&) { return textBytes("P3 1 1 255 1 2"); },
       "truncated: the header claims 1 x 1 pixels, 3 samples, but only 4 "
       "bytes follow it (a plain sample takes at least two)"},
      {"a plain PGM whose last sample is missing", "lastword.pgm",
       [](const std::string&) { return textBytes("P2 1 2 255 1        "); },
       "truncated: the file ends before the sample"},
      {"a PBM bitmap", "bits.pbm.ppm",
       [](const std::string&) { return textBytes("P4 8 1\n\xFF"); },
       "PBM bitmaps are not supported (only PPM and PGM)"},
      {"an empty PPM", "empty.ppm", nothing, "is empty"},
      {"a PPM of width 0", "none.ppm",
       [](const std::string&) { return textBytes("P6 0 5 255\n"); },
       "the image is empty (0 x 5)"},
  };
  for (const CorruptInput& testCase : cases) {
    SCOPED_TRACE(testCase.reason);
    const std::string in = path(testCase.name);
    writeBytes(in, testCase.bytes(folder()));
    const RunResult result = runSct({"convert", in, path("out.sct")});
    EXPECT_EQ(result.exitCode, 1);
    const std::string prefix = "sct: " + in + ": " + testCase.problem;
    // rfind from position 0 can match only at the start, so this asks whether the message begins
    // with the prefix.
    EXPECT_EQ(result.err.rfind(prefix, 0), 0u) << result.err;
    // A message that names where a file ends says nothing after it.
    if (testCase.problem.rfind("truncated: the file", 0) == 0 ||
        testCase.problem == "is empty") {
      EXPECT_EQ(result.err, prefix + "\n");
    }
    EXPECT_EQ(lines(result.err).size(), 1u) << result.err;
    EXPECT_FALSE(fileExists(path("out.sct")));
    // Leaves nothing of this case for the folder check after the loop.
    unlink(in.c_str());
  }
  // Looks at the whole folder, so a temporary file left under some other name is found too.
  EXPECT_TRUE(folderEntries(folder()).empty());
}

// Without --rgb an SCT file stays what it is (model_test.cpp).
TEST_F(SaveTest, SctToSctWithRgbWidensGrayAndCmyk) {
  // The arguments are separations, rows and columns, so this is a gray picture 3 pixels wide and 2
  // high; its odd width is saved padded.
  const SctBuilder gray(1, 2, 3);
  writeBytes(path("gray.sct"), gray.bytes());
  ASSERT_EQ(
      runSct({"convert", "--rgb", path("gray.sct"), path("rgb.sct")}).exitCode,
      0);
  Image expected;
  expected.width = 3;
  expected.height = 2;
  expected.channels = 1;
  for (int32_t row = 0; row < 2; ++row) {
    for (int32_t column = 0; column < 3; ++column) {
      expected.samples.push_back(gray.sample(row, 0, column));
    }
  }
  expectSameImage(readSavedSct(path("rgb.sct")), grayAsRgb(expected));

  // CMYK comes through the colour library as 32-bit pixels; the save takes
  // them as they look.
  const SctBuilder cmyk(4, 2, 2);
  writeBytes(path("cmyk.sct"), cmyk.bytes());
  // The expected pixels come from the tool's own PPM of the same file. The test therefore shows
  // that the two outputs agree, not which RGB values the inks should give.
  ASSERT_EQ(runSct({"convert", path("cmyk.sct"), path("cmyk.ppm")}).exitCode,
            0);
  ASSERT_EQ(runSct({"convert", "--rgb", path("cmyk.sct"), path("cmyk-rgb.sct")})
                .exitCode,
            0);
  expectSameImage(readSavedSct(path("cmyk-rgb.sct")),
                  readNetpbm(path("cmyk.ppm")));
}

TEST_F(SaveTest, SavingOverALongerFileLeavesOnlyTheNewOne) {
  // Far longer than the new file, so a save that wrote into the old one without shortening it
  // would leave a tail of 0xAA.
  writeBytes(path("out.sct"), std::vector<uint8_t>(100000, 0xAA));
  const Image picture = patternImage(4, 2);
  writeBytes(path("in.ppm"), netpbmBytes("P6", 4, 2, 255, picture.samples));
  ASSERT_EQ(runSct({"convert", path("in.ppm"), path("out.sct")}).exitCode, 0);
  expectSameImage(readSavedSct(path("out.sct")), picture);
}

TEST_F(SaveTest, FailedWritesAreReportedAndLeaveNoPartialFile) {
  // 64 x 64 x 3 is 12,288 bytes of samples, three times the 4096 bytes an output file may reach in
  // the runs below. The test writes its inputs itself, outside that limit.
  const Image picture = patternImage(64, 64);
  writeBytes(path("in.ppm"), netpbmBytes("P6", 64, 64, 255, picture.samples));
  // The header fits, the lines do not: the system's reason, as for every
  // other format.
  const RunResult sct =
      runSct({"convert", path("in.ppm"), path("out.sct")}, 4096);
  EXPECT_EQ(sct.exitCode, 1);
  EXPECT_EQ(sct.err, "sct: " + path("out.sct") +
                         ": cannot write the SCT file: File too large\n");
  EXPECT_FALSE(fileExists(path("out.sct")));

  // The tool's own writers meet the same limit.
  writeBytes(path("in.sct"), SctBuilder(3, 64, 64).bytes());
  const RunResult ppm =
      runSct({"convert", path("in.sct"), path("out.ppm")}, 4096);
  EXPECT_EQ(ppm.exitCode, 1);
  EXPECT_EQ(ppm.err.rfind("sct: " + path("out.ppm") + ": cannot write: ", 0),
            0u)
      << ppm.err;
  // Only the two inputs may be left: neither the output nor a temporary file.
  EXPECT_EQ(folderEntries(folder()),
            std::vector<std::string>({"in.ppm", "in.sct"}));
  // Without compression the TIFF is sure to pass the limit; compressed, this picture might fit.
  const RunResult tiff = runSct(
      {"convert", "--compression", "none", path("in.sct"), path("out.tif")},
      4096);
  EXPECT_EQ(tiff.exitCode, 1);
  EXPECT_EQ(tiff.err.rfind(
                "sct: " + path("out.tif") + ": cannot write the TIFF: ", 0),
            0u)
      << tiff.err;
  EXPECT_NE(tiff.err.find("(File too large)"), std::string::npos) << tiff.err;
  EXPECT_EQ(folderEntries(folder()),
            std::vector<std::string>({"in.ppm", "in.sct"}));

  // A device that is always full: the link stays, nothing else appears.
  if (access("/dev/full", W_OK) == 0) {
    // The link gives the full device a name in the test folder that ends in .sct, so the format is
    // chosen as for an ordinary file.
    ASSERT_EQ(symlink("/dev/full", path("full.sct").c_str()), 0);
    const RunResult full =
        runSct({"convert", path("in.ppm"), path("full.sct")});
    EXPECT_EQ(full.exitCode, 1);
    EXPECT_EQ(full.err, "sct: " + path("full.sct") +
                            ": cannot write the SCT file: No space left on "
                            "device\n");
    // The option takes precedence over the link's .sct extension, so the same full device is met
    // by the JPEG writer.
    const RunResult jpeg = runSct(
        {"convert", "--format", "jpg", path("in.ppm"), path("full.sct")});
    EXPECT_EQ(jpeg.exitCode, 1);
    // The writer holds its compressed bands until the tables for the whole
    // image are known; the message names the band's rows it could not
    // write.
    EXPECT_EQ(jpeg.err.rfind("sct: " + path("full.sct") +
                                 ": cannot write the JPEG: No space left on "
                                 "device (rows 0 to ",
                             0),
              0u)
        << jpeg.err;
  }
}

TEST_F(SaveTest, FileThatCannotBeCreatedIsNamedWithTheFiltersCode) {
  writeBytes(path("in.ppm"), netpbmBytes("P6", 1, 1, 255, {1, 2, 3}));
  // The folder `missing` is never made. The message has to carry the filter's code as well as the
  // system's reason.
  const RunResult result =
      runSct({"convert", path("in.ppm"), path("missing/out.sct")});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err, "sct: " + path("missing/out.sct") +
                            ": cannot create the file (FLT_ERR_FILE_CREATE, "
                            "-14): No such file or directory\n");
}

TEST_F(SaveTest, TestcardDrawsBarsAndRampsInEveryFormat) {
  const RunResult ppm =
      runSct({"testcard", "--width", "16", "--height", "8", path("card.ppm")});
  ASSERT_EQ(ppm.exitCode, 0) << ppm.err;
  // The PPM is checked point by point here and then serves as the reference for the SCT and PNG
  // cards. Points are given as row, column, channel; of the 8 rows, row 0 lies in the bars, row 4
  // in the gray ramp and row 7 in the blue one.
  const Image card = readNetpbm(path("card.ppm"));
  ASSERT_EQ(card.width, 16);
  ASSERT_EQ(card.height, 8);
  // Top left: the white bar; top right: the black one.
  EXPECT_EQ(card.at(0, 0, 0), 255);
  EXPECT_EQ(card.at(0, 0, 2), 255);
  EXPECT_EQ(card.at(0, 15, 0), 0);
  // The gray ramp below the bars runs from 0 to 255.
  EXPECT_EQ(card.at(4, 0, 1), 0);
  EXPECT_EQ(card.at(4, 15, 1), 255);
  // The blue ramp at the bottom has no red or green.
  EXPECT_EQ(card.at(7, 15, 2), 255);
  EXPECT_EQ(card.at(7, 15, 0), 0);

  // Through the filter's writer and back, and through PNG: the same pixels.
  ASSERT_EQ(runSct({"testcard", "--width=16", "--height=8", path("card.sct")})
                .exitCode,
            0);
  // The sizes are given as --width=16 here and as --width 16 elsewhere, in both orders, so both
  // spellings of an option are tried.
  expectSameImage(readSavedSct(path("card.sct")), card);
  ASSERT_EQ(
      runSct({"testcard", "--height", "8", "--width", "16", path("card.png")})
          .exitCode,
      0);
  expectSameImage(readPng(path("card.png")).image, card);

  // Without sizes the card is 640 x 480; the 24 is three separations of 8 bits.
  const RunResult info = runSct({"testcard", path("default.sct")});
  ASSERT_EQ(info.exitCode, 0) << info.err;
  EXPECT_NE(runSct({"info", path("default.sct")}).out.find(": 640 x 480, 24"),
            std::string::npos);

  // An extension that names no output format is a usage error, hence exit code 2 rather than 1.
  const RunResult unknown = runSct({"testcard", path("card.bmp")});
  EXPECT_EQ(unknown.exitCode, 2) << "a usage error";
  EXPECT_EQ(
      unknown.err.rfind(
          "sct: " + path("card.bmp") + ": unknown output format '.bmp'", 0),
      0u);
}

}  // namespace
}  // namespace cli_test
