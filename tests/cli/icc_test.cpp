// ICC colour through `sct convert`: with a CMYK profile the tool gives
// lcms2's own colours for the file's inks, from SCT and from CMYK TIFF
// alike, in parallel as in series; a profile that cannot be used is refused
// before any file is touched.
#include <lcms2.h>
#include <tiffio.h>

#include <cstdlib>

#include "cli_support.h"
#include "icc_profile.h"
#include "testhost/sct_builder.h"

namespace cli_test {
namespace {

using testhost::SctBuilder;

// Gives each test a CMYK profile of its own. The base setup runs first, and an ASSERT failing in
// SetUp makes gtest skip the test body, so a test that runs finds a finished file at profile().
class IccTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    profile_ = path("press.icc");
    ASSERT_TRUE(writeCmykProfile(profile_));
  }
  const std::string& profile() const { return profile_; }

 private:
  std::string profile_;
};

// The file's inks, C, M, Y, K a pixel: the complement of what it stores.
std::vector<uint8_t> inksOf(const SctBuilder& file) {
  // Pixels go out with their four inks side by side, the order TYPE_CMYK_8 reads, though the
  // builder is asked by row, plane and column. A stored 255 becomes ink 0 and a stored 0 full ink,
  // 255.
  std::vector<uint8_t> inks;
  for (int32_t row = 0; row < file.lineCount(); ++row) {
    for (int32_t column = 0; column < file.pixelsPerLine(); ++column) {
      for (int plane = 0; plane < 4; ++plane) {
        inks.push_back(
            static_cast<uint8_t>(255 - file.sample(row, plane, column)));
      }
    }
  }
  return inks;
}

// lcms2 optimises a transform into tables whose rounding may differ by one
// level from another route to the same pixels; anything more is a wrong
// colour.
void expectNearlyEqual(const std::vector<uint8_t>& actual,
                       const std::vector<uint8_t>& expected) {
  // Equal sizes come first, since the loop indexes both by one counter; this also catches the
  // empty vector lcmsCmykToSrgb returns on failure. A failed ASSERT leaves only this helper, not
  // the calling test.
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t at = 0; at < actual.size(); ++at) {
    // The bytes are promoted to int before subtracting, so the difference may be negative. Offset
    // 7 is reported as pixel 2, channel 1.
    ASSERT_LE(std::abs(actual[at] - expected[at]), 1)
        << "pixel " << at / 3 << ", channel " << at % 3;
  }
}

SctBuilder cmykFile() {
  // Every ink from none to full, in many combinations.
  return SctBuilder(4, 9, 11).samples(
      [](int32_t row, int plane, int32_t column) {
        // The cast keeps the value modulo 256: row 3, plane 1, column 2 gives (93 + 46 + 71) * 5 =
        // 1050, stored as 26.
        return static_cast<uint8_t>((row * 31 + column * 23 + plane * 71) * 5);
      });
}

TEST_F(IccTest, SctThroughAProfileGetsLcmsOwnColours) {
  const SctBuilder file = cmykFile();
  writeBytes(path("in.sct"), file.bytes());
  ASSERT_TRUE(writeSrgbProfile(path("srgb.icc")));
  struct Case {
    const char* reason;
    std::vector<std::string> options;
    int intent;
  };
  // Each intent is the one lcms2 must be given to match that case's options. The last case expects
  // the same colours as the first, because lcmsCmykToSrgb works with the built-in sRGB.
  const Case cases[] = {
      {"perceptual by default", {}, INTENT_PERCEPTUAL},
      {"absolute colorimetric",
       {"--intent", "absolute"},
       INTENT_ABSOLUTE_COLORIMETRIC},
      {"an sRGB profile from a file is the built-in sRGB",
       {"--rgb-profile", path("srgb.icc")},
       INTENT_PERCEPTUAL},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.reason);
    std::vector<std::string> arguments = {"convert", "--cmyk-profile",
                                          profile()};
    arguments.insert(arguments.end(), testCase.options.begin(),
                     testCase.options.end());
    arguments.insert(arguments.end(), {path("in.sct"), path("out.ppm")});
    const RunResult result = runSct(arguments);
    // All cases write the same out.ppm, so a failed run must end the test here before an older
    // picture is compared.
    ASSERT_EQ(result.exitCode, 0) << result.err;
    expectNearlyEqual(readNetpbm(path("out.ppm")).samples,
                      lcmsCmykToSrgb(profile(), inksOf(file), testCase.intent));
  }

  // The profile makes a difference: the plain formula gives other colours.
  ASSERT_EQ(runSct({"convert", path("in.sct"), path("plain.ppm")}).exitCode, 0);
  const std::vector<uint8_t> plain = readNetpbm(path("plain.ppm")).samples;
  const std::vector<uint8_t> managed =
      lcmsCmykToSrgb(profile(), inksOf(file), INTENT_PERCEPTUAL);
  int farApart = 0;
  for (size_t at = 0; at < plain.size(); ++at) {
    // Eight levels is well past the one level expectNearlyEqual forgives. Of the 297 samples in 9
    // rows of 11 pixels, at least 30 must differ this much; otherwise a tool that ignored the
    // profile might come through the cases above.
    if (std::abs(plain[at] - managed[at]) > 8) ++farApart;
  }
  EXPECT_GT(farApart, static_cast<int>(plain.size() / 10));
}

TEST_F(IccTest, CmykTiffGoesThroughTheSameEngine) {
  const SctBuilder file = cmykFile();
  TiffLayout layout;
  layout.width = static_cast<uint32_t>(file.pixelsPerLine());
  layout.height = static_cast<uint32_t>(file.lineCount());
  layout.samplesPerPixel = 4;
  layout.photometric = PHOTOMETRIC_SEPARATED;
  // A separated TIFF stores the ink amounts themselves, so the values go in without the complement
  // SCT uses, and the same array serves as lcms2's input for the expected colours.
  layout.samples = inksOf(file);
  writeTiff(path("in.tif"), layout);
  const RunResult result = runSct({"convert", "--cmyk-profile", profile(),
                                   path("in.tif"), path("out.ppm")});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  expectNearlyEqual(
      readNetpbm(path("out.ppm")).samples,
      lcmsCmykToSrgb(profile(), layout.samples, INTENT_PERCEPTUAL));
}

TEST_F(IccTest, ABadProfileIsRefusedBeforeAnyFileIsTouched) {
  writeBytes(path("in.sct"), cmykFile().bytes());
  writeBytes(path("notes.icc"), {'n', 'o', 't', ' ', 'a', 'n', ' ', 'I', 'C',
                                 'C', ' ', 'p', 'r', 'o', 'f', 'i', 'l', 'e'});
  ASSERT_TRUE(writeSrgbProfile(path("srgb.icc")));
  // Taken after all inputs are written and before the first run, so a new entry, such as the out
  // folder, shows as a difference.
  const std::vector<std::string> before = folderEntries(folder());
  struct Case {
    const char* reason;
    std::vector<std::string> options;
    std::string named;  // the profile the message must name
  };
  // The last two cases use readable profiles of the wrong colour space, so it is not enough that
  // the file opens: the tool has to look at which colours the profile describes.
  const Case cases[] = {
      {"missing", {"--cmyk-profile", path("absent.icc")}, path("absent.icc")},
      {"not a profile",
       {"--cmyk-profile", path("notes.icc")},
       path("notes.icc")},
      {"an RGB profile for the inks",
       {"--cmyk-profile", path("srgb.icc")},
       path("srgb.icc")},
      {"a CMYK profile for the RGB side",
       {"--cmyk-profile", profile(), "--rgb-profile", profile()},
       profile()},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.reason);
    std::vector<std::string> arguments = {"convert", "--to", "png", "--out-dir",
                                          path("out")};
    arguments.insert(arguments.end(), testCase.options.begin(),
                     testCase.options.end());
    arguments.push_back(path("in.sct"));
    const RunResult result = runSct(arguments);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.err.rfind("sct: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(testCase.named), std::string::npos) << result.err;
    EXPECT_EQ(lines(result.err).size(), 1u) << result.err;
    EXPECT_EQ(folderEntries(folder()), before) << "a file was touched";
  }
}

TEST_F(IccTest, ParallelIccOutputIsSerialOutputByteForByte) {
  std::vector<std::string> inputs;
  for (int index = 0; index < 8; ++index) {
    const std::string name = path("cmyk" + std::to_string(index) + ".sct");
    // Line and pixel counts grow with the index, from 60 by 201 to 109 by 292, so pictures swapped
    // between jobs would not match.
    writeBytes(name, SctBuilder(4, 60 + index * 7, 201 + index * 13).bytes());
    inputs.push_back(name);
  }
  std::vector<std::vector<uint8_t>> serial;
  // One job must come first: its outputs fill serial, which the second pass indexes in the same
  // input order.
  for (const char* jobs : {"1", "4"}) {
    std::vector<std::string> arguments = {"convert",
                                          "--to",
                                          "ppm",
                                          "--cmyk-profile",
                                          profile(),
                                          "--out-dir",
                                          path(std::string("out") + jobs),
                                          "-j",
                                          jobs};
    arguments.insert(arguments.end(), inputs.begin(), inputs.end());
    const RunResult result = runSct(arguments);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    for (size_t index = 0; index < inputs.size(); ++index) {
      const std::vector<uint8_t> bytes =
          readBytes(path(std::string("out") + jobs + "/cmyk" +
                         std::to_string(index) + ".ppm"));
      if (std::string(jobs) == "1") {
        serial.push_back(bytes);
      } else {
        // Compared inside EXPECT_TRUE, so a failure prints the input's name rather than picture
        // bytes.
        EXPECT_TRUE(bytes == serial[index]) << inputs[index];
      }
    }
  }
}

}  // namespace
}  // namespace cli_test
