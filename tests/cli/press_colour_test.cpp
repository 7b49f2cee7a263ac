// Colour for the press through `sct convert`: CMYK stays CMYK wherever the
// output holds it, RGB and gray are separated through a press profile to
// the byte as lcms2's own tificc separates them, RGB goes from one profile
// into another, colour becomes gray, alpha is laid over a background, JPEG
// chroma sampling follows the quality, and each colour change is said once
// (once for a whole batch when every file shares it).
//
// The profiles are Debian's own (ghostscript's, in libgs-common); a test
// that needs one skips where it is not installed, and so does one that
// needs tificc (liblcms2-utils). ./run.sh test installs both.
#include <stddef.h>
#include <stdio.h>
#include <unistd.h>

#include <jpeglib.h>
#include <tiffio.h>

#include <cstdlib>

#include "cli_support.h"
#include "icc_profile.h"

namespace cli_test {
namespace {

// The trailing slash matters: profile() joins this folder and a file name with nothing between
// them.
const std::string kProfiles = "/usr/share/color/icc/ghostscript/";
const std::string kTificc = "/usr/bin/tificc";

// A plain substring test. It is also used on output names such as "out.sct" to pick the checks for
// a format, so a case's name has to hold its extension.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Counts overlapping matches too, because the search resumes one character after the last hit, not
// behind it: "aa" is found twice in "aaa".
size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

std::string profile(const std::string& name) { return kProfiles + name; }

// One unreadable file is enough for false, so a partly installed set makes the tests skip instead
// of failing halfway through.
bool haveProfiles() {
  for (const char* name :
       {"default_cmyk.icc", "ps_cmyk.icc", "a98.icc", "srgb.icc"}) {
    if (access(profile(name).c_str(), R_OK) != 0) return false;
  }
  return true;
}

// Has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave the helper and the test would run on. For the same reason it belongs in the test
// body, ahead of the work that needs the profiles.
#define REQUIRE_PROFILES()                                               \
  if (!haveProfiles()) {                                                 \
    GTEST_SKIP() << "ghostscript's ICC profiles (libgs-common) are not " \
                    "installed";                                         \
  }

// What a JPEG file states, read by libjpeg itself.
struct JpegFacts {
  // The colour space of the stored data, not the one libjpeg decodes into.
  J_COLOR_SPACE space = JCS_UNKNOWN;
  bool adobeMarker = false;
  int components = 0;
  // Full-size first component against smaller chroma shows up here as factors above 1: 4:4:4 gives
  // 1 and 1, 4:2:2 gives 2 and 1, 4:2:0 gives 2 and 2.
  int horizontalSampling = 0;  // of the first component
  int verticalSampling = 0;
  // Stays empty when the file has no ICC profile in its APP2 markers.
  std::vector<uint8_t> profile;
  std::vector<uint8_t> samples;  // as decoded, no conversion
};

// Reads the header facts first, then the profile, then decodes the picture row by row. The path
// must name a valid JPEG: the standard libjpeg error handler ends the whole process on a fatal
// error instead of returning here.
JpegFacts readJpegFacts(const std::string& path) {
  // libjpeg reads straight from this buffer without copying it, so it has to live until the
  // decompressor is destroyed.
  const std::vector<uint8_t> bytes = readBytes(path);
  jpeg_decompress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  // Must come before jpeg_read_header. libjpeg drops APP2 markers unless told to save them, and
  // jpeg_read_icc_profile below puts the profile together from the saved ones. The limit of 0xFFFF
  // keeps a marker of the greatest possible length whole.
  jpeg_save_markers(&info, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&info, TRUE);
  JpegFacts facts;
  facts.space = info.jpeg_color_space;
  facts.adobeMarker = info.saw_Adobe_marker != 0;
  facts.components = info.num_components;
  facts.horizontalSampling = info.comp_info[0].h_samp_factor;
  facts.verticalSampling = info.comp_info[0].v_samp_factor;
  JOCTET* data = nullptr;
  unsigned int length = 0;
  // On success libjpeg hands over a buffer from malloc, which the caller must free; hence the copy
  // into the vector followed by free().
  if (jpeg_read_icc_profile(&info, &data, &length)) {
    facts.profile.assign(data, data + length);
    free(data);
  }
  // No output colour space is set, so libjpeg's default applies. For a CMYK file that is CMYK
  // again, and the samples come out just as stored, inverted ones included.
  jpeg_start_decompress(&info);
  // The output width and component count are valid only after jpeg_start_decompress, so the buffer
  // cannot be sized any earlier.
  const size_t rowBytes =
      static_cast<size_t>(info.output_width) * info.output_components;
  facts.samples.resize(rowBytes * info.output_height);
  while (info.output_scanline < info.output_height) {
    // The decoder advances output_scanline itself, so the target row is worked out anew on each
    // pass and the loop needs no counter of its own.
    JSAMPROW row = facts.samples.data() + rowBytes * info.output_scanline;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return facts;
}

// Colours that reach every corner of RGB, a gray ramp among them.
Image rgbPattern(int32_t width, int32_t height) {
  // The width must be at least 2, since the ramp in the first row divides by width - 1.
  Image image =
      makeImage(width, height, 3,
                std::vector<uint8_t>(3 * static_cast<size_t>(width * height)));
  for (int32_t row = 0; row < height; ++row) {
    for (int32_t column = 0; column < width; ++column) {
      for (int channel = 0; channel < 3; ++channel) {
        // Row 0 has equal channels running from 0 to 255; at width 16 the steps are 17. Later rows
        // let the product wrap modulo 256 to scatter the colours: row 1, column 0 gives 259, 896
        // and 1533, stored as 3, 128 and 253.
        image.samples[(static_cast<size_t>(row) * width + column) * 3 +
                      channel] =
            row == 0 ? static_cast<uint8_t>(column * 255 / (width - 1))
                     : static_cast<uint8_t>(
                           (row * 37 + column * 53 + channel * 91) * 7);
      }
    }
  }
  return image;
}

// C, M, Y, K amounts, 255 full ink, in many combinations.
std::vector<uint8_t> inkPattern(int32_t width, int32_t height) {
  std::vector<uint8_t> inks;
  for (int32_t at = 0; at < width * height; ++at) {
    for (int plane = 0; plane < 4; ++plane) {
      // The cast wraps modulo 256, which mixes light and heavy inks within one pixel. Pixel 0
      // comes from 0, 335, 670 and 1005 and is stored as C 0, M 79, Y 158, K 237.
      inks.push_back(static_cast<uint8_t>((at * 29 + plane * 67) * 5));
    }
  }
  return inks;
}

// Writes the inks unchanged, since a separated TIFF counts 255 as full ink just as inkPattern
// does. The vector must hold 4 x width x height bytes, interleaved by pixel.
void writeCmykTiff(const std::string& path, int32_t width, int32_t height,
                   const std::vector<uint8_t>& inks) {
  TiffLayout layout;
  layout.width = static_cast<uint32_t>(width);
  layout.height = static_cast<uint32_t>(height);
  layout.samplesPerPixel = 4;
  layout.photometric = PHOTOMETRIC_SEPARATED;
  layout.samples = inks;
  writeTiff(path, layout);
}

// Adds nothing to CliTest; the separate type gives these tests a suite name of their own.
class PressColourTest : public CliTest {};

// Sends one CMYK TIFF to three formats, each with and without --cmyk-profile, and demands that the
// inks survive and that no conversion is reported. The last run shows that the same input still
// turns into RGB when --rgb is given.
TEST_F(PressColourTest, CmykStaysCmykWhereverTheOutputHoldsIt) {
  REQUIRE_PROFILES();
  const int32_t width = 9;
  const int32_t height = 4;
  const std::vector<uint8_t> inks = inkPattern(width, height);
  writeCmykTiff(path("in.tif"), width, height, inks);
  const std::string press = profile("default_cmyk.icc");
  const std::vector<uint8_t> pressBytes = readBytes(press);
  struct Case {
    const char* output;
    bool withProfile;
  };
  const Case cases[] = {{"out.sct", false}, {"out.sct", true},
                        {"out.tif", false}, {"out.tif", true},
                        {"out.jpg", false}, {"out.jpg", true}};
  for (const Case& testCase : cases) {
    const std::string out = path(testCase.output);
    SCOPED_TRACE(std::string(testCase.output) +
                 (testCase.withProfile ? " with --cmyk-profile" : ""));
    std::vector<std::string> arguments = {"convert", "--quality", "100"};
    // Cuts the list back to "convert" alone for SCT and TIFF. Only the JPEG runs keep quality 100,
    // which holds the coding loss within the tolerance checked further down.
    if (!contains(testCase.output, ".jpg")) arguments.resize(1);
    if (testCase.withProfile) {
      arguments.insert(arguments.end(), {"--cmyk-profile", press});
    }
    arguments.insert(arguments.end(), {path("in.tif"), out});
    const RunResult result = runSct(arguments);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // Only SCT, which carries no profile, had no use for the profile.
    const bool unneeded =
        testCase.withProfile && contains(testCase.output, ".sct");
    // Comparing two truth values tests both directions: the note has to appear in the one case
    // where the profile goes unused and must be absent in the other five.
    EXPECT_EQ(
        contains(result.err, "profile " + press + " not needed: CMYK kept"),
        unneeded)
        << result.err;
    EXPECT_FALSE(contains(result.err, "converted")) << result.err;
    if (contains(testCase.output, ".sct")) {
      const SctFile file = readSct(out);
      ASSERT_EQ(file.separations, 4);
      for (size_t at = 0; at < inks.size(); ++at) {
        // SCT samples run the other way from TIFF inks, with 0 as full ink: magenta 79 in the TIFF
        // has to read back as 176. Nothing is lost on the way, so the match is exact.
        ASSERT_EQ(file.image.samples[at], 255 - inks[at]) << at;
      }
    } else if (contains(testCase.output, ".tif")) {
      const TiffFile file = readTiff(out);
      EXPECT_EQ(file.photometric, PHOTOMETRIC_SEPARATED);
      EXPECT_EQ(file.image.samples, inks);
      // One line checks both cases: with the option the embedded bytes must equal the profile file
      // exactly, and without it they must not.
      EXPECT_EQ(tiffProfile(out) == pressBytes, testCase.withProfile);
    } else {
      // Adobe's CMYK: stored inverted, said so by the APP14 marker.
      const JpegFacts jpeg = readJpegFacts(out);
      EXPECT_EQ(jpeg.space, JCS_CMYK);
      EXPECT_TRUE(jpeg.adobeMarker);
      EXPECT_EQ(jpeg.profile == pressBytes, testCase.withProfile);
      ASSERT_EQ(jpeg.samples.size(), inks.size());
      for (size_t at = 0; at < inks.size(); ++at) {
        // The operands are promoted to int, so the difference may go below zero before abs. For
        // ink 79 a perfect sample is 176; a decoded 174 stands for ink 81, which is 2 off and
        // still passes.
        ASSERT_LE(std::abs(255 - jpeg.samples[at] - inks[at]), 4) << at;
      }
      // Our reader takes back what the writer stored.
      ASSERT_EQ(runSct({"convert", out, path("back.tif")}).exitCode, 0);
      const std::vector<uint8_t> back =
          readTiff(path("back.tif")).image.samples;
      ASSERT_EQ(back.size(), inks.size());
      for (size_t at = 0; at < inks.size(); ++at) {
        // The comparison is with the decoded JPEG samples, not with the original inks. The coding
        // loss is then on both sides, and exact equality can be asked for.
        EXPECT_EQ(back[at], 255 - jpeg.samples[at]) << at;
      }
    }
  }
  // RGB is still there for the asking.
  const RunResult rgb = runSct({"convert", "--rgb", "--cmyk-profile", press,
                                path("in.tif"), path("rgb.tif")});
  ASSERT_EQ(rgb.exitCode, 0) << rgb.err;
  EXPECT_EQ(readTiff(path("rgb.tif")).photometric, PHOTOMETRIC_RGB);
  // Matches the whole error output, so any further note or warning would fail the test as well.
  EXPECT_EQ(rgb.err, "sct: " + path("in.tif") +
                         ": note: CMYK converted to RGB through " + press +
                         " and sRGB, perceptual\n");
}

bool haveTificc() { return access(kTificc.c_str(), X_OK) == 0; }

// Runs 2 profiles x 4 intents x 2 settings of black point compensation, 16 pairs in all, through
// the tool and through tificc with the same choices. Byte equality holds only while both use the
// same source profile, intent and flags.
TEST_F(PressColourTest, SeparationIsTificcsToTheByte) {
  REQUIRE_PROFILES();
  if (!haveTificc()) GTEST_SKIP() << "tificc (liblcms2-utils) not installed";
  writeTiff(path("rgb.tif"), tiffLayoutOf(rgbPattern(16, 6), PHOTOMETRIC_RGB));
  // The order is part of the test: the position in this list is also the number handed to tificc's
  // -t, where 0 is perceptual, 1 relative, 2 saturation and 3 absolute.
  const char* intents[] = {"perceptual", "relative", "saturation", "absolute"};
  for (const char* name : {"default_cmyk.icc", "ps_cmyk.icc"}) {
    const std::string press = profile(name);
    for (int intent = 0; intent < 4; ++intent) {
      for (const bool compensation : {false, true}) {
        SCOPED_TRACE(std::string(name) + ", " + intents[intent] +
                     (compensation ? ", BPC" : ""));
        std::vector<std::string> arguments = {"convert", "--separate", press,
                                              "--intent", intents[intent]};
        if (compensation) arguments.push_back("--black-point-compensation");
        arguments.insert(arguments.end(), {path("rgb.tif"), path("out.tif")});
        const RunResult ours = runSct(arguments);
        ASSERT_EQ(ours.exitCode, 0) << ours.err;
        EXPECT_EQ(ours.err,
                  "sct: " + path("rgb.tif") +
                      ": note: RGB separated to CMYK through sRGB and " +
                      press + ", " + intents[intent] +
                      (compensation ? ", with black point compensation" : "") +
                      "\n");
        // No input profile is named, so tificc falls back on its built-in sRGB, the same source
        // that the tool's note states for an untagged RGB file.
        std::vector<std::string> reference = {"-o" + press,
                                              "-t" + std::to_string(intent)};
        if (compensation) reference.push_back("-b");
        reference.insert(reference.end(), {path("rgb.tif"), path("ref.tif")});
        ASSERT_EQ(runProgram(kTificc, reference).exitCode, 0);
        const TiffFile separated = readTiff(path("out.tif"));
        EXPECT_EQ(separated.photometric, PHOTOMETRIC_SEPARATED);
        EXPECT_EQ(separated.inkSet, INKSET_CMYK);
        // Compared inside EXPECT_TRUE, so a mismatch fails without printing both sample vectors.
        EXPECT_TRUE(separated.image.samples ==
                    readTiff(path("ref.tif")).image.samples);
        EXPECT_TRUE(tiffProfile(path("out.tif")) == readBytes(press));
      }
    }
  }
}

// Writes one separation to three formats and uses the TIFF as the yardstick for the others.
TEST_F(PressColourTest, SctAndJpegTakeTheSameSeparation) {
  REQUIRE_PROFILES();
  writeTiff(path("rgb.tif"), tiffLayoutOf(rgbPattern(8, 8), PHOTOMETRIC_RGB));
  const std::string press = profile("ps_cmyk.icc");
  for (const char* output : {"out.tif", "out.sct", "out.jpg"}) {
    SCOPED_TRACE(output);
    const RunResult result =
        runSct({"convert", "--separate", press, path("rgb.tif"), path(output)});
    ASSERT_EQ(result.exitCode, 0) << result.err;
  }
  const std::vector<uint8_t> inks = readTiff(path("out.tif")).image.samples;
  const SctFile sct = readSct(path("out.sct"));
  ASSERT_EQ(sct.separations, 4);
  // The sizes must agree before the loop, which indexes both vectors by the same position.
  ASSERT_EQ(sct.image.samples.size(), inks.size());
  for (size_t at = 0; at < inks.size(); ++at) {
    ASSERT_EQ(sct.image.samples[at], 255 - inks[at]) << at;
  }
  // JPEG is lossy, and this run leaves the quality at its default, so only the colour space and
  // the embedded profile are checked here, not the samples.
  const JpegFacts jpeg = readJpegFacts(path("out.jpg"));
  EXPECT_EQ(jpeg.space, JCS_CMYK);
  EXPECT_TRUE(jpeg.profile == readBytes(press));
}

TEST_F(PressColourTest, GrayIsSeparatedThroughItsProfile) {
  REQUIRE_PROFILES();
  if (!haveTificc()) GTEST_SKIP() << "tificc (liblcms2-utils) not installed";
  Image gray = makeImage(16, 1, 1, std::vector<uint8_t>(16));
  for (int32_t column = 0; column < 16; ++column) {
    // A ramp over the full range: 15 steps of 17 take column 0 to 0 and column 15 to 255.
    gray.samples[static_cast<size_t>(column)] =
        static_cast<uint8_t>(column * 17);
  }
  writeTiff(path("gray.tif"), tiffLayoutOf(gray, PHOTOMETRIC_MINISBLACK));
  const std::string press = profile("default_cmyk.icc");
  const std::string grayProfile = profile("sgray.icc");
  const RunResult result =
      runSct({"convert", "--separate", press, "--input-profile", grayProfile,
              path("gray.tif"), path("out.tif")});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "sct: " + path("gray.tif") +
                            ": note: gray separated to CMYK through " +
                            grayProfile + " and " + press + ", perceptual\n");
  // tificc has to be told the gray profile with -i, because the file embeds none. No -t is given;
  // its default is perceptual, the intent that the tool's note names.
  ASSERT_EQ(runProgram(kTificc, {"-i" + grayProfile, "-o" + press,
                                 path("gray.tif"), path("ref.tif")})
                .exitCode,
            0);
  EXPECT_TRUE(readTiff(path("out.tif")).image.samples ==
              readTiff(path("ref.tif")).image.samples);
}

// The steps build on each other: plain.tif becomes wide.tif, and wide.tif, with its embedded
// profile, is the input of both later conversions. A failure in the first step therefore spoils
// the rest.
TEST_F(PressColourTest, RgbGoesFromOneProfileIntoAnother) {
  REQUIRE_PROFILES();
  if (!haveTificc()) GTEST_SKIP() << "tificc (liblcms2-utils) not installed";
  writeTiff(path("plain.tif"),
            tiffLayoutOf(rgbPattern(12, 5), PHOTOMETRIC_RGB));
  const std::string wide = profile("a98.icc");
  const std::string srgb = profile("srgb.icc");
  // Unprofiled RGB is sRGB; into the wide space, embedded there.
  const RunResult into =
      runSct({"convert", "--rgb-profile", wide, "--intent", "relative",
              path("plain.tif"), path("wide.tif")});
  ASSERT_EQ(into.exitCode, 0) << into.err;
  EXPECT_EQ(into.err, "sct: " + path("plain.tif") +
                          ": note: RGB converted to RGB through sRGB and " +
                          wide + ", relative\n");
  // -t1 is relative colorimetric, matching the --intent given to the tool.
  ASSERT_EQ(runProgram(kTificc, {"-o" + wide, "-t1", path("plain.tif"),
                                 path("wide-ref.tif")})
                .exitCode,
            0);
  EXPECT_TRUE(readTiff(path("wide.tif")).image.samples ==
              readTiff(path("wide-ref.tif")).image.samples);
  // The next conversion relies on this tag: without it wide.tif would count as sRGB.
  EXPECT_TRUE(tiffProfile(path("wide.tif")) == readBytes(wide));

  // Back out through the embedded profile into a profile from a file.
  const RunResult back =
      runSct({"convert", "--rgb-profile", srgb, "--intent", "relative",
              path("wide.tif"), path("back.tif")});
  ASSERT_EQ(back.exitCode, 0) << back.err;
  EXPECT_EQ(back.err, "sct: " + path("wide.tif") +
                          ": note: RGB converted to RGB through its embedded "
                          "profile and " +
                          srgb + ", relative\n");
  // Again without -i: tificc reads the profile embedded in wide.tif by itself, so both programs
  // start from the same source.
  ASSERT_EQ(runProgram(kTificc, {"-o" + srgb, "-t1", path("wide.tif"),
                                 path("back-ref.tif")})
                .exitCode,
            0);
  EXPECT_TRUE(readTiff(path("back.tif")).image.samples ==
              readTiff(path("back-ref.tif")).image.samples);

  // A picture already in that space is left as it is, and nothing is said.
  const RunResult same = runSct(
      {"convert", "--rgb-profile", wide, path("wide.tif"), path("same.tif")});
  ASSERT_EQ(same.exitCode, 0) << same.err;
  // An empty error output is the sign that no conversion was made, and the equal samples below
  // confirm it.
  EXPECT_EQ(same.err, "");
  EXPECT_TRUE(readTiff(path("same.tif")).image.samples ==
              readTiff(path("wide.tif")).image.samples);
}

// The first two parts need no profiles and always run. Only the last part depends on the installed
// ones.
TEST_F(PressColourTest, GrayOutputFromRgbAndCmyk) {
  const Image rgb = rgbPattern(7, 3);
  writeTiff(path("rgb.tif"), tiffLayoutOf(rgb, PHOTOMETRIC_RGB));
  const std::vector<uint8_t> inks = inkPattern(5, 2);
  writeCmykTiff(path("cmyk.tif"), 5, 2, inks);

  // Without profiles, the luminance weights.
  const RunResult fromRgb =
      runSct({"convert", "--gray", path("rgb.tif"), path("gray.pgm")});
  ASSERT_EQ(fromRgb.exitCode, 0) << fromRgb.err;
  EXPECT_EQ(fromRgb.err,
            "sct: " + path("rgb.tif") +
                ": note: RGB converted to gray by luminance weights (no "
                "colour profile)\n");
  const Image gray = readNetpbm(path("gray.pgm"));
  ASSERT_EQ(gray.channels, 1);
  for (int32_t row = 0; row < rgb.height; ++row) {
    for (int32_t column = 0; column < rgb.width; ++column) {
      // The weights add up to 1000 and the 500 rounds to nearest. For the pixel 3, 128, 253 in row
      // 1 the sum is 104875, plus 500 is 105375, giving gray 105.
      const int expected =
          (299 * rgb.at(row, column, 0) + 587 * rgb.at(row, column, 1) +
           114 * rgb.at(row, column, 2) + 500) /
          1000;
      ASSERT_EQ(gray.at(row, column, 0), expected) << row << ", " << column;
    }
  }
  // The gray of the plain formula's RGB.
  const RunResult fromCmyk =
      runSct({"convert", "--gray", path("cmyk.tif"), path("cmyk.sct")});
  ASSERT_EQ(fromCmyk.exitCode, 0) << fromCmyk.err;
  EXPECT_TRUE(contains(fromCmyk.err,
                       "CMYK converted to gray by the plain formula and "
                       "luminance weights (no CMYK profile)"))
      << fromCmyk.err;
  const SctFile sct = readSct(path("cmyk.sct"));
  ASSERT_EQ(sct.separations, 1);
  // The ten pixels are the 5 x 2 of the ink pattern.
  for (size_t pixel = 0; pixel < 10; ++pixel) {
    int light[3];
    for (int channel = 0; channel < 3; ++channel) {
      // Light left after an ink and black, with 127 added to round. Pixel 0 has inks 0, 79, 158,
      // 237, so black leaves 18: the channels are 255 x 18, 176 x 18 and 97 x 18 over 255, rounded
      // to 18, 12 and 7. The luminance sum below then makes gray 13.
      light[channel] =
          ((255 - inks[4 * pixel + channel]) * (255 - inks[4 * pixel + 3]) +
           127) /
          255;
    }
    ASSERT_EQ(sct.image.samples[pixel],
              (299 * light[0] + 587 * light[1] + 114 * light[2] + 500) / 1000)
        << pixel;
  }
  // A return, not a skip: the parts above have already been checked, and the test should report
  // their result.
  if (!haveProfiles()) return;
  // Through profiles where there are some: gray white stays white, full
  // ink gets dark.
  writeCmykTiff(path("ends.tif"), 2, 1, {0, 0, 0, 0, 255, 255, 255, 255});
  const std::string press = profile("default_cmyk.icc");
  const RunResult managed = runSct({"convert", "--gray", "--cmyk-profile",
                                    press, path("ends.tif"), path("ends.pgm")});
  ASSERT_EQ(managed.exitCode, 0) << managed.err;
  EXPECT_EQ(managed.err, "sct: " + path("ends.tif") +
                             ": note: CMYK converted to gray through " + press +
                             " and sRGB gray, perceptual\n");
  const Image ends = readNetpbm(path("ends.pgm"));
  // Limits instead of exact values, since the result depends on the installed profile. The first
  // pixel has no ink at all, the second has all four at full.
  EXPECT_GE(ends.at(0, 0, 0), 250);
  EXPECT_LE(ends.at(0, 1, 0), 40);
}

TEST_F(PressColourTest, BackgroundTakesThePlaceOfTransparency) {
  // Red opaque, then blue fully transparent; a gray at half cover.
  writePng(path("rgba.png"), 2, 1, 6, 8, {255, 0, 0, 255, 0, 0, 255, 0});
  // The fourth and fifth arguments are PNG's colour type and bit depth: type 4 is gray with alpha,
  // and type 6 above is RGB with alpha.
  writePng(path("ga.png"), 1, 1, 4, 8, {200, 128});
  struct Case {
    const char* input;
    const char* background;
    Image expected;
  };
  // Opaque red stays as it is, and the fully transparent blue leaves no trace in the result. In
  // the last case #f80 is short for #ff8800: over green 136 the gray becomes (200 x 128 + 136 x
  // 127) / 255 = 168, and over blue 0 it becomes 25600 / 255 = 100.
  const Case cases[] = {
      {"rgba.png", "white", makeImage(2, 1, 3, {255, 0, 0, 255, 255, 255})},
      {"rgba.png", "#ff8000", makeImage(2, 1, 3, {255, 0, 0, 255, 128, 0})},
      // (200 x 128 + 255 x 127) / 255, and gray stays gray over gray.
      {"ga.png", "white", makeImage(1, 1, 1, {227})},
      // Over a colour, gray becomes RGB.
      {"ga.png", "#f80", makeImage(1, 1, 3, {227, 168, 100})},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(std::string(testCase.input) + " over " + testCase.background);
    const RunResult result =
        runSct({"convert", "--background", testCase.background,
                path(testCase.input), path("out.pnm")});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The text stops at the "#", so the note must give the colour in that form even when the
    // option said "white".
    EXPECT_TRUE(
        contains(result.err, "note: alpha channel laid over the background #"))
        << result.err;
    EXPECT_FALSE(contains(result.err, "dropped")) << result.err;
    expectSameImage(readNetpbm(path("out.pnm")), testCase.expected);
  }
}

TEST_F(PressColourTest, JpegSamplingFollowsTheQualityUnlessChosen) {
  writeTiff(path("rgb.tif"), tiffLayoutOf(rgbPattern(16, 16), PHOTOMETRIC_RGB));
  struct Case {
    std::vector<std::string> options;
    int horizontal;
    int vertical;
  };
  // The switch lies between 89 and 90: from 90 up chroma keeps its full size, below that it is
  // halved both ways. The last three cases show --sampling winning in either direction, finer at
  // quality 50 and coarser at 100.
  const Case cases[] = {
      {{}, 1, 1},  // the default quality, 90
      {{"--quality", "95"}, 1, 1},
      {{"--quality", "89"}, 2, 2},
      {{"--quality", "50", "--sampling", "444"}, 1, 1},
      {{"--sampling", "422"}, 2, 1},
      {{"--quality", "100", "--sampling", "420"}, 2, 2},
  };
  for (const Case& testCase : cases) {
    // Joined only to label failures; the first case has no options, so its label is empty.
    std::string words;
    for (const std::string& word : testCase.options) words += word + " ";
    SCOPED_TRACE(words);
    std::vector<std::string> arguments = {"convert"};
    arguments.insert(arguments.end(), testCase.options.begin(),
                     testCase.options.end());
    arguments.insert(arguments.end(), {path("rgb.tif"), path("out.jpg")});
    const RunResult result = runSct(arguments);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const JpegFacts jpeg = readJpegFacts(path("out.jpg"));
    EXPECT_EQ(jpeg.horizontalSampling, testCase.horizontal);
    EXPECT_EQ(jpeg.verticalSampling, testCase.vertical);
  }
}

// Checks three situations in turn: a note shared by the whole batch, notes that differ between
// files, and a single file with -v.
TEST_F(PressColourTest, EachNoteOnceAndOncePerBatch) {
  REQUIRE_PROFILES();
  const std::string press = profile("default_cmyk.icc");
  std::vector<std::string> inputs;
  for (int index = 0; index < 3; ++index) {
    inputs.push_back(path("cmyk" + std::to_string(index) + ".tif"));
    // The widths are 3, 4 and 5, so the files differ while their colour change is the same.
    writeCmykTiff(inputs.back(), 3 + index, 2, inkPattern(3 + index, 2));
  }
  const std::string shared =
      "CMYK converted to RGB through " + press + " and sRGB, perceptual";
  std::vector<std::string> arguments = {
      "convert", "--to", "png", "--cmyk-profile", press, "-j", "2"};
  arguments.insert(arguments.end(), inputs.begin(), inputs.end());
  const RunResult batch = runSct(arguments);
  ASSERT_EQ(batch.exitCode, 0) << batch.err;
  // Exactly two lines for three files: the merged note and one more line. Notes repeated per file
  // would raise the count.
  EXPECT_EQ(lines(batch.err).size(), 2u) << batch.err;
  EXPECT_EQ(lines(batch.err)[0], "sct: note: " + shared + " (3 files)")
      << batch.err;

  // A note only some files share stays with each of them.
  writeTiff(path("rgb.tif"), tiffLayoutOf(rgbPattern(4, 4), PHOTOMETRIC_RGB));
  const RunResult mixed = runSct({"convert", "--to", "png", "--cmyk-profile",
                                  press, inputs[0], path("rgb.tif")});
  ASSERT_EQ(mixed.exitCode, 0) << mixed.err;
  // rfind with position 0 is a test for "starts with": both notes must open the output, in the
  // order of the inputs, and whatever follows them is left open.
  EXPECT_EQ(mixed.err.rfind("sct: " + inputs[0] + ": note: " + shared + "\n" +
                                "sct: " + path("rgb.tif") +
                                ": note: --cmyk-profile " + press +
                                " not used: the input is RGB, not CMYK\n",
                            0),
            0u)
      << mixed.err;

  // One file: each change once, -v adds what the profiles are.
  const RunResult single = runSct(
      {"convert", "-v", "--separate", press, path("rgb.tif"), path("one.tif")});
  ASSERT_EQ(single.exitCode, 0) << single.err;
  // Counting guards against -v repeating the change that the ordinary note already states.
  EXPECT_EQ(occurrences(single.err, "separated to CMYK"), 1u) << single.err;
  // The match ends at the quote that opens the press profile's own description, so the test does
  // not depend on that text.
  EXPECT_TRUE(contains(
      single.err, ": profiles: sRGB (\"sRGB, built in\") to " + press + " (\""))
      << single.err;
}

TEST_F(PressColourTest, AProfileThatCannotServeIsRefusedBeforeAnyFile) {
  REQUIRE_PROFILES();
  writeTiff(path("rgb.tif"), tiffLayoutOf(rgbPattern(4, 4), PHOTOMETRIC_RGB));
  // Taken after the input is written and before the first run, so a leftover output or temporary
  // file shows up as a difference.
  const std::vector<std::string> before = folderEntries(folder());
  // The first two profiles exist but have the wrong colour space for their option. For the missing
  // file only its path is expected in the message, not the wording around it.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--separate", profile("srgb.icc")},
       profile("srgb.icc") + ": not a CMYK profile (its colour space is RGB)"},
      {{"--rgb-profile", profile("default_cmyk.icc")},
       profile("default_cmyk.icc") +
           ": not an RGB profile (its colour space is CMYK)"},
      {{"--separate", path("absent.icc")}, path("absent.icc")},
  };
  for (const auto& [options, message] : cases) {
    SCOPED_TRACE(message);
    std::vector<std::string> arguments = {"convert"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.insert(arguments.end(), {path("rgb.tif"), path("out.tif")});
    const RunResult result = runSct(arguments);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_TRUE(contains(result.err, message)) << result.err;
    EXPECT_EQ(folderEntries(folder()), before);
  }
}

}  // namespace
}  // namespace cli_test
