// Builds SCT files for tests: a valid header by default, every field
// replaceable, and a data area of padded or unpadded lines that can be cut
// short or followed by stray bytes.
//
//   auto bytes = SctBuilder(3, 2, 5).padded().bytes();
//
// Sample values follow a pattern that differs by row, plane and column, so a
// byte delivered from the wrong place shows; sample() gives the value the
// file holds at a place.
#ifndef TESTHOST_SCT_BUILDER_H
#define TESTHOST_SCT_BUILDER_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace testhost {

// Header positions.
enum : size_t {
  kSctNameOffset = 0,
  kSctSignatureOffset = 80,
  kSctUnitsOffset = 1024,
  kSctSeparationCountOffset = 1025,
  kSctMaskOffset = 1026,
  kSctHeightInUnitsOffset = 1028,
  kSctWidthInUnitsOffset = 1042,
  kSctLinesOffset = 1056,
  kSctPixelsPerLineOffset = 1068,
  kSctHeaderBytes = 2048
};

class SctBuilder {
 public:
  using SampleFunction =
      std::function<uint8_t(int32_t row, int plane, int32_t column)>;

  explicit SctBuilder(uint8_t separationCount = 3, int32_t lines = 2,
                      int32_t width = 4);

  // --- Header --------------------------------------------------------------
  SctBuilder& name(std::string_view text);  // bytes 0 to 79
  SctBuilder& signature(uint8_t first, uint8_t second);
  SctBuilder& units(uint8_t value);
  // Only byte 1025; the data area keeps the planes of the constructor's
  // count (see planes()).
  SctBuilder& separationCount(uint8_t value);
  SctBuilder& mask(uint8_t first, uint8_t second);
  // Sets the count field and the data area's geometry.
  SctBuilder& lines(int32_t value);
  SctBuilder& width(int32_t value);
  // The 11 characters of a count field as given, the data area unchanged.
  SctBuilder& linesText(std::string_view text11);
  SctBuilder& widthText(std::string_view text11);
  // The 13 characters of a size field, after its sign.
  SctBuilder& heightInUnits(std::string_view text13);
  SctBuilder& widthInUnits(std::string_view text13);
  SctBuilder& linesSign(uint8_t sign);
  SctBuilder& widthSign(uint8_t sign);
  SctBuilder& heightInUnitsSign(uint8_t sign);
  SctBuilder& widthInUnitsSign(uint8_t sign);
  // Any header byte.
  SctBuilder& headerByte(size_t offset, uint8_t value);

  // --- Data area -----------------------------------------------------------
  SctBuilder& padded(bool value = true);
  SctBuilder& padByte(uint8_t value);
  SctBuilder& samples(SampleFunction function);
  // The number of planes per image line in the data area.
  SctBuilder& planes(int count);
  // Image lines present in the data area (default: all of them).
  SctBuilder& dataLines(int32_t count);
  // Bytes appended after the data area.
  SctBuilder& trailing(std::vector<uint8_t> bytes);
  // Cuts the whole file to this many bytes (header included).
  SctBuilder& truncateTo(size_t length);
  // Replaces the data area entirely.
  SctBuilder& data(std::vector<uint8_t> bytes);

  std::vector<uint8_t> bytes() const;
  std::vector<uint8_t> header() const { return header_; }

  uint8_t sample(int32_t row, int plane, int32_t column) const;
  int32_t lineCount() const { return lines_; }
  int32_t pixelsPerLine() const { return width_; }
  int planeCount() const { return planes_; }
  // Length of one plane line in the file.
  size_t planeLineBytes() const;
  size_t dataSize() const;

  // "%d" filled on the left with "0" to 11 characters, as the writer stores
  // count fields; negative values keep their sign first ("-0000000001").
  static std::string countText(int64_t value);

 private:
  void setText(size_t offset, std::string_view text, size_t length);

  std::vector<uint8_t> header_;
  int32_t lines_;
  int32_t width_;
  int planes_;
  bool padded_ = false;
  uint8_t padByte_ = 0xEE;
  int32_t dataLines_ = -1;
  SampleFunction samples_;
  std::vector<uint8_t> trailing_;
  bool truncated_ = false;
  size_t truncateLength_ = 0;
  bool rawData_ = false;
  std::vector<uint8_t> data_;
};

// The default sample pattern.
uint8_t patternSample(int32_t row, int plane, int32_t column);

// Small files that exercise the probe and the loader, each with a one-line
// reason: the fuzzer's seed corpus and any test that wants a spread.
struct SctFixture {
  std::string name;
  std::string reason;
  std::vector<uint8_t> bytes;
};
std::vector<SctFixture> sampleFixtures();

// Concatenation of byte strings, for fixtures built by hand.
std::vector<uint8_t> bytesOf(std::string_view text);

}  // namespace testhost

#endif
