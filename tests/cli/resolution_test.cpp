// An SCT input's resolution is what its size fields give, pixels / size,
// not the probe's truncated whole number: a figure within 0.01 of a whole
// number is that number, any other is kept exactly where the output holds
// fractions (TIFF) and as nearly as it can elsewhere (PNG's pixels per
// metre, JPEG's and SCT's whole pixels per inch); -v says which. Each output
// is read back by libtiff, libpng's chunk layout or libjpeg, and by
// tiffinfo where it is installed.
#include <setjmp.h>
#include <stdio.h>
#include <unistd.h>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include <cmath>

#include "cli_support.h"
#include "testhost/sct_builder.h"

namespace cli_test {
namespace {

using testhost::SctBuilder;

class ResolutionTest : public CliTest {};

struct JfifDensity {
  bool jfif = false;
  uint8_t unit = 0;
  uint16_t x = 0;
  uint16_t y = 0;
};

struct HeaderErrors {
  jpeg_error_mgr manager;
  jmp_buf jump;
};

void onHeaderError(j_common_ptr common) {
  longjmp(reinterpret_cast<HeaderErrors*>(common->err)->jump, 1);
}

bool readDensity(const std::vector<uint8_t>& bytes,
                 jpeg_decompress_struct* info, HeaderErrors* errors,
                 JfifDensity* density) {
  if (setjmp(errors->jump)) return false;
  jpeg_mem_src(info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(info, TRUE);
  density->jfif = info->saw_JFIF_marker;
  density->unit = info->density_unit;
  density->x = info->X_density;
  density->y = info->Y_density;
  return true;
}

// The JFIF density as libjpeg reads it; fails the test for a file it
// cannot read.
JfifDensity jfifDensity(const std::string& path) {
  const std::vector<uint8_t> bytes = readBytes(path);
  jpeg_decompress_struct info;
  HeaderErrors errors;
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = onHeaderError;
  jpeg_create_decompress(&info);
  JfifDensity density;
  EXPECT_TRUE(readDensity(bytes, &info, &errors, &density)) << path;
  jpeg_destroy_decompress(&info);
  return density;
}

// "Resolution: 287.35, 300 pixels/inch" from tiffinfo, or "" when it is not
// installed.
std::string tiffinfoResolution(const std::string& path) {
  if (access("/usr/bin/tiffinfo", X_OK) != 0) return "";
  for (const std::string& line :
       lines(runProgram("/usr/bin/tiffinfo", {path}).out)) {
    const size_t at = line.find("Resolution: ");
    if (at != std::string::npos) return line.substr(at);
  }
  return "(no resolution)";
}

// Gray, three lines on 0.01 inch (300 ppi) and `pixels` on `width` inches.
SctBuilder widthOf(int32_t pixels, const char* width) {
  return SctBuilder(1, 3, pixels)
      .units(1)
      .heightInUnits("0.01")
      .widthInUnits(width);
}

struct OutputCase {
  const char* reason;
  SctBuilder file;
  double tiff;           // horizontal resolution in the TIFF
  const char* tiffinfo;  // as tiffinfo prints it
  uint32_t pngPerMetre;  // horizontal pHYs
  uint16_t jpegDensity;  // horizontal JFIF density
  int32_t sct;           // what the probe reads from the SCT output
};

TEST_F(ResolutionTest, EveryOutputCarriesWhatTheSizeFieldsGive) {
  const OutputCase cases[] = {
      {"1000 pixels on 84.666667 mm, 299.999999 ppi: 300, not the probe's "
       "299",
       SctBuilder(1, 3, 1000).heightInUnits("0.254").widthInUnits("84.666667"),
       300, "Resolution: 300, 300 pixels/inch", 11811, 300, 300},
      {"300.004 ppi is within 0.01 of 300", widthOf(1000, "3.3332889"), 300,
       "Resolution: 300, 300 pixels/inch", 11811, 300, 300},
      {"299.98 ppi is not: the TIFF keeps it", widthOf(1000, "3.3335556"),
       1000 / 3.3335556, "Resolution: 299.98, 300 pixels/inch", 11810, 300,
       300},
      {"287.35 ppi: exact in the TIFF, nearest elsewhere",
       widthOf(5747, "20.0"), 287.35, "Resolution: 287.35, 300 pixels/inch",
       11313, 287, 287},
  };
  for (const OutputCase& testCase : cases) {
    SCOPED_TRACE(testCase.reason);
    writeBytes(path("in.sct"), testCase.file.bytes());
    for (const char* output : {"out.tif", "out.png", "out.jpg", "out.sct"}) {
      const RunResult result =
          runSct({"convert", path("in.sct"), path(output)});
      ASSERT_EQ(result.exitCode, 0) << output << ": " << result.err;
      EXPECT_EQ(result.err, "") << output;
    }
    const TiffFile tiff = readTiff(path("out.tif"));
    EXPECT_EQ(tiff.resolutionUnit, 2) << "inches";
    // libtiff keeps a resolution in single precision.
    EXPECT_FLOAT_EQ(tiff.xResolution, static_cast<float>(testCase.tiff));
    EXPECT_FLOAT_EQ(tiff.yResolution, 300);
    const std::string shown = tiffinfoResolution(path("out.tif"));
    if (!shown.empty()) {
      EXPECT_EQ(shown, testCase.tiffinfo);
    }

    const PngFile png = readPng(path("out.png"));
    EXPECT_TRUE(png.hasPhys);
    EXPECT_EQ(png.xPixelsPerMetre, testCase.pngPerMetre);
    EXPECT_EQ(png.yPixelsPerMetre, 11811u);

    const JfifDensity jpeg = jfifDensity(path("out.jpg"));
    EXPECT_TRUE(jpeg.jfif);
    EXPECT_EQ(jpeg.unit, 1) << "dots per inch";
    EXPECT_EQ(jpeg.x, testCase.jpegDensity);
    EXPECT_EQ(jpeg.y, 300);

    const SctFile sct = readSct(path("out.sct"));
    EXPECT_EQ(std::trunc(sct.xResolution()), testCase.sct);
    EXPECT_EQ(std::trunc(sct.yResolution()), 300);
  }
}

struct AccountCase {
  const char* reason;
  SctBuilder file;
  std::string output;   // file name
  std::string account;  // after "(N.NN s): "
};

TEST_F(ResolutionTest, VerboseSaysWhetherTheFigureWasKeptOrRounded) {
  const SctBuilder nearly =
      SctBuilder(1, 3, 1000).heightInUnits("0.254").widthInUnits("84.666667");
  const SctBuilder fraction = widthOf(5747, "20.0");
  const AccountCase cases[] = {
      {"a hair under 300 is rounded, and shown under", nearly, "out.tif",
       "gray kept, 299.999999 x 300 ppi rounded to 300 x 300 ppi"},
      {"our own writer's sizes read as the whole number they were written "
       "at",
       widthOf(1000, "3.3333333"), "out.tif", "gray kept, 300 x 300 ppi kept"},
      {"a fraction is kept in a TIFF", fraction, "out.tif",
       "gray kept, 287.35 x 300 ppi kept"},
      {"PNG holds it as pixels per metre", fraction, "out.png",
       "gray kept, 287.35 x 300 ppi kept as 11313 x 11811 pixels per metre"},
      {"JPEG's density is whole", fraction, "out.jpg",
       "gray kept, 287.35 x 300 ppi rounded to 287 x 300 ppi (a JPEG density "
       "is a whole number)"},
      {"so is what the SCT writer takes", fraction, "out.sct",
       "gray kept (1 separation), 287.35 x 300 ppi rounded to 287 x 300 ppi "
       "(the SCT writer takes whole pixels per inch)"},
      {"the writer's old fixed sizes: a half within the digits' precision "
       "goes down",
       SctBuilder(3, 480, 640), "out.sct",
       "RGB kept (3 separations), 4762.5 x 4572 ppi rounded to 4762 x 4572 "
       "ppi (the SCT writer takes whole pixels per inch)"},
      {"--resolution replaces the figure", fraction, "out.tif",
       "gray kept, 287.35 x 300 ppi became 600 x 600 ppi (--resolution)"},
  };
  for (const AccountCase& testCase : cases) {
    SCOPED_TRACE(testCase.reason);
    writeBytes(path("in.sct"), testCase.file.bytes());
    std::vector<std::string> arguments = {"convert", "-v"};
    if (testCase.account.find("--resolution") != std::string::npos) {
      arguments.insert(arguments.end(), {"--resolution", "600"});
    }
    arguments.insert(arguments.end(), {path("in.sct"), path(testCase.output)});
    const RunResult result = runSct(arguments);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(
        verboseAccount(result.err, path("in.sct"), path(testCase.output)),
        std::optional<std::string>(testCase.account))
        << result.err;
  }
}

TEST_F(ResolutionTest, AResolutionAssumedOrLostIsANote) {
  // No resolution: an SCT output is given 72 ppi and says so, unless -q;
  // the outputs that can do without one get none, and nothing is said.
  writeBytes(path("in.pgm"), netpbmBytes("P5", 2, 1, 255, {7, 8}));
  const RunResult sct = runSct({"convert", path("in.pgm"), path("out.sct")});
  ASSERT_EQ(sct.exitCode, 0) << sct.err;
  EXPECT_EQ(sct.err,
            "sct: " + path("out.sct") +
                ": note: the input states no resolution; 72 ppi assumed "
                "(--resolution sets one)\n");
  EXPECT_EQ(std::trunc(readSct(path("out.sct")).xResolution()), 72);
  EXPECT_EQ(runSct({"convert", "-q", path("in.pgm"), path("quiet.sct")}).err,
            "");
  EXPECT_EQ(runSct({"convert", "--resolution", "150", path("in.pgm"),
                    path("given.sct")})
                .err,
            "");
  const RunResult tiff = runSct({"convert", path("in.pgm"), path("out.tif")});
  EXPECT_EQ(tiff.err, "");
  EXPECT_EQ(readTiff(path("out.tif")).xResolution, 0);

  // Beyond what the output holds: SCT takes 72 instead, JPEG none.
  const struct {
    const char* reason;
    SctBuilder file;
    std::string output;
    std::string note;
  } lost[] = {
      {"200000 ppi for SCT", widthOf(2000, "0.01"), "out.sct",
       "resolution 200000 x 300 ppi out of range for SCT (1 to 100000); 72 "
       "ppi assumed (--resolution sets one)"},
      {"70000 ppi for JPEG", widthOf(700, "0.01"), "out.jpg",
       "resolution 70000 x 300 ppi out of range for JPEG (1 to 65535); none "
       "written"},
      {"70000 ppi down the page for JPEG",
       SctBuilder(1, 700, 3).units(1).heightInUnits("0.01").widthInUnits(
           "0.01"),
       "out.jpg",
       "resolution 300 x 70000 ppi out of range for JPEG (1 to 65535); none "
       "written"},
      {"200000 ppi down the page for SCT",
       SctBuilder(1, 2000, 3).units(1).heightInUnits("0.01").widthInUnits(
           "0.01"),
       "out.sct",
       "resolution 300 x 200000 ppi out of range for SCT (1 to 100000); 72 "
       "ppi assumed (--resolution sets one)"},
  };
  for (const auto& testCase : lost) {
    SCOPED_TRACE(testCase.reason);
    writeBytes(path("in.sct"), testCase.file.bytes());
    const RunResult result =
        runSct({"convert", path("in.sct"), path(testCase.output)});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "sct: " + path(testCase.output) +
                              ": note: " + testCase.note + "\n");
    if (testCase.output == "out.jpg") {
      EXPECT_EQ(jfifDensity(path("out.jpg")).unit, 0) << "only an aspect ratio";
    } else {
      const SctFile file = readSct(path("out.sct"));
      EXPECT_EQ(std::trunc(file.xResolution()), 72);
      EXPECT_EQ(std::trunc(file.yResolution()), 72);
    }
  }

  // --resolution may ask for more than a JPEG density holds on either
  // axis; the writer then leaves the density out rather than cut it to 16
  // bits.
  for (const char* asked : {"70000x300", "300x70000"}) {
    SCOPED_TRACE(asked);
    const RunResult result = runSct({"convert", "--resolution", asked,
                                     path("in.pgm"), path("asked.jpg")});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const JfifDensity density = jfifDensity(path("asked.jpg"));
    EXPECT_EQ(density.unit, 0);
    EXPECT_EQ(density.x, 1);
    EXPECT_EQ(density.y, 1);
  }
}

}  // namespace
}  // namespace cli_test
