// TIFF through `sct convert`: SCT files of every kind become TIFFs of their
// own kind with their resolution, --keep-cmyk keeps the file's inks byte for
// byte, TIFFs of every common kind are read faithfully (and the others
// refused by name), and every pair of formats carries the same pixels.
#include <tiffio.h>

#include "cli_support.h"
#include "testhost/sct_builder.h"

namespace cli_test {
namespace {

using testhost::SctBuilder;

// Drives the converter through runSct on small files built in memory, then reads the results back
// and compares pixels, tags, messages and exit codes. Expected pixels come either from the same
// input converted to PNM or from values the tests work out themselves. The read cases are prepared
// by readCases() as layout and expected image together, so one loop can write, convert and check
// them. Loops reuse the same file names from pass to pass, so a conversion's exit code has to be
// asserted before its output is read.
class TiffTest : public CliTest {};

// A picture whose samples differ in every row, column and channel.
Image pattern(int32_t width, int32_t height, int channels) {
  // Samples are pushed interleaved, row after row, and the cast keeps the sum modulo 256. Pixel 0,
  // 0 is 7, 104, 201, and row 1, column 2, channel 1 is 53 + 38 + 97 + 7 = 195. Several expected
  // values below rest on these numbers, so changing a factor can upset them.
  Image image;
  image.width = width;
  image.height = height;
  image.channels = channels;
  for (int32_t row = 0; row < height; ++row) {
    for (int32_t column = 0; column < width; ++column) {
      for (int channel = 0; channel < channels; ++channel) {
        image.samples.push_back(
            static_cast<uint8_t>(row * 53 + column * 19 + channel * 97 + 7));
      }
    }
  }
  return image;
}

// The light a channel keeps under an ink and black, as the colour
// library's plain formula gives it (255 full ink).
uint8_t light(uint8_t ink, uint8_t black) {
  // Adding 127 before the division rounds to the nearest level. Ink 7 under black 42 gives (248 *
  // 213 + 127) / 255 = 207, and no ink with no black gives exactly 255.
  return static_cast<uint8_t>(((255 - ink) * (255 - black) + 127) / 255);
}

// The expected resolutions are pixels divided by inches: 5 pixels over 0.05 inch give 100 across,
// and 3 lines over 0.01 inch give 300 down. The two differ in each case, so swapped axes show up.
struct SctToTiffCase {
  const char* reason;
  SctBuilder file;
  uint16_t photometric;
  int channels;
  float xResolution, yResolution;
};

TEST_F(TiffTest, SctBecomesATiffOfItsOwnKindWithItsResolution) {
  const SctToTiffCase cases[] = {
      {"gray, an odd width with padded lines",
       SctBuilder(1, 3, 5).padded().units(1).heightInUnits("0.01").widthInUnits(
           "0.05"),
       PHOTOMETRIC_MINISBLACK, 1, 100, 300},
      {"RGB",
       SctBuilder(3, 4, 6).units(1).heightInUnits("0.02").widthInUnits("0.02"),
       PHOTOMETRIC_RGB, 3, 300, 200},
      {"CMYK becomes RGB with --rgb",
       SctBuilder(4, 3, 5).units(1).heightInUnits("0.01").widthInUnits("0.01"),
       PHOTOMETRIC_RGB, 3, 500, 300},
  };
  for (const SctToTiffCase& testCase : cases) {
    SCOPED_TRACE(testCase.reason);
    writeBytes(path("in.sct"), testCase.file.bytes());
    // The byte at offset 1025 of an SCT holds its number of separations, so the built file itself
    // tells which case needs the option and the note.
    const bool cmyk = testCase.file.bytes()[1025] == 4;
    std::vector<std::string> arguments = {"convert", path("in.sct"),
                                          path("out.tif")};
    // Inserting at position 1 puts the option after the command word and before the two paths.
    if (cmyk) arguments.insert(arguments.begin() + 1, "--rgb");
    const RunResult tiff = runSct(arguments);
    ASSERT_EQ(tiff.exitCode, 0) << tiff.err;
    // The comparison is exact, so gray and RGB must convert without a word on stderr.
    EXPECT_EQ(tiff.err, cmyk ? "sct: " + path("in.sct") +
                                   ": note: CMYK converted to RGB by the "
                                   "plain formula (no CMYK profile)\n"
                             : "");
    // The PNM writers are checked against the format elsewhere; TIFF must
    // hold the same pixels.
    ASSERT_EQ(runSct({"convert", path("in.sct"), path("out.pnm")}).exitCode, 0);

    const TiffFile file = readTiff(path("out.tif"));
    EXPECT_EQ(file.photometric, testCase.photometric);
    EXPECT_EQ(file.image.channels, testCase.channels);
    // No --compression was given, so this pins what a plain conversion writes.
    EXPECT_EQ(file.compression, COMPRESSION_ADOBE_DEFLATE) << "the default";
    EXPECT_EQ(file.resolutionUnit, RESUNIT_INCH);
    EXPECT_EQ(file.xResolution, testCase.xResolution);
    EXPECT_EQ(file.yResolution, testCase.yResolution);
    expectSameImage(file.image, readNetpbm(path("out.pnm")));
  }
}

TEST_F(TiffTest, EveryCompressionKeepsThePixels) {
  writeBytes(path("in.sct"), SctBuilder(3, 40, 33).bytes());
  ASSERT_EQ(runSct({"convert", path("in.sct"), path("plain.ppm")}).exitCode, 0);
  // The reference goes through PNM, which has no compression, so a difference found in the loop
  // comes from writing or reading the TIFF.
  const Image expected = readNetpbm(path("plain.ppm"));
  const std::pair<const char*, uint16_t> cases[] = {
      {"none", COMPRESSION_NONE},
      {"lzw", COMPRESSION_LZW},
      {"deflate", COMPRESSION_ADOBE_DEFLATE},
  };
  for (const auto& [name, compression] : cases) {
    SCOPED_TRACE(name);
    // The output name is the same in each pass, so the file must be replaced whole; the
    // compression tag checked below tells a leftover file from a new one.
    const RunResult result = runSct(
        {"convert", "--compression", name, path("in.sct"), path("out.tiff")});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const TiffFile file = readTiff(path("out.tiff"));
    EXPECT_EQ(file.compression, compression);
    expectSameImage(file.image, expected);
  }
}

TEST_F(TiffTest, KeepCmykHoldsTheFilesInksByteForByte) {
  const SctBuilder cases[] = {
      SctBuilder(4, 3, 5),
      SctBuilder(4, 2, 7).padded(),
      // Both ends of the range in every separation, black included.
      SctBuilder(4, 2, 4).samples([](int32_t row, int plane, int32_t column) {
        // Neighbours in any direction alternate between 0 and 255. The first pixel is stored as 0,
        // 255, 0, 255 and must come out in the TIFF as 255, 0, 255, 0.
        return static_cast<uint8_t>(((row + plane + column) % 2) * 255);
      }),
  };
  for (const SctBuilder& sct : cases) {
    SCOPED_TRACE(std::to_string(sct.pixelsPerLine()) + " x " +
                 std::to_string(sct.lineCount()));
    writeBytes(path("cmyk.sct"), sct.bytes());
    const RunResult result =
        runSct({"convert", "--keep-cmyk", path("cmyk.sct"), path("cmyk.tif")});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const TiffFile file = readTiff(path("cmyk.tif"));
    EXPECT_EQ(file.photometric, PHOTOMETRIC_SEPARATED);
    EXPECT_EQ(file.inkSet, INKSET_CMYK);
    // The shape is settled with ASSERT before the pixel loop, because at() is then called with
    // indices taken from the builder and not from the image read.
    ASSERT_EQ(file.image.channels, 4);
    ASSERT_EQ(file.image.width, sct.pixelsPerLine());
    ASSERT_EQ(file.image.height, sct.lineCount());
    // The unary plus on the sample below promotes it to int, so a failure prints a number instead
    // of a character.
    for (int32_t row = 0; row < sct.lineCount(); ++row) {
      for (int32_t column = 0; column < sct.pixelsPerLine(); ++column) {
        for (int plane = 0; plane < 4; ++plane) {
          // The file stores cyan, magenta, yellow, black complemented.
          ASSERT_EQ(+file.image.at(row, column, plane),
                    255 - sct.sample(row, plane, column))
              << "pixel " << column << ", " << row << ", plane " << plane;
        }
      }
    }
    // A separated TIFF read back with --keep-cmyk stays the same inks.
    ASSERT_EQ(
        runSct({"convert", "--keep-cmyk", path("cmyk.tif"), path("again.tif")})
            .exitCode,
        0);
    // The samples are compared with the first TIFF and not with the SCT, so a second complementing
    // on the way through would show.
    expectSameImage(readTiff(path("again.tif")).image, file.image);
  }

  // Gray and RGB files have no inks to keep.
  writeBytes(path("rgb.sct"), SctBuilder(3, 2, 3).bytes());
  // The option is accepted for such files and changes nothing: the conversion succeeds and the
  // result is ordinary RGB.
  ASSERT_EQ(runSct({"convert", "--keep-cmyk", path("rgb.sct"), path("rgb.tif")})
                .exitCode,
            0);
  EXPECT_EQ(readTiff(path("rgb.tif")).photometric, PHOTOMETRIC_RGB);

  // Only TIFF and SCT can hold them.
  const RunResult png =
      runSct({"convert", "--keep-cmyk", path("cmyk.sct"), path("cmyk.png")});
  // The input is the valid cmyk.sct left by the last pass of the loop, so the refusal is about the
  // output format. It counts as a usage error, 2, where an unreadable input gives 1.
  EXPECT_EQ(png.exitCode, 2);
  EXPECT_NE(png.err.find("--keep-cmyk needs SCT, TIFF or JPEG output"),
            std::string::npos)
      << png.err;
  EXPECT_FALSE(fileExists(path("cmyk.png")));
}

// A TIFF input and the pixels it must give.
struct ReadCase {
  const char* reason;
  TiffLayout layout;
  Image expected;              // 1 channel for gray, 3 for colour
  // This holds the start of the message; the test adds the path before it and the words about
  // transparency after it. The notes on 16-bit samples and CMYK are worked out from the layout and
  // do not belong here.
  const char* note = nullptr;  // expected on stderr, when any
};

// Samples as 16-bit words in the machine's order.
std::vector<uint8_t> words(const std::vector<uint16_t>& values) {
  std::vector<uint8_t> bytes(values.size() * 2);
  memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// Builds an expected image by handing the function a pointer to the first sample of each source
// pixel, in stored order. The function must return exactly as many values as the channels argument
// says, since nothing here checks it. The source needs at least one channel, or the loop would not
// advance.
Image mapped(const Image& source, int channels,
             const std::function<std::vector<uint8_t>(const uint8_t*)>& pixel) {
  Image image;
  image.width = source.width;
  image.height = source.height;
  image.channels = channels;
  for (size_t at = 0; at < source.samples.size();
       at += static_cast<size_t>(source.channels)) {
    const std::vector<uint8_t> out = pixel(&source.samples[at]);
    image.samples.insert(image.samples.end(), out.begin(), out.end());
  }
  return image;
}

// Each case pairs a stored layout with the picture it must give. Lines that adjust cases.back()
// change the case pushed just before them, so they must stay next to their push_back.
std::vector<ReadCase> readCases() {
  std::vector<ReadCase> cases;
  const Image rgb = pattern(20, 18, 3);
  const Image gray = pattern(7, 5, 1);
  const Image rgba = pattern(6, 4, 4);
  const Image inks = pattern(9, 4, 4);

  cases.push_back({"8-bit gray in strips of two rows",
                   tiffLayoutOf(gray, PHOTOMETRIC_MINISBLACK), gray});
  // Five rows make strips of 2, 2 and 1, so the last strip is short.
  cases.back().layout.rowsPerStrip = 2;

  {
    ReadCase reduced{"16-bit gray, reduced to the nearest 8-bit level",
                     tiffLayoutOf(gray, PHOTOMETRIC_MINISBLACK), gray};
    std::vector<uint16_t> deep;
    // Multiplying by 257 spreads 0 to 255 over the 16-bit range, so the midpoint between levels
    // lies 128.5 above. Level 136 becomes 35080, which rounds to 136, while taking its high byte
    // would give 137. Level 255 would overflow 16 bits here; the highest level in this pattern is
    // 242, so a changed pattern must keep clear of 255.
    for (const uint8_t level : gray.samples) {
      // Just below the midpoint between two levels from above.
      deep.push_back(static_cast<uint16_t>(level * 257 + 128));
    }
    reduced.layout.bitsPerSample = 16;
    reduced.layout.samples = words(deep);
    cases.push_back(reduced);
  }

  cases.push_back(
      {"min-is-white gray", tiffLayoutOf(gray, PHOTOMETRIC_MINISWHITE),
       mapped(gray, 1, [](const uint8_t* level) {
         return std::vector<uint8_t>{static_cast<uint8_t>(255 - level[0])};
       })});

  cases.push_back(
      {"RGB, one strip per row", tiffLayoutOf(rgb, PHOTOMETRIC_RGB), rgb});
  cases.push_back(
      {"RGB in separate planes", tiffLayoutOf(rgb, PHOTOMETRIC_RGB), rgb});
  // With 3 rows to a strip, the 18 rows take 6 strips in each plane, 18 in all.
  cases.back().layout.planar = PLANARCONFIG_SEPARATE;
  cases.back().layout.rowsPerStrip = 3;
  cases.push_back({"RGB in 16 x 16 tiles, the last ones partly outside",
                   tiffLayoutOf(rgb, PHOTOMETRIC_RGB), rgb});
  // TIFF wants tile sides in multiples of 16. A 20 x 18 picture needs 2 x 2 tiles, and the right
  // ones hold just 4 columns of it, the bottom ones 2 rows.
  cases.back().layout.tileSize = 16;
  cases.push_back({"RGB in tiles of separate planes",
                   tiffLayoutOf(rgb, PHOTOMETRIC_RGB), rgb});
  cases.back().layout.tileSize = 16;
  cases.back().layout.planar = PLANARCONFIG_SEPARATE;
  cases.push_back({"RGB, LZW with the horizontal predictor off",
                   tiffLayoutOf(rgb, PHOTOMETRIC_RGB), rgb});
  cases.back().layout.compression = COMPRESSION_LZW;
  // The 18 rows fall into strips of 8, 8 and 2, each compressed on its own.
  cases.back().layout.rowsPerStrip = 8;

  {
    ReadCase deep{"16-bit RGB", tiffLayoutOf(rgb, PHOTOMETRIC_RGB), rgb};
    std::vector<uint16_t> samples;
    for (const uint8_t value : rgb.samples) {
      // Both bytes of the word equal the level, as 7 becomes 0x0707, so the reduction must give
      // back the exact picture.
      samples.push_back(static_cast<uint16_t>(value * 257));
    }
    deep.layout.bitsPerSample = 16;
    deep.layout.samples = words(samples);
    cases.push_back(deep);
  }

  cases.push_back(
      {"RGBA loses its alpha", tiffLayoutOf(rgba, PHOTOMETRIC_RGB),
       mapped(rgba, 3,
              [](const uint8_t* pixel) {
                return std::vector<uint8_t>{pixel[0], pixel[1], pixel[2]};
              }),
       "note: alpha channel dropped"});
  // Declares the fourth sample as alpha that is not multiplied into the colours, which is why the
  // first three are expected unchanged.
  cases.back().layout.extraSamples = {EXTRASAMPLE_UNASSALPHA};

  {
    // Four colours in a 2-bit palette.
    ReadCase palette{"a 2-bit palette", {}, {}};
    palette.layout.width = 4;
    palette.layout.height = 2;
    palette.layout.samplesPerPixel = 1;
    palette.layout.bitsPerSample = 2;
    palette.layout.photometric = PHOTOMETRIC_PALETTE;
    // A TIFF colour map lists all reds, then all greens, then all blues, in 16-bit values. Two
    // bits per pixel need 4 entries of each, and index 3 takes the last of each run: 10, 20, 30.
    palette.layout.colourMap = {
        255 * 257, 0,         0,         10 * 257,  // red
        0,         255 * 257, 0,         20 * 257,  // green
        0,         0,         255 * 257, 30 * 257};
    // Indices 0 1 2 3 / 3 2 1 0, packed four to a byte.
    palette.layout.samples = {0x1B, 0xE4};
    palette.expected.width = 4;
    palette.expected.height = 2;
    palette.expected.channels = 3;
    const uint8_t colours[4][3] = {
        {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {10, 20, 30}};
    for (const int index : {0, 1, 2, 3, 3, 2, 1, 0}) {
      palette.expected.samples.insert(palette.expected.samples.end(),
                                      colours[index], colours[index] + 3);
    }
    cases.push_back(palette);
  }

  {
    ReadCase bilevel{"1-bit min-is-black stays gray", {}, {}};
    bilevel.layout.width = 10;
    bilevel.layout.height = 2;
    bilevel.layout.samplesPerPixel = 1;
    bilevel.layout.bitsPerSample = 1;
    bilevel.layout.photometric = PHOTOMETRIC_MINISBLACK;
    // Ten pixels take two bytes, since each row starts on a new byte, and the low 6 bits of the
    // second are padding. Row 0 is 1010010101 from 0xA5 and the top of 0x40.
    bilevel.layout.samples = {0xA5, 0x40, 0x0F, 0x80};
    bilevel.expected.width = 10;
    bilevel.expected.height = 2;
    bilevel.expected.channels = 1;
    const uint8_t bytes[4] = {0xA5, 0x40, 0x0F, 0x80};
    for (int row = 0; row < 2; ++row) {
      for (int column = 0; column < 10; ++column) {
        // The leftmost pixel is the highest bit. Column 9 of row 0 reads byte 1, 0x40, shifted
        // right by 6, which gives a set bit and so 255.
        const bool set = (bytes[row * 2 + column / 8] >> (7 - column % 8)) & 1;
        bilevel.expected.samples.push_back(set ? 255 : 0);
      }
    }
    cases.push_back(bilevel);
  }

  {
    // The renderer works in bands of about 4 MiB of RGBA, whole strips
    // each: 2048 columns make bands of 518 rows (74 strips of 7), so 1100
    // rows take three, the last one short. Stored bottom first, the rows
    // must still come out in order.
    ReadCase banded{"1-bit rows rendered in bands, stored bottom first", {},
                    {}};
    banded.layout.width = 2048;
    banded.layout.height = 1100;
    banded.layout.samplesPerPixel = 1;
    banded.layout.bitsPerSample = 1;
    banded.layout.photometric = PHOTOMETRIC_MINISBLACK;
    banded.layout.orientation = ORIENTATION_BOTLEFT;
    banded.layout.rowsPerStrip = 7;
    banded.expected.width = 2048;
    banded.expected.height = 1100;
    banded.expected.channels = 1;
    // Sized beforehand because the loop fills the rows from the last one up.
    banded.expected.samples.resize(2048 * 1100);
    for (uint32_t row = 0; row < 1100; ++row) {
      for (uint32_t byte = 0; byte < 256; ++byte) {
        // The pattern varies with row and byte, so a band put in the wrong place changes pixels.
        // Stored row 0, byte 1 is 7, or 00000111: columns 8 to 15 of shown row 1099 are five
        // blacks and three whites.
        const auto bits = static_cast<uint8_t>(row * 31 + byte * 7);
        banded.layout.samples.push_back(bits);
        for (int bit = 0; bit < 8; ++bit) {
          banded.expected.samples[(1099 - row) * 2048 + byte * 8 +
                                  static_cast<uint32_t>(bit)] =
              (bits >> (7 - bit)) & 1 ? 255 : 0;
        }
      }
    }
    cases.push_back(banded);
  }

  {
    ReadCase turned{"stored bottom right first: turned half way",
                    tiffLayoutOf(rgb, PHOTOMETRIC_RGB), rgb};
    turned.layout.orientation = ORIENTATION_BOTRIGHT;
    for (int32_t row = 0; row < rgb.height; ++row) {
      for (int32_t column = 0; column < rgb.width; ++column) {
        for (int channel = 0; channel < 3; ++channel) {
          // Both indices are mirrored: stored row 0, column 0 lands at row 17, column 19. The
          // expected image starts as a copy of the source just to get its shape, and this loop
          // overwrites all of its samples.
          turned.expected
              .samples[(static_cast<size_t>(rgb.height - 1 - row) *
                            static_cast<size_t>(rgb.width) +
                        static_cast<size_t>(rgb.width - 1 - column)) *
                           3 +
                       static_cast<size_t>(channel)] =
              rgb.at(row, column, channel);
        }
      }
    }
    cases.push_back(turned);
  }

  {
    // Rows stored as columns from the right: row 0 is the right edge.
    ReadCase turned{"stored right side first: a quarter turn",
                    tiffLayoutOf(rgb, PHOTOMETRIC_RGB),
                    {}};
    turned.layout.orientation = ORIENTATION_RIGHTTOP;
    // Width and height trade places: the 20 x 18 source is shown 18 wide and 20 high.
    turned.expected.width = rgb.height;
    turned.expected.height = rgb.width;
    turned.expected.channels = 3;
    turned.expected.samples.resize(rgb.samples.size());
    for (int32_t row = 0; row < rgb.height; ++row) {
      for (int32_t column = 0; column < rgb.width; ++column) {
        for (int channel = 0; channel < 3; ++channel) {
          // The stored column becomes the shown row, and the stored row counts from the right
          // edge. Stored 0, 0 goes to row 0, column 17, and stored row 17, column 0 to the top
          // left corner.
          const size_t shownRow = static_cast<size_t>(column);
          const size_t shownColumn = static_cast<size_t>(rgb.height - 1 - row);
          turned.expected.samples
              [(shownRow * static_cast<size_t>(rgb.height) + shownColumn) * 3 +
               static_cast<size_t>(channel)] = rgb.at(row, column, channel);
        }
      }
    }
    cases.push_back(turned);
  }

  const auto formula = [](const uint8_t* ink) {
    return std::vector<uint8_t>{light(ink[0], ink[3]), light(ink[1], ink[3]),
                                light(ink[2], ink[3])};
  };
  cases.push_back({"CMYK through the colour library's formula",
                   tiffLayoutOf(inks, PHOTOMETRIC_SEPARATED),
                   mapped(inks, 3, formula)});
  {
    ReadCase deep{"16-bit CMYK in tiles",
                  tiffLayoutOf(inks, PHOTOMETRIC_SEPARATED),
                  mapped(inks, 3, formula)};
    std::vector<uint16_t> samples;
    for (const uint8_t value : inks.samples) {
      samples.push_back(static_cast<uint16_t>(value * 257));
    }
    deep.layout.bitsPerSample = 16;
    deep.layout.samples = words(samples);
    // The 9 x 4 picture fills just a corner of a single tile. This case also expects two notes,
    // for the depth and then for the colours.
    deep.layout.tileSize = 16;
    cases.push_back(deep);
  }
  return cases;
}

TEST_F(TiffTest, EveryCommonKindIsReadFaithfully) {
  for (const ReadCase& testCase : readCases()) {
    SCOPED_TRACE(testCase.reason);
    writeTiff(path("in.tif"), testCase.layout);
    // PNM follows the image's depth: PGM for gray, PPM for colour.
    const RunResult result =
        runSct({"convert", path("in.tif"), path("out.pnm")});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // Each change that loses something is said, in the order it happens.
    const std::string in = "sct: " + path("in.tif") + ": ";
    std::string notes;
    if (testCase.layout.bitsPerSample == 16) {
      notes += in + "note: 16-bit samples reduced to 8 bits\n";
    }
    if (testCase.note != nullptr) {
      notes += in + testCase.note + " (transparency is not kept)\n";
    }
    // Photometric 5 is PHOTOMETRIC_SEPARATED, used here by the CMYK cases.
    if (testCase.layout.photometric == 5) {
      notes += in +
               "note: CMYK converted to RGB by the plain formula (no CMYK "
               "profile)\n";
    }
    // The whole of stderr is compared, so a missing, extra or reordered note fails even when the
    // pixels are right.
    EXPECT_EQ(result.err, notes);
    expectSameImage(readNetpbm(path("out.pnm")), testCase.expected);
  }
}

TEST_F(TiffTest, ResolutionIsCarriedInInchesWhateverTheUnit) {
  TiffLayout layout = tiffLayoutOf(pattern(4, 2, 3), PHOTOMETRIC_RGB);
  layout.xResolution = 118.11f;  // pixels per centimetre: 300 per inch
  layout.yResolution = 59.055f;
  layout.resolutionUnit = RESUNIT_CENTIMETER;
  writeTiff(path("in.tif"), layout);
  ASSERT_EQ(runSct({"convert", path("in.tif"), path("out.tif")}).exitCode, 0);
  const TiffFile file = readTiff(path("out.tif"));
  EXPECT_EQ(file.resolutionUnit, RESUNIT_INCH);
  // 118.11 * 2.54 is 299.9994 and 59.055 * 2.54 is 149.9997, yet the comparison is exact, so the
  // converter has to settle on whole numbers.
  EXPECT_EQ(file.xResolution, 300);
  EXPECT_EQ(file.yResolution, 150);
}

// Orientations 5 to 8 store columns as rows: the picture's horizontal
// resolution is the stored vertical one.
TEST_F(TiffTest, AnOrientationThatSwapsRowsAndColumnsSwapsTheResolutions) {
  for (uint16_t orientation = 1; orientation <= 8; ++orientation) {
    SCOPED_TRACE(orientation);
    TiffLayout layout = tiffLayoutOf(pattern(4, 2, 3), PHOTOMETRIC_RGB);
    layout.orientation = orientation;
    layout.xResolution = 300;
    layout.yResolution = 150;
    writeTiff(path("in.tif"), layout);
    ASSERT_EQ(runSct({"convert", path("in.tif"), path("out.tif")}).exitCode, 0);
    const TiffFile file = readTiff(path("out.tif"));
    // The output is checked as the picture is shown, so a 4 x 2 file becomes 2 wide from
    // orientation 5 on, and the resolutions must turn along with it.
    const bool swapped = orientation >= 5;
    EXPECT_EQ(file.image.width, swapped ? 2 : 4);
    EXPECT_EQ(file.xResolution, swapped ? 150 : 300);
    EXPECT_EQ(file.yResolution, swapped ? 300 : 150);
  }
}

// A little-endian TIFF by hand: one uncompressed 8-bit gray strip of 16
// bytes under a directory that claims 60000 x 60000 pixels.
std::vector<uint8_t> claimingTiff() {
  // The header is the byte order mark, the number 42 and the offset of the directory, 8. The
  // helpers below append the low byte first to match the mark.
  std::vector<uint8_t> bytes = {'I', 'I', 42, 0, 8, 0, 0, 0};
  auto add16 = [&bytes](uint32_t value) {
    bytes.push_back(static_cast<uint8_t>(value));
    bytes.push_back(static_cast<uint8_t>(value >> 8));
  };
  auto add32 = [&](uint32_t value) {
    add16(value & 0xFFFF);
    add16(value >> 16);
  };
  // TIFF wants its entries in ascending tag order. Tag 273 places the strip at offset 126 and tag
  // 279 gives its 16 bytes. A short value sits in the low half of its 4-byte field, so add32
  // serves both types.
  const uint32_t entries[][3] = {
      // tag, type (3 short, 4 long), value
      {256, 4, 60000}, {257, 4, 60000}, {258, 3, 8},
      {259, 3, 1},     {262, 3, 1},     {273, 4, 126},
      {277, 3, 1},     {278, 4, 60000}, {279, 4, 16},
  };
  // The count must match the rows of the table above. The directory takes 2 + 9 * 12 + 4 = 114
  // bytes and so ends at 122.
  add16(9);
  for (const auto& entry : entries) {
    add16(entry[0]);
    add16(entry[1]);
    add32(1);
    add32(entry[2]);
  }
  add32(0);  // no further directory
  // Fills the 4 bytes between the directory and the strip as well as the strip itself, for 142
  // bytes in all, the size the refusal message quotes.
  bytes.resize(126 + 16, 0x80);
  return bytes;
}

TEST_F(TiffTest, WhatCannotBeReadIsRefusedByName) {
  struct Refused {
    const char* reason;
    std::function<void(const std::string&)> make;
    const char* problem;  // the start of the message after the path
  };
  const Image rgb = pattern(4, 3, 3);
  const Refused cases[] = {
      {"32-bit floating-point samples",
       [](const std::string& file) {
         TiffLayout layout;
         layout.samplesPerPixel = 1;
         layout.photometric = PHOTOMETRIC_MINISBLACK;
         layout.bitsPerSample = 32;
         layout.sampleFormat = SAMPLEFORMAT_IEEEFP;
         // These bytes are 1.0 as a little-endian float, an ordinary value, so the refusal is due
         // to the sample format and not to the number.
         layout.samples = {0, 0, 0x80, 0x3F};
         writeTiff(file, layout);
       },
       "unsupported TIFF: 32-bit floating-point samples"},
      {"signed samples",
       [](const std::string& file) {
         TiffLayout layout;
         layout.samplesPerPixel = 1;
         layout.photometric = PHOTOMETRIC_MINISBLACK;
         layout.sampleFormat = SAMPLEFORMAT_INT;
         layout.samples = {0x80};
         writeTiff(file, layout);
       },
       "unsupported TIFF: signed"},
      {"three inks are not CMYK",
       [](const std::string& file) {
         TiffLayout layout;
         layout.photometric = PHOTOMETRIC_SEPARATED;
         layout.samples = {1, 2, 3};
         writeTiff(file, layout);
       },
       "unsupported TIFF: a separated image of 3 inks"},
      {"not a TIFF at all",
       [](const std::string& file) {
         writeBytes(file, {'h', 'e', 'l', 'l', 'o', ' ', 't', 'i', 'f', 'f'});
       },
       "not a readable TIFF: "},
      {"compressed data that does not inflate",
       [&rgb](const std::string& file) {
         TiffLayout layout = tiffLayoutOf(rgb, PHOTOMETRIC_RGB);
         layout.compression = COMPRESSION_ADOBE_DEFLATE;
         // All three rows share one strip, so the damage is reported for strip 0.
         layout.rowsPerStrip = 3;
         writeTiff(file, layout);
         // libtiff puts the strip right after the 8-byte header.
         std::vector<uint8_t> bytes = readBytes(file);
         // Overwriting the start of the strip spoils the zlib header, so decoding fails at once,
         // while the directory stays intact and the file still opens.
         for (size_t at = 8; at < 16; ++at) bytes[at] = 0xFF;
         writeBytes(file, bytes);
       },
       "corrupt TIFF: cannot decode strip 0: "},
      {"a header claiming 60000 x 60000 pixels in a file of 142 bytes",
       [](const std::string& file) { writeBytes(file, claimingTiff()); },
       "corrupt TIFF: it claims 60000 x 60000 pixels (3600000000 bytes) but "
       "holds 142 bytes"},
  };
  for (const Refused& testCase : cases) {
    SCOPED_TRACE(testCase.reason);
    testCase.make(path("in.tif"));
    const RunResult result =
        runSct({"convert", path("in.tif"), path("out.png")});
    EXPECT_EQ(result.exitCode, 1);
    const std::string expected =
        "sct: " + path("in.tif") + ": " + testCase.problem;
    // Searching backwards from position 0 can match just at the start, so this is a test for a
    // prefix. The rest of the message, which may carry the library's own words, is left open.
    EXPECT_EQ(result.err.rfind(expected, 0), 0u) << result.err;
    EXPECT_EQ(lines(result.err).size(), 1u) << result.err;
    // A failed conversion must not leave an output file, not even a partial one. The name is
    // shared by all the cases, so a file left by one would fail the later ones too.
    EXPECT_FALSE(fileExists(path("out.png")));
  }
}

TEST_F(TiffTest, EveryPairOfFormatsCarriesThePixels) {
  const Image picture = pattern(5, 3, 3);
  writeBytes(path("source.ppm"), netpbmBytes("P6", 5, 3, 255, picture.samples));
  const char* formats[] = {"sct", "tif", "png", "ppm"};
  for (const char* from : formats) {
    // Inputs and outputs have different stems, so converting a format to itself does not read and
    // write the same file.
    const std::string input = path(std::string("in.") + from);
    if (std::string(from) != "ppm") {
      ASSERT_EQ(runSct({"convert", path("source.ppm"), input}).exitCode, 0);
    } else {
      // Copied byte for byte, so the PPM input does not depend on the converter's own PPM writer.
      writeBytes(input, readBytes(path("source.ppm")));
    }
    for (const char* to : formats) {
      SCOPED_TRACE(std::string(from) + " to " + to);
      const std::string output = path(std::string("out.") + to);
      const RunResult result = runSct({"convert", input, output});
      ASSERT_EQ(result.exitCode, 0) << result.err;
      // Each output goes through the converter once more into PPM, so a single reader can check
      // all 16 pairs against the same picture.
      ASSERT_EQ(runSct({"convert", output, path("check.ppm")}).exitCode, 0);
      expectSameImage(readNetpbm(path("check.ppm")), picture);
    }
  }
}

}  // namespace
}  // namespace cli_test
