// JPEG through `sct convert`, checked against libjpeg-turbo's own encoder
// and decoder (and ImageMagick where it is installed): the pixels the
// library decodes are the pixels the tool reads, Adobe's inverted CMYK comes
// out as the file's inks, and what the tool writes holds the quality's
// tables and the resolution.
#include <setjmp.h>
#include <stdio.h>
#include <unistd.h>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include <algorithm>
#include <cmath>

#include "cli_support.h"
#include "testhost/sct_builder.h"

namespace cli_test {
namespace {

using testhost::SctBuilder;

class JpegTest : public CliTest {};

// Describes one JPEG to build. encode() copies rows straight out of `samples`, so it must hold
// width x height x components bytes, row by row with the channels interleaved; nothing checks that
// length.
struct JpegFixture {
  int32_t width = 8;
  int32_t height = 8;
  int components = 3;       // 1 gray, 3 RGB, 4 CMYK
  // Only the marker depends on this flag. encode() stores the samples as given, so whoever sets it
  // for CMYK inverts them first.
  bool adobeMarker = true;  // for CMYK: the samples are stored inverted
  int quality = 95;
  bool jfif = true;  // a JFIF header (APP0) with the density
  uint8_t densityUnit = 0;
  uint16_t xDensity = 1;
  uint16_t yDensity = 1;
  // The whole payload of the block, beginning with "Exif" and two zero bytes; encode() adds only
  // the marker and the length.
  std::vector<uint8_t> exif;  // an APP1 block, when not empty
  std::vector<uint8_t> samples;
  // Used for three components only. The default of 1 x 1 keeps the chroma at full resolution,
  // where libjpeg's own default would halve it both ways.
  int lumaAcross = 1;  // for colour: luma samples to a chroma sample
  int lumaDown = 1;
  bool optimize = false;  // Huffman tables made for the image
};

// Encodes a fixture with libjpeg itself.
std::vector<uint8_t> encode(const JpegFixture& fixture) {
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  // The standard handler ends the process on an error, so a fixture has to be one that libjpeg can
  // encode.
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // With a null buffer libjpeg allocates one itself and enlarges it as needed. `buffer` and `size`
  // are final only after jpeg_finish_compress, and the memory is then the caller's to free.
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(fixture.width);
  info.image_height = static_cast<JDIMENSION>(fixture.height);
  info.input_components = fixture.components;
  // Has to be set before jpeg_set_defaults, which picks the file's colour space from it: YCbCr for
  // RGB input, while gray and CMYK stay as they are.
  info.in_color_space = fixture.components == 1   ? JCS_GRAYSCALE
                        : fixture.components == 3 ? JCS_RGB
                                                  : JCS_CMYK;
  // Resets the tables, the sampling and the marker flags, so each setting taken from the fixture
  // has to come after this call.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, fixture.quality, TRUE);
  // The defaults switch the Adobe marker on for CMYK, so a fixture of plain CMYK has to switch it
  // off here.
  if (fixture.components == 4) info.write_Adobe_marker = fixture.adobeMarker;
  if (fixture.components == 3) {
    // Only the luma factors are set; the two chroma components keep the default of 1. A fixture
    // with 2 and 1 thus has two luma samples across for each chroma sample, which is 4:2:2.
    info.comp_info[0].h_samp_factor = fixture.lumaAcross;
    info.comp_info[0].v_samp_factor = fixture.lumaDown;
  }
  info.optimize_coding = fixture.optimize;
  // The defaults turn this header off for CMYK, so a CMYK fixture with `jfif` left true carries
  // both a JFIF header and, if asked for, Adobe's marker.
  info.write_JFIF_header = fixture.jfif;
  info.density_unit = fixture.densityUnit;
  info.X_density = fixture.xDensity;
  info.Y_density = fixture.yDensity;
  jpeg_start_compress(&info, TRUE);
  // An extra marker can only be written between jpeg_start_compress and the first row. The JFIF
  // header is already out by then, so the EXIF block follows it.
  if (!fixture.exif.empty()) {
    jpeg_write_marker(&info, JPEG_APP0 + 1, fixture.exif.data(),
                      static_cast<unsigned>(fixture.exif.size()));
  }
  const size_t rowBytes =
      static_cast<size_t>(fixture.width) * fixture.components;
  std::vector<uint8_t> row(rowBytes);
  while (info.next_scanline < info.image_height) {
    // next_scanline is the row libjpeg expects next, and jpeg_write_scanlines advances it, so it
    // serves as both the loop's counter and the index into the samples.
    memcpy(row.data(), fixture.samples.data() + info.next_scanline * rowBytes,
           rowBytes);
    JSAMPROW pointer = row.data();
    jpeg_write_scanlines(&info, &pointer, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  // Copied after the compressor is destroyed, which leaves the memory destination's buffer alone;
  // that is why it is freed separately below.
  std::vector<uint8_t> bytes(buffer, buffer + size);
  free(buffer);
  return bytes;
}

struct DecodedJpeg {
  // With the defaults a YCbCr file comes out as RGB and a CMYK file as the samples it stores.
  // Adobe's inversion is not undone, so tests that want inks invert these samples themselves.
  Image image;  // as libjpeg decodes it, in the file's own colour space
  bool adobeMarker = false;
  bool jfif = false;
  uint8_t densityUnit = 0;
  uint16_t xDensity = 0;
  uint16_t yDensity = 0;
  // The 64 entries of quantisation table 0, or empty when the header defines no such table.
  std::vector<uint16_t> luminanceTable;
};

// Decodes with libjpeg's defaults. A file the library cannot decode fails
// the test.
struct DecodeErrors {
  // Must stay the first member: libjpeg hands back a pointer to this manager, and onDecodeError
  // casts it to the whole struct to reach `jump`.
  jpeg_error_mgr manager;
  // Filled by setjmp in decodeInto, and valid only while that call is still running.
  jmp_buf jump;
};

// libjpeg requires that error_exit does not return, so this jumps back into decodeInto. Warnings
// about damaged data take another path in the library and do not end the decode.
void onDecodeError(j_common_ptr common) {
  longjmp(reinterpret_cast<DecodeErrors*>(common->err)->jump, 1);
}

// Kept apart from decode() so that the vectors and the decompressor belong to the caller. A
// longjmp runs no destructors, and this function has no local object that needs one.
bool decodeInto(const std::vector<uint8_t>& bytes, DecodedJpeg* decoded,
                jpeg_decompress_struct* info, DecodeErrors* errors) {
  // setjmp returns 0 when it is first called and 1 when onDecodeError jumps here, so an error
  // anywhere below ends as false. `decoded` may then be partly filled.
  if (setjmp(errors->jump)) return false;
  // The library reads from this memory without copying it, so `bytes` has to outlive the whole
  // decode.
  jpeg_mem_src(info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(info, TRUE);
  decoded->adobeMarker = info->saw_Adobe_marker;
  decoded->jfif = info->saw_JFIF_marker;
  decoded->densityUnit = info->density_unit;
  decoded->xDensity = info->X_density;
  decoded->yDensity = info->Y_density;
  // The pointer is null unless a table 0 came before the first scan header, which is as far as
  // jpeg_read_header has read.
  if (info->quant_tbl_ptrs[0] != nullptr) {
    decoded->luminanceTable.assign(info->quant_tbl_ptrs[0]->quantval,
                                   info->quant_tbl_ptrs[0]->quantval + 64);
  }
  // The output size and the number of components are settled by this call, so the image can only
  // be sized after it.
  jpeg_start_decompress(info);
  Image& image = decoded->image;
  image.width = static_cast<int32_t>(info->output_width);
  image.height = static_cast<int32_t>(info->output_height);
  image.channels = info->output_components;
  image.samples.resize(static_cast<size_t>(image.width) * image.height *
                       image.channels);
  // jpeg_read_scanlines advances output_scanline, which also gives the place of the next row in
  // the sample buffer.
  while (info->output_scanline < info->output_height) {
    JSAMPROW row =
        image.samples.data() + static_cast<size_t>(info->output_scanline) *
                                   image.width * image.channels;
    jpeg_read_scanlines(info, &row, 1);
  }
  jpeg_finish_decompress(info);
  return true;
}

DecodedJpeg decode(const std::string& file) {
  const std::vector<uint8_t> bytes = readBytes(file);
  DecodedJpeg decoded;
  jpeg_decompress_struct info;
  DecodeErrors errors;
  info.err = jpeg_std_error(&errors.manager);
  // Replaces the handler that jpeg_std_error has just installed, so it has to come after that
  // call; otherwise an undecodable file would end the test program.
  errors.manager.error_exit = onDecodeError;
  jpeg_create_decompress(&info);
  // The decompressor is destroyed below whether this succeeds or not, so a failed decode does not
  // leak it.
  const bool good = decodeInto(bytes, &decoded, &info, &errors);
  jpeg_destroy_decompress(&info);
  // Not fatal: the caller still gets whatever was decoded, and its own comparisons run on that.
  EXPECT_TRUE(good) << file << " is not a JPEG libjpeg decodes";
  return decoded;
}

// The luminance table jpeg_set_quality makes for `quality`.
std::vector<uint16_t> luminanceTableFor(int quality) {
  // Nothing is compressed here. The tables exist as soon as the quality is set, so neither a
  // destination nor an image size is needed.
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  info.in_color_space = JCS_RGB;
  info.input_components = 3;
  jpeg_set_defaults(&info);
  // The same call with the same baseline limit as in encode(), which holds the entries to 255; the
  // tool's tables are compared with these entry by entry.
  jpeg_set_quality(&info, quality, TRUE);
  std::vector<uint16_t> table(info.quant_tbl_ptrs[0]->quantval,
                              info.quant_tbl_ptrs[0]->quantval + 64);
  jpeg_destroy_compress(&info);
  return table;
}

// Makes repeatable interleaved samples that differ between neighbours in each direction. The sum
// wraps modulo 256: row 8, column 12, channel 2 gives 232 + 156 + 142 + 5 = 535, stored as 23.
std::vector<uint8_t> pattern(int32_t width, int32_t height, int channels) {
  std::vector<uint8_t> samples;
  for (int32_t row = 0; row < height; ++row) {
    for (int32_t column = 0; column < width; ++column) {
      for (int channel = 0; channel < channels; ++channel) {
        samples.push_back(
            static_cast<uint8_t>(row * 29 + column * 13 + channel * 71 + 5));
      }
    }
  }
  return samples;
}

// The light a channel keeps under an ink and black by the plain formula.
uint8_t light(uint8_t ink, uint8_t black) {
  // Adding 127 before the division rounds to the nearest value. Ink 100 under black 50 leaves 155
  // x 205 = 31775, and (31775 + 127) / 255 = 125; no ink and no black leaves 255.
  return static_cast<uint8_t>(((255 - ink) * (255 - black) + 127) / 255);
}

// Gives the mean absolute difference per sample, for comparisons where JPEG's loss or another
// decoder's rounding rules out equality. Two empty images give 0 / 0, which is not a number and
// fails a less-than check.
double meanDifference(const Image& first, const Image& second) {
  EXPECT_EQ(first.samples.size(), second.samples.size());
  // EXPECT_EQ does not stop the function, so this keeps the loop inside both buffers. The huge
  // result also fails the caller's limit.
  if (first.samples.size() != second.samples.size()) return 1e9;
  double sum = 0;
  for (size_t i = 0; i < first.samples.size(); ++i) {
    sum += std::abs(first.samples[i] - second.samples[i]);
  }
  return sum / static_cast<double>(first.samples.size());
}

TEST_F(JpegTest, ReadsWhatLibjpegDecodesOfGrayAndColour) {
  for (const int components : {1, 3}) {
    SCOPED_TRACE(components == 1 ? "gray" : "YCbCr");
    JpegFixture fixture;
    // 21 x 13 is no multiple of the 8 x 8 block, so the right and lower edges hold padded blocks
    // that the reader has to crop.
    fixture.width = 21;
    fixture.height = 13;
    fixture.components = components;
    fixture.samples = pattern(21, 13, components);
    writeBytes(path("in.jpg"), encode(fixture));
    // The reference is libjpeg's decode of this very file and not the pattern it was made from, so
    // the loss of the encoding plays no part and the pixels can be compared exactly.
    const Image expected = decode(path("in.jpg")).image;
    const std::string out = path(components == 1 ? "out.pgm" : "out.ppm");
    const RunResult result = runSct({"convert", path("in.jpg"), out});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    expectSameImage(readNetpbm(out), expected);
  }
}

TEST_F(JpegTest, CmykComesOutAsTheInksWithOrWithoutAdobesMarker) {
  const std::vector<uint8_t> inks = pattern(9, 6, 4);
  for (const bool adobe : {true, false}) {
    SCOPED_TRACE(adobe ? "Adobe's inverted CMYK" : "plain CMYK");
    JpegFixture fixture;
    fixture.width = 9;
    fixture.height = 6;
    fixture.components = 4;
    fixture.adobeMarker = adobe;
    fixture.samples = inks;
    // Adobe's convention stores 255 minus the ink. Both rounds therefore mean the same inks, once
    // inverted with the marker and once plain without it.
    if (adobe) {
      for (uint8_t& sample : fixture.samples) sample = 255 - sample;
    }
    writeBytes(path("cmyk.jpg"), encode(fixture));
    const DecodedJpeg stored = decode(path("cmyk.jpg"));
    // Makes sure that the fixture really has, or lacks, the marker; without this check both rounds
    // could test the same kind of file.
    ASSERT_EQ(stored.adobeMarker, adobe);
    // The ink amounts the file means, exactly as libjpeg decodes them.
    Image expected = stored.image;
    // Turns the stored samples back into inks, so that both rounds compare the tool's output with
    // the same meaning: 0 is no ink.
    if (adobe) {
      for (uint8_t& sample : expected.samples) sample = 255 - sample;
    }
    // Guards the reference itself: if an inversion were missed or done twice, the mean difference
    // would be far above 3 and the exact comparisons below would rest on wrong inks.
    EXPECT_LT(meanDifference(expected, makeImage(9, 6, 4, inks)), 3.0)
        << "the fixture holds roughly the inks it was made of";

    const RunResult kept =
        runSct({"convert", "--keep-cmyk", path("cmyk.jpg"), path("inks.tif")});
    ASSERT_EQ(kept.exitCode, 0) << kept.err;
    EXPECT_EQ(kept.err, "");
    const TiffFile tiff = readTiff(path("inks.tif"));
    EXPECT_EQ(tiff.photometric, 5) << "separated";
    expectSameImage(tiff.image, expected);
    // An SCT file keeps the same inks in four separations.
    const RunResult sct =
        runSct({"convert", path("cmyk.jpg"), path("inks.sct")});
    ASSERT_EQ(sct.exitCode, 0) << sct.err;
    // The SCT file is read back through a TIFF, with --keep-cmyk so that the four separations
    // arrive as inks and not as RGB.
    ASSERT_EQ(
        runSct({"convert", "--keep-cmyk", path("inks.sct"), path("back.tif")})
            .exitCode,
        0);
    expectSameImage(readTiff(path("back.tif")).image, expected);

    // Without --keep-cmyk the plain formula gives RGB, and says so.
    const RunResult rgb =
        runSct({"convert", path("cmyk.jpg"), path("rgb.ppm")});
    ASSERT_EQ(rgb.exitCode, 0) << rgb.err;
    EXPECT_EQ(rgb.err, "sct: " + path("cmyk.jpg") +
                           ": note: CMYK converted to RGB by the plain formula "
                           "(no CMYK profile)\n");
    // Built from the decoded inks and not from the original pattern, so the result can be compared
    // exactly. Each of the 54 pixels adds three values, one for each of its first three inks,
    // combined with the fourth.
    Image formula = makeImage(9, 6, 3, {});
    for (size_t pixel = 0; pixel < expected.samples.size() / 4; ++pixel) {
      const uint8_t* ink = &expected.samples[4 * pixel];
      for (int channel = 0; channel < 3; ++channel) {
        formula.samples.push_back(light(ink[channel], ink[3]));
      }
    }
    expectSameImage(readNetpbm(path("rgb.ppm")), formula);
  }
}

TEST_F(JpegTest, WritesGrayAndRgbAtTheQualityWithTheResolution) {
  // 300 x 100 pixels per inch, and smooth ramps that JPEG keeps well at a
  // high quality (its colour is stored at half the resolution).
  const auto ramp = [](int32_t row, int plane, int32_t column) {
    // The largest value is 40 + 15 x 5 + 23 x 3 + 2 x 30 = 244, so the ramp never wraps. A jump
    // from 255 to 0 would be a sharp edge, which JPEG keeps badly.
    return static_cast<uint8_t>(40 + row * 5 + column * 3 + plane * 30);
  };
  // The builder takes separations, height and width. 24 columns over 0.08 inch are 300 per inch
  // and 16 rows over 0.16 inch are 100, so swapped axes would show.
  const SctBuilder files[] = {SctBuilder(1, 16, 24)
                                  .units(1)
                                  .heightInUnits("0.16")
                                  .widthInUnits("0.08")
                                  .samples(ramp),
                              SctBuilder(3, 16, 24)
                                  .units(1)
                                  .heightInUnits("0.16")
                                  .widthInUnits("0.08")
                                  .samples(ramp)};
  for (const SctBuilder& file : files) {
    const bool gray = &file == &files[0];
    SCOPED_TRACE(gray ? "gray" : "RGB");
    writeBytes(path("in.sct"), file.bytes());
    ASSERT_EQ(
        runSct({"convert", path("in.sct"), path(gray ? "in.pgm" : "in.ppm")})
            .exitCode,
        0);
    // The samples as the tool itself reads them from the SCT file; what is measured below is then
    // the loss of the JPEG step alone.
    const Image source = readNetpbm(path(gray ? "in.pgm" : "in.ppm"));
    std::vector<uintmax_t> sizes;
    for (const int quality : {20, 90, 100}) {
      SCOPED_TRACE("quality " + std::to_string(quality));
      std::vector<std::string> arguments = {"convert", path("in.sct"),
                                            path("out.jpg")};
      // At 90 the option is left out, so that round tests the default quality. In the others it
      // goes in right after the command's name.
      if (quality != 90) {
        arguments.insert(arguments.begin() + 1,
                         {"--quality", std::to_string(quality)});
      }
      const RunResult result = runSct(arguments);
      ASSERT_EQ(result.exitCode, 0) << result.err;
      const DecodedJpeg written = decode(path("out.jpg"));
      EXPECT_EQ(written.image.channels, gray ? 1 : 3);
      EXPECT_EQ(written.luminanceTable, luminanceTableFor(quality))
          << "the quality's own tables (90 by default)";
      EXPECT_TRUE(written.jfif);
      EXPECT_EQ(written.densityUnit, 1) << "dots per inch";
      EXPECT_EQ(written.xDensity, 300);
      EXPECT_EQ(written.yDensity, 100);
      // Quality 20 may lose more, so its limit is 6 levels on average where the others have 2.
      EXPECT_LT(meanDifference(written.image, source), quality == 20 ? 6 : 2);
      sizes.push_back(readBytes(path("out.jpg")).size());

      // And the tool reads back what libjpeg decodes, with the resolution.
      ASSERT_EQ(runSct({"convert", path("out.jpg"), path("back.tif")}).exitCode,
                0);
      const TiffFile back = readTiff(path("back.tif"));
      expectSameImage(back.image, written.image);
      EXPECT_EQ(back.xResolution, 300);
      EXPECT_EQ(back.yResolution, 100);
    }
    // The sizes were collected in the order 20, 90, 100, so each has to be larger than the one
    // before. The loop's list has to stay ascending for this.
    EXPECT_LT(sizes[0], sizes[1]);
    EXPECT_LT(sizes[1], sizes[2]);
  }
}

TEST_F(JpegTest, DensityInCentimetresAndExifOrientation) {
  // EXIF blocks whose first directory says orientation 6: in either byte
  // order, with the link to a next directory, or ending where its one
  // entry does.
  const std::vector<uint8_t> little = {
      'E',  'x',  'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0,  // header
      1,    0,                                                  // one entry
      0x12, 0x01, 3,   0,   1, 0, 0,   0,   6,  0, 0, 0,        // orientation
      0,    0,    0,   0};
  // In this byte order the tag 0x0112 is stored as 1, 0x12. The value 6 is a SHORT in a four-byte
  // field and takes its first two bytes, so the unused zeros follow it, as they do in the
  // little-endian block.
  const std::vector<uint8_t> big = {
      'E', 'x',  'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8,  // header
      0,   1,                                                  // one entry
      1,   0x12, 0,   3,   0, 0, 0,   1,   0, 6,  0, 0};       // orientation
  // Dropping the last 4 bytes of the little-endian block removes the link to a next directory. A
  // reader that insists on the link would miss the orientation.
  const std::pair<const char*, std::vector<uint8_t>> blocks[] = {
      {"little-endian", little},
      {"little-endian, ending with its entry",
       std::vector<uint8_t>(little.begin(), little.end() - 4)},
      {"big-endian, ending with its entry", big},
  };
  for (const auto& [why, exif] : blocks) {
    SCOPED_TRACE(why);
    JpegFixture fixture;
    fixture.width = 16;
    fixture.height = 8;
    fixture.samples = pattern(16, 8, 3);
    fixture.densityUnit = 2;  // dots per centimetre
    fixture.xDensity = 100;
    fixture.yDensity = 40;
    fixture.exif = exif;
    writeBytes(path("in.jpg"), encode(fixture));
    const RunResult result =
        runSct({"convert", path("in.jpg"), path("out.tif")});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // Nothing is turned: the note tells the user so, and the comparison below expects the rows
    // exactly as libjpeg decodes them.
    EXPECT_EQ(result.err, "sct: " + path("in.jpg") +
                              ": note: EXIF orientation 6 (to be turned a "
                              "quarter clockwise) not applied; the rows are "
                              "kept as stored\n");
    const TiffFile tiff = readTiff(path("out.tif"));
    expectSameImage(tiff.image, decode(path("in.jpg")).image);
    // 100 per centimetre is 100 x 2.54 = 254 per inch. 40 gives 101.6, so the 102 below also shows
    // that the result is rounded and not cut off.
    EXPECT_EQ(tiff.xResolution, 254);
    EXPECT_EQ(tiff.yResolution, 102);
  }
}

// One entry of an EXIF directory: SHORT (3) values, or RATIONAL (5) ones as
// numerator and denominator pairs.
struct ExifField {
  uint16_t tag;
  uint16_t type;
  // A rational takes two neighbouring elements, so {300, 1} is one value. For a SHORT exifBlock()
  // stores only the first element, and an empty list makes it throw.
  std::vector<uint32_t> values;
};

constexpr uint16_t kExifShort = 3;
constexpr uint16_t kExifRational = 5;
constexpr uint16_t kXResolution = 0x011A;
constexpr uint16_t kYResolution = 0x011B;
constexpr uint16_t kResolutionUnit = 0x0128;

// An APP1 EXIF block: "Exif\0\0", a TIFF header in either byte order and
// the directories one after another (the first the main image's, the
// second a thumbnail's), rationals stored after them.
std::vector<uint8_t> exifBlock(
    const std::vector<std::vector<ExifField>>& directories, bool bigEndian) {
  // Built apart from the "Exif" prefix because offsets inside the block count from the TIFF
  // header, not from the start of the segment.
  std::vector<uint8_t> tiff;
  // Writes the low byte second for big-endian and first otherwise: 0x0128 becomes 01 28 or 28 01.
  const auto put16 = [&](size_t at, uint32_t value) {
    tiff[at + (bigEndian ? 1 : 0)] = static_cast<uint8_t>(value);
    tiff[at + (bigEndian ? 0 : 1)] = static_cast<uint8_t>(value >> 8);
  };
  // Splits the value into halves and swaps them the same way. 30000000 is 0x01C9C380, so
  // big-endian stores 01 C9 and then C3 80, which tests a reader with values past 16 bits.
  const auto put32 = [&](size_t at, uint32_t value) {
    put16(at + (bigEndian ? 2 : 0), value & 0xFFFF);
    put16(at + (bigEndian ? 0 : 2), value >> 16);
  };
  size_t directoryBytes = 0;
  for (const auto& directory : directories) {
    // A directory is a 2-byte count, 12 bytes for each entry and a 4-byte link, so one with three
    // entries takes 42 bytes.
    directoryBytes += 2 + 12 * directory.size() + 4;
  }
  // All directories get their room first, so the rationals can be appended behind them. With one
  // directory of three entries they begin at 8 + 42 = 50.
  tiff.resize(8 + directoryBytes);
  tiff[0] = tiff[1] = bigEndian ? 'M' : 'I';
  put16(2, 42);
  // The offset of the first directory, right behind this 8-byte header.
  put32(4, 8);
  size_t at = 8;
  for (size_t index = 0; index < directories.size(); ++index) {
    const auto& directory = directories[index];
    put16(at, static_cast<uint32_t>(directory.size()));
    at += 2;
    for (const ExifField& field : directory) {
      put16(at, field.tag);
      put16(at + 2, field.type);
      if (field.type == kExifShort) {
        put32(at + 4, static_cast<uint32_t>(field.values.size()));
        // A SHORT sits in the first two bytes of the four-byte field in either byte order. The
        // other two are still zero from the resize.
        put16(at + 8, field.values.at(0));
      } else {
        put32(at + 4, static_cast<uint32_t>(field.values.size() / 2));
        // A rational does not fit into the entry, which holds its offset instead. The current size
        // is that offset, so it has to be written before the loop below appends the numbers.
        put32(at + 8, static_cast<uint32_t>(tiff.size()));
        for (const uint32_t value : field.values) {
          tiff.resize(tiff.size() + 4);
          put32(tiff.size() - 4, value);
        }
      }
      at += 12;
    }
    const bool last = index + 1 == directories.size();
    // The next directory begins straight after this 4-byte link, and 0 marks the last one. This is
    // what makes a second directory reachable as the thumbnail's.
    put32(at, last ? 0 : static_cast<uint32_t>(at + 4));
    at += 4;
  }
  std::vector<uint8_t> block(6 + tiff.size());
  memcpy(block.data(), "Exif\0", 6);  // and the literal's own 0
  std::copy(tiff.begin(), tiff.end(), block.begin() + 6);
  return block;
}

std::vector<ExifField> exifResolution(uint32_t x, uint32_t y,
                                      uint32_t denominator, uint16_t unit) {
  // Both axes share one denominator, so 11811 and 4724 over 100 mean 118.11 and 47.24. As the
  // cases below use them, unit 2 is the inch, 3 the centimetre and 1 no absolute unit.
  return {{kXResolution, kExifRational, {x, denominator}},
          {kYResolution, kExifRational, {y, denominator}},
          {kResolutionUnit, kExifShort, {unit}}};
}

struct ExifCase {
  const char* reason;
  bool jfif;
  uint8_t densityUnit;
  uint16_t density;
  std::vector<uint8_t> exif;
  int32_t x, y;  // pixels per inch read; 0 when none
};

TEST_F(JpegTest, TheResolutionComesFromExifWhenJfifStatesNone) {
  // The expected numbers are rounded to whole pixels per inch: 47.24 per centimetre is 119.99 per
  // inch and is expected as 120. Unequal axes in several cases show a swap of x and y.
  const ExifCase cases[] = {
      {"a camera's file: no JFIF header, EXIF in inches", false, 0, 0,
       exifBlock({exifResolution(300, 300, 1, 2)}, false), 300, 300},
      {"a JFIF header with only an aspect ratio; EXIF big-endian, unequal "
       "axes",
       true, 0, 1, exifBlock({exifResolution(300, 150, 1, 2)}, true), 300, 150},
      {"EXIF big-endian with numerators and denominators past 16 bits",
       false, 0, 0,
       exifBlock({exifResolution(30000000, 15000000, 100000, 2)}, true), 300,
       150},
      {"EXIF in centimetres: 118.11 per cm is 300 per inch", false, 0, 0,
       exifBlock({exifResolution(11811, 4724, 100, 3)}, false), 300, 120},
      {"a JFIF density wins over EXIF", true, 1, 200,
       exifBlock({exifResolution(300, 300, 1, 2)}, false), 200, 200},
      {"EXIF's unit 1 is no absolute unit: no resolution", false, 0, 0,
       exifBlock({exifResolution(300, 300, 1, 1)}, false), 0, 0},
      {"EXIF without a unit: no resolution, though the standard's default "
       "is inches",
       false, 0, 0,
       exifBlock({{{kXResolution, kExifRational, {300, 1}},
                   {kYResolution, kExifRational, {300, 1}}}},
                 false),
       0, 0},
      {"only the thumbnail's directory states one: not the picture's", false, 0,
       0, exifBlock({{}, exifResolution(96, 96, 1, 2)}, false), 0, 0},
      {"a zero denominator is no resolution", false, 0, 0,
       exifBlock({exifResolution(300, 300, 0, 2)}, false), 0, 0},
      {"EXIF cut short inside its directory: what is there or nothing, "
       "never a failure",
       false, 0, 0,
       [] {
         std::vector<uint8_t> block =
             exifBlock({exifResolution(300, 300, 1, 2)}, false);
         // Of the block this leaves the 6-byte prefix, the 8-byte header, the entry count and the
         // first entry's tag and type: 6 + 8 + 2 + 4 = 20. The count still promises three entries.
         block.resize(20);
         return block;
       }(),
       0, 0},
  };
  for (const ExifCase& testCase : cases) {
    SCOPED_TRACE(testCase.reason);
    JpegFixture fixture;
    fixture.width = 16;
    fixture.height = 8;
    fixture.samples = pattern(16, 8, 3);
    fixture.jfif = testCase.jfif;
    fixture.densityUnit = testCase.densityUnit;
    fixture.xDensity = fixture.yDensity = testCase.density;
    fixture.exif = testCase.exif;
    writeBytes(path("in.jpg"), encode(fixture));
    // Checks the fixture before the tool: a JFIF header written by mistake would supply a density
    // and hide whether EXIF was read.
    ASSERT_EQ(decode(path("in.jpg")).jfif, testCase.jfif);

    const RunResult tiff = runSct({"convert", path("in.jpg"), path("out.tif")});
    ASSERT_EQ(tiff.exitCode, 0) << tiff.err;
    EXPECT_EQ(tiff.err, "");
    const TiffFile written = readTiff(path("out.tif"));
    EXPECT_EQ(written.xResolution, testCase.x);
    EXPECT_EQ(written.yResolution, testCase.y);

    // An SCT file always states one: the file's, else 72 with a note.
    const RunResult sct = runSct({"convert", path("in.jpg"), path("out.sct")});
    ASSERT_EQ(sct.exitCode, 0) << sct.err;
    const SctFile file = readSct(path("out.sct"));
    // Only the whole part is compared, so a file that states slightly more than 300 passes and one
    // that states slightly less fails.
    EXPECT_EQ(std::trunc(file.xResolution()), testCase.x > 0 ? testCase.x : 72);
    EXPECT_EQ(std::trunc(file.yResolution()), testCase.y > 0 ? testCase.y : 72);
    EXPECT_EQ(sct.err,
              testCase.x > 0 ? "" : assumedResolutionNote(path("out.sct")));
  }
}

TEST_F(JpegTest, DamagedFilesAreRefusedAndLeaveNothing) {
  JpegFixture fixture;
  fixture.width = 64;
  fixture.height = 64;
  fixture.samples = pattern(64, 64, 3);
  const std::vector<uint8_t> good = encode(fixture);
  // SOF0's height and width follow its length and precision.
  std::vector<uint8_t> huge = good;
  // Finds the baseline frame header. After FF C0 come two bytes of length and one of precision, so
  // the height is at offsets 5 and 6 and the width at 7 and 8; 0xEA60 is 60000. Only the first
  // match is changed.
  for (size_t i = 0; i + 8 < huge.size(); ++i) {
    if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {
      huge[i + 5] = 0xEA;  // 60000
      huge[i + 6] = 0x60;
      huge[i + 7] = 0xEA;
      huge[i + 8] = 0x60;
      break;
    }
  }
  // A file cut short says where it ends, not what libjpeg made of the end
  // marker it puts in place of the missing data.
  const std::pair<std::vector<uint8_t>, std::string> cases[] = {
      {std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2),
       "truncated: the file ends after " + grouped(good.size() / 2) +
           " bytes, in its image data\n"},
      {std::vector<uint8_t>(good.begin(), good.begin() + 20),
       "truncated: the file ends after 20 bytes, before its image data\n"},
      {std::vector<uint8_t>(good.begin(), good.end() - 2),
       "truncated: the file ends after " + grouped(good.size() - 2) +
           " bytes, in its image data\n"},
      {huge, "corrupt JPEG: it claims 60000 x 60000 pixels but holds " +
                 std::to_string(good.size()) + " bytes"},
  };
  // The cuts fall halfway through the data, after 20 bytes, which is the start marker and the
  // 18-byte JFIF segment, and just before the 2-byte end marker. Even that last cut counts as
  // truncated.
  for (const auto& [bytes, message] : cases) {
    SCOPED_TRACE(message);
    writeBytes(path("bad.jpg"), bytes);
    const RunResult result =
        runSct({"convert", path("bad.jpg"), path("out.png")});
    EXPECT_EQ(result.exitCode, 1);
    // rfind with position 0 tests that the text starts with the message, so the last case does not
    // fix what follows the byte count.
    EXPECT_EQ(result.err.rfind("sct: " + path("bad.jpg") + ": " + message, 0),
              0u)
        << result.err;
    EXPECT_FALSE(fileExists(path("out.png")));
  }
  // bad.jpg still holds the last damaged file, which alone gives exit code 1. The 2 here and below
  // therefore shows that the command line was refused and not the file.
  EXPECT_EQ(
      runSct({"convert", "--quality", "0", path("bad.jpg"), path("out.jpg")})
          .exitCode,
      2);
  EXPECT_EQ(
      runSct({"convert", "--quality", "80", path("bad.jpg"), path("out.png")})
          .exitCode,
      2)
      << "--quality applies to JPEG output only";
}

// ImageMagick as an independent reader and writer, where it is installed.
// The segments of a JPEG from SOI to SOS without its APPn blocks (JFIF,
// Adobe, ICC), and all that follows: what libjpeg makes of the pixels.
std::vector<uint8_t> withoutAppBlocks(const std::vector<uint8_t>& bytes) {
  // The start marker has no length field, so it is copied separately and the walk begins behind
  // it. The input has to hold at least these two bytes.
  std::vector<uint8_t> kept(bytes.begin(), bytes.begin() + 2);
  size_t at = 2;
  while (at + 4 <= bytes.size()) {
    const int marker = bytes[at + 1];
    // The length counts its own two bytes but not the marker's, so a segment takes 2 + length
    // bytes: a length of 16 means 18 in all.
    const size_t length = size_t{bytes[at + 2]} << 8 | bytes[at + 3];
    if (marker < 0xE0 || marker > 0xEF) {
      kept.insert(kept.end(), bytes.begin() + static_cast<ptrdiff_t>(at),
                  bytes.begin() + static_cast<ptrdiff_t>(at + 2 + length));
    }
    at += 2 + length;
    // The compressed data begins after the scan header and has no segment structure, so the walk
    // stops here and the rest is copied whole.
    if (marker == 0xDA) break;
  }
  kept.insert(kept.end(), bytes.begin() + static_cast<ptrdiff_t>(at),
              bytes.end());
  return kept;
}

// The DRI marker's restart interval in MCUs; 0 when there is none.
int restartInterval(const std::vector<uint8_t>& bytes) {
  for (size_t at = 2; at + 4 <= bytes.size();) {
    const int marker = bytes[at + 1];
    if (marker == 0xDA) break;
    // The interval follows the marker and the length, high byte first. Like the scan header's
    // check above, this relies on `at` standing on a marker at each step.
    if (marker == 0xDD) return bytes[at + 4] << 8 | bytes[at + 5];
    at += 2 + (size_t{bytes[at + 2]} << 8 | bytes[at + 3]);
  }
  return 0;
}

// Restart markers after the scan header, in order.
std::vector<int> restartMarkers(const std::vector<uint8_t>& bytes) {
  // Searches all the bytes it is given, headers included. In compressed data an FF is followed by
  // a stuffed 0, so FF D0 to FF D7 is a real marker there, but an APPn payload might hold the
  // pair; the caller strips those blocks first.
  std::vector<int> markers;
  for (size_t at = 0; at + 1 < bytes.size(); ++at) {
    if (bytes[at] == 0xFF && bytes[at + 1] >= 0xD0 && bytes[at + 1] <= 0xD7) {
      markers.push_back(bytes[at + 1] - 0xD0);
    }
  }
  return markers;
}

// Photo-like samples: smooth gradients with a little noise, which give
// the Huffman coder blocks of every kind.
uint8_t photoLike(int32_t row, int plane, int32_t column) {
  // A repeatable hash of the position stands in for random noise. The arithmetic is unsigned, so
  // its overflow wraps and gives the same samples in each run.
  uint32_t mixed = static_cast<uint32_t>(row) * 2654435761u ^
                   static_cast<uint32_t>(column) * 40503u ^
                   static_cast<uint32_t>(plane) * 97u;
  mixed ^= mixed >> 15;
  mixed *= 0x2c1b3c6du;
  const double wave = 60 * std::sin(row / 23.0 + plane) +
                      50 * std::cos(column / 31.0 - plane * 2);
  // The top three bits give noise of 0 to 7, times 3. The waves span -110 to 110, so the sum can
  // reach 128 + 110 + 21 = 259; it is clamped because converting a double out of range to a byte
  // is undefined.
  return static_cast<uint8_t>(
      std::clamp(128 + wave + static_cast<int>(mixed >> 29) * 3, 0.0, 255.0));
}

struct WrittenKind {
  const char* name;
  uint8_t separations;
  const char* sampling;  // --sampling, or null
  // These have to match `sampling`, since the option drives the tool and these drive the libjpeg
  // fixture: "420" goes with 2 and 2.
  int lumaAcross;
  int lumaDown;
};

// The samples the writer is given for an SCT file, as the tool reads them:
// gray levels, RGB, or CMYK inks; and a fixture of them as libjpeg's own
// encoder takes them.
JpegFixture fixtureOf(const std::string& folder, const WrittenKind& kind,
                      int32_t width, int32_t height) {
  // Reads in.sct from the folder, so the caller must have written that file with the same kind and
  // size just before.
  JpegFixture fixture;
  fixture.width = width;
  fixture.height = height;
  fixture.components = kind.separations;
  // The tool's default quality, as the tests that use this fixture convert without --quality; a
  // test at another quality has to change it.
  fixture.quality = 90;
  fixture.lumaAcross = kind.lumaAcross;
  fixture.lumaDown = kind.lumaDown;
  const std::string samples = folder + (kind.separations == 1   ? "/in.pgm"
                                        : kind.separations == 3 ? "/in.ppm"
                                                                : "/in.tif");
  std::vector<std::string> arguments = {"convert", folder + "/in.sct", samples};
  if (kind.separations == 4)
    arguments.insert(arguments.begin() + 1, "--keep-cmyk");
  const RunResult read = runSct(arguments);
  EXPECT_EQ(read.exitCode, 0) << read.err;
  fixture.samples = kind.separations == 4 ? readTiff(samples).image.samples
                                          : readNetpbm(samples).samples;
  // Adobe's CMYK stores the inks inverted.
  if (kind.separations == 4) {
    for (uint8_t& sample : fixture.samples) sample = 255 - sample;
  }
  return fixture;
}

TEST_F(JpegTest, WrittenBandsDecodeAsLibjpegsOwnEncodeOfTheRows) {
  const WrittenKind kinds[] = {
      {"gray", 1, nullptr, 1, 1},    {"RGB 4:4:4", 3, "444", 1, 1},
      {"RGB 4:2:2", 3, "422", 2, 1}, {"RGB 4:2:0", 3, "420", 2, 2},
      {"CMYK", 4, nullptr, 1, 1},
  };
  // At 8 pixels to an MCU this makes 38 MCUs and at 16 it makes 19, the last one partly filled in
  // each case.
  constexpr int32_t kWide = 301;  // no MCU's multiple
  for (const WrittenKind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    // Each call writes in.sct anew, so fixtureOf() has to be called before the next call with
    // another size.
    const auto write = [&](int32_t width, int32_t height, const char* threads,
                           const std::string& out) {
      writeBytes(path("in.sct"), SctBuilder(kind.separations, height, width)
                                     .samples(photoLike)
                                     .bytes());
      std::vector<std::string> arguments = {"convert", "-j", threads,
                                            path("in.sct"), out};
      if (kind.sampling != nullptr) {
        arguments.insert(arguments.begin() + 1, {"--sampling", kind.sampling});
      }
      const RunResult result = runSct(arguments);
      // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that
      // returns nothing and this one returns the file's bytes.
      EXPECT_EQ(result.exitCode, 0) << result.err;
      return readBytes(out);
    };
    // A tall image shows the band's height: its restart interval.
    const int mcuRows = 8 * kind.lumaDown;
    const int mcusAcross =
        (kWide + 8 * kind.lumaAcross - 1) / (8 * kind.lumaAcross);
    const std::vector<uint8_t> tall = write(kWide, 2000, "1", path("tall.jpg"));
    const int interval = restartInterval(tall);
    ASSERT_GT(interval, 0) << "the image is written in bands";
    // Enough bands for several threads: the same bytes.
    EXPECT_TRUE(write(kWide, 2000, "6", path("tall6.jpg")) == tall);
    JpegFixture tallFixture = fixtureOf(folder(), kind, kWide, 2000);
    writeBytes(path("plain.jpg"), encode(tallFixture));
    expectSameImage(decode(path("tall.jpg")).image,
                    decode(path("plain.jpg")).image);
    // A restart interval counts MCUs. Divided by the MCUs in a row it gives the band's MCU rows:
    // at 4:2:0, an interval of 152 would be 152 / 19 = 8 rows of 16 lines, a band of 128. With a
    // remainder the heights below would miss the band's edges.
    ASSERT_EQ(interval % mcusAcross, 0) << "bands of whole MCU rows";
    const int32_t band = interval / mcusAcross * mcuRows;
    const std::pair<int32_t, int32_t> sizes[] = {
        {1, 1},
        {37, 1},
        {37, 29},
        {kWide, band - 1},
        {kWide, band},
        {kWide, band + 1},
        {kWide, 3 * band + 5},
    };
    // The sizes cover a single pixel, a single row, and heights just below, at and just above one
    // band, where an extra or a missing band would show.
    for (const auto& [width, height] : sizes) {
      SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
      const std::vector<uint8_t> ours =
          write(width, height, "1", path("out.jpg"));
      JpegFixture fixture = fixtureOf(folder(), kind, width, height);
      writeBytes(path("plain.jpg"), encode(fixture));
      const DecodedJpeg decoded = decode(path("out.jpg"));
      expectSameImage(decoded.image, decode(path("plain.jpg")).image);
      // Rounds up: band + 1 rows need 2 bands and 3 x band + 5 need 4. Markers stand only between
      // bands, so there is one fewer of them.
      const size_t bands = static_cast<size_t>((height + band - 1) / band);
      const std::vector<int> restarts = restartMarkers(withoutAppBlocks(ours));
      ASSERT_EQ(restarts.size(), bands - 1);
      for (size_t marker = 0; marker < restarts.size(); ++marker) {
        // Restart markers are numbered 0 to 7 and then start again, and a decoder uses the number
        // to notice lost data.
        EXPECT_EQ(restarts[marker], static_cast<int>(marker % 8));
      }
      if (bands == 1) {
        // One band is libjpeg's optimised encode itself, byte for byte.
        fixture.optimize = true;
        // The APPn blocks are left out on both sides because they need not agree. Tables, frame,
        // scan header and data have to be identical. Above, a fixture with standard Huffman tables
        // was enough, since Huffman coding does not change the pixels.
        EXPECT_TRUE(withoutAppBlocks(ours) == withoutAppBlocks(encode(fixture)))
            << "not libjpeg's optimised encode";
      }
      // The same bytes on any number of threads.
      EXPECT_TRUE(write(width, height, "5", path("threads.jpg")) == ours);
      // And the tool reads back what libjpeg decodes.
      const std::string back = path(kind.separations == 4   ? "back.tif"
                                    : kind.separations == 1 ? "back.pgm"
                                                            : "back.ppm");
      std::vector<std::string> arguments = {"convert", path("out.jpg"), back};
      if (kind.separations == 4)
        arguments.insert(arguments.begin() + 1, "--keep-cmyk");
      ASSERT_EQ(runSct(arguments).exitCode, 0);
      if (kind.separations == 4) {
        Image inks = decoded.image;
        // libjpeg returns Adobe's stored samples, while the tool's TIFF holds the inks, so the
        // reference is inverted before the comparison.
        for (uint8_t& sample : inks.samples) sample = 255 - sample;
        expectSameImage(readTiff(back).image, inks);
      } else {
        expectSameImage(readNetpbm(back), decoded.image);
      }
    }
  }
}

TEST_F(JpegTest, BandsBeyondWhatIsHeldInMemoryGoThroughAFile) {
  // Noise at the highest quality codes to more bytes than it has samples,
  // which is more than the writer keeps in memory.
  constexpr int32_t kWidth = 203;
  constexpr int32_t kHeight = 777;
  writeBytes(path("in.sct"),
             SctBuilder(1, kHeight, kWidth)
                 .samples([](int32_t row, int, int32_t column) {
                   // The top byte of a mixed hash jumps over the whole range from pixel to pixel,
                   // so there is next to nothing for JPEG to compress.
                   uint32_t mixed = static_cast<uint32_t>(row) * 2654435761u ^
                                    static_cast<uint32_t>(column) * 40503u;
                   mixed ^= mixed >> 13;
                   mixed *= 0x5bd1e995u;
                   return static_cast<uint8_t>(mixed >> 24);
                 })
                 .bytes());
  std::vector<uint8_t> first;
  for (const char* threads : {"1", "4"}) {
    const RunResult result = runSct({"convert", "-j", threads, "--quality",
                                     "100", path("in.sct"), path("noise.jpg")});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::vector<uint8_t> bytes = readBytes(path("noise.jpg"));
    // The run with one thread sets the reference, so the comparison below only tells something
    // from the second run on.
    if (first.empty()) first = bytes;
    EXPECT_TRUE(bytes == first) << "-j " << threads;
  }
  // The test's own premise: more coded bytes than the 203 x 777 = 157731 samples. If the noise
  // coded smaller, the case meant here might not be reached.
  ASSERT_GT(first.size(), size_t{kWidth} * kHeight);
  EXPECT_GT(restartInterval(first), 0);
  const WrittenKind gray = {"gray", 1, nullptr, 1, 1};
  JpegFixture fixture = fixtureOf(folder(), gray, kWidth, kHeight);
  // fixtureOf() assumes the default of 90, while noise.jpg was written at 100.
  fixture.quality = 100;
  writeBytes(path("plain.jpg"), encode(fixture));
  expectSameImage(decode(path("noise.jpg")).image,
                  decode(path("plain.jpg")).image);

  // Under a memory limit below the photo's samples (3 MB), which would hold
  // its bands' data, the bands go to the file and fewer threads run: the
  // same bytes.
  writeBytes(path("photo.sct"),
             SctBuilder(3, 1000, 1000).samples(photoLike).bytes());
  const RunResult free =
      runSct({"convert", "-j", "8", path("photo.sct"), path("free.jpg")});
  ASSERT_EQ(free.exitCode, 0) << free.err;
  // The same command and thread count as the run above; only the limit differs, so a difference in
  // the bytes can come from nothing else.
  const RunResult limited = runSctWithEnvironment(
      {"convert", "-j", "8", path("photo.sct"), path("limited.jpg")},
      {"SCT_MEMORY_LIMIT=1M"});
  ASSERT_EQ(limited.exitCode, 0) << limited.err;
  EXPECT_TRUE(readBytes(path("limited.jpg")) == readBytes(path("free.jpg")));

  // The file that held them is gone.
  for (const std::string& name : folderEntries(folder())) {
    EXPECT_EQ(name.find("sct-jpeg"), std::string::npos) << name;
  }
}

bool haveImageMagick() {
  // The path is tested first, so a missing program is not started. The version text is then read
  // because another program can be installed under the name convert.
  return access("/usr/bin/convert", X_OK) == 0 &&
         runProgram("/usr/bin/convert", {"-version"}).out.find("ImageMagick") !=
             std::string::npos;
}

TEST_F(JpegTest, ImageMagickAgrees) {
  if (!haveImageMagick()) GTEST_SKIP() << "ImageMagick is not installed";
  writeBytes(path("in.sct"), SctBuilder(3, 24, 32).bytes());
  ASSERT_EQ(runSct({"convert", path("in.sct"), path("sct.jpg")}).exitCode, 0);
  ASSERT_EQ(runSct({"convert", path("sct.jpg"), path("sct.ppm")}).exitCode, 0);
  // Without -depth 8 a build that works with 16 bits might write 16-bit samples, which could not
  // be compared with the tool's 8-bit ones.
  ASSERT_EQ(runProgram("/usr/bin/convert",
                       {path("sct.jpg"), "-depth", "8", path("magick.ppm")})
                .exitCode,
            0);
  // A mean difference below one level leaves room for the two decoders to round or to enlarge the
  // chroma differently.
  EXPECT_LT(meanDifference(readNetpbm(path("sct.ppm")),
                           readNetpbm(path("magick.ppm"))),
            1.0);

  // Bands with restart markers between them decode to libjpeg's pixels,
  // without a warning.
  writeBytes(path("bands.sct"),
             SctBuilder(3, 700, 301).samples(photoLike).bytes());
  ASSERT_EQ(runSct({"convert", path("bands.sct"), path("bands.jpg")}).exitCode,
            0);
  // Makes sure that 700 rows are enough for the file to be written in bands; otherwise the check
  // below would say nothing about restart markers.
  ASSERT_GT(restartInterval(readBytes(path("bands.jpg"))), 0);
  const RunResult bands =
      runProgram("/usr/bin/convert",
                 {path("bands.jpg"), "-depth", "8", path("bands.ppm")});
  ASSERT_EQ(bands.exitCode, 0) << bands.err;
  EXPECT_EQ(bands.err, "");
  expectSameImage(readNetpbm(path("bands.ppm")),
                  decode(path("bands.jpg")).image);

  // ImageMagick's CMYK JPEG carries Adobe's marker and inverted samples.
  ASSERT_EQ(runProgram("/usr/bin/convert", {path("sct.ppm"), "-colorspace",
                                            "CMYK", path("magick-cmyk.jpg")})
                .exitCode,
            0);
  // Here the tool reads a CMYK file that neither it nor this test's encoder made, so its handling
  // of the inversion is checked against another writer.
  ASSERT_EQ(runSct({"convert", "--keep-cmyk", path("magick-cmyk.jpg"),
                    path("inks.tif")})
                .exitCode,
            0);
  ASSERT_EQ(runProgram("/usr/bin/convert", {path("magick-cmyk.jpg"), "-depth",
                                            "8", path("magick-inks.tif")})
                .exitCode,
            0);
  const TiffFile ours = readTiff(path("inks.tif"));
  const TiffFile theirs = readTiff(path("magick-inks.tif"));
  EXPECT_EQ(theirs.photometric, 5);
  // An inversion applied on one side only would put the two far apart, so the small limit also
  // confirms that both read the samples as inks.
  EXPECT_LT(meanDifference(ours.image, theirs.image), 1.0);
}

}  // namespace
}  // namespace cli_test
