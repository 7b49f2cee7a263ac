// SCT files as archives hold them: stale bytes behind the last row from a
// save over a longer file, stray bytes behind padded lines, files cut short,
// and headers that stray from the format in ways that leave the pixels
// plain. Each converts to exactly its own picture or is refused with the
// reason, and `--lenient` and `--layout` let a user decide.
#include <string>
#include <vector>

#include "cli_support.h"
#include "testhost/sct_builder.h"

namespace cli_test {
namespace {

using testhost::SctBuilder;

bool haveImageMagick() {
  return runProgram("/usr/bin/convert", {"-version"})
             .out.find("ImageMagick") != std::string::npos;
}

class ArchiveTest : public CliTest {
 protected:
  // The test card in `model` as an SCT file our writer makes (unpadded
  // lines for an even width), and its pixels as PPM or PGM.
  std::vector<uint8_t> card(const std::string& model, int32_t width,
                            Image* pixels) {
    const std::string sct = path("card-" + model + ".sct");
    const RunResult made =
        runSct({"testcard", "--model", model, "--width", std::to_string(width),
                "--height", "40", sct});
    EXPECT_EQ(made.exitCode, 0) << made.err;
    const std::string picture =
        path(model == "gray" ? "card.pgm" : "card.ppm");
    const RunResult converted = runSct({"convert", sct, picture});
    EXPECT_EQ(converted.exitCode, 0) << converted.err;
    *pixels = readNetpbm(picture);
    return readBytes(sct);
  }

  static std::vector<uint8_t> staleBytes(size_t count) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) {
      bytes[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    }
    return bytes;
  }
};

// What archives hold sooner or later: a save over a longer old file keeps
// the old file's tail. The picture comes back exactly, with a note, and
// info says what the data area holds.
TEST_F(ArchiveTest, AStaleTailBehindUnpaddedLinesIsIgnored) {
  struct Case {
    const char* model;
    int32_t width;
    size_t tail;
    const char* info;  // the data area's words
  };
  const Case cases[] = {
      {"rgb", 64, 2048, "unpadded lines, 2,048 trailing bytes (ignored)"},
      {"rgb", 64, 12, "unpadded lines, 12 trailing bytes (ignored)"},
      {"gray", 64, 1, "unpadded lines, 1 trailing byte (ignored)"},
      {"cmyk", 64, 300000, "unpadded lines, 300,000 trailing bytes (ignored)"},
      {"rgb", 63, 2048, "padded lines, 2,048 trailing bytes (ignored)"},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(std::string(item.model) + ", width " +
                 std::to_string(item.width) + ", " +
                 std::to_string(item.tail) + " stale bytes");
    Image expected;
    std::vector<uint8_t> bytes = card(item.model, item.width, &expected);
    const std::vector<uint8_t> tail = staleBytes(item.tail);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    const std::string stale = path("stale.sct");
    writeBytes(stale, bytes);

    const RunResult info = runSct({"info", stale});
    EXPECT_EQ(info.exitCode, 0) << info.err;
    EXPECT_NE(info.out.find(std::string("data area ") + item.info + "\n"),
              std::string::npos)
        << info.out;

    const std::string out =
        path(std::string(item.model) == "gray" ? "out.pgm" : "out.ppm");
    const RunResult converted = runSct({"convert", stale, out});
    ASSERT_EQ(converted.exitCode, 0) << converted.err;
    EXPECT_EQ(lines(converted.err).at(0),
              "sct: " + stale + ": note: the data area holds " + item.info);
    expectSameImage(readNetpbm(out), expected);

    // ImageMagick, an independent reader of SCT, finds the same pixels.
    if (std::string(item.model) != "cmyk" && haveImageMagick()) {
      const std::string magick = path("magick.pnm");
      ASSERT_EQ(runProgram("/usr/bin/convert",
                           {"sct:" + stale, "-depth", "8", magick})
                    .exitCode,
                0);
      expectSameImage(readNetpbm(magick), expected);
    }
  }
}

// A file cut short is refused whichever lines it holds, and converts with
// --allow-truncated: the rows it holds exactly, the rest black.
TEST_F(ArchiveTest, AFileCutShortIsRefusedThenConvertedAsItsOwnLines) {
  for (const int32_t width : {64, 63}) {
    SCOPED_TRACE("width " + std::to_string(width));
    Image expected;
    std::vector<uint8_t> bytes = card("rgb", width, &expected);
    const size_t imageLine = 3 * static_cast<size_t>(width + (width & 1));
    bytes.resize(2048 + 30 * imageLine + 7);  // 30 of 40 rows, and a bit
    const std::string cut = path("cut.sct");
    writeBytes(cut, bytes);

    const RunResult refused = runSct({"convert", cut, path("cut.ppm")});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("10 of 40 rows are missing"), std::string::npos)
        << refused.err;

    const RunResult allowed =
        runSct({"convert", "--allow-truncated", cut, path("cut.ppm")});
    ASSERT_EQ(allowed.exitCode, 0) << allowed.err;
    EXPECT_NE(allowed.err.find(std::string("the data area is ") +
                               (width == 64 ? "unpadded" : "padded") +
                               " lines, "),
              std::string::npos)
        << allowed.err;
    const Image got = readNetpbm(path("cut.ppm"));
    for (int32_t row = 0; row < 30; ++row) {
      for (int32_t column = 0; column < width; ++column) {
        for (int channel = 0; channel < 3; ++channel) {
          ASSERT_EQ(got.at(row, column, channel),
                    expected.at(row, column, channel))
              << "row " << row << ", column " << column;
        }
      }
    }
    for (int channel = 0; channel < 3; ++channel) {
      EXPECT_EQ(got.at(39, width - 1, channel), 0) << "a missing row";
    }
  }
}

// --layout reads the lines as the user says, and -v tells what decided.
TEST_F(ArchiveTest, TheUserCanChooseTheLines) {
  Image expected;
  std::vector<uint8_t> bytes = card("rgb", 64, &expected);
  const std::vector<uint8_t> tail = staleBytes(2048);
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  const std::string stale = path("stale.sct");
  writeBytes(stale, bytes);

  const RunResult decided =
      runSct({"convert", "-v", stale, path("decided.ppm")});
  ASSERT_EQ(decided.exitCode, 0) << decided.err;
  EXPECT_NE(decided.err.find(": read as unpadded lines: the pad places vary"),
            std::string::npos)
      << decided.err;

  const RunResult info = runSct({"info", "--layout", "padded", stale});
  EXPECT_NE(info.out.find("data area padded lines, 1,928 trailing bytes "
                          "(ignored)"),
            std::string::npos)
      << info.out;
  const RunResult forced = runSct(
      {"convert", "-v", "--layout", "padded", stale, path("forced.ppm")});
  ASSERT_EQ(forced.exitCode, 0) << forced.err;
  EXPECT_NE(forced.err.find(": read as padded lines (--layout)"),
            std::string::npos)
      << forced.err;
  // Read so, the picture shears: its second row is not its own.
  const Image sheared = readNetpbm(path("forced.ppm"));
  bool differs = false;
  for (int32_t column = 0; column < 64 && !differs; ++column) {
    differs = sheared.at(20, column, 0) != expected.at(20, column, 0);
  }
  EXPECT_TRUE(differs);

  const RunResult bad = runSct({"convert", "--layout", "diagonal", stale,
                                path("bad.ppm")});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_NE(bad.err.find("--layout is padded or unpadded, not 'diagonal'"),
            std::string::npos)
      << bad.err;
}

// Headers that stray from the format where the pixels stay plain: refused
// with the reason, and with --lenient converted to exactly their pixels,
// each deviation a note naming its byte.
TEST_F(ArchiveTest, LenientReadingTakesWhatLeavesThePixelsPlain) {
  Image expected;
  const std::vector<uint8_t> good = card("gray", 64, &expected);
  struct Case {
    const char* reason;
    size_t offset;
    uint8_t value;
    const char* refusal;
    const char* note;
  };
  const Case cases[] = {
      {"units of 2", 1024, 2,
       "not an SCT file: units byte is 2 (0 is millimetres, 1 inches); "
       "--lenient reads it as millimetres",
       "byte 1024 (units) is 2, neither 0 nor 1: read as millimetres "
       "(--lenient)"},
      {"a second mask byte of 0", 1027, 0,
       "not an SCT file: separation mask is 0x00 0x00 (bytes 1026-1027: "
       "0x00, then not 0x00); --lenient lets the separation count decide",
       "bytes 1026-1027 (separation mask) are 0x00 0x00: the separation "
       "count, 1, decides (--lenient)"},
      {"a blank sign in a size field", 1028, ' ',
       "not an SCT file: the height field (bytes 1028-1041) begins with ' ' "
       "(0x20), not '+'; --lenient reads it without the sign",
       "the height field (bytes 1028-1041) begins with ' ' (0x20), not '+': "
       "read as a number without sign (--lenient)"},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.reason);
    std::vector<uint8_t> bytes = good;
    bytes[item.offset] = item.value;
    const std::string odd = path("odd.sct");
    writeBytes(odd, bytes);

    const RunResult strict = runSct({"convert", odd, path("odd.pgm")});
    EXPECT_EQ(strict.exitCode, 1);
    EXPECT_EQ(strict.err, "sct: " + odd + ": " + item.refusal + "\n");
    const RunResult strictInfo = runSct({"info", odd});
    EXPECT_EQ(strictInfo.err, "sct: " + odd + ": " + item.refusal + "\n");

    const RunResult lenient =
        runSct({"convert", "--lenient", odd, path("odd.pgm")});
    ASSERT_EQ(lenient.exitCode, 0) << lenient.err;
    EXPECT_EQ(lenient.err, "sct: " + odd + ": note: " + item.note + "\n");
    expectSameImage(readNetpbm(path("odd.pgm")), expected);
    const RunResult lenientInfo = runSct({"info", "--lenient", odd});
    EXPECT_EQ(lenientInfo.exitCode, 0);
    EXPECT_EQ(lenientInfo.err, "sct: " + odd + ": note: " + item.note + "\n");
  }
}

}  // namespace
}  // namespace cli_test
