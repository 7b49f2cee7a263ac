// `sct thumbnail`: a PNG that fits the size asked for, each pixel the
// average of those it covers, gray kept gray and everything else RGB.
#include <string>
#include <vector>

#include "cli_support.h"

namespace cli_test {
namespace {

class ThumbnailTest : public CliTest {};

TEST_F(ThumbnailTest, AveragesThePixelsEachCovers) {
  // 4 x 2 gray into 2 x 1: each pixel the mean of a 2 x 2 block, rounded.
  writeBytes(path("gray.pgm"),
             netpbmBytes("P5", 4, 2, 255, {0, 10, 100, 200, 20, 31, 50, 60}));
  RunResult result = runSct({"thumbnail", "--size", "2", path("gray.pgm"),
                             path("gray.png")});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  PngFile gray = readPng(path("gray.png"));
  EXPECT_EQ(gray.image.channels, 1);
  expectSameImage(gray.image, makeImage(2, 1, 1, {15, 103}));

  // 3 x 2 RGB into 2 x 1 (the aspect kept: 2 x 1.33 rounds down), the
  // columns split 2 and 1.
  writeBytes(path("rgb.ppm"),
             netpbmBytes("P6", 3, 2, 255,
                         {10, 20, 30, 30, 40, 50, 200, 0, 0,  //
                          50, 60, 70, 70, 80, 90, 100, 0, 255}));
  result = runSct({"thumbnail", "--size", "2", path("rgb.ppm"),
                   path("rgb.png")});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  expectSameImage(readPng(path("rgb.png")).image,
                  makeImage(2, 1, 3, {40, 50, 60, 150, 0, 128}));
}

TEST_F(ThumbnailTest, FitsTheSizeAndKeepsASmallPictureAsItIs) {
  const RunResult drawn =
      runSct({"testcard", "--width", "300", "--height", "100",
              path("card.sct")});
  ASSERT_EQ(drawn.exitCode, 0) << drawn.err;
  const RunResult small =
      runSct({"thumbnail", path("card.sct"), path("small.png")});
  ASSERT_EQ(small.exitCode, 0) << small.err;
  EXPECT_EQ(readPng(path("small.png")).image.width, 128);
  EXPECT_EQ(readPng(path("small.png")).image.height, 42);

  const RunResult whole =
      runSct({"thumbnail", "--size", "300", path("card.sct"),
              path("whole.png")});
  ASSERT_EQ(whole.exitCode, 0) << whole.err;
  ASSERT_EQ(runSct({"convert", path("card.sct"), path("card.png")}).exitCode,
            0);
  expectSameImage(readPng(path("whole.png")).image,
                  readPng(path("card.png")).image);

  // CMYK becomes RGB.
  ASSERT_EQ(runSct({"testcard", "--model", "cmyk", path("inks.sct")}).exitCode,
            0);
  const RunResult inks =
      runSct({"thumbnail", path("inks.sct"), path("inks.png")});
  ASSERT_EQ(inks.exitCode, 0) << inks.err;
  EXPECT_EQ(readPng(path("inks.png")).image.channels, 3);
}

TEST_F(ThumbnailTest, RefusesWhatItCannotDo) {
  writeBytes(path("junk.sct"), {1, 2, 3});
  const RunResult junk =
      runSct({"thumbnail", path("junk.sct"), path("junk.png")});
  EXPECT_EQ(junk.exitCode, 1);
  EXPECT_FALSE(fileExists(path("junk.png")));
  EXPECT_EQ(runSct({"thumbnail", "--size", "0", path("junk.sct"),
                    path("junk.png")})
                .exitCode,
            2);
  EXPECT_EQ(runSct({"thumbnail", path("junk.sct")}).exitCode, 2);
}

}  // namespace
}  // namespace cli_test
