// `sct convert` to SCT keeps what the input is: gray one separation, RGB
// three, CMYK four holding exactly its inks, and the input's resolution in
// the size fields; a data area that ends early is refused unless the user
// allows it. The files written are read back by the format's layout alone
// (readSct), not by the module.
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "cli_support.h"
#include "testhost/sct_builder.h"

namespace cli_test {
namespace {

using testhost::SctBuilder;

using FileWriter = std::function<void(const std::string& path)>;

// Each call writes the same out.sct, so a test that loops over cases must read the output of one
// case before it converts the next.
class ModelTest : public CliTest {
 protected:
  // Writes the input `name` and converts it to out.sct.
  RunResult convertToSct(const std::string& name, const FileWriter& write,
                         const std::vector<std::string>& options) {
    const std::string in = path(name);
    write(in);
    std::vector<std::string> arguments = {"convert"};
    // Options go between the command and the two file operands, in the order the case lists them,
    // so an option and its value given as two strings ("--resolution", "1200") stay next to each
    // other.
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.insert(arguments.end(), {in, path("out.sct")});
    return runSct(arguments);
  }
};

// Samples that differ in every row, column and channel.
std::vector<uint8_t> patternSamples(int32_t width, int32_t height,
                                    int channels) {
  std::vector<uint8_t> samples;
  for (int32_t row = 0; row < height; ++row) {
    for (int32_t column = 0; column < width; ++column) {
      for (int channel = 0; channel < channels; ++channel) {
        // The cast keeps the low eight bits: row 1, column 4, channel 2 gives 61 + 92 + 142 + 5 =
        // 300, stored as 44. The channels of a pixel are appended together, which is the order P6
        // data has, so the same list serves as file content and as expected image.
        samples.push_back(
            static_cast<uint8_t>(row * 61 + column * 23 + channel * 71 + 5));
      }
    }
  }
  return samples;
}

// What an SCT file's separations store for an image: gray and RGB as they
// are, CMYK inks complemented.
Image stored(const Image& image) {
  // Four channels are taken to mean inks; a count of one or three passes through untouched.
  if (image.channels != 4) return image;
  Image complemented = image;
  for (uint8_t& sample : complemented.samples) {
    // Complementing is its own inverse: no ink (0) is stored as 255, full ink (255) as 0, and a
    // second pass would give the inks back.
    sample = static_cast<uint8_t>(255 - sample);
  }
  return complemented;
}

// The plain ink formula of the colour library.
Image inksAsRgb(const Image& inks) {
  // The copy is made for its width and height; the channel count and the samples are then
  // replaced.
  Image rgb = inks;
  rgb.channels = 3;
  rgb.samples.clear();
  // Takes one C, M, Y, K pixel per step, so the sample count must be a multiple of four. The
  // samples must be inks as a TIFF holds them, not the complemented form that stored() returns.
  for (size_t at = 0; at < inks.samples.size(); at += 4) {
    const unsigned black = 255u - inks.samples[at + 3];
    for (size_t ink = 0; ink < 3; ++ink) {
      // Light left by the ink times light left by black, with 127 added so that the division
      // rounds to the nearest. Inks 5, 76, 147 and 218 leave a black factor of 37; the second
      // channel is 179 * 37 = 6623, which gives 26 where plain division would give 25.
      rgb.samples.push_back(static_cast<uint8_t>(
          ((255u - inks.samples[at + ink]) * black + 127) / 255));
    }
  }
  return rgb;
}

// The second mask byte as the format's files carry it.
uint8_t maskFor(int separations) {
  // Gray has the one bit that the three-separation value lacks, and four separations have both: 7
  // + 8 = 15. The default also catches counts that are not valid, so the result means something
  // only for 1, 3 and 4.
  switch (separations) {
    case 1:
      return 8;
    case 3:
      return 7;
    default:
      return 15;
  }
}

// A row holds its input as a function, not as bytes: the file is written only when convertToSct
// runs the case. A row that leaves out the note expects the conversion to report no loss.
struct ModelCase {
  const char* reason;
  std::string input;  // file name, by its extension
  FileWriter write;
  std::vector<std::string> options;
  Image expected;         // as the output's separations store it
  const char* note = "";  // what the conversion loses, if anything
};

// Each case is checked three ways: the messages on stderr, the SCT fields and samples as readSct
// finds them, and what `sct info` says about the same file.
TEST_F(ModelTest, SctOutputKeepsTheInputsColourModel) {
  // An odd and an even width: odd widths are written with a pad byte a
  // plane line for every separation count.
  const Image gray5 = makeImage(5, 3, 1, patternSamples(5, 3, 1));
  const Image gray4 = makeImage(4, 2, 1, patternSamples(4, 2, 1));
  const Image rgb5 = makeImage(5, 2, 3, patternSamples(5, 2, 3));
  const Image inks3 = makeImage(3, 2, 4, patternSamples(3, 2, 4));
  const Image inks4 = makeImage(4, 3, 4, patternSamples(4, 3, 4));
  // The inner function captures by value because it runs later, in the loop: the string made from
  // "P5" for this call no longer exists by then.
  const auto netpbm = [](const std::string& magic, const Image& image) {
    return [magic, image](const std::string& path) {
      writeBytes(path, netpbmBytes(magic, image.width, image.height, 255,
                                   image.samples));
    };
  };
  const auto tiff = [](const Image& image, uint16_t photometric) {
    return [image, photometric](const std::string& path) {
      writeTiff(path, tiffLayoutOf(image, photometric));
    };
  };
  const auto png = [](const Image& image, int colourType) {
    return [image, colourType](const std::string& path) {
      writePng(path, image.width, image.height, colourType, 8, image.samples);
    };
  };
  // Takes the builder by value and keeps a copy in the returned function, so a builder made inside
  // a case's initializer can be passed as well as a named one.
  const auto sct = [](SctBuilder builder) {
    return [builder](const std::string& path) {
      writeBytes(path, builder.bytes());
    };
  };
  // The builder takes separations, lines, then pixels per line, so the height comes before the
  // width, the reverse of makeImage: this is 5 pixels wide and 3 high, an odd width.
  const SctBuilder graySct(1, 3, 5);
  const SctBuilder cmykSct(4, 2, 3);
  // Turns the builder's planes into interleaved pixels by running the plane in the innermost loop.
  // The values are already in stored form, so a CMYK expectation made here must not go through
  // stored() again.
  const auto samplesOf = [](const SctBuilder& builder) {
    Image image = makeImage(builder.pixelsPerLine(), builder.lineCount(),
                            builder.planeCount(), {});
    for (int32_t row = 0; row < builder.lineCount(); ++row) {
      for (int32_t column = 0; column < builder.pixelsPerLine(); ++column) {
        for (int plane = 0; plane < builder.planeCount(); ++plane) {
          image.samples.push_back(builder.sample(row, plane, column));
        }
      }
    }
    return image;
  };

  // The expectations are in the output's stored form. CMYK TIFF inputs therefore go through
  // stored(), the CMYK SCT does not, and the --rgb rows expect plain light values because their
  // output has three separations.
  const ModelCase cases[] = {
      {"a PGM, odd width", "in.pgm", netpbm("P5", gray5), {}, gray5},
      {"a PGM, even width", "in.pgm", netpbm("P5", gray4), {}, gray4},
      {"a gray PNG", "in.png", png(gray5, PNG_COLOR_TYPE_GRAY), {}, gray5},
      {"a gray TIFF", "in.tif", tiff(gray4, PHOTOMETRIC_MINISBLACK), {}, gray4},
      {"a PPM", "in.ppm", netpbm("P6", rgb5), {}, rgb5},
      {"an RGB PNG", "in.png", png(rgb5, PNG_COLOR_TYPE_RGB), {}, rgb5},
      {"a CMYK TIFF, odd width: exactly its inks",
       "in.tif",
       tiff(inks3, PHOTOMETRIC_SEPARATED),
       {},
       stored(inks3)},
      {"a CMYK TIFF, even width",
       "in.tif",
       tiff(inks4, PHOTOMETRIC_SEPARATED),
       {},
       stored(inks4)},
      {"a gray SCT", "in.sct", sct(graySct), {}, samplesOf(graySct)},
      {"a CMYK SCT: its stored samples",
       "in.sct",
       sct(cmykSct),
       {},
       samplesOf(cmykSct)},
      {"--rgb makes gray three separations",
       "in.pgm",
       netpbm("P5", gray5),
       {"--rgb"},
       grayAsRgb(gray5)},
      {"--rgb makes CMYK colours by the plain formula",
       "in.tif",
       tiff(inks3, PHOTOMETRIC_SEPARATED),
       {"--rgb"},
       inksAsRgb(inks3),
       "CMYK converted to RGB by the plain formula (no CMYK profile)"},
  };
  for (const ModelCase& testCase : cases) {
    SCOPED_TRACE(testCase.reason);
    const RunResult result =
        convertToSct(testCase.input, testCase.write, testCase.options);
    // A failure here leaves the whole test, not just this case: the checks below would otherwise
    // read an out.sct left by an earlier case.
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::string notes;
    // The expected messages are built in the order the tool prints them, the loss first and the
    // assumed resolution after it. They are compared whole, so an extra note fails the case too.
    if (testCase.note[0] != '\0') {
      notes =
          "sct: " + path(testCase.input) + ": note: " + testCase.note + "\n";
    }
    // Of these inputs only the SCT files state a resolution.
    if (testCase.input != "in.sct") {
      notes += assumedResolutionNote(path("out.sct"));
    }
    EXPECT_EQ(result.err, notes);

    const SctFile file = readSct(path("out.sct"));
    EXPECT_EQ(file.separations, testCase.expected.channels);
    EXPECT_EQ(file.mask[0], 0);
    EXPECT_EQ(file.mask[1], maskFor(testCase.expected.channels));
    // The pad byte makes a plane line's length even: a width of 5 is stored in 6 bytes a line,
    // while a width of 4 needs none.
    EXPECT_EQ(file.padded, testCase.expected.width % 2 == 1);
    expectSameImage(file.image, testCase.expected);

    // The probe agrees with the file on what it is.
    const RunResult info = runSct({"info", "--json", path("out.sct")});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    // The probe's answer for the one file is taken from the first output line. Values are compared
    // as text, hence the to_string on the expected count.
    const auto json = parseJsonObject(lines(info.out).at(0));
    EXPECT_EQ(json.at("separations"),
              std::to_string(testCase.expected.channels));
    EXPECT_EQ(json.at("layout"), file.padded ? "padded" : "unpadded");
  }
}

// Follows one set of inks through in.tif, first.sct, back.tif, second.sct and third.sct. Each step
// reads the file the step before it wrote, so the order matters, and a failed conversion ends the
// test.
TEST_F(ModelTest, CmykInksSurviveSctAndTiffBothWays) {
  // One odd and one even width. The second image uses only 0 and 255, the values that
  // complementing swaps, so a complement left out or done twice shows in every sample.
  for (const Image& inks : {makeImage(5, 3, 4, patternSamples(5, 3, 4)),
                            makeImage(2, 2, 4,
                                      {0, 0, 0, 0, 255, 255, 255, 255, 0, 255,
                                       0, 255, 255, 0, 255, 0})}) {
    SCOPED_TRACE(std::to_string(inks.width) + " x " +
                 std::to_string(inks.height));
    writeTiff(path("in.tif"), tiffLayoutOf(inks, PHOTOMETRIC_SEPARATED));
    ASSERT_EQ(runSct({"convert", path("in.tif"), path("first.sct")}).exitCode,
              0);
    // Asks for the inks to be kept; the photometric check below proves that the TIFF holds them
    // and was not turned into RGB.
    const RunResult back =
        runSct({"convert", "--keep-cmyk", path("first.sct"), path("back.tif")});
    ASSERT_EQ(back.exitCode, 0) << back.err;
    const TiffFile tiff = readTiff(path("back.tif"));
    EXPECT_EQ(tiff.photometric, PHOTOMETRIC_SEPARATED);
    // Compared with the inks themselves, not with stored(inks): the complement made for the SCT
    // has to be undone on the way to TIFF.
    expectSameImage(tiff.image, inks);
    ASSERT_EQ(
        runSct({"convert", path("back.tif"), path("second.sct")}).exitCode, 0);
    // SCT to SCT keeps the inks too, with no option at all.
    ASSERT_EQ(
        runSct({"convert", path("second.sct"), path("third.sct")}).exitCode, 0);

    const SctFile first = readSct(path("first.sct"));
    EXPECT_EQ(first.separations, 4);
    // Equal data areas show that neither the detour through TIFF nor the direct SCT copy changed a
    // stored sample.
    EXPECT_EQ(first.data, readSct(path("second.sct")).data);
    EXPECT_EQ(first.data, readSct(path("third.sct")).data);
    expectSameImage(first.image, stored(inks));
  }
}

// x is pixels per inch along a line, y is lines per inch. Both are whole numbers, since the checks
// drop the fraction of what they read back.
struct ResolutionCase {
  const char* reason;
  std::string input;
  FileWriter write;
  std::vector<std::string> options;
  int32_t x, y;  // what the probe reads back from the output
};

// Every input has a resolution of its own kind or none; the output must state it in whole pixels
// per inch, with 72 where the input gives nothing usable.
TEST_F(ModelTest, SctOutputCarriesTheInputsResolution) {
  const Image rgb = makeImage(6, 4, 3, patternSamples(6, 4, 3));
  // The unit matters as much as the numbers: 118.11 per centimetre is 118.11 * 2.54 = 299.9994 per
  // inch, expected as 300, while 300 x 300 with no unit counts as no resolution.
  const auto tiff = [rgb](float x, float y, uint16_t unit) {
    return [=](const std::string& path) {
      TiffLayout layout = tiffLayoutOf(rgb, PHOTOMETRIC_RGB);
      layout.xResolution = x;
      layout.yResolution = y;
      layout.resolutionUnit = unit;
      writeTiff(path, layout);
    };
  };
  // Zero stands for a PNG without the pHYs chunk. 11811 pixels per metre are 11811 * 0.0254 =
  // 299.9994 per inch, so the converter has to round: cutting the fraction off would give 299.
  const auto png = [rgb](uint32_t pixelsPerMetre) {
    return [=](const std::string& path) {
      writePng(path, rgb.width, rgb.height, PNG_COLOR_TYPE_RGB, 8, rgb.samples,
               {}, {}, pixelsPerMetre);
    };
  };
  const auto ppm = [rgb](const std::string& path) {
    writeBytes(path,
               netpbmBytes("P6", rgb.width, rgb.height, 255, rgb.samples));
  };
  const auto sct = [](SctBuilder builder) {
    return [builder](const std::string& path) {
      writeBytes(path, builder.bytes());
    };
  };
  // For SCT inputs the resolution is derived from pixels and size: 600 / 2.0013 is 299.8 and
  // becomes 300, 100 lines / 0.33 is 303.03 and becomes 303, and 641 / 2 is exactly 320.5 and
  // becomes 320.
  const ResolutionCase cases[] = {
      {"a PNG of 300 ppi (11811 pixels per metre)",
       "in.png",
       png(11811),
       {},
       300,
       300},
      {"a PNG without pHYs: 72", "in.png", png(0), {}, 72, 72},
      {"a TIFF in inches, unequal axes",
       "in.tif",
       tiff(300, 600, RESUNIT_INCH),
       {},
       300,
       600},
      {"a TIFF in centimetres, rounded",
       "in.tif",
       tiff(118.11f, 47.2441f, RESUNIT_CENTIMETER),
       {},
       300,
       120},
      {"a TIFF without a unit has no resolution",
       "in.tif",
       tiff(300, 300, RESUNIT_NONE),
       {},
       72,
       72},
      {"a PPM has none: 72", "in.ppm", ppm, {}, 72, 72},
      {"--resolution for both axes",
       "in.png",
       png(11811),
       {"--resolution", "1200"},
       1200,
       1200},
      {"--resolution XxY", "in.ppm", ppm, {"--resolution=150x75"}, 150, 75},
      {"an SCT's sizes are rounded: 600 pixels on 2.0013 inches are "
       "299.8 ppi",
       "in.sct",
       sct(SctBuilder(3, 100, 600)
               .units(1)
               .heightInUnits("0.33")
               .widthInUnits("2.0013")),
       {},
       300,
       303},
      {"a half goes down: 641 pixels on 2 inches are 320.5 ppi",
       "in.sct",
       sct(SctBuilder(3, 150, 641)
               .units(1)
               .heightInUnits("0.5")
               .widthInUnits("2.0")),
       {},
       320,
       300},
      {"the writer's old sizes: 640 pixels on 3.4133333 mm are 4762.50005 "
       "ppi, a half within the digits' precision",
       "in.sct",
       sct(SctBuilder(3, 480, 640)),
       {},
       4762,
       4572},
      {"an SCT whose width is negative has no usable resolution",
       "in.sct",
       sct(SctBuilder(1, 2, 2).units(1).widthInUnits("-1.0")),
       {},
       72,
       72},
  };
  for (const ResolutionCase& testCase : cases) {
    SCOPED_TRACE(testCase.reason);
    const RunResult result =
        convertToSct(testCase.input, testCase.write, testCase.options);
    ASSERT_EQ(result.exitCode, 0) << result.err;

    // The size fields in inches, read back exactly as the probe does.
    const SctFile file = readSct(path("out.sct"));
    EXPECT_EQ(file.units, 1);
    // The fraction is cut off, not rounded, because the size written is not meant to give an exact
    // whole number: it aims between this resolution and the next, where rounding could yield one
    // more.
    EXPECT_EQ(std::trunc(file.xResolution()), testCase.x);
    EXPECT_EQ(std::trunc(file.yResolution()), testCase.y);
    const RunResult info = runSct({"info", path("out.sct")});
    // The comma before and the words after the numbers keep them from matching inside longer ones,
    // such as 300 x 300 within 1300 x 3000.
    EXPECT_NE(info.out.find(", " + std::to_string(testCase.x) + " x " +
                            std::to_string(testCase.y) + " pixels per inch, "),
              std::string::npos)
        << info.out;
  }
}

// The writer's sizes aim at the middle of the ones that read back as the
// resolution; read again, they give the same resolution, not one more.
TEST_F(ModelTest, SctToSctKeepsTheResolutionItWasWrittenWith) {
  // Pairs of width in pixels and resolution. The small widths at high resolutions strain the size
  // field most: 7 pixels at 100000 ppi are 0.00007 inches, and one ppi more changes that by only
  // about 0.0000000007.
  const std::pair<int32_t, int32_t> pairs[] = {
      {2843, 2967},  {1917, 2324}, {967, 722},   {135, 2777},
      {490, 65},     {1, 1},       {7, 100000},  {640, 300},
      {5000, 99999}, {3, 4762},    {729, 55257}, {2056, 91585},
  };
  for (const auto& [width, resolution] : pairs) {
    SCOPED_TRACE(std::to_string(width) + " pixels at " +
                 std::to_string(resolution) + " ppi");
    const std::string ppi = std::to_string(resolution);
    // Both axes get the same resolution, but only the one along the width is checked below; two
    // lines are enough for that.
    ASSERT_EQ(runSct({"testcard", "--width", std::to_string(width), "--height",
                      "2", "--resolution", ppi + "x" + ppi, path("first.sct")})
                  .exitCode,
              0);
    ASSERT_EQ(
        runSct({"convert", path("first.sct"), path("second.sct")}).exitCode, 0);
    const SctFile second = readSct(path("second.sct"));
    // Checked on the second file, which was written from a resolution worked out from the first
    // file's size. A drift of one per pass would show here.
    EXPECT_EQ(std::trunc(second.xResolution()), resolution);
    EXPECT_EQ(second.data, readSct(path("first.sct")).data);
  }
}

TEST_F(ModelTest, TheResolutionTravelsOnToPngAndTiff) {
  // The value survives two changes of unit: 11811 per metre becomes 300 ppi in the SCT, and 300 /
  // 0.0254 = 11811.02 is rounded back to 11811 for the PNG.
  writePng(path("in.png"), 2, 2, PNG_COLOR_TYPE_GRAY, 8, {1, 2, 3, 4}, {}, {},
           11811);
  ASSERT_EQ(runSct({"convert", path("in.png"), path("mid.sct")}).exitCode, 0);
  ASSERT_EQ(runSct({"convert", path("mid.sct"), path("out.png")}).exitCode, 0);
  ASSERT_EQ(runSct({"convert", path("mid.sct"), path("out.tif")}).exitCode, 0);
  const PngFile png = readPng(path("out.png"));
  EXPECT_EQ(png.colourType, PNG_COLOR_TYPE_GRAY);
  EXPECT_EQ(png.xPixelsPerMetre, 11811u);
  EXPECT_EQ(png.yPixelsPerMetre, 11811u);
  const TiffFile tiff = readTiff(path("out.tif"));
  EXPECT_EQ(tiff.photometric, PHOTOMETRIC_MINISBLACK);
  // TIFF can state pixels per inch directly, so the 300 arrives without another conversion.
  EXPECT_EQ(tiff.xResolution, 300);
  EXPECT_EQ(tiff.yResolution, 300);

  // --resolution replaces the resolution of a PNG or TIFF output as well.
  ASSERT_EQ(runSct({"convert", "--resolution", "600", path("mid.sct"),
                    path("again.tif")})
                .exitCode,
            0);
  EXPECT_EQ(readTiff(path("again.tif")).xResolution, 600);
}

// The account is compared without the elapsed time in front of it, which differs from run to run.
struct VerboseCase {
  const char* reason;
  SctBuilder file;
  std::vector<std::string> options;
  std::string output;   // file name
  std::string account;  // after "(N.NN s): "
};

TEST_F(ModelTest, VerboseSaysWhatWasKeptAndWhatChanged) {
  // The sizes are chosen to give whole resolutions: 600 pixels on 2.0 inches and 150 lines on 0.5
  // are both 300 ppi, and 200 on 1.0 and 100 on 0.5 are both 200. The separation count is expected
  // only where the output is an SCT.
  const VerboseCase cases[] = {
      {"gray to SCT at its own resolution",
       SctBuilder(1, 150, 600)
           .units(1)
           .heightInUnits("0.5")
           .widthInUnits("2.0"),
       {},
       "out.sct",
       "gray kept (1 separation), 300 x 300 ppi kept"},
      {"CMYK forced to RGB, the resolution given",
       SctBuilder(4, 150, 600)
           .units(1)
           .heightInUnits("0.5")
           .widthInUnits("2.0"),
       {"--rgb", "--resolution", "600"},
       "out.sct",
       "CMYK became RGB (3 separations), 300 x 300 ppi became 600 x 600 ppi "
       "(--resolution)"},
      {"CMYK to PNG",
       SctBuilder(4, 100, 200)
           .units(1)
           .heightInUnits("0.5")
           .widthInUnits("1.0"),
       {},
       "out.png",
       "CMYK became RGB, 200 x 200 ppi kept"},
      {"RGB to PPM",
       SctBuilder(3, 2, 2),
       {},
       "out.ppm",
       "RGB kept, no resolution (Netpbm holds none)"},
  };
  for (const VerboseCase& testCase : cases) {
    SCOPED_TRACE(testCase.reason);
    writeBytes(path("in.sct"), testCase.file.bytes());
    std::vector<std::string> arguments = {"convert", "--verbose"};
    arguments.insert(arguments.end(), testCase.options.begin(),
                     testCase.options.end());
    arguments.insert(arguments.end(), {path("in.sct"), path(testCase.output)});
    const RunResult result = runSct(arguments);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The expected text is wrapped in an optional to match the helper's result, so an account that
    // was not found fails the comparison instead of being dereferenced.
    EXPECT_EQ(
        verboseAccount(result.err, path("in.sct"), path(testCase.output)),
        std::optional<std::string>(testCase.account))
        << result.err;
  }

  // A picture without a resolution is written at 72 ppi, and says so.
  writeBytes(path("in.pgm"), netpbmBytes("P5", 1, 1, 255, {7}));
  const RunResult pgm =
      runSct({"convert", "-v", path("in.pgm"), path("out.sct")});
  // The search starts at the parenthesis that closes the elapsed time, so the number of seconds
  // does not matter.
  EXPECT_NE(pgm.err.find("): gray kept (1 separation), no resolution given, "
                         "72 x 72 ppi written"),
            std::string::npos)
      << pgm.err;
}

TEST_F(ModelTest, ATruncatedSctIsRefusedUnlessAllowed) {
  // RGB, 4 lines of 2 pixels, padded plane lines of 3 bytes (the loader's
  // reading of anything but the exact unpadded size): the file keeps 9 of
  // the 36 bytes, the first row.
  const SctBuilder full(3, 4, 2);
  // The data area starts at byte 2048. A plane line is 2 pixels and a pad byte, so a row of three
  // planes is 9 bytes: one row stays, 36 - 9 = 27 bytes are short, and 3 of the 4 rows are
  // missing.
  writeBytes(path("cut.sct"), SctBuilder(3, 4, 2).truncateTo(2048 + 9).bytes());
  const RunResult refused =
      runSct({"convert", path("cut.sct"), path("out.ppm")});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.err, "sct: " + path("cut.sct") +
                             ": truncated: the data area is 27 bytes short, 3 "
                             "of 4 rows are missing; --allow-truncated "
                             "converts it with them black\n");
  EXPECT_FALSE(fileExists(path("out.ppm")));

  // A batch goes on with the others.
  writeBytes(path("whole.sct"), full.bytes());
  // The cut file comes first, so whole.ppm can exist only if the batch went on after the refusal.
  // The exit code still reports the failure.
  const RunResult batch =
      runSct({"convert", "--to", "ppm", path("cut.sct"), path("whole.sct")});
  EXPECT_EQ(batch.exitCode, 1);
  EXPECT_TRUE(fileExists(path("whole.ppm")));
  EXPECT_FALSE(fileExists(path("cut.ppm")));

  // --allow-truncated converts it (load_test.cpp checks the rows); a claim
  // no memory can hold still meets the memory check then.
  writeBytes(path("huge.sct"),
             SctBuilder(3, 2000000000, 100000).dataLines(0).bytes());
  // Without --allow-truncated the missing data would be refused first and the memory check not
  // reached. Three bytes a pixel for 100000 x 2000000000 pixels are 6 * 10^14 bytes, which is
  // 545.7 TiB. The message puts the width first, the builder the lines.
  const RunResult huge = runSct(
      {"convert", "--allow-truncated", path("huge.sct"), path("huge.ppm")});
  EXPECT_EQ(huge.exitCode, 1);
  // The machine's memory is its own; the rest of the message is fixed.
  const std::string refusal = "sct: " + path("huge.sct") +
                              ": image too large for memory (100000 x "
                              "2000000000, 24 bits per pixel): it needs 545.7 "
                              "TiB, more than this machine's ";
  EXPECT_EQ(huge.err.substr(0, refusal.size()), refusal);
  const std::string ending = " of memory\n";
  // The min keeps the start position from wrapping below zero when the message is shorter than the
  // ending: the comparison then fails normally instead of substr throwing.
  EXPECT_EQ(huge.err.substr(huge.err.size() -
                            std::min(huge.err.size(), ending.size())),
            ending);
  EXPECT_FALSE(fileExists(path("huge.ppm")));
}

TEST_F(ModelTest, TrailingBytesAreANote) {
  // The width of 3 is odd, so padding changes the size: two lines of 4 bytes are 8, and 13 bytes
  // in all leave the 5 reported. Read as unpadded lines, the same data would leave 7.
  writeBytes(path("in.sct"),
             SctBuilder(1, 2, 3).padded().trailing({1, 2, 3, 4, 5}).bytes());
  const RunResult result = runSct({"convert", path("in.sct"), path("out.pgm")});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "sct: " + path("in.sct") +
                            ": note: the data area holds padded lines, 5 "
                            "trailing bytes (ignored)\n");
  EXPECT_TRUE(fileExists(path("out.pgm")));
}

// Uses one small size for the three models, so that the sample positions checked below hold for
// each card; the CMYK file is read once more afterwards for its ramps.
TEST_F(ModelTest, TestcardsOfEveryModel) {
  struct Card {
    const char* model;
    const char* file;
    int separations;
  };
  for (const Card& card :
       {Card{"gray", "gray.sct", 1}, Card{"rgb", "rgb.sct", 3},
        Card{"cmyk", "cmyk.sct", 4}}) {
    SCOPED_TRACE(card.model);
    const RunResult result =
        runSct({"testcard", "--model", card.model, "--width", "64", "--height",
                "32", "--resolution", "300", path(card.file)});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const SctFile file = readSct(path(card.file));
    EXPECT_EQ(file.separations, card.separations);
    EXPECT_EQ(std::trunc(file.xResolution()), 300);
    // Must hold before samples are looked up: the checks below go as far as column 63.
    ASSERT_EQ(file.image.width, 64);
    // The first bar is white, or paper: full light, no ink (stored
    // complemented, so 255 as well); the lower left of every ramp is its
    // darkest (or barest) level.
    for (int channel = 0; channel < card.separations; ++channel) {
      // The arguments of at() are row, column and channel, so this is the top left pixel in each
      // separation.
      EXPECT_EQ(file.image.at(0, 0, channel), 255);
    }
  }
  // CMYK ramps: cyan first, from no ink (stored 255) to full ink (0).
  const SctFile cmyk = readSct(path("cmyk.sct"));
  EXPECT_EQ(cmyk.image.at(16, 0, 0), 255);
  EXPECT_EQ(cmyk.image.at(16, 63, 0), 0);
  // The second ink at the spot where cyan is full: it must still be bare, which shows that the
  // ramp varies cyan alone.
  EXPECT_EQ(cmyk.image.at(16, 63, 1), 255);
  // Black ramp, the last band.
  EXPECT_EQ(cmyk.image.at(31, 63, 3), 0);

  // PNG has no way to hold four inks, so the card is refused instead of being turned into RGB.
  // Only the reason is searched for, since the message also carries other text.
  const RunResult png =
      runSct({"testcard", "--model", "cmyk", path("cmyk.png")});
  EXPECT_EQ(png.exitCode, 1);
  EXPECT_NE(
      png.err.find(
          "CMYK kept as inks can only be written as SCT, TIFF or JPEG"),
      std::string::npos)
      << png.err;
}

}  // namespace
}  // namespace cli_test
