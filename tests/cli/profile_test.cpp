// Colour profiles carried in the files: an output made through profiles
// embeds the RGB one (PNG iCCP, TIFF ICC tag, JPEG APP2), the default is
// marked as sRGB, kept inks carry their CMYK profile, and a profile an
// input embeds is used for its CMYK and carried over for its RGB. Profiles
// are made here with lcms2 and read back byte for byte through libpng,
// libtiff and libjpeg-turbo.
#include <lcms2.h>
#include <png.h>
#include <setjmp.h>
#include <stdio.h>
#include <tiffio.h>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include <cstdlib>

#include "cli_support.h"
#include "icc_profile.h"
#include "testhost/sct_builder.h"

namespace cli_test {
namespace {

using testhost::SctBuilder;

// A substring test, used both on messages and on output names, where the extension selects the way
// a profile is read back.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// An RGB profile other than sRGB: wider primaries, gamma 2.2.
bool writeWideRgbProfile(const std::string& path) {
  // The white point is D65, the same as that of sRGB.
  const cmsCIExyY white = {0.3127, 0.3290, 1.0};
  // Red and blue are those of sRGB; only green lies further out, at 0.21, 0.71 instead of 0.30,
  // 0.60. That is enough to make the profile's bytes and its colours differ from sRGB.
  const cmsCIExyYTRIPLE primaries = {
      {0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
  cmsToneCurve* curves[3] = {gamma, gamma, gamma};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  // The three entries of curves are one and the same curve, so it is freed once. The profile holds
  // its own copy, and freeing before the null check covers the failure path too.
  cmsFreeToneCurve(gamma);
  if (profile == nullptr) return false;
  cmsMLU* description = cmsMLUalloc(nullptr, 1);
  cmsMLUsetASCII(description, "en", "US", "Wide test RGB");
  // Writing the tag stores a copy of the text, so the description can be freed right after.
  cmsWriteTag(profile, cmsSigProfileDescriptionTag, description);
  cmsMLUfree(description);
  const bool saved = cmsSaveProfileToFile(profile, path.c_str()) != 0;
  cmsCloseProfile(profile);
  return saved;
}

struct PngColour {
  std::vector<uint8_t> profile;  // iCCP
  bool srgb = false;
};

// Reads only the chunks ahead of the image data, which is where iCCP and sRGB must stand. A file
// that cannot be opened or parsed records a test failure and gives back the empty result.
PngColour pngColour(const std::string& path) {
  PngColour colour;
  FILE* file = fopen(path.c_str(), "rb");
  // Not an ASSERT: those return without a value and cannot be used in a function that returns one.
  // Hence the expectation followed by an explicit return.
  EXPECT_NE(file, nullptr) << path;
  if (file == nullptr) return colour;
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // No error handler was given, so libpng reports a fatal error by jumping back here with a value
  // other than 0, which leads to the else branch.
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, file);
    png_read_info(png, info);
    png_charp name = nullptr;
    int compression = 0;
    png_bytep data = nullptr;
    png_uint_32 length = 0;
    if (png_get_iCCP(png, info, &name, &compression, &data, &length) != 0) {
      // The data still belongs to the info struct and goes away with it below, so it is copied out
      // here.
      colour.profile.assign(data, data + length);
    }
    int intent = 0;
    colour.srgb = png_get_sRGB(png, info, &intent) != 0;
  } else {
    ADD_FAILURE() << path << " is not a PNG libpng reads";
  }
  png_destroy_read_struct(&png, &info, nullptr);
  fclose(file);
  return colour;
}

// Stops after the header: the profile's APP2 markers come before the image data, so nothing has to
// be decoded and the decompressor can be destroyed at once.
std::vector<uint8_t> jpegProfile(const std::string& path) {
  const std::vector<uint8_t> bytes = readBytes(path);
  jpeg_decompress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  // Has to precede jpeg_read_header, or the markers are skipped and no profile would be found.
  jpeg_save_markers(&info, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&info, TRUE);
  JOCTET* data = nullptr;
  unsigned int length = 0;
  std::vector<uint8_t> profile;
  if (jpeg_read_icc_profile(&info, &data, &length)) {
    profile.assign(data, data + length);
    // jpeg_read_icc_profile allocates the buffer with malloc and leaves freeing it to the caller.
    free(data);
  }
  jpeg_destroy_decompress(&info);
  return profile;
}

// A CMYK TIFF or JPEG holding `inks` (C, M, Y, K, 255 full ink), with
// `profile` embedded when it is not empty.
void writeCmykTiff(const std::string& path, int32_t width, int32_t height,
                   const std::vector<uint8_t>& inks,
                   const std::vector<uint8_t>& profile) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  // A failure here leaves only this helper, not the test that called it.
  ASSERT_NE(tiff, nullptr);
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_SEPARATED);
  TIFFSetField(tiff, TIFFTAG_INKSET, INKSET_CMYK);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  if (!profile.empty()) {
    // TIFFSetField takes variable arguments and expects a 32-bit count before the pointer. Without
    // the cast a size_t would be passed, which nothing converts.
    TIFFSetField(tiff, TIFFTAG_ICCPROFILE,
                 static_cast<uint32_t>(profile.size()), profile.data());
  }
  std::vector<uint8_t> row(4 * static_cast<size_t>(width));
  for (int32_t line = 0; line < height; ++line) {
    // libtiff wants a writable buffer and may alter it while encoding, so each row is copied out
    // of the constant inks first.
    memcpy(row.data(), inks.data() + line * row.size(), row.size());
    TIFFWriteScanline(tiff, row.data(), static_cast<uint32_t>(line), 0);
  }
  TIFFClose(tiff);
}

// Adobe's way: inverted samples under the APP14 marker, at quality 100 so
// that the inks come back close to what they were.
void writeCmykJpeg(const std::string& path, int32_t width, int32_t height,
                   const std::vector<uint8_t>& inks,
                   const std::vector<uint8_t>& profile) {
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  FILE* file = fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  jpeg_stdio_dest(&info, file);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 4;
  info.in_color_space = JCS_CMYK;
  // Needs in_color_space to be set already, because it derives the file's colour space from it.
  // For CMYK it also turns on the Adobe marker that tells readers what the samples mean.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 100, TRUE);
  jpeg_start_compress(&info, TRUE);
  if (!profile.empty()) {
    // The profile's markers can be written only after jpeg_start_compress and before the first
    // scanline.
    jpeg_write_icc_profile(&info, profile.data(),
                           static_cast<unsigned int>(profile.size()));
  }
  std::vector<uint8_t> row(4 * static_cast<size_t>(width));
  while (info.next_scanline < info.image_height) {
    for (size_t at = 0; at < row.size(); ++at) {
      // Turns the amounts around: no ink is stored as 255 and full ink as 0.
      row[at] = static_cast<uint8_t>(
          255 - inks[info.next_scanline * row.size() + at]);
    }
    JSAMPROW pointer = row.data();
    jpeg_write_scanlines(&info, &pointer, 1);
  }
  // Writes the rest of the data through the FILE, so it has to come before fclose.
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  fclose(file);
}

std::vector<uint8_t> inkPattern(int32_t width, int32_t height) {
  std::vector<uint8_t> inks;
  for (int32_t row = 0; row < height; ++row) {
    for (int32_t column = 0; column < width; ++column) {
      for (int ink = 0; ink < 4; ++ink) {
        // A smooth slope, which JPEG changes little. The numerator stays below the divisor, so
        // nothing wraps. At 7 x 5 the divisor is 76: the first pixel is 0, 16, 33, 50, and the
        // largest value is 61 x 255 / 76 = 204.
        inks.push_back(
            static_cast<uint8_t>((row * 7 + column * 3 + ink * 5) * 255 /
                                 (height * 7 + width * 3 + 20)));
      }
    }
  }
  return inks;
}

// Gives each test a fresh CMYK and a fresh wide RGB profile, both as files for the command line
// and as bytes for comparing with what an output embeds.
class ProfileTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    // A fatal failure during set-up keeps the test body from running, so no test starts without
    // its profiles.
    ASSERT_TRUE(writeCmykProfile(path("press.icc")));
    ASSERT_TRUE(writeWideRgbProfile(path("wide.icc")));
    press_ = readBytes(path("press.icc"));
    wide_ = readBytes(path("wide.icc"));
  }
  std::vector<uint8_t> press_;
  std::vector<uint8_t> wide_;
};

// Converts one CMYK file to four formats through the same two profiles. PNG, TIFF and JPEG must
// embed the RGB profile byte for byte; PPM cannot, and is checked by its extra note alone.
TEST_F(ProfileTest, TheRgbProfileGoesIntoEveryFormatThatCarriesOne) {
  writeBytes(path("in.sct"), SctBuilder(4, 5, 6).bytes());
  for (const char* name : {"out.png", "out.tif", "out.jpg", "out.ppm"}) {
    SCOPED_TRACE(name);
    const RunResult result =
        runSct({"convert", "--cmyk-profile", path("press.icc"), "--rgb-profile",
                path("wide.icc"), path("in.sct"), path(name)});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::string out = path(name);
    if (contains(name, ".png")) {
      const PngColour colour = pngColour(out);
      EXPECT_TRUE(colour.profile == wide_);
      // The wide profile is not sRGB, so the marker for sRGB must be absent beside it.
      EXPECT_FALSE(colour.srgb);
    } else if (contains(name, ".tif")) {
      EXPECT_TRUE(tiffProfile(out) == wide_);
    } else if (contains(name, ".jpg")) {
      EXPECT_TRUE(jpegProfile(out) == wide_);
    }
    // --rgb-profile asks for RGB, also where the output could hold the
    // inks.
    EXPECT_EQ(result.err,
              "sct: " + path("in.sct") +
                  ": note: CMYK converted to RGB through " + path("press.icc") +
                  " and " + path("wide.icc") + ", perceptual\n" +
                  (contains(name, ".ppm")
                       ? "sct: " + out +
                             ": note: colour profile not kept (Netpbm files "
                             "carry none)\n"
                       : ""));
  }
  // Through standard output too.
  const RunResult piped =
      runSct({"convert", "--cmyk-profile", path("press.icc"), "--rgb-profile",
              path("wide.icc"), path("in.sct"), "tif:-"});
  ASSERT_EQ(piped.exitCode, 0) << piped.err;
  // The captured output is the TIFF itself. Copying by iterators keeps its zero bytes, and the
  // file is needed because tiffProfile reads from a path.
  writeBytes(path("piped.tif"),
             std::vector<uint8_t>(piped.out.begin(), piped.out.end()));
  EXPECT_TRUE(tiffProfile(path("piped.tif")) == wide_);
}

TEST_F(ProfileTest, RgbMadeForSrgbIsMarkedAsSrgb) {
  writeBytes(path("in.sct"), SctBuilder(4, 3, 3).bytes());
  // One run goes without any profile, the other names only the CMYK side. Both leave the RGB side
  // at its default, and so both must be marked the same way.
  const std::vector<std::vector<std::string>> runs = {
      {"convert", path("in.sct"), path("out.png")},
      {"convert", "--cmyk-profile", path("press.icc"), path("in.sct"),
       path("out.png")}};
  for (const std::vector<std::string>& run : runs) {
    ASSERT_EQ(runSct(run).exitCode, 0);
    const PngColour colour = pngColour(path("out.png"));
    EXPECT_TRUE(colour.srgb);
    // The sRGB chunk alone says it; no full profile is embedded as well.
    EXPECT_TRUE(colour.profile.empty());
  }
  // A PNG's own sRGB chunk is carried like a profile.
  ASSERT_EQ(runSct({"convert", path("out.png"), path("again.png")}).exitCode,
            0);
  // The input here is the PNG left by the second run, since both runs write to the same name.
  EXPECT_TRUE(pngColour(path("again.png")).srgb);
}

// A gray profile, gamma 2.2 on D50.
bool writeGrayProfile(const std::string& path) {
  cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
  // The white point is lcms2's own constant and is not freed.
  cmsHPROFILE profile = cmsCreateGrayProfile(cmsD50_xyY(), gamma);
  cmsFreeToneCurve(gamma);
  if (profile == nullptr) return false;
  const bool saved = cmsSaveProfileToFile(profile, path.c_str()) != 0;
  cmsCloseProfile(profile);
  return saved;
}

TEST_F(ProfileTest, AGrayInputsProfileGoesIntoEveryGrayOutput) {
  ASSERT_TRUE(writeGrayProfile(path("gray.icc")));
  const std::vector<uint8_t> gray = readBytes(path("gray.icc"));
  const Image image = makeImage(4, 3, 1, {0, 20, 40, 60, 80, 100, 120, 140,
                                          160, 180, 200, 220});
  writeTiff(path("in.tif"), tiffLayoutOf(image, PHOTOMETRIC_MINISBLACK));
  // The file is first written without a profile, then reopened to add the tag.
  // TIFFRewriteDirectory stores the changed directory, and the samples stay as they were.
  TIFF* tiff = TIFFOpen(path("in.tif").c_str(), "r+");
  ASSERT_NE(tiff, nullptr);
  TIFFSetField(tiff, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(gray.size()),
               gray.data());
  TIFFRewriteDirectory(tiff);
  TIFFClose(tiff);
  for (const char* name : {"out.png", "out.tif", "out.jpg", "out.pgm"}) {
    SCOPED_TRACE(name);
    const std::string out = path(name);
    const RunResult result = runSct({"convert", path("in.tif"), out});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    if (contains(name, ".pgm")) {
      EXPECT_EQ(result.err, "sct: " + out +
                                ": note: colour profile not kept (Netpbm "
                                "files carry none)\n");
      // Nothing can be read back from a PGM, so the note about the loss is the whole check.
      continue;
    }
    // Carrying the profile over is the normal case and must not be reported.
    EXPECT_EQ(result.err, "");
    const std::vector<uint8_t> carried =
        contains(name, ".png")   ? pngColour(out).profile
        : contains(name, ".jpg") ? jpegProfile(out)
                                 : tiffProfile(out);
    EXPECT_TRUE(carried == gray);
  }
}

// No colour is converted here. The named profile only describes the inks and is embedded with
// them.
TEST_F(ProfileTest, KeptInksCarryTheCmykProfile) {
  writeBytes(path("in.sct"), SctBuilder(4, 3, 5).bytes());
  const RunResult result =
      runSct({"convert", "--keep-cmyk", "--cmyk-profile", path("press.icc"),
              path("in.sct"), path("inks.tif")});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(readTiff(path("inks.tif")).photometric, PHOTOMETRIC_SEPARATED);
  EXPECT_TRUE(tiffProfile(path("inks.tif")) == press_);
  // A CMYK TIFF's own profile stays with its inks.
  ASSERT_EQ(
      runSct({"convert", "--keep-cmyk", path("inks.tif"), path("again.tif")})
          .exitCode,
      0);
  // This second run names no profile, so the bytes can only have come from inks.tif.
  EXPECT_TRUE(tiffProfile(path("again.tif")) == press_);
}

// Runs the same inks through a TIFF and a JPEG with the profile embedded, and compares the tool's
// RGB with a direct lcms2 conversion. It then covers standard input, --ignore-embedded-profile and
// a profile named by option.
TEST_F(ProfileTest, ACmykInputsOwnProfileTurnsItsInksIntoRgb) {
  const int32_t width = 7;
  const int32_t height = 5;
  const std::vector<uint8_t> inks = inkPattern(width, height);
  writeCmykTiff(path("cmyk.tif"), width, height, inks, press_);
  writeCmykJpeg(path("cmyk.jpg"), width, height, inks, press_);
  for (const char* name : {"cmyk.tif", "cmyk.jpg"}) {
    SCOPED_TRACE(name);
    const std::string in = path(name);
    // The inks as the reader gets them (JPEG moves them a little).
    ASSERT_EQ(runSct({"convert", "--keep-cmyk", in, path("inks.tif")}).exitCode,
              0);
    const TiffFile stored = readTiff(path("inks.tif"));
    EXPECT_TRUE(tiffProfile(path("inks.tif")) == press_);
    // The reference starts from the inks as the tool read them, so what JPEG coding changed is on
    // both sides and does not count as a colour error.
    const std::vector<uint8_t> expected = lcmsCmykToSrgb(
        path("press.icc"), stored.image.samples, INTENT_PERCEPTUAL);

    const RunResult managed = runSct({"convert", "-v", in, path("out.png")});
    ASSERT_EQ(managed.exitCode, 0) << managed.err;
    // The match ends at the opening bracket, leaving the details that -v puts behind it open.
    EXPECT_TRUE(contains(managed.err,
                         "sct: " + in +
                             ": CMYK converted to RGB through CMYK profile "
                             "embedded in " +
                             in + " ("))
        << managed.err;
    EXPECT_FALSE(contains(managed.err, "plain formula")) << managed.err;
    // From standard input the account names the stream, not its stand-in.
    const RunResult piped =
        runSctWithInput({"convert", "-v", "-", path("piped.png")}, in);
    ASSERT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_TRUE(contains(piped.err,
                         "sct: standard input: CMYK converted to RGB through "
                         "CMYK profile embedded in standard input ("))
        << piped.err;
    // Catches a message that shows a path under /proc in place of the name "standard input".
    EXPECT_FALSE(contains(piped.err, "/proc/")) << piped.err;
    const PngFile png = readPng(path("out.png"));
    ASSERT_EQ(png.image.samples.size(), expected.size());
    for (size_t at = 0; at < expected.size(); ++at) {
      // One step of difference is allowed for rounding. The bytes are promoted to int, so the
      // subtraction may go negative.
      ASSERT_LE(std::abs(png.image.samples[at] - expected[at]), 1) << at;
    }
    EXPECT_TRUE(pngColour(path("out.png")).srgb);

    // Ignored, the plain formula says so.
    const RunResult plain =
        runSct({"convert", "--ignore-embedded-profile", in, path("plain.png")});
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    EXPECT_TRUE(contains(plain.err, "CMYK converted to RGB by the plain formula"))
        << plain.err;
    // A named profile wins over the embedded one.
    const RunResult named = runSct({"convert", "-v", "--cmyk-profile",
                                    path("press.icc"), in, path("named.png")});
    ASSERT_EQ(named.exitCode, 0) << named.err;
    // The named profile is the same file that was embedded, so the colours could not tell the two
    // apart. Only the message shows which one was used.
    EXPECT_TRUE(
        contains(named.err, "through CMYK profile " + path("press.icc")))
        << named.err;
  }
}

TEST_F(ProfileTest, AnRgbInputsProfileIsCarriedOverOrItsLossSaid) {
  // A TIFF with the wide profile, written by the tool from a PNG that has
  // none, then given one by libtiff.
  writeBytes(path("in.sct"), SctBuilder(3, 4, 4).bytes());
  ASSERT_EQ(
      runSct({"convert", "--cmyk-profile", path("press.icc"), "--rgb-profile",
              path("wide.icc"), path("in.sct"), path("wide.tif")})
          .exitCode,
      0)
      << "an RGB file goes through no profile, so the tag comes from libtiff";
  // Sets the tag through libtiff, so the input's profile does not depend on what the conversion
  // above embedded.
  TIFF* tiff = TIFFOpen(path("wide.tif").c_str(), "r+");
  ASSERT_NE(tiff, nullptr);
  TIFFSetField(tiff, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(wide_.size()),
               wide_.data());
  TIFFRewriteDirectory(tiff);
  TIFFClose(tiff);
  // Confirms the starting point. If the input did not hold the profile, the checks below would say
  // nothing about carrying it over.
  ASSERT_TRUE(tiffProfile(path("wide.tif")) == wide_);

  for (const char* name : {"out.png", "out.jpg", "out.tif"}) {
    SCOPED_TRACE(name);
    const RunResult result = runSct({"convert", path("wide.tif"), path(name)});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // Silence is expected because nothing was converted and nothing was lost.
    EXPECT_EQ(result.err, "");
    const std::string out = path(name);
    const std::vector<uint8_t> carried =
        contains(name, ".png")   ? pngColour(out).profile
        : contains(name, ".jpg") ? jpegProfile(out)
                                 : tiffProfile(out);
    EXPECT_TRUE(carried == wide_);
  }
  const RunResult sct = runSct({"convert", path("wide.tif"), path("out.sct")});
  ASSERT_EQ(sct.exitCode, 0);
  // Here the profile is lost, and the note names the output file, not the input.
  EXPECT_EQ(sct.err, "sct: " + path("out.sct") +
                         ": note: colour profile not kept (SCT files carry "
                         "none)\n");
  const RunResult ignored = runSct({"convert", "--ignore-embedded-profile",
                                    path("wide.tif"), path("bare.png")});
  ASSERT_EQ(ignored.exitCode, 0);
  // Ignoring the profile also means not passing it on: the PNG must hold no iCCP data.
  EXPECT_TRUE(pngColour(path("bare.png")).profile.empty());
}

}  // namespace
}  // namespace cli_test
