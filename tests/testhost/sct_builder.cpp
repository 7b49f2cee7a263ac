/*
 * Builds SCT files in memory, valid or deliberately broken, for tests to feed to a reader. The
 * constructor fills in a complete header, and chained setters then change header bytes in place or
 * record how the data area is to be made. Nothing is assembled until bytes() joins header, data
 * area and trailing bytes and applies the cut. Header fields and the values that shape the data
 * are held separately, so a file can claim one size and carry another. sampleFixtures() uses this
 * to produce a named set of such files.
 */
#include "testhost/sct_builder.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <utility>

namespace testhost {

// The sum is reduced modulo 256 by the cast. Row 1, plane 2, column 3 gives 37 + 142 + 39 + 1 =
// 219.
uint8_t patternSample(int32_t row, int plane, int32_t column) {
  // Distinct in each of row, plane and column, and never the fresh-block or
  // pad fills for small images.
  return static_cast<uint8_t>(row * 37 + plane * 71 + column * 13 + 1);
}

std::vector<uint8_t> bytesOf(std::string_view text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Gives 11 characters for any int32 value, the width of a count field after its sign byte. Taking
// int64_t lets INT32_MIN be negated without overflow.
std::string SctBuilder::countText(int64_t value) {
  char digits[32];
  if (value < 0) {
    snprintf(digits, sizeof digits, "-%010lld", -static_cast<long long>(value));
  } else {
    snprintf(digits, sizeof digits, "%011lld", static_cast<long long>(value));
  }
  return digits;
}

// The header starts as zeros, so bytes no setter touches stay 0. `this->` is needed where a
// parameter hides the setter of the same name.
SctBuilder::SctBuilder(uint8_t separationCount, int32_t lines, int32_t width)
    : header_(kSctHeaderBytes, 0),
      lines_(lines),
      width_(width),
      planes_(separationCount),
      samples_(patternSample) {
  name("test.sct");
  signature('C', 'T');
  units(0);
  this->separationCount(separationCount);
  mask(0, 7);
  setText(kSctHeightInUnitsOffset, "+.26666666E+01", 14);
  setText(kSctWidthInUnitsOffset, "+.34133333E+01", 14);
  this->lines(lines);
  this->width(width);
}

// Fills exactly `length` bytes: shorter text is padded with spaces, so no old characters remain,
// and longer text is cut.
void SctBuilder::setText(size_t offset, std::string_view text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    header_[offset + i] =
        i < text.size() ? static_cast<uint8_t>(text[i]) : uint8_t{' '};
  }
}

SctBuilder& SctBuilder::name(std::string_view text) {
  std::fill(header_.begin(), header_.begin() + 80, uint8_t{' '});
  // At most 79 characters are kept so that the terminating zero still fits in the 80-byte field.
  // After a short name, the bytes behind the zero remain spaces.
  const size_t length = std::min<size_t>(text.size(), 79);
  memcpy(header_.data(), text.data(), length);
  header_[length] = 0;
  return *this;
}

SctBuilder& SctBuilder::signature(uint8_t first, uint8_t second) {
  header_[kSctSignatureOffset] = first;
  header_[kSctSignatureOffset + 1] = second;
  return *this;
}

SctBuilder& SctBuilder::units(uint8_t value) {
  header_[kSctUnitsOffset] = value;
  return *this;
}

// Changes the header byte only; the number of planes written stays as the constructor or planes()
// set it.
SctBuilder& SctBuilder::separationCount(uint8_t value) {
  header_[kSctSeparationCountOffset] = value;
  return *this;
}

SctBuilder& SctBuilder::mask(uint8_t first, uint8_t second) {
  header_[kSctMaskOffset] = first;
  header_[kSctMaskOffset + 1] = second;
  return *this;
}

// Sets the header text and the line count of the data area together, and resets the sign to '+',
// so linesSign() and linesText() must come after it. A value of -1 is stored as "+-0000000001".
SctBuilder& SctBuilder::lines(int32_t value) {
  lines_ = value;
  header_[kSctLinesOffset] = '+';
  setText(kSctLinesOffset + 1, countText(value), 11);
  return *this;
}

SctBuilder& SctBuilder::width(int32_t value) {
  width_ = value;
  header_[kSctPixelsPerLineOffset] = '+';
  setText(kSctPixelsPerLineOffset + 1, countText(value), 11);
  return *this;
}

// Only the header text changes; the data area keeps following the last lines() value.
SctBuilder& SctBuilder::linesText(std::string_view text11) {
  setText(kSctLinesOffset + 1, text11, 11);
  return *this;
}

SctBuilder& SctBuilder::widthText(std::string_view text11) {
  setText(kSctPixelsPerLineOffset + 1, text11, 11);
  return *this;
}

SctBuilder& SctBuilder::heightInUnits(std::string_view text13) {
  setText(kSctHeightInUnitsOffset + 1, text13, 13);
  return *this;
}

SctBuilder& SctBuilder::widthInUnits(std::string_view text13) {
  setText(kSctWidthInUnitsOffset + 1, text13, 13);
  return *this;
}

SctBuilder& SctBuilder::linesSign(uint8_t sign) {
  header_[kSctLinesOffset] = sign;
  return *this;
}

SctBuilder& SctBuilder::widthSign(uint8_t sign) {
  header_[kSctPixelsPerLineOffset] = sign;
  return *this;
}

SctBuilder& SctBuilder::heightInUnitsSign(uint8_t sign) {
  header_[kSctHeightInUnitsOffset] = sign;
  return *this;
}

SctBuilder& SctBuilder::widthInUnitsSign(uint8_t sign) {
  header_[kSctWidthInUnitsOffset] = sign;
  return *this;
}

// at() throws std::out_of_range for an offset beyond the header instead of writing outside it.
SctBuilder& SctBuilder::headerByte(size_t offset, uint8_t value) {
  header_.at(offset) = value;
  return *this;
}

SctBuilder& SctBuilder::padded(bool value) {
  padded_ = value;
  return *this;
}

SctBuilder& SctBuilder::padByte(uint8_t value) {
  padByte_ = value;
  return *this;
}

SctBuilder& SctBuilder::samples(SampleFunction function) {
  samples_ = std::move(function);
  return *this;
}

SctBuilder& SctBuilder::planes(int count) {
  planes_ = count;
  return *this;
}

// Overrides the number of lines written without touching the header; a negative count means
// following lines() again.
SctBuilder& SctBuilder::dataLines(int32_t count) {
  dataLines_ = count;
  return *this;
}

SctBuilder& SctBuilder::trailing(std::vector<uint8_t> bytes) {
  trailing_ = std::move(bytes);
  return *this;
}

// The separate flag lets 0 be a real length, giving an empty file.
SctBuilder& SctBuilder::truncateTo(size_t length) {
  truncated_ = true;
  truncateLength_ = length;
  return *this;
}

// Replaces the generated samples, so line count, planes and padding no longer affect the data
// area. An empty vector gives an empty area.
SctBuilder& SctBuilder::data(std::vector<uint8_t> bytes) {
  rawData_ = true;
  data_ = std::move(bytes);
  return *this;
}

uint8_t SctBuilder::sample(int32_t row, int plane, int32_t column) const {
  return samples_(row, plane, column);
}

// The pad byte is added whatever the parity of the width; a negative width counts as 0.
size_t SctBuilder::planeLineBytes() const {
  return static_cast<size_t>(std::max(width_, 0)) + (padded_ ? 1 : 0);
}

size_t SctBuilder::dataSize() const {
  if (rawData_) return data_.size();
  const int32_t lines = dataLines_ >= 0 ? dataLines_ : std::max(lines_, 0);
  return static_cast<size_t>(lines) * static_cast<size_t>(planes_) *
         planeLineBytes();
}

// Works on a copy of the header, so the builder can be changed and asked again.
std::vector<uint8_t> SctBuilder::bytes() const {
  std::vector<uint8_t> file = header_;
  if (rawData_) {
    file.insert(file.end(), data_.begin(), data_.end());
  } else {
    const int32_t lines = dataLines_ >= 0 ? dataLines_ : std::max(lines_, 0);
    file.reserve(file.size() + dataSize());
    for (int32_t row = 0; row < lines; ++row) {
      for (int plane = 0; plane < planes_; ++plane) {
        for (int32_t column = 0; column < width_; ++column) {
          file.push_back(samples_(row, plane, column));
        }
        if (padded_) file.push_back(padByte_);
      }
    }
  }
  file.insert(file.end(), trailing_.begin(), trailing_.end());
  // The cut comes last, so it can reach into trailing bytes, data or header; a length beyond the
  // end leaves the file as it is.
  if (truncated_ && truncateLength_ < file.size()) file.resize(truncateLength_);
  return file;
}

std::vector<SctFixture> sampleFixtures() {
  std::vector<SctFixture> fixtures;
  auto add = [&fixtures](std::string name, std::string reason,
                         const SctBuilder& builder) {
    // The bytes are taken at once, because the builder passed in is a temporary that ends with the
    // call.
    fixtures.push_back({std::move(name), std::move(reason), builder.bytes()});
  };
  add("gray-unpadded", "one separation, 2 lines of 3 pixels, exact data size",
      SctBuilder(1, 2, 3));
  add("gray-padded", "one separation with a pad byte after each plane line",
      SctBuilder(1, 2, 3).padded());
  add("rgb-even", "three separations, even width, unpadded",
      SctBuilder(3, 3, 4));
  add("rgb-odd-padded", "three separations, odd width, padded lines",
      SctBuilder(3, 3, 5).padded());
  add("cmyk", "four separations, converted through the colour library",
      SctBuilder(4, 2, 3));
  add("cmyk-padded", "four separations with padded lines",
      SctBuilder(4, 2, 3).padded());
  add("one-row", "a single row gets first and last flags together",
      SctBuilder(3, 1, 2));
  add("no-rows", "lines 0: everything set up, no row delivered",
      SctBuilder(3, 0, 4));
  add("negative-lines", "lines -1: no row delivered", SctBuilder(1, -1, 4));
  // A line takes 3 * 4 = 12 bytes, so 14 keep the first line and two samples of the second.
  add("truncated", "data area cut inside the second line",
      SctBuilder(3, 3, 4).truncateTo(kSctHeaderBytes + 14));
  // 6 + 3 = 9 data bytes, no fewer than the 2 * 4 = 8 that padded lines would take.
  add("trailing", "unpadded lines followed by stray bytes read as padded",
      SctBuilder(1, 2, 3).trailing({1, 2, 3}));
  add("header-only", "the 2048-byte header without a data area",
      SctBuilder(3, 2, 2).dataLines(0));
  // The lines field starts at 1056, so its sign and three digits survive.
  add("short-header", "ends inside the count fields",
      SctBuilder(3, 2, 2).truncateTo(1060));
  add("bad-signature", "signature other than CT",
      SctBuilder(3, 2, 2).signature('C', 'X'));
  add("bad-count", "separation count 2",
      SctBuilder(3, 2, 2).separationCount(2));
  add("bad-mask", "mask first byte not 0", SctBuilder(3, 2, 2).mask(1, 7));
  // 99999999999 - 23 * 4294967296 = 1215752191, the width left after wrapping.
  add("eleven-nines", "a count field of eleven nines wraps modulo 2^32",
      SctBuilder(1, 1, 1).widthText("99999999999").dataLines(0));
  add("zero-width", "lines above 0 with width 0", SctBuilder(1, 2, 0));
  add("no-number", "a count field of spaces holds no number",
      SctBuilder(1, 2, 3).linesText("           "));
  add("inches", "units 1 with sizes in inches",
      SctBuilder(3, 2, 2).units(1).heightInUnits("4.0").widthInUnits("2.0"));
  add("nan-size", "a size field that converts to NaN",
      SctBuilder(1, 2, 2).widthInUnits("nan"));
  return fixtures;
}

}  // namespace testhost
