// `sct convert` from SCT: every pixel of gray, RGB and CMYK files reaches
// PPM, PGM, PNM and PNG as the file holds it, and failures leave nothing
// behind.
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include "cli_support.h"
#include "testhost/sct_builder.h"

namespace cli_test {
namespace {

using testhost::SctBuilder;

class LoadTest : public CliTest {};

struct Rgb {
  uint8_t red, green, blue;
  bool operator==(const Rgb& other) const {
    return red == other.red && green == other.green && blue == other.blue;
  }
};

// The colour a pixel of the file shows, computed from the format alone:
// gray as it is; red, green, blue planes; CMYK stored complemented (255 no
// ink), so light = stored colour sample x stored black / 255, rounded.
Rgb expectedColour(const SctBuilder& file, int32_t row, int32_t column) {
  // A count other than 1 or 3 is taken as four planes, with black in plane 3, so a new kind of
  // builder file needs its own branch here.
  const int planes = file.planeCount();
  if (planes == 1) {
    const uint8_t level = file.sample(row, 0, column);
    return {level, level, level};
  }
  if (planes == 3) {
    return {file.sample(row, 0, column), file.sample(row, 1, column),
            file.sample(row, 2, column)};
  }
  const unsigned black = file.sample(row, 3, column);
  auto light = [&](int plane) {
    // Adding 127, just under half of 255, before the integer division rounds to the nearest level.
    // With a stored sample of 200 and black of 128, 25600 + 127 = 25727, and 25727 / 255 gives 100
    // (100.39 before rounding). The largest case, 255 x 255 + 127, still gives 255, so the cast
    // loses nothing.
    return static_cast<uint8_t>(
        (file.sample(row, plane, column) * black + 127) / 255);
  };
  return {light(0), light(1), light(2)};
}

// The ASSERT macros return from this helper alone: a mismatch marks the test failed and stops at
// the first bad pixel, but the calling test goes on. The size checks come first so that the loops,
// bounded by the image, also stay inside the file's rows and columns.
void expectPixels(const Image& image, const SctBuilder& file) {
  ASSERT_EQ(image.width, file.pixelsPerLine());
  ASSERT_EQ(image.height, file.lineCount());
  for (int32_t row = 0; row < image.height; ++row) {
    for (int32_t column = 0; column < image.width; ++column) {
      const Rgb expected = expectedColour(file, row, column);
      // A one-channel image has its level repeated three times, which matches the equal triple
      // expectedColour gives for gray. One comparison thus serves PGM and gray PNG as well as the
      // colour formats.
      const Rgb actual =
          image.channels == 1
              ? Rgb{image.at(row, column, 0), image.at(row, column, 0),
                    image.at(row, column, 0)}
              : Rgb{image.at(row, column, 0), image.at(row, column, 1),
                    image.at(row, column, 2)};
      // The unary plus turns each uint8_t into an int; without it the stream would print the
      // samples as characters.
      ASSERT_TRUE(actual == expected)
          << "pixel " << column << ", " << row << ": got " << +actual.red << " "
          << +actual.green << " " << +actual.blue << ", expected "
          << +expected.red << " " << +expected.green << " " << +expected.blue;
    }
  }
}

struct LoadCase {
  // More than a label for the trace: PpmHoldsEveryPixelOfTheFile picks the expected stderr by how
  // this text begins.
  const char* reason;
  SctBuilder file;
};

// Both the PPM and the PNG test run this whole table, so a case added here must convert with exit
// code 0 in both. The builder's arguments are planes, lines and pixels per line, in that order.
std::vector<LoadCase> loadCases() {
  return {
      {"gray, odd width, unpadded", SctBuilder(1, 3, 5)},
      {"gray, padded lines", SctBuilder(1, 4, 3).padded()},
      {"RGB, even width", SctBuilder(3, 2, 4)},
      {"RGB, odd width, padded as other readers write it",
       SctBuilder(3, 3, 5).padded()},
      {"CMYK, through the colour library", SctBuilder(4, 3, 3)},
      {"CMYK, the extremes: no ink is white, full ink is black",
       SctBuilder(4, 1, 2).samples([](int32_t, int, int32_t column) {
         // Every plane gets the same value, black included: column 0 works out as 255 x 255 / 255
         // = 255, white, and column 1 as 0, black.
         return static_cast<uint8_t>(column == 0 ? 255 : 0);
       })},
  };
}

TEST_F(LoadTest, PpmHoldsEveryPixelOfTheFile) {
  for (const LoadCase& testCase : loadCases()) {
    SCOPED_TRACE(testCase.reason);
    writeBytes(path("in.sct"), testCase.file.bytes());
    const RunResult result =
        runSct({"convert", path("in.sct"), path("out.ppm")});
    // This must end the test, because out.ppm is reused from case to case: after a failed run the
    // file read below could be the previous case's picture.
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::string kind = testCase.reason;
    // rfind with position 0 tests for a prefix. Cases starting with "gray" expect a note naming
    // the output, those starting with "CMYK" a note naming the input, and the others an empty
    // stderr.
    EXPECT_EQ(result.err,
              kind.rfind("gray", 0) == 0
                  ? "sct: " + path("out.ppm") + ": note: gray written as RGB\n"
              : kind.rfind("CMYK", 0) == 0
                  ? "sct: " + path("in.sct") +
                        ": note: CMYK converted to RGB by the plain formula "
                        "(no CMYK profile)\n"
                  : "");
    const Image image = readNetpbm(path("out.ppm"));
    EXPECT_EQ(image.channels, 3);
    expectPixels(image, testCase.file);
  }
}

// A scan cut short converts when the user allows it, every row the header
// claims, and the user is told: the rows past the end are black, not the
// picture.
TEST_F(LoadTest, FileEndingBeforeItsLastRowConvertsWithANote) {
  // RGB, 4 lines of 2 pixels: 6 bytes a line; the file keeps 1.5 lines.
  const SctBuilder full(3, 4, 2);
  // Same dimensions as `full`, which stays uncut to supply the expected samples.
  writeBytes(path("in.sct"), SctBuilder(3, 4, 2).truncateTo(2048 + 9).bytes());
  const RunResult result =
      runSct({"convert", "--allow-truncated", path("in.sct"), path("out.ppm")});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // The shortfall counts padded lines of 9 bytes, 3 for each plane, not the 6 the builder wrote: 4
  // x 9 = 36, less the 9 bytes kept, leaves 27. By that count row 0 is whole and rows 1 to 3 are
  // missing, hence "rows from 1".
  EXPECT_EQ(result.err, "sct: " + path("in.sct") +
                            ": note: the data area is padded lines, 27 bytes "
                            "short: rows from 1 are black "
                            "(--allow-truncated)\n");
  const Image image = readNetpbm(path("out.ppm"));
  ASSERT_EQ(image.height, 4);
  // The file's one whole line is its top row; the last three rows hold
  // nothing but the zeros the loader put where the file ended.
  for (int32_t column = 0; column < 2; ++column) {
    // Only red is compared in the top row.
    EXPECT_EQ(image.at(0, column, 0), full.sample(0, 0, column));
    // The check for zeros starts at row 2; row 1, where the kept bytes end if lines are 6 bytes
    // long, is not examined.
    for (int32_t row = 2; row < 4; ++row) {
      for (int channel = 0; channel < 3; ++channel) {
        EXPECT_EQ(image.at(row, column, channel), 0);
      }
    }
  }
}

TEST_F(LoadTest, PngKeepsGrayAsGrayAndCarriesTheResolution) {
  for (const LoadCase& testCase : loadCases()) {
    SCOPED_TRACE(testCase.reason);
    writeBytes(path("in.sct"), testCase.file.bytes());
    const RunResult result =
        runSct({"convert", path("in.sct"), path("out.png")});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const PngFile png = readPng(path("out.png"));
    EXPECT_EQ(png.bitDepth, 8);
    EXPECT_EQ(png.colourType, testCase.file.planeCount() == 1
                                  ? PNG_COLOR_TYPE_GRAY
                                  : PNG_COLOR_TYPE_RGB);
    expectPixels(png.image, testCase.file);
    // The builder's sizes give 3.4133333 by 2.6666666 mm; pHYs holds what
    // they give to the nearest pixel per metre, not the probe's whole
    // pixels per inch.
    const double xPerInch = testCase.file.pixelsPerLine() / (3.4133333 / 25.4);
    const double yPerInch = testCase.file.lineCount() / (2.6666666 / 25.4);
    EXPECT_TRUE(png.hasPhys);
    EXPECT_EQ(png.xPixelsPerMetre,
              static_cast<uint32_t>(std::lround(xPerInch / 0.0254)));
    EXPECT_EQ(png.yPixelsPerMetre,
              static_cast<uint32_t>(std::lround(yPerInch / 0.0254)));
  }
}

// The pHYs chunk stores both axes as unsigned numbers, so a negative value has no form in it. The
// conversion must still succeed, just without the chunk.
TEST_F(LoadTest, ResolutionThatIsNotPositiveLeavesPhysOut) {
  // A width of -1 inch gives a negative horizontal resolution.
  writeBytes(path("in.sct"),
             SctBuilder(3, 2, 2).units(1).widthInUnits("-1.0").bytes());
  ASSERT_EQ(runSct({"convert", path("in.sct"), path("out.png")}).exitCode, 0);
  EXPECT_FALSE(readPng(path("out.png")).hasPhys);
}

TEST_F(LoadTest, PgmAndPnmFollowTheImagesDepth) {
  const SctBuilder gray(1, 2, 3);
  const SctBuilder colour(3, 2, 3);
  writeBytes(path("gray.sct"), gray.bytes());
  writeBytes(path("colour.sct"), colour.bytes());

  ASSERT_EQ(runSct({"convert", path("gray.sct"), path("gray.pgm")}).exitCode,
            0);
  const Image pgm = readNetpbm(path("gray.pgm"));
  EXPECT_EQ(pgm.channels, 1);
  expectPixels(pgm, gray);

  ASSERT_EQ(runSct({"convert", path("gray.sct"), path("gray.pnm")}).exitCode,
            0);
  // Equal bytes show that a gray image sent to .pnm comes out as the PGM already checked above, so
  // its pixels need no second comparison.
  EXPECT_EQ(readBytes(path("gray.pnm")), readBytes(path("gray.pgm")));

  ASSERT_EQ(
      runSct({"convert", path("colour.sct"), path("colour.pnm")}).exitCode, 0);
  const Image pnm = readNetpbm(path("colour.pnm"));
  EXPECT_EQ(pnm.channels, 3);
  expectPixels(pnm, colour);

  // Upper-case extensions name the same formats.
  ASSERT_EQ(runSct({"convert", path("gray.sct"), path("GRAY.PPM")}).exitCode,
            0);
  // Three channels from a gray input show that .PPM was taken as PPM, which holds colour even when
  // the picture has none.
  EXPECT_EQ(readNetpbm(path("GRAY.PPM")).channels, 3);
}

TEST_F(LoadTest, PgmRefusesColourAndKeepsAnOldOutput) {
  writeBytes(path("colour.sct"), SctBuilder(3, 2, 3).bytes());
  writeBytes(path("out.pgm"), {'o', 'l', 'd'});
  const RunResult result =
      runSct({"convert", path("colour.sct"), path("out.pgm")});
  EXPECT_EQ(result.exitCode, 1);
  // Only the start of the message is fixed here; the text after "gray images only" may change
  // without failing the test.
  EXPECT_EQ(result.err.rfind(
                "sct: " + path("out.pgm") + ": PGM holds gray images only", 0),
            0u)
      << result.err;
  EXPECT_EQ(readBytes(path("out.pgm")), std::vector<uint8_t>({'o', 'l', 'd'}));
  // The exact listing also catches a stray temporary file beside the old output, which the byte
  // comparison above would miss.
  EXPECT_EQ(folderEntries(folder()),
            std::vector<std::string>({"colour.sct", "out.pgm"}));
}

struct FailureCase {
  const char* reason;
  std::string input;  // file name in the folder; created unless `absent`
  std::vector<uint8_t> bytes;
  bool absent;
  std::string output;   // file name in the folder
  std::string message;  // stderr after "sct: ", with {in} and {out}
};

// Works on its own copy of the text and replaces every {in} before any {out}. Each search starts
// again from the beginning, so neither path may contain its own placeholder, or the loop would not
// end.
std::string expand(std::string text, const std::string& in,
                   const std::string& out) {
  for (size_t at; (at = text.find("{in}")) != std::string::npos;) {
    text.replace(at, 4, in);
  }
  for (size_t at; (at = text.find("{out}")) != std::string::npos;) {
    text.replace(at, 5, out);
  }
  return text;
}

TEST_F(LoadTest, FailuresNameTheFileAndLeaveNoOutput) {
  // In the huge case, 100,000 pixels padded to 100,001 bytes a plane make 300,003 bytes a line;
  // times 2,000,000,000 lines, that is the 600,006,000,000,000 bytes reported, since no data lines
  // are written.
  const FailureCase cases[] = {
      {"the probe refuses the header", "bad.sct",
       SctBuilder().signature('C', 'X').bytes(), false, "out.png",
       "{in}: not an SCT file: no \"CT\" signature at byte 80 (found 'C' "
       "(0x43) 'X' (0x58))"},
      {"the loader refuses a width of 0 with lines to read", "empty.sct",
       SctBuilder(3, 2, 0).bytes(), false, "out.ppm",
       "{in}: not an SCT image: the pixels-per-line field (bytes 1068-1079) "
       "holds 0, with 2 lines to read"},
      {"no lines at all", "nolines.sct", SctBuilder(3, 0, 4).bytes(), false,
       "out.ppm", "{in}: the image holds no pixels (4 x 0)"},
      {"a header claiming far more than its file holds", "huge.sct",
       SctBuilder(3, 2000000000, 100000).dataLines(0).bytes(), false, "out.ppm",
       "{in}: truncated: the data area is 600,006,000,000,000 bytes short, "
       "2000000000 of 2000000000 rows are missing; --allow-truncated converts "
       "it with them black"},
      {"no such input",
       "absent.sct",
       {},
       true,
       "out.png",
       "{in}: cannot open: No such file or directory"},
      {"content of no known format",
       "in.tga",
       {1, 2, 3},
       false,
       "out.png",
       "{in}: not a picture sct reads: no PNG, TIFF, JPEG or Netpbm "
       "signature, and the filter module does not take it as SCT"},
      {"output in a folder that does not exist", "in.sct", SctBuilder().bytes(),
       false, "missing/out.png",
       "{out}: cannot create: No such file or directory"},
  };
  for (const FailureCase& testCase : cases) {
    SCOPED_TRACE(testCase.reason);
    const std::string in = path(testCase.input);
    const std::string out = path(testCase.output);
    if (!testCase.absent) writeBytes(in, testCase.bytes);
    // Taken after the input is written and before the run, so the input counts as expected and
    // anything the run adds or removes shows up as a difference.
    const std::vector<std::string> before = folderEntries(folder());

    const RunResult result = runSct({"convert", in, out});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "sct: " + expand(testCase.message, in, out) + "\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(folderEntries(folder()), before) << "output left behind";
    // Removes the input so that the next case starts without it. The checks above are EXPECTs, so
    // a failing case still gets here and the remaining cases still run.
    if (!testCase.absent) unlink(in.c_str());
  }
}

TEST_F(LoadTest, OutputThatIsAFolderIsRefused) {
  writeBytes(path("in.sct"), SctBuilder().bytes());
  // The directory takes the output's own name, so the path exists but cannot be replaced as a
  // file; the case above with a missing parent folder fails for a different reason.
  ASSERT_EQ(mkdir(path("out.png").c_str(), 0755), 0);
  const RunResult result = runSct({"convert", path("in.sct"), path("out.png")});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err, "sct: " + path("out.png") + ": is a directory\n");
}

}  // namespace
}  // namespace cli_test
