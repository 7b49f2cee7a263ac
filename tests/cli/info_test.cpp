// `sct info`: the line and the JSON object per file, exit codes, and the
// messages for files the probe refuses or the host cannot open.
#include <png.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli_support.h"
#include "testhost/sct_builder.h"

namespace cli_test {
namespace {

using testhost::SctBuilder;

class InfoTest : public CliTest {};

// One file the probe accepts, with both forms of the expected report. The test writes file, runs
// info twice and compares summary with the whole text line and json with the rest of the object.
struct AcceptedCase {
  const char* reason;
  SctBuilder file;
  const char* summary;                      // the text line after "<path>: "
  std::map<std::string, std::string> json;  // all but the two sizes
  // Kept as numbers and not in json, because the test compares the parsed values and not the
  // digits printed.
  double widthInches, heightInches;
};

// The probe's seven fields as the JSON object gives them.
struct Probed {
  int32_t width, height, bitsPerPixel;
  // Each row counts as a multiple of 4 bytes here: 641 gray pixels take 644, and 150 rows make
  // 96600. The file's own data area for the same picture is 96150 bytes.
  uint64_t imageBytes;
  // Pixels divided by the size in inches, with the fraction dropped: 641 pixels over 2.0 inches
  // are 320, not 320.5.
  int32_t xResolution, yResolution;
};

// The members of the JSON object for a file named "test.sct" in its header,
// all but the two sizes in inches.
std::map<std::string, std::string> members(const Probed& probed,
                                           const std::string& model,
                                           const std::string& units,
                                           const std::string& layout,
                                           int64_t dataBytes, uint64_t expected,
                                           uint64_t missing) {
  // The separation count follows from the model, since bitsPerPixel is 24 for both RGB and CMYK.
  // Every layout but "unpadded" is reported with padded lines, cut files included. The subtraction
  // for trailing bytes is unsigned and must run only when the data is at least as long as
  // expected, as in 13 - 8 = 5; a short file can have a negative dataBytes, which would wrap to a
  // huge number.
  return {{"width", std::to_string(probed.width)},
          {"height", std::to_string(probed.height)},
          {"bitsPerPixel", std::to_string(probed.bitsPerPixel)},
          {"imageBytes", std::to_string(probed.imageBytes)},
          {"xResolution", std::to_string(probed.xResolution)},
          {"yResolution", std::to_string(probed.yResolution)},
          {"separations", model == "gray"  ? "1"
                          : model == "RGB" ? "3"
                                           : "4"},
          {"colorModel", model},
          {"units", units},
          {"name", "test.sct"},
          {"layout", layout},
          {"dataBytes", std::to_string(dataBytes)},
          {"expectedDataBytes", std::to_string(expected)},
          {"missingBytes", std::to_string(missing)},
          {"trailingBytes",
           std::to_string(layout == "trailing"
                              ? static_cast<uint64_t>(dataBytes) - expected
                              : 0)},
          {"lines", layout == "unpadded" ? "unpadded" : "padded"},
          {"deviations", ""}};
}

// Runs each file through info as text and as JSON and holds both to exact equality, so an added,
// lost or reworded field fails the test. The exit status is 0 even for short files: missing data
// is reported, not refused.
TEST_F(InfoTest, ReportsTheProbesRecordAsTextAndJson) {
  // The builder's sizes unless a case sets its own: 3.4133333 x 2.6666666 mm.
  const double builderWidth = 3.4133333 / 25.4;
  // Written as a division in double precision, because the sizes are checked later with no
  // tolerance: 2.6666666 / 25.4 and a rounded 0.105 are different doubles.
  const double builderHeight = 2.6666666 / 25.4;
  // In the padded layout each colour plane's line has one byte more than its pixels: two RGB
  // pixels take 3 * 3 = 9 bytes, four rows 36, and a file with 9 of them is 27 short. The gray
  // file claiming 1000 rows needs 1001 bytes a row, so its 2000 bytes fill one row and black
  // starts at row 1. The file of 1080 bytes stops 968 before the data area at byte 2048, hence
  // dataBytes -968 and 2 + 968 = 970 missing.
  const AcceptedCase cases[] = {
      {"the writer's own sizes in millimetres", SctBuilder(3, 480, 640),
       "640 x 480, 24 bits per pixel, 4762 x 4572 pixels per inch, 921600 "
       "image bytes, RGB (3 separations), 3.4 x 2.7 mm (0.13 x 0.10 in), "
       "data area unpadded lines, complete",
       members({640, 480, 24, 921600, 4762, 4572}, "RGB", "mm", "unpadded",
               921600, 921600, 0),
       builderWidth, builderHeight},
      {"gray in inches, an odd width padded to 4 bytes a line; the size on "
       "paper is the header's, not the truncated resolution's",
       SctBuilder(1, 150, 641)
           .units(1)
           .heightInUnits("0.5")
           .widthInUnits("2.0"),
       "641 x 150, 8 bits per pixel, 320 x 300 pixels per inch, 96600 image "
       "bytes, gray (1 separation), 50.8 x 12.7 mm (2.00 x 0.50 in), data "
       "area unpadded lines, complete",
       members({641, 150, 8, 96600, 320, 300}, "gray", "in", "unpadded", 96150,
               96150, 0),
       2.0, 0.5},
      {"a size field's last digit rounded up: the probe's truncation reads "
       "299, the sizes mean 300",
       SctBuilder(1, 750, 1000)
           .widthInUnits(".84666667E+02")
           .heightInUnits(".63500000E+02"),
       "1000 x 750, 8 bits per pixel, 299 x 300 pixels per inch, 750000 "
       "image bytes, gray (1 separation), 84.7 x 63.5 mm (3.33 x 2.50 in), "
       "data area unpadded lines, complete, 300 x 300 ppi by its size fields",
       members({1000, 750, 8, 750000, 299, 300}, "gray", "mm", "unpadded",
               750000, 750000, 0),
       84.666667 / 25.4, 63.5 / 25.4},
      {"CMYK reports 24 bits per pixel, and the model tells it from RGB",
       SctBuilder(4, 2, 2),
       "2 x 2, 24 bits per pixel, 14 x 19 pixels per inch, 16 image bytes, "
       "CMYK (4 separations), 3.4 x 2.7 mm (0.13 x 0.10 in), data area "
       "unpadded lines, complete",
       members({2, 2, 24, 16, 14, 19}, "CMYK", "mm", "unpadded", 16, 16, 0),
       builderWidth, builderHeight},
      {"padded lines are complete too", SctBuilder(1, 2, 3).padded(),
       "3 x 2, 8 bits per pixel, 22 x 19 pixels per inch, 8 image bytes, "
       "gray (1 separation), 3.4 x 2.7 mm (0.13 x 0.10 in), data area "
       "padded lines, complete",
       members({3, 2, 8, 8, 22, 19}, "gray", "mm", "padded", 8, 8, 0),
       builderWidth, builderHeight},
      {"bytes after the padded lines",
       SctBuilder(1, 2, 3).padded().trailing({1, 2, 3, 4, 5}),
       "3 x 2, 8 bits per pixel, 22 x 19 pixels per inch, 8 image bytes, "
       "gray (1 separation), 3.4 x 2.7 mm (0.13 x 0.10 in), data area "
       "padded lines, 5 trailing bytes (ignored)",
       members({3, 2, 8, 8, 22, 19}, "gray", "mm", "trailing", 13, 8, 0),
       builderWidth, builderHeight},
      {"a data area cut after the first of four padded RGB rows",
       SctBuilder(3, 4, 2).truncateTo(2048 + 9),
       "2 x 4, 24 bits per pixel, 14 x 38 pixels per inch, 32 image bytes, "
       "RGB (3 separations), 3.4 x 2.7 mm (0.13 x 0.10 in), data area "
       "padded lines, 27 bytes short: rows from 1 are black",
       members({2, 4, 24, 32, 14, 38}, "RGB", "mm", "short", 9, 36, 27),
       builderWidth, builderHeight},
      {"a thousand rows claimed, two held: the count in groups of three",
       SctBuilder(1, 1000, 1000).dataLines(2),
       "1000 x 1000, 8 bits per pixel, 7441 x 9525 pixels per inch, 1000000 "
       "image bytes, gray (1 separation), 3.4 x 2.7 mm (0.13 x 0.10 in), "
       "data area padded lines, 999,000 bytes short: rows from 1 are black",
       members({1000, 1000, 8, 1000000, 7441, 9525}, "gray", "mm", "short",
               2000, 1001000, 999000),
       builderWidth, builderHeight},
      {"a file that ends inside its header: the header bytes are missing too",
       SctBuilder(1, 1, 1).truncateTo(1080),
       "1 x 1, 8 bits per pixel, 7 x 9 pixels per inch, 4 image bytes, gray "
       "(1 separation), 3.4 x 2.7 mm (0.13 x 0.10 in), data area padded "
       "lines, 970 bytes short: rows from 0 are black",
       members({1, 1, 8, 4, 7, 9}, "gray", "mm", "short", -968, 2, 970),
       builderWidth, builderHeight},
  };
  for (const AcceptedCase& testCase : cases) {
    SCOPED_TRACE(testCase.reason);
    // The file name differs from the test.sct in the header, so a report that mixed up the path
    // and the name field would fail.
    const std::string file = path("picture.sct");
    writeBytes(file, testCase.file.bytes());

    const RunResult text = runSct({"info", file});
    EXPECT_EQ(text.exitCode, 0) << text.err;
    EXPECT_EQ(text.out, file + ": " + testCase.summary + "\n");
    EXPECT_EQ(text.err, "");

    const RunResult json = runSct({"info", "--json", file});
    EXPECT_EQ(json.exitCode, 0) << json.err;
    ASSERT_EQ(lines(json.out).size(), 1u) << json.out;
    // Not const, because operator[] and erase below may change it. A missing member reads as an
    // empty string, on which std::stod throws, so a lost size cannot pass.
    std::map<std::string, std::string> actual =
        parseJsonObject(lines(json.out)[0]);
    // The sizes read back as the doubles the header's fields give.
    EXPECT_EQ(std::stod(actual["widthInches"]), testCase.widthInches);
    EXPECT_EQ(std::stod(actual["heightInches"]), testCase.heightInches);
    // Taken out once checked as doubles, so the comparison of the whole map does not hang on how
    // many digits are printed.
    actual.erase("widthInches");
    actual.erase("heightInches");
    // Its words are the text's; what they say is tested with the layout.
    EXPECT_NE(actual["lineEvidence"], "");
    actual.erase("lineEvidence");
    // The path is known only at run time, and status and format are the same in every accepted
    // case, so the table leaves them out.
    std::map<std::string, std::string> expected = testCase.json;
    expected["file"] = file;
    expected["status"] = "1";
    expected["format"] = "250";
    EXPECT_EQ(actual, expected);
  }
}

// Odd size fields give no printable number: they are said as such.
TEST_F(InfoTest, ValuesOutOfRangeAreSaidAsSuch) {
  struct Case {
    const char* reason;
    SctBuilder file;
    const char* said;
  };
  // Each text covers both the resolution and the size on paper, as a bad size field spoils both: a
  // NaN width has no resolution, and an enormous height divides 2 rows down to 0 pixels per inch.
  const Case cases[] = {
      {"a width of NaN", SctBuilder(3, 2, 4).widthInUnits("nan          "),
       "out of range x 19 pixels per inch, 24 image bytes, RGB (3 "
       "separations), not a number x 2.7 mm (not a number x 0.10 in)"},
      {"a height of 10^300 mm", SctBuilder(3, 2, 4).heightInUnits(".1E+300"),
       "29 x 0 pixels per inch, 24 image bytes, RGB (3 separations), 3.4 x out "
       "of range mm (0.13 x out of range in)"},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.reason);
    writeBytes(path("odd.sct"), item.file.bytes());
    const RunResult result = runSct({"info", path("odd.sct")});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find(item.said), std::string::npos) << result.out;
    // Raw forms that must not leak through: a printed NaN, the smallest 32-bit integer, which a
    // conversion out of range can yield, and the long run of zeros of a huge number written out in
    // full.
    for (const char* never : {"nan", "-2147483648", "00000000000"}) {
      EXPECT_EQ(result.out.find(never), std::string::npos) << result.out;
    }
  }
}

TEST_F(InfoTest, TheNameFieldIsValidJsonWhateverItsBytes) {
  struct NameCase {
    const char* reason;
    std::string stored;
    std::string json;  // as the test's parser gives it back
  };
  // The lone byte 0xE9 is not valid UTF-8, so it is taken as Latin-1 and comes out as C3 A9, the
  // same text the first case stores directly.
  const NameCase cases[] = {
      {"UTF-8 as it is", "caf\xC3\xA9.sct", "caf\xC3\xA9.sct"},
      {"a byte of another code page as Latin-1", "caf\xE9.sct",
       "caf\xC3\xA9.sct"},
      {"a quote escaped", "say \"cheese\"", "say \"cheese\""},
      {"empty", "", ""},
  };
  for (const NameCase& testCase : cases) {
    SCOPED_TRACE(testCase.reason);
    writeBytes(path("named.sct"),
               SctBuilder(1, 1, 1).name(testCase.stored).bytes());
    const RunResult json = runSct({"info", "--json", path("named.sct")});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    // at(0) throws when nothing was printed, where [0] would read past the end.
    EXPECT_EQ(parseJsonObject(lines(json.out).at(0))["name"], testCase.json);
  }
  // All 80 bytes, none of them 0x00.
  SctBuilder full(1, 1, 1);
  // Fills the field up to the "CT" signature at byte 80, leaving no terminator. A reader that
  // looked for a zero byte instead of stopping at 80 would run on into the signature, and the name
  // would be longer than the 80 letters expected.
  for (size_t at = 0; at < 80; ++at) full.headerByte(at, 'n');
  writeBytes(path("named.sct"), full.bytes());
  const RunResult json = runSct({"info", "--json", path("named.sct")});
  EXPECT_EQ(parseJsonObject(lines(json.out).at(0))["name"],
            std::string(80, 'n'));
}

// One refused path. The members directory, fifo and absent choose what is put there, tested in
// that order, and with none of them set bytes becomes a regular file.
struct RefusedCase {
  const char* reason;
  std::vector<uint8_t> bytes;  // the file's content; see `directory`
  bool directory;              // make a folder instead of a file
  bool absent;                 // make nothing at all
  const char* problem;         // the text line after "<path>: "
  // Status and error go in pairs throughout the table: -9 for a header field that is wrong, -7 for
  // a file that ends too early, -10 for a path that cannot be opened as a file.
  const char* status;
  const char* error;
  const char* message;  // null: the same as `problem`
  bool fifo = false;  // make a named pipe, which would block a read
  // Left null where no header was read; refusedOffset must then be missing from the JSON object.
  const char* refusedOffset = nullptr;  // of a header the probe refused
};

TEST_F(InfoTest, SaysWhyAFileIsRefused) {
  // The offset is the first byte of the field that stopped the probe, not the byte where the file
  // ends. Cut at 500, a file still has its signature at 80, so the units byte at 1024 is the first
  // thing lacking; cut at 1060, it ends inside the lines field, reported from 1056. An empty file
  // already fails at the signature, so it gives 80 with the status of a short file.
  const RefusedCase cases[] = {
      {"a signature other than CT", SctBuilder().signature('C', 'X').bytes(),
       false, false,
       "not an SCT file: no \"CT\" signature at byte 80 (found 'C' (0x43) "
       "'X' (0x58))",
       "-9", "FLT_ERR_INVALID_FORMAT", nullptr, false, "80"},
      {"a units byte of 2", SctBuilder().units(2).bytes(), false, false,
       "not an SCT file: units byte is 2 (0 is millimetres, 1 inches); "
       "--lenient reads it as millimetres",
       "-9", "FLT_ERR_INVALID_FORMAT", nullptr, false, "1024"},
      {"a separation count of 2", SctBuilder().separationCount(2).bytes(),
       false, false,
       "not an SCT file: separation count is 2 (byte 1025: 1 is gray, 3 RGB, "
       "4 CMYK)",
       "-9", "FLT_ERR_INVALID_FORMAT", nullptr, false, "1025"},
      {"a second mask byte of 0", SctBuilder().mask(0, 0).bytes(), false,
       false,
       "not an SCT file: separation mask is 0x00 0x00 (bytes 1026-1027: 0x00, "
       "then not 0x00); --lenient lets the separation count decide",
       "-9", "FLT_ERR_INVALID_FORMAT", nullptr, false, "1026"},
      {"a blank sign in a size field",
       SctBuilder().widthInUnitsSign(' ').bytes(), false, false,
       "not an SCT file: the width field (bytes 1042-1055) begins with ' ' "
       "(0x20), not '+'; --lenient reads it without the sign",
       "-9", "FLT_ERR_INVALID_FORMAT", nullptr, false, "1042"},
      {"a minus sign in a count field", SctBuilder().linesSign('-').bytes(),
       false, false,
       "not an SCT file: the lines field (bytes 1056-1067) begins with '-' "
       "(0x2D), not '+'",
       "-9", "FLT_ERR_INVALID_FORMAT", nullptr, false, "1056"},
      {"a count field of no number",
       SctBuilder().widthText("abc        ").bytes(), false, false,
       "not an SCT file: the pixels-per-line field (bytes 1068-1079) holds no "
       "number (\"+abc        \")",
       "-9", "FLT_ERR_INVALID_FORMAT", nullptr, false, "1068"},
      {"a size of zero", SctBuilder().heightInUnits("0000000000000").bytes(),
       false, false,
       "not an SCT file: the height field (bytes 1028-1041) is a size of zero "
       "(\"+0000000000000\")",
       "-9", "FLT_ERR_INVALID_FORMAT", nullptr, false, "1028"},
      {"a header cut off inside the first kilobyte",
       SctBuilder().truncateTo(500).bytes(), false, false,
       "not an SCT file: the file ends before its units byte (byte 1024)",
       "-7", "FLT_ERR_FILE_READ", nullptr, false, "1024"},
      {"a header cut inside the lines field",
       SctBuilder().truncateTo(1060).bytes(), false, false,
       "not an SCT file: the file ends inside its lines field (bytes "
       "1056-1067)",
       "-7", "FLT_ERR_FILE_READ", nullptr, false, "1056"},
      {"an empty file",
       {},
       false,
       false,
       "is empty",
       "-7",
       "FLT_ERR_FILE_READ",
       nullptr,
       false,
       "80"},
      {"no such file",
       {},
       false,
       true,
       "cannot open: No such file or directory",
       "-10",
       "FLT_ERR_FILE_OPEN",
       "cannot open: No such file or directory"},
      {"a directory",
       {},
       true,
       false,
       "is a directory",
       "-10",
       "FLT_ERR_FILE_OPEN",
       "is a directory"},
      {"a named pipe with no writer",
       {},
       false,
       false,
       "not a regular file",
       "-10",
       "FLT_ERR_FILE_OPEN",
       "not a regular file",
       true},
  };
  // A path for each case, because mkdir and mkfifo fail on a name already taken.
  int index = 0;
  for (const RefusedCase& testCase : cases) {
    SCOPED_TRACE(testCase.reason);
    const std::string file = path("case" + std::to_string(index++) + ".sct");
    if (testCase.directory) {
      ASSERT_EQ(mkdir(file.c_str(), 0755), 0);
    } else if (testCase.fifo) {
      // Opening a pipe to read normally waits until something opens it to write, and nothing here
      // does. The tool has to refuse it by its type without such a wait, or the test hangs.
      ASSERT_EQ(mkfifo(file.c_str(), 0644), 0);
    } else if (!testCase.absent) {
      writeBytes(file, testCase.bytes);
    }

    const RunResult text = runSct({"info", file});
    EXPECT_EQ(text.exitCode, 1);
    // In text a refusal is a message; --json keeps one object per file.
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(text.err, "sct: " + file + ": " + testCase.problem + "\n");

    const RunResult json = runSct({"info", "--json", file});
    EXPECT_EQ(json.exitCode, 1);
    ASSERT_EQ(lines(json.out).size(), 1u) << json.out;
    // Compared whole below: a refused file's object must not carry the width, layout or other
    // members of an accepted one.
    std::map<std::string, std::string> expected = {
        {"file", file},
        {"status", testCase.status},
        {"error", testCase.error},
        {"message", testCase.message != nullptr ? testCase.message
                                                : testCase.problem}};
    if (testCase.refusedOffset != nullptr) {
      expected["refusedOffset"] = testCase.refusedOffset;
    }
    EXPECT_EQ(parseJsonObject(lines(json.out)[0]), expected);
  }
}

// A picture sct converts but that is not SCT is named for what it is, not
// for the SCT header it lacks; the run fails as for any file not SCT.
TEST_F(InfoTest, APictureOfAnotherFormatIsSaidToBeOne) {
  const Image pixel = makeImage(1, 1, 3, {10, 20, 30});
  writePng(path("picture.png"), 1, 1, PNG_COLOR_TYPE_RGB, 8, pixel.samples);
  writeTiff(path("picture.tif"), tiffLayoutOf(pixel, 2));
  writeBytes(path("picture.ppm"), netpbmBytes("P6", 1, 1, 255, pixel.samples));
  // The tool makes the JPEG sample itself, so this run has to succeed before the renamed
  // picture.sct can exist.
  ASSERT_EQ(
      runSct({"testcard", "--width", "8", "--height", "8", path("picture.jpg")})
          .exitCode,
      0);
  // The content decides, whatever the name says.
  rename(path("picture.jpg").c_str(), path("picture.sct").c_str());
  const std::pair<std::string, std::string> cases[] = {
      {"picture.png", "PNG"},
      {"picture.tif", "TIFF"},
      {"picture.sct", "JPEG"},
      {"picture.ppm", "Netpbm"},
  };
  for (const auto& [name, format] : cases) {
    SCOPED_TRACE(name);
    const std::string file = path(name);
    const std::string problem =
        "a " + format + " image, not SCT; `sct convert` reads it";
    const RunResult text = runSct({"info", file});
    EXPECT_EQ(text.exitCode, 1);
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(text.err, "sct: " + file + ": " + problem + "\n");

    const RunResult json = runSct({"info", "--json", file});
    EXPECT_EQ(json.exitCode, 1);
    ASSERT_EQ(lines(json.out).size(), 1u) << json.out;
    // The status is the probe's own, as for any file it refuses (a file
    // shorter than an SCT header cannot be read as one).
    std::map<std::string, std::string> members =
        parseJsonObject(lines(json.out)[0]);
    EXPECT_TRUE(
        (members["status"] == "-9" &&
         members["error"] == "FLT_ERR_INVALID_FORMAT") ||
        (members["status"] == "-7" && members["error"] == "FLT_ERR_FILE_READ"))
        << json.out;
    members.erase("status");
    members.erase("error");
    // With status and error checked and erased, these are all the members left. A refusedOffset
    // would fail the comparison: detectedFormat says why the file was refused.
    const std::map<std::string, std::string> expected = {
        {"file", file}, {"message", problem}, {"detectedFormat", format}};
    EXPECT_EQ(members, expected);
  }
  // With "-" there is no path to print, so the message says standard input instead; the content
  // still decides the format.
  const RunResult standardInput =
      runSctWithInput({"info", "-"}, path("picture.png"));
  EXPECT_EQ(standardInput.exitCode, 1);
  EXPECT_EQ(standardInput.err,
            "sct: standard input: a PNG image, not SCT; `sct convert` reads "
            "it\n");

  // An SCT header opens with free text, which may begin like a Netpbm
  // signature; the module's probe has the first word.
  writeBytes(path("p6.sct"), SctBuilder(1, 1, 1).name("P6 scan").bytes());
  // Exit status 0 means that the header's "CT" at byte 80 won over the "P6 " at byte 0.
  const RunResult sct = runSct({"info", path("p6.sct")});
  EXPECT_EQ(sct.exitCode, 0) << sct.err;
}

TEST_F(InfoTest, UnreadableFileIsNamed) {
  // Root is not held back by permission bits, so the open below would succeed and the test would
  // fail.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const std::string file = path("locked.sct");
  writeBytes(file, SctBuilder().bytes());
  ASSERT_EQ(chmod(file.c_str(), 0), 0);
  const RunResult result = runSct({"info", file});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err, "sct: " + file + ": cannot open: Permission denied\n");
}

TEST_F(InfoTest, OneLinePerFileInOrderAndAnyFailureFailsTheRun) {
  const std::string good = path("good.sct");
  const std::string bad = path("bad.sct");
  writeBytes(good, SctBuilder(1, 1, 1).bytes());
  writeBytes(bad, SctBuilder().signature('X', 'T').bytes());
  // The bad file stands between two good ones, so three objects in this order show that a refusal
  // does not end the run, while the exit code still remembers it.
  const RunResult result = runSct({"info", "--json", good, bad, good});
  EXPECT_EQ(result.exitCode, 1);
  const std::vector<std::string> output = lines(result.out);
  ASSERT_EQ(output.size(), 3u) << result.out;
  EXPECT_EQ(parseJsonObject(output[0])["status"], "1");
  EXPECT_EQ(parseJsonObject(output[1])["status"], "-9");
  EXPECT_EQ(parseJsonObject(output[2])["file"], good);

  EXPECT_EQ(runSct({"info", good, good}).exitCode, 0);
}

TEST_F(InfoTest, FileNamesAreEscapedInJson) {
  // The name on disk holds one double quote and one backslash; in the JSON each must appear with a
  // backslash before it.
  const std::string file = path("quote\"back\\slash.sct");
  writeBytes(file, SctBuilder(1, 1, 1).bytes());
  const RunResult result = runSct({"info", "--json", file});
  EXPECT_EQ(result.exitCode, 0);
  // Looks at the raw output, and the next check at the parsed one: the first proves the escapes
  // are there, the second that they lead back to the exact path.
  EXPECT_NE(result.out.find("quote\\\"back\\\\slash.sct"), std::string::npos)
      << result.out;
  EXPECT_EQ(parseJsonObject(lines(result.out)[0])["file"], file);
}

TEST_F(InfoTest, ModuleThatCannotBeUsedIsNamed) {
  const std::string file = path("good.sct");
  writeBytes(file, SctBuilder(1, 1, 1).bytes());

  const RunResult missing =
      runSct({"info", "--module", path("absent.so"), file});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(
      missing.err.find("cannot load the filter module " + path("absent.so")),
      std::string::npos)
      << missing.err;
  EXPECT_EQ(missing.out, "");

  // A shared library, but not a filter.
  const RunResult notFilter =
      runSct({"info", "--module", HOST_KERNEL_PATH, file});
  // This library loads, so the failure comes one step later than for absent.so, when the function
  // fltInfo is looked up.
  EXPECT_EQ(notFilter.exitCode, 1);
  EXPECT_NE(notFilter.err.find("does not export 'fltInfo'"), std::string::npos)
      << notFilter.err;

  // The module named explicitly works as the default one does.
  const RunResult explicitModule =
      runSct({"--module", FILTER_MODULE_PATH, "info", file});
  // Here --module comes before the command and above it comes after, and both places are accepted.
  EXPECT_EQ(explicitModule.exitCode, 0) << explicitModule.err;
}

// Arguments that are wrong by themselves; the test creates none of the files they name, so no
// complaint can depend on file contents.
struct UsageCase {
  std::vector<std::string> arguments;
  const char* complaint;  // part of the message on stderr
};

TEST_F(InfoTest, UsageErrorsExitWithTwo) {
  const UsageCase cases[] = {
      {{}, "no COMMAND given"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"info"}, "no FILE given"},
      {{"info", "--colour", "x.sct"}, "unknown option '--colour'"},
      {{"info", "--module"}, "--module needs a value"},
      {{"convert", "a.sct"}, "exactly two files"},
      {{"convert", "a.sct", "b.png", "c.png"}, "exactly two files"},
      {{"testcard", "--width", "0", "x.ppm"}, "between 1 and 1000000"},
      {{"testcard", "--height", "tall", "x.ppm"}, "whole number"},
      {{"testcard"}, "exactly one file"},
      {{"help", "nothing"}, "unknown command 'nothing'"},
      {{"--bogus"}, "unknown option '--bogus'"},
  };
  for (const UsageCase& testCase : cases) {
    std::string words;
    for (const std::string& word : testCase.arguments) words += word + " ";
    SCOPED_TRACE(words);
    const RunResult result = runSct(testCase.arguments);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.err.find(testCase.complaint), std::string::npos)
        << result.err;
    EXPECT_EQ(result.out, "");
    // The hint names the help of the command the mistake was made in.
    const std::string command =
        !testCase.arguments.empty() &&
                (testCase.arguments[0] == "info" ||
                 testCase.arguments[0] == "convert" ||
                 testCase.arguments[0] == "testcard")
            ? testCase.arguments[0]
            : "";
    // A mistake outside these three commands, such as --bogus, frobnicate or help nothing, leads
    // to the general help; one made in info, convert or testcard leads to that command's page.
    const std::string hint =
        command.empty() ? "Try 'sct --help'.\n" : "Try 'sct help " + command + "'.\n";
    // Compares the end of stderr with the hint. The min keeps the start from wrapping below zero:
    // with 10 characters of output and an 18-character hint it starts at 10 - 10 = 0, and the
    // comparison fails with the text shown.
    EXPECT_EQ(result.err.substr(result.err.size() -
                                std::min(result.err.size(), hint.size())),
              hint);
  }
}

TEST_F(InfoTest, HelpAndVersion) {
  const RunResult overview = runSct({"--help"});
  EXPECT_EQ(overview.exitCode, 0);
  for (const char* part :
       {"info", "convert", "testcard", "Exit status", "2  usage error"}) {
    EXPECT_NE(overview.out.find(part), std::string::npos) << part;
  }
  // The two spellings must agree to the byte, so the parts need checking in one of them only.
  EXPECT_EQ(runSct({"help"}).out, overview.out);

  for (const char* command : {"info", "convert", "testcard"}) {
    SCOPED_TRACE(command);
    const RunResult viaHelp = runSct({"help", command});
    const RunResult viaOption = runSct({command, "--help"});
    EXPECT_EQ(viaHelp.exitCode, 0);
    EXPECT_EQ(viaOption.exitCode, 0);
    EXPECT_EQ(viaHelp.out, viaOption.out);
    // Searching with rfind from position 0 matches at the start only, so the page must open with
    // the usage line.
    EXPECT_EQ(viaHelp.out.rfind(std::string("usage: sct ") + command, 0), 0u)
        << viaHelp.out;
  }

  // The version, the module and the libraries, also after a command.
  const RunResult version = runSct({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  const std::vector<std::string> said = lines(version.out);
  ASSERT_EQ(said.size(), 3u) << version.out;
  EXPECT_EQ(said[0], std::string("sct ") + SCT_VERSION);
  EXPECT_EQ(said[1].rfind("module: /", 0), 0u) << said[1];
  EXPECT_EQ(said[1].find("cannot be used"), std::string::npos) << said[1];
  // The endings "1.", "4." and "2." pin the major version and leave the rest free; libjpeg,
  // libexif and libdeflate are checked by name alone.
  for (const char* library : {"libpng 1.", "libtiff 4.", "libjpeg", "libexif ",
                              "libdeflate ", "zlib 1.", "lcms2 2."}) {
    EXPECT_NE(said[2].find(library), std::string::npos) << said[2];
  }
  for (const char* command : {"info", "convert", "testcard"}) {
    EXPECT_EQ(runSct({command, "--version"}).out, version.out) << command;
  }
}

}  // namespace
}  // namespace cli_test
