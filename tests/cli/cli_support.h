// Support for tests that run the real sct executable: a scratch folder per
// test, a runner that captures exit status and output, and independent
// readers and writers of the picture formats, so that what the tool writes
// is checked by code that does not share its own.
#ifndef TESTS_CLI_CLI_SUPPORT_H
#define TESTS_CLI_CLI_SUPPORT_H

#include <gtest/gtest.h>
#include <stdint.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cli_test {

struct RunResult {
  int exitCode = -1;  // 128 + signal number when the tool was killed
  std::string out;
  std::string err;
};

// Runs bin/sct with `arguments`, waiting at most a minute. A non-zero
// `fileSizeLimit` caps the bytes any file the tool writes may hold, so that
// its writes fail there as on a full disk.
RunResult runSct(const std::vector<std::string>& arguments,
                 uint64_t fileSizeLimit = 0);
// Runs bin/sct with standard input read from `inputPath`; `out` holds the
// bytes it wrote to standard output.
RunResult runSctWithInput(const std::vector<std::string>& arguments,
                          const std::string& inputPath);
// The same for any program, `arguments` after its path.
RunResult runProgram(const std::string& program,
                     const std::vector<std::string>& arguments,
                     uint64_t fileSizeLimit = 0);
// Runs bin/sct with `environment` ("NAME=value") added to this process's,
// and the file size limit as runSct has it.
RunResult runSctWithEnvironment(const std::vector<std::string>& arguments,
                                const std::vector<std::string>& environment,
                                uint64_t fileSizeLimit = 0);
// The same for any program.
RunResult runProgramWithEnvironment(
    const std::string& program, const std::vector<std::string>& arguments,
    const std::vector<std::string>& environment);

// bin/sct started and left running, for a test that signals it midway.
class RunningSct {
 public:
  explicit RunningSct(const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment = {});
  RunningSct(const RunningSct&) = delete;
  RunningSct& operator=(const RunningSct&) = delete;
  ~RunningSct();  // stops a process still running

  int pid() const { return child_; }
  // Waits at most a minute for it to end.
  RunResult wait();

 private:
  std::string outPath_;
  std::string errPath_;
  int child_ = -1;
};

// The files a process holds open, as the system names them ("/tmp/x/#12
// (deleted)" for an unnamed one); empty once it has ended.
std::vector<std::string> openFilesOf(int pid);

// Runs bin/sct with its standard error on a pseudo-terminal, as a user at a
// terminal sees it; `err` holds everything written there, control
// characters included.
RunResult runSctOnTerminal(const std::vector<std::string>& arguments);

std::vector<uint8_t> readBytes(const std::string& path);
void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes);
bool fileExists(const std::string& path);
// The names in a folder, "." and ".." left out, sorted.
std::vector<std::string> folderEntries(const std::string& folder);

// An image in memory: `channels` bytes per pixel (1 gray, 3 red green blue),
// rows top first without padding.
struct Image {
  int32_t width = 0;
  int32_t height = 0;
  int channels = 0;
  std::vector<uint8_t> samples;

  uint8_t at(int32_t row, int32_t column, int channel) const {
    return samples[(static_cast<size_t>(row) * static_cast<size_t>(width) +
                    static_cast<size_t>(column)) *
                       static_cast<size_t>(channels) +
                   static_cast<size_t>(channel)];
  }
};

Image makeImage(int32_t width, int32_t height, int channels,
                std::vector<uint8_t> samples = {});

// A gray image with every level repeated as red, green and blue; any other
// image as it is.
Image grayAsRgb(const Image& gray);

// Fails the test at the first size, channel count or sample that differs,
// naming the pixel.
void expectSameImage(const Image& actual, const Image& expected);

// A binary PPM (P6) or PGM (P5) with maximum value 255; fails the test on
// anything else.
Image readNetpbm(const std::string& path);
std::vector<uint8_t> netpbmBytes(const std::string& magic, int32_t width,
                                 int32_t height, uint32_t maximum,
                                 const std::vector<uint8_t>& body);

struct PngFile {
  Image image;
  int colourType = -1;
  int bitDepth = 0;
  bool hasPhys = false;
  uint32_t xPixelsPerMetre = 0;
  uint32_t yPixelsPerMetre = 0;
};
// Reads an 8-bit gray or RGB PNG as stored.
PngFile readPng(const std::string& path);
// Writes a PNG of the given libpng colour type and depth from raw rows
// (16-bit samples most significant byte first). An optional palette is
// red, green, blue triples; `transparency` becomes a tRNS chunk; a
// non-zero `pixelsPerMetre` a pHYs chunk of that density on both axes.
void writePng(const std::string& path, int32_t width, int32_t height,
              int colourType, int bitDepth, const std::vector<uint8_t>& rows,
              const std::vector<uint8_t>& palette = {},
              const std::vector<uint8_t>& transparency = {},
              uint32_t pixelsPerMetre = 0);

// A TIFF as the tests write it: samples of 8 or 16 bits (16-bit ones in the
// machine's byte order), or packed rows for fewer bits, interleaved pixel
// by pixel and row by row from the top as stored.
struct TiffLayout {
  uint32_t width = 1;
  uint32_t height = 1;
  uint16_t samplesPerPixel = 3;
  uint16_t bitsPerSample = 8;
  uint16_t photometric = 2;   // PHOTOMETRIC_RGB
  uint16_t sampleFormat = 1;  // SAMPLEFORMAT_UINT
  uint16_t planar = 1;        // PLANARCONFIG_CONTIG; 2 writes one plane each
  uint16_t orientation = 1;   // ORIENTATION_TOPLEFT
  uint16_t compression = 1;   // COMPRESSION_NONE
  uint32_t rowsPerStrip = 1;
  uint32_t tileSize = 0;  // tiles of this many pixels square when not 0
  std::vector<uint16_t> extraSamples;  // EXTRASAMPLE_* for each extra sample
  std::vector<uint16_t> colourMap;     // red, then green, then blue entries
  float xResolution = 0;               // none when 0
  float yResolution = 0;
  uint16_t resolutionUnit = 2;  // RESUNIT_INCH
  std::vector<uint8_t> samples;
  const char* openMode = "w";  // libtiff's: "w8" BigTIFF, "wb" big-endian
};
void writeTiff(const std::string& path, const TiffLayout& layout);
// The layout of an 8-bit image in one strip per row, contiguous.
TiffLayout tiffLayoutOf(const Image& image, uint16_t photometric);

struct TiffFile {
  Image image;  // channels: the samples a pixel
  uint16_t photometric = 0;
  uint16_t compression = 0;
  uint16_t inkSet = 0;  // 0 when absent
  uint16_t bitsPerSample = 0;
  uint16_t resolutionUnit = 0;
  float xResolution = 0;  // 0 when absent
  float yResolution = 0;
};
// Reads the first image of an 8-bit TIFF as stored, through libtiff.
TiffFile readTiff(const std::string& path);

// An SCT file read by the format's layout alone, independently of the
// module: the header's fields and the data area as image samples.
struct SctFile {
  int separations = 0;
  uint8_t mask[2] = {0, 0};
  int units = -1;
  std::string name;  // up to the first 0x00
  double widthInUnits = 0;
  double heightInUnits = 0;
  int32_t lines = 0;
  int32_t pixelsPerLine = 0;
  bool padded = false;  // the data area holds padded lines
  // channels = separations; the samples as stored (CMYK complemented).
  Image image;
  std::vector<uint8_t> data;  // the data area as it is
  // pixelsPerLine / width in inches, lines / height in inches.
  double xResolution() const;
  double yResolution() const;
};
// Fails the test when the file is not an SCT file of whole unpadded or
// padded lines.
SctFile readSct(const std::string& path);

// The members of one flat JSON object of strings, numbers and nulls, values
// as their text (strings unquoted). Fails the test on anything else.
std::map<std::string, std::string> parseJsonObject(const std::string& line);

std::vector<std::string> lines(const std::string& text);

// What `-v` says of the conversion of `input` to `output` in a run's
// standard error: the text after "sct: IN -> OUT (0.01 s): ", or nothing
// when no such line is there.
std::optional<std::string> verboseAccount(const std::string& err,
                                          const std::string& input,
                                          const std::string& output);

// 1234567 as "1,234,567", as the tool writes the bytes of a file.
std::string grouped(uint64_t value);

// The note on standard error for an SCT file `output` written from a
// picture that states no resolution.
std::string assumedResolutionNote(const std::string& output);

// A fresh folder for each test, removed afterwards.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string path(const std::string& name) const {
    return folder_ + "/" + name;
  }
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
};

}  // namespace cli_test

#endif
