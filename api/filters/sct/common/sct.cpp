// SCT filter: reads and writes Scitex CT continuous-tone images.
//
// An SCT file is a 2048-byte header of single bytes and ASCII number fields,
// followed by the data area: uncompressed separation planes, line by line.
//
//   offset  length  field                   content
//   ------  ------  ----------------------  ---------------------------------
//        0      80  name                    free text, read by nobody
//       80       2  signature               "C" "T"
//       82     942  reserved                zero bytes
//     1024       1  units                   0 millimetres, 1 inches
//     1025       1  separationCount         1 gray, 3 RGB, 4 CMYK
//     1026       2  separationMask          0, then anything but 0
//     1028      14  heightInUnits           size field  "+.26666666E+01"
//     1042      14  widthInUnits            size field
//     1056      12  lines                   count field "+00000000480"
//     1068      12  pixelsPerLine           count field
//     1080     968  reserved                zero bytes
//     2048       -  data area               to the end of the file
//
// Number fields are text behind a "+" sign byte: a count field holds 11
// characters of a decimal integer, a size field 13 characters of a
// floating-point number. Each is converted from exactly its own characters,
// as the C "%d" and "%lf" scans read them, with "." as the decimal point
// whatever the process locale (number_fields.cpp).
//
// The data area holds `lines` image lines, top first. An image line is one
// plane line per separation, in separation order:
//
//   separations  plane line 0  1        2       3
//   1            gray
//   3            red           green    blue
//   4            cyan          magenta  yellow  black
//
// A plane line is `pixelsPerLine` samples, one byte each; in a padded file
// one pad byte follows every plane line. A reader tells the layouts apart
// once per file: exactly separations x lines x pixelsPerLine bytes of data
// mean unpadded lines, exactly separations x lines x (pixelsPerLine + 1)
// padded ones, and any other size (stray bytes behind the lines, or a file
// cut short) is decided from the data itself (Line layout, below).
// CMYK samples are stored complemented (255 is no ink) and are inverted on
// the way to the colour library.
//
// Host pixels: gray rows are the samples; RGB rows are blue, green, red
// bytes (plane line 2, 1, 0); CMYK rows go to the colour library as yellow,
// magenta, cyan, black ink amounts (plane lines 2, 1, 0, 3, complemented).
// A CMYK bitmap to save, which only a host that asks through the record
// extension hands over, holds cyan, magenta, yellow, black ink bytes (plane
// lines 0, 1, 2, 3, complemented).
//
// The module keeps no state and holds nothing between calls. All memory
// comes from the host kernel, and every exit of an entry point releases what
// it acquired in a fixed order, the file first.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "host/color.h"
#include "host/filter.h"
#include "host/kernel.h"
#include "number_fields.h"

// Allocations name their place for the kernel's tracking.
#define SCT_SOURCE_FILE (u"" __FILE__)
#define SCT_ALLOC(bytes) hostAlloc((bytes), 1, __LINE__, SCT_SOURCE_FILE)
#define SCT_FREE(block) hostFree((block), __LINE__, SCT_SOURCE_FILE)

namespace {

using sct::convertCountChars;
using sct::convertCountField;
using sct::convertSizeChars;
using sct::convertSizeField;
using sct::divide64;
using sct::formatDecimal;
using sct::formatSizeQuotient;
using sct::SizeRounding;
using sct::stepSizeTextDown;
using sct::kCountFieldDigits;
using sct::kSizeFieldChars;

// ---------------------------------------------------------------------------
// Header positions.

constexpr int64_t kNameOffset = 0;
constexpr int64_t kSignatureOffset = 80;
constexpr int64_t kUnitsOffset = 1024;
constexpr int64_t kSeparationCountOffset = 1025;
constexpr int64_t kHeightInUnitsOffset = 1028;
constexpr int64_t kWidthInUnitsOffset = 1042;
constexpr int64_t kLinesOffset = 1056;
constexpr int64_t kPixelsPerLineOffset = 1068;
constexpr int64_t kSecondReservedOffset = 1080;
constexpr int64_t kDataAreaOffset = 2048;

constexpr int32_t kNameFieldBytes = 80;
constexpr int32_t kFirstReservedBytes = 946;   // 82..1027, before 3 and 7
constexpr int32_t kSecondReservedBytes = 968;  // 1080..2047

constexpr uint8_t kSign = '+';
constexpr double kMillimetresPerInch = 25.4;

// A seek to the end that answers exactly this may be a host that cannot
// report larger positions; the loader then measures again.
constexpr int64_t kSuspectFileSize = 0x7FFFFFFF;

// ---------------------------------------------------------------------------
// Size arithmetic.
//
// Every buffer size and every product of the format's counts is formed here.
// The counts come from the file and may be anything a signed 32-bit field
// holds, so the helpers say whether the result fits instead of wrapping.

// a * b when the product fits a signed 32-bit value.
bool multiplyFits32(int32_t a, int32_t b, int32_t* product) {
  const int64_t wide = static_cast<int64_t>(a) * b;
  if (wide < INT32_MIN || wide > INT32_MAX) return false;
  *product = static_cast<int32_t>(wide);
  return true;
}

// separations x lines x width, the exact unpadded size of a data area. The
// factors are at most 4, 2^31 and 2^31 in magnitude, so the product can
// leave the 64-bit range; such a product equals no data size.
bool unpaddedDataSize(int32_t separations, int32_t lines, int32_t width,
                      int64_t* size) {
  int64_t linesTimesWidth = 0;
  if (__builtin_mul_overflow(static_cast<int64_t>(lines),
                             static_cast<int64_t>(width), &linesTimesWidth)) {
    return false;
  }
  return !__builtin_mul_overflow(linesTimesWidth,
                                 static_cast<int64_t>(separations), size);
}

// ---------------------------------------------------------------------------
// Reading through the host.

// A header read: only the full count is accepted.
bool readExact(FltHandle file, void* buffer, int32_t count) {
  return hostRead(file, buffer, count) == count;
}

// A data-area read: its result does not change the outcome of a load, but
// whatever it did not deliver is zero, so that no stale or uninitialised
// byte reaches the host.
void readPlaneLine(FltHandle file, uint8_t* buffer, int32_t count) {
  int32_t delivered = hostRead(file, buffer, count);
  if (delivered < 0) delivered = 0;
  if (delivered < count) {
    memset(buffer + delivered, 0, static_cast<size_t>(count - delivered));
  }
}

// The file's length from a seek to the end. A host whose seek to the end
// answers 0x7FFFFFFF may be unable to report more, so the length is then
// measured again by stepping back one byte and reading it. A length of 0
// is no measurement, and nor is one so far below 0 that the data size
// cannot be formed from it.
bool measureFileLength(FltHandle file, int64_t* length) {
  int64_t end = hostSeek(file, 0, HOST_SEEK_END);
  if (end == kSuspectFileSize) {
    if (hostSeek(file, -1, HOST_SEEK_CURRENT) == 0) return false;
    uint8_t scratch = 0;
    if (hostRead(file, &scratch, 1) != 1) return false;
    end = hostSeek(file, 0, HOST_SEEK_CURRENT);
    if (end == 0 || end == kSuspectFileSize) return false;
  } else if (end == 0) {
    return false;
  }
  if (end < INT64_MIN + kDataAreaOffset) return false;
  *length = end;
  return true;
}

// ---------------------------------------------------------------------------
// Line layout.
//
// A data area of exactly the unpadded or exactly the padded size has that
// layout. Any other size holds stray bytes behind its lines or is cut short,
// and its size alone cannot tell which lines it holds: a save over a longer
// old file leaves unpadded lines with the old file's tail behind them. So
// the data itself is asked. Read with the wrong line length, every plane
// line begins one byte further off than the one before it, and two
// consecutive lines of one plane are compared shifted by a separation count
// of samples; read right, they agree as well as the image's neighbouring
// lines do. The pad places of the padded reading tell as well: padding
// writers put one value there, image samples vary. The test reads the same
// places in the same order wherever it runs, so the probe reports exactly
// the decision the loader makes.

// Samples compared from the middle of each sampled plane line.
constexpr int32_t kLayoutWindow = 2048;
// Bytes the test reads at most, both readings together (a little more for
// the pad bytes of lines longer than the window).
constexpr uint64_t kLayoutReadBudget = 256 * 1024;
// Pairs of consecutive image lines compared at most.
constexpr uint64_t kLayoutPairs = 64;

// How one reading of the data area holds up.
struct LineReading {
  uint64_t difference = 0;  // sum of |a - b| over the compared samples
};

// The pad places of the padded reading.
struct PadPlaces {
  uint32_t seen = 0;
  int32_t value = -1;        // the first pad byte's value
  bool vary = false;         // a later pad byte held another
  uint64_t samples = 0;      // compared samples, from the first pad on
  uint64_t samplesLikePads = 0;  // those of them equal to `value`
};

struct LayoutDecision {
  int32_t lineLayout = FLT_LINES_PADDED;
  int32_t reason = FLT_LAYOUT_SIZE;
  int32_t padEvidence = FLT_PADS_NOT_SEEN;
  int32_t padValue = -1;
  uint32_t comparedSamples = 0;
  uint64_t unpaddedDifference = 0;
  uint64_t paddedDifference = 0;
};

// separations x lines x (width + 1), when it fits.
bool paddedDataSize(int32_t separations, int32_t lines, int32_t width,
                    int64_t* size) {
  return width < INT32_MAX && unpaddedDataSize(separations, lines, width + 1,
                                               size);
}

// The window of samples of the plane line at `lineStart` into `buffer`,
// and for a padded reading the line's pad byte into *pad.
void readWindow(FltHandle file, int64_t lineStart, int32_t width,
                int32_t window, bool padded, uint8_t* buffer, uint8_t* pad) {
  const int32_t start = (width - window) / 2;
  hostSeek(file, lineStart + start, HOST_SEEK_SET);
  if (padded && start + window == width) {
    // The window reaches the end of the line: the pad byte comes with it.
    readPlaneLine(file, buffer, window + 1);
    *pad = buffer[window];
    return;
  }
  readPlaneLine(file, buffer, window);
  if (padded) {
    hostSeek(file, lineStart + width, HOST_SEEK_SET);
    readPlaneLine(file, pad, 1);
  }
}

uint64_t windowDifference(const uint8_t* first, const uint8_t* second,
                          int32_t window) {
  uint64_t sum = 0;
  for (int32_t i = 0; i < window; ++i) {
    sum += first[i] > second[i] ? first[i] - second[i] : second[i] - first[i];
  }
  return sum;
}

void notePad(PadPlaces* pads, uint8_t value) {
  if (pads->seen == 0) {
    pads->value = value;
  } else if (value != pads->value) {
    pads->vary = true;
  }
  ++pads->seen;
}

void noteSamples(PadPlaces* pads, const uint8_t* samples, int32_t window) {
  if (pads->seen == 0) return;
  pads->samples += static_cast<uint64_t>(window);
  for (int32_t i = 0; i < window; ++i) {
    if (samples[i] == pads->value) ++pads->samplesLikePads;
  }
}

// Whether pad places that all hold one value are unlikely to be image
// samples: were the lines unpadded, each pad place would be a sample at a
// column that drifts from line to line, and all of them would hold the
// value with about the chance the samples around them hold it, to the
// power of their count. Below 1 in 1024 the pads are taken as pads. (The
// chance is estimated with one sample of either kind added, so that a value
// no sample holds still counts as possible.)
bool padsUnlikelySamples(const PadPlaces& pads) {
  const double likeness = static_cast<double>(pads.samplesLikePads + 1) /
                          static_cast<double>(pads.samples + 2);
  double chance = 1.0;
  for (uint32_t i = 0; i < pads.seen && chance >= 1.0 / 1024; ++i) {
    chance *= likeness;
  }
  return chance < 1.0 / 1024;
}

// Compares lines `row` and `row` + 1 of every plane under one reading.
void compareLinePair(FltHandle file, int32_t separations, int32_t width,
                     int32_t window, int64_t row, bool padded,
                     uint8_t* first, uint8_t* second, LineReading* reading,
                     PadPlaces* pads) {
  const int64_t planeLine = padded ? int64_t{width} + 1 : width;
  const int64_t imageLine = planeLine * separations;
  for (int32_t plane = 0; plane < separations; ++plane) {
    const int64_t lineStart =
        kDataAreaOffset + row * imageLine + plane * planeLine;
    uint8_t firstPad = 0;
    uint8_t secondPad = 0;
    readWindow(file, lineStart, width, window, padded, first, &firstPad);
    readWindow(file, lineStart + imageLine, width, window, padded, second,
               &secondPad);
    reading->difference += windowDifference(first, second, window);
    if (padded) {
      notePad(pads, firstPad);
      notePad(pads, secondPad);
      noteSamples(pads, first, window);
      noteSamples(pads, second, window);
    }
  }
}

// The number of samples a compared window holds for a width of at least 1.
int32_t layoutWindow(int32_t width) {
  return width < kLayoutWindow ? width : kLayoutWindow;
}

// Bytes each of the two buffers of decideLineLayout must hold.
uint32_t layoutBufferBytes(int32_t width) {
  return static_cast<uint32_t>(layoutWindow(width)) + 1u;
}

// Whether the test has lines to compare: two whole image lines of the
// padded reading, which is the longer one, inside the data area. Sets
// *pairs to the pairs of consecutive lines available.
bool layoutHasLinesToCompare(int32_t separations, int32_t lines,
                             int32_t width, int64_t dataSize,
                             uint64_t* pairs) {
  if (lines < 2 || width < 1 || dataSize <= 0) return false;
  const uint64_t paddedImageLine =
      static_cast<uint64_t>(separations) * (static_cast<uint64_t>(width) + 1);
  uint64_t wholeLines =
      divide64(static_cast<uint64_t>(dataSize), paddedImageLine, nullptr);
  if (wholeLines > static_cast<uint64_t>(lines)) {
    wholeLines = static_cast<uint64_t>(lines);
  }
  if (wholeLines < 2) return false;
  *pairs = wholeLines - 1;
  return true;
}

// The layout the loader reads, and why. `choice` is the host's
// (FLT_LINES_*). Files of an exact size, and a host's choice, take no host
// call; otherwise the file is read at a bounded number of places into
// `first` and `second` (layoutBufferBytes each, or null when there are no
// lines to compare) and its position is left anywhere.
LayoutDecision decideLineLayout(FltHandle file, int32_t separations,
                                int32_t lines, int32_t width,
                                int64_t dataSize, int32_t choice,
                                uint8_t* first, uint8_t* second) {
  LayoutDecision decision;
  if (choice == FLT_LINES_UNPADDED || choice == FLT_LINES_PADDED) {
    decision.lineLayout = choice;
    decision.reason = FLT_LAYOUT_HOST;
    return decision;
  }
  // Counts below 0 give no rows; their data area is empty.
  const int32_t rows = lines > 0 ? lines : 0;
  const int32_t pixels = width > 0 ? width : 0;
  int64_t unpadded = 0;
  const bool unpaddedFits = unpaddedDataSize(separations, rows, pixels,
                                             &unpadded);
  int64_t padded = 0;
  const bool paddedFits = paddedDataSize(separations, rows, pixels, &padded);
  decision.reason = FLT_LAYOUT_EXACT_SIZE;
  if (unpaddedFits && dataSize == unpadded) {
    decision.lineLayout = FLT_LINES_UNPADDED;
    return decision;
  }
  if (paddedFits && dataSize == padded) {
    decision.lineLayout = FLT_LINES_PADDED;
    return decision;
  }

  uint64_t pairs = 0;
  if (first != nullptr && second != nullptr &&
      layoutHasLinesToCompare(separations, rows, pixels, dataSize, &pairs)) {
    const int32_t window = layoutWindow(width);
    // Each pair reads a window of two lines of every plane both ways.
    const uint64_t pairBytes =
        static_cast<uint64_t>(separations) * 4u *
        (uint64_t{1} + static_cast<uint64_t>(window));
    uint64_t samples = divide64(kLayoutReadBudget, pairBytes, nullptr);
    if (samples > kLayoutPairs) samples = kLayoutPairs;
    if (samples > pairs) samples = pairs;
    if (samples < 1) samples = 1;
    LineReading asUnpadded;
    LineReading asPadded;
    PadPlaces pads;
    for (uint64_t i = 0; i < samples; ++i) {
      // From the first pair to the last, evenly: scans often begin with a
      // blank margin, and a flat area tells nothing.
      const uint64_t row =
          samples == 1 ? 0 : divide64(i * (pairs - 1), samples - 1, nullptr);
      compareLinePair(file, separations, width, window,
                      static_cast<int64_t>(row), false, first, second,
                      &asUnpadded, nullptr);
      compareLinePair(file, separations, width, window,
                      static_cast<int64_t>(row), true, first, second,
                      &asPadded, &pads);
    }
    decision.comparedSamples = static_cast<uint32_t>(
        samples * static_cast<uint64_t>(separations) * 2u *
        static_cast<uint64_t>(window));
    decision.unpaddedDifference = asUnpadded.difference;
    decision.paddedDifference = asPadded.difference;
    const bool padsConstant = pads.seen > 0 && !pads.vary;
    if (pads.seen > 0) {
      decision.padValue = padsConstant ? pads.value : -1;
      decision.padEvidence =
          pads.vary                             ? FLT_PADS_VARY
          : pads.samplesLikePads < pads.samples ? FLT_PADS_CONSTANT
                                                : FLT_PADS_FLAT;
    }
    const uint64_t unpaddedDifference = asUnpadded.difference;
    const uint64_t paddedDifference = asPadded.difference;
    // Pad places that hold one value no image would put at all of them are
    // pads.
    if (decision.padEvidence == FLT_PADS_CONSTANT &&
        padsUnlikelySamples(pads)) {
      decision.reason = FLT_LAYOUT_PAD_BYTES;
      decision.lineLayout = FLT_LINES_PADDED;
      return decision;
    }
    // Pad places that vary are samples: a padding writer puts one value in
    // every pad place. This comes before the lines' agreement, which a
    // picture can fool: a slant along the drift of the wrong reading makes
    // its shifted lines agree better, and a narrow picture read every other
    // line can look smoother than it is.
    if (decision.padEvidence == FLT_PADS_VARY) {
      decision.reason = FLT_LAYOUT_PAD_BYTES;
      decision.lineLayout = FLT_LINES_UNPADDED;
      return decision;
    }
    // Otherwise one reading wins on content when its lines differ by less
    // than 7/8 of the other's, and by at least one level in 256 samples: a
    // nearly flat image's few differing samples decide nothing.
    const uint64_t low = unpaddedDifference < paddedDifference
                             ? unpaddedDifference
                             : paddedDifference;
    const uint64_t high = unpaddedDifference < paddedDifference
                              ? paddedDifference
                              : unpaddedDifference;
    if (8 * low < 7 * high && (high - low) * 256 >= decision.comparedSamples) {
      decision.reason = FLT_LAYOUT_CONTENT;
      decision.lineLayout = unpaddedDifference < paddedDifference
                                ? FLT_LINES_UNPADDED
                                : FLT_LINES_PADDED;
      return decision;
    }
  }
  // No evidence: more than the unpadded lines is taken as unpadded lines
  // with stray bytes behind them, less as padded lines cut short.
  decision.reason = FLT_LAYOUT_SIZE;
  decision.lineLayout = unpaddedFits && dataSize > unpadded
                            ? FLT_LINES_UNPADDED
                            : FLT_LINES_PADDED;
  return decision;
}

// ---------------------------------------------------------------------------
// Information probe.
//
// Steps in file order, each reading, testing and returning. FltFileInfo gets
// its bitsPerPixel as soon as the separation count is known and everything
// else only when every test has passed.

// pixels / inches, truncated; a quotient that is not a finite value of the
// signed 32-bit range gives INT32_MIN.
int32_t resolution(int32_t pixels, double inches) {
  const double quotient =
      static_cast<double>(static_cast<uint32_t>(pixels)) / inches;
  if (!(quotient > -2147483649.0 && quotient < 2147483648.0)) return INT32_MIN;
  return static_cast<int32_t>(quotient);
}

// Bytes of one decoded line taken up to a multiple of four, in the host's
// 32-bit arithmetic.
uint32_t alignedLineBytes(int32_t bitsPerPixel, int32_t pixelsPerLine) {
  const uint32_t bits = static_cast<uint32_t>(bitsPerPixel) *
                            static_cast<uint32_t>(pixelsPerLine) +
                        31u;
  return (bits >> 3) & ~3u;
}

// A physical size as the header holds it and brought to inches.
struct PhysicalSize {
  double inUnits;
  double inches;
};

// What a probe found on its way through the header: the bytes a report of
// version 2 gives, the deviations a lenient probe let pass, and, when a
// check fails, which one.
struct ProbeFindings {
  bool lenient = false;
  uint32_t deviations = 0;
  uint8_t units = 0;
  uint8_t mask[2] = {0, 0};
  uint8_t signs[4] = {0, 0, 0, 0};
  int32_t refusedField = FLT_FIELD_NONE;
  int32_t refusedReason = 0;
  int32_t refusedOffset = 0;
  uint32_t refusedLength = 0;
  uint8_t refusedBytes[16] = {};

  // Notes the failed check and returns `status`, so that each test of the
  // probe stays one line.
  int32_t refuse(int32_t status, int32_t field, int32_t reason,
                 int64_t offset, const uint8_t* bytes, int32_t delivered) {
    refusedField = field;
    refusedReason = reason;
    refusedOffset = static_cast<int32_t>(offset);
    refusedLength = 0;
    while (delivered > 0 && refusedLength < static_cast<uint32_t>(delivered) &&
           refusedLength < sizeof refusedBytes) {
      refusedBytes[refusedLength] = bytes[refusedLength];
      ++refusedLength;
    }
    return status;
  }
};

// A number field as the probe meets it: the sign byte, then the characters
// behind it. A lenient probe takes a blank sign as no sign, and a digit or
// a point there as the number's first character.
struct NumberField {
  int32_t field;   // FLT_FIELD_*
  int64_t offset;  // of the sign byte
  int32_t chars;   // characters behind the sign: 11 or 13
  int32_t signIndex;  // into ProbeFindings.signs
  uint32_t deviation;  // FLT_DEVIATION_* of a missing sign
  uint8_t bytes[kSizeFieldChars + 1];
  int32_t delivered;  // bytes of the field read so far
  bool numberInSign;  // the number begins at the sign byte
};

bool beginsNumber(uint8_t c) { return (c >= '0' && c <= '9') || c == '.'; }

// The sign byte of a number field. `countShort` says whether a sign that
// is not delivered is a short read (-7) or only a sign that is not "+"
// (-9), as each field's check has always had it.
int32_t readNumberSign(FltHandle file, ProbeFindings* findings,
                       NumberField* number, bool countShort) {
  number->delivered = hostRead(file, number->bytes, 1);
  if (number->delivered < 0) number->delivered = 0;
  number->numberInSign = false;
  if (number->delivered != 1) {
    return findings->refuse(
        countShort ? FLT_ERR_FILE_READ : FLT_ERR_INVALID_FORMAT,
        number->field, FLT_REFUSED_FILE_ENDS, number->offset, number->bytes,
        0);
  }
  const uint8_t sign = number->bytes[0];
  findings->signs[number->signIndex] = sign;
  if (sign == kSign) return FLT_SUCCESS;
  if (findings->lenient && (sign == ' ' || beginsNumber(sign))) {
    findings->deviations |= number->deviation;
    number->numberInSign = sign != ' ';
    return FLT_SUCCESS;
  }
  return findings->refuse(FLT_ERR_INVALID_FORMAT, number->field,
                          FLT_REFUSED_SIGN, number->offset, number->bytes, 1);
}

// The characters behind the sign byte. Returns false, with the refusal
// noted, when the file ends before the field does.
bool readNumberChars(FltHandle file, ProbeFindings* findings,
                     NumberField* number) {
  int32_t delivered = hostRead(file, number->bytes + 1, number->chars);
  if (delivered < 0) delivered = 0;
  number->delivered = 1 + delivered;
  if (delivered == number->chars) return true;
  findings->refuse(FLT_ERR_FILE_READ, number->field, FLT_REFUSED_FILE_ENDS,
                   number->offset, number->bytes, number->delivered);
  return false;
}

int32_t refuseNoNumber(ProbeFindings* findings, const NumberField& number) {
  return findings->refuse(FLT_ERR_INVALID_FORMAT, number.field,
                          FLT_REFUSED_NO_NUMBER, number.offset, number.bytes,
                          number.delivered);
}

int32_t readCountNumber(FltHandle file, ProbeFindings* findings,
                        NumberField* number, int32_t* value) {
  if (!readNumberChars(file, findings, number)) return FLT_ERR_FILE_READ;
  const bool converted =
      number->numberInSign
          ? convertCountChars(number->bytes, kCountFieldDigits + 1, value)
          : convertCountChars(number->bytes + 1, kCountFieldDigits, value);
  return converted ? FLT_SUCCESS : refuseNoNumber(findings, *number);
}

int32_t readSizeNumber(FltHandle file, ProbeFindings* findings,
                       NumberField* number, uint8_t units,
                       PhysicalSize* size) {
  if (!readNumberChars(file, findings, number)) return FLT_ERR_FILE_READ;
  const bool converted =
      number->numberInSign
          ? convertSizeChars(number->bytes, kSizeFieldChars + 1,
                             &size->inUnits)
          : convertSizeChars(number->bytes + 1, kSizeFieldChars,
                             &size->inUnits);
  if (!converted) return refuseNoNumber(findings, *number);
  size->inches =
      units == 0 ? size->inUnits / kMillimetresPerInch : size->inUnits;
  if (size->inches == 0.0) {
    return findings->refuse(FLT_ERR_INVALID_FORMAT, number->field,
                            FLT_REFUSED_ZERO_SIZE, number->offset,
                            number->bytes, number->delivered);
  }
  return FLT_SUCCESS;
}

NumberField numberField(int32_t field, int64_t offset, int32_t chars,
                        int32_t signIndex, uint32_t deviation) {
  NumberField number;
  memset(&number, 0, sizeof number);
  number.field = field;
  number.offset = offset;
  number.chars = chars;
  number.signIndex = signIndex;
  number.deviation = deviation;
  return number;
}

// The count fields as the loader reads them: the 11 characters behind the
// sign byte, or, leniently, all 12 when the sign byte is a digit.
int32_t readCountField(FltHandle file, int64_t signOffset, bool lenient,
                       int32_t* value) {
  if (!lenient) {
    uint8_t field[kCountFieldDigits];
    hostSeek(file, signOffset + 1, HOST_SEEK_SET);
    if (!readExact(file, field, kCountFieldDigits)) return FLT_ERR_FILE_READ;
    if (!convertCountField(field, value)) return FLT_ERR_INVALID_FORMAT;
    return FLT_SUCCESS;
  }
  uint8_t field[kCountFieldDigits + 1];
  hostSeek(file, signOffset, HOST_SEEK_SET);
  if (!readExact(file, field, kCountFieldDigits + 1)) return FLT_ERR_FILE_READ;
  const bool converted =
      field[0] >= '0' && field[0] <= '9'
          ? convertCountChars(field, kCountFieldDigits + 1, value)
          : convertCountChars(field + 1, kCountFieldDigits, value);
  return converted ? FLT_SUCCESS : FLT_ERR_INVALID_FORMAT;
}

// The name field up to its first 0x00 into the extension, zeros behind it.
void readNameField(FltHandle file, FltInfoExtension* extension) {
  hostSeek(file, kNameOffset, HOST_SEEK_SET);
  uint8_t field[kNameFieldBytes];
  const int32_t delivered = hostRead(file, field, kNameFieldBytes);
  uint32_t length = 0;
  while (static_cast<int32_t>(length) < delivered &&
         length < static_cast<uint32_t>(kNameFieldBytes) &&
         field[length] != 0) {
    ++length;
  }
  memset(extension->name, 0, sizeof extension->name);
  memcpy(extension->name, field, length);
  extension->nameLength = length;
}

// The line layout for a probe's report, decided as the loader decides it.
// The buffers for the test are the host's, taken only when there are lines
// to compare. Returns false when they cannot be had.
bool decideLayoutForProbe(FltHandle file, int32_t separations, int32_t lines,
                          int32_t width, int64_t dataSize, int32_t choice,
                          LayoutDecision* decision) {
  uint64_t pairs = 0;
  int64_t exact = 0;
  const bool anExactSize =
      (unpaddedDataSize(separations, lines, width, &exact) &&
       dataSize == exact) ||
      (paddedDataSize(separations, lines, width, &exact) && dataSize == exact);
  if (choice != FLT_LINES_DECIDE || anExactSize ||
      !layoutHasLinesToCompare(separations, lines, width, dataSize, &pairs)) {
    *decision = decideLineLayout(file, separations, lines, width, dataSize,
                                 choice, nullptr, nullptr);
    return true;
  }
  uint8_t* first = static_cast<uint8_t*>(
      SCT_ALLOC(2 * layoutBufferBytes(width)));
  if (first == nullptr) return false;
  *decision = decideLineLayout(file, separations, lines, width, dataSize,
                               choice, first, first + layoutBufferBytes(width));
  SCT_FREE(first);
  return true;
}

// The data area against the lines the loader reads: complete, complete
// with bytes after them, or short. Counts below 0 give no rows and are
// taken as 0, so that every size fits 64 bits.
void describeDataArea(uint8_t separationCount, int32_t lines,
                      int32_t pixelsPerLine, bool measured, int64_t dataSize,
                      const LayoutDecision& decision,
                      FltInfoExtension* extension) {
  const uint64_t separations = separationCount;
  const uint64_t rows = lines > 0 ? static_cast<uint64_t>(lines) : 0u;
  const uint64_t pixels =
      pixelsPerLine > 0 ? static_cast<uint64_t>(pixelsPerLine) : 0u;
  const uint64_t unpadded = separations * rows * pixels;
  const uint64_t padded = separations * (pixels + 1) * rows;
  const bool readPadded = decision.lineLayout == FLT_LINES_PADDED;
  const uint64_t imageLine = separations * (readPadded ? pixels + 1 : pixels);
  const uint64_t expected = readPadded ? padded : unpadded;
  const uint64_t held = dataSize > 0 ? static_cast<uint64_t>(dataSize) : 0u;

  int32_t layout = FLT_DATA_UNMEASURED;
  int32_t firstBlackRow = -1;
  uint64_t trailing = 0;
  uint64_t missing = 0;
  if (!measured) {
    // The loader refuses the file; nothing is known of its data.
  } else if (dataSize >= 0 && held == expected) {
    layout = readPadded ? FLT_DATA_PADDED : FLT_DATA_UNPADDED;
  } else if (dataSize >= 0 && held > expected) {
    layout = FLT_DATA_TRAILING;
    trailing = held - expected;
  } else {
    layout = FLT_DATA_SHORT;
    // The rows begin at byte 2048 whatever the file holds: a file shorter
    // than its header lacks the absent header bytes as well.
    const uint64_t beforeData =
        dataSize < 0 ? 0u - static_cast<uint64_t>(dataSize) : 0u;
    missing = expected - held;
    missing =
        missing > UINT64_MAX - beforeData ? UINT64_MAX : missing + beforeData;
    // Below the rows' count, so below 2^31; a line of no bytes has every
    // row black from the first.
    firstBlackRow =
        imageLine == 0 ? 0
                       : static_cast<int32_t>(divide64(held, imageLine,
                                                       nullptr));
  }
  extension->unpaddedDataBytes = fltUInt64Make(unpadded);
  extension->paddedDataBytes = fltUInt64Make(padded);
  extension->dataBytes = fltUInt64Make(static_cast<uint64_t>(dataSize));
  extension->layout = layout;
  extension->firstBlackRow = firstBlackRow;
  extension->trailingBytes = fltUInt64Make(trailing);
  extension->missingBytes = fltUInt64Make(missing);
}

// A refused file's report, for a host that asked for version 2.
void reportRefusal(const ProbeFindings& findings,
                   FltInfoExtension* extension) {
  extension->refusedField = findings.refusedField;
  extension->refusedReason = findings.refusedReason;
  extension->refusedOffset = findings.refusedOffset;
  extension->refusedLength = findings.refusedLength;
  memcpy(extension->refusedBytes, findings.refusedBytes,
         sizeof extension->refusedBytes);
  extension->filledVersion = FLT_EXTENSION_VERSION_2;
}

// What the header holds after its checks have passed: the extension's
// blocks up to the version the host asked for.
struct ProbedHeader {
  uint8_t separations;
  int32_t lines;
  int32_t pixelsPerLine;
  PhysicalSize width;
  PhysicalSize height;
};

// The rest of the header and the data area's measure, everything behind
// the host's tag and version, filledVersion last. The reads for it come
// after every check has passed, and the file position is put back where
// the header reads left it (1056).
void fillExtension(FltHandle file, const ProbedHeader& header,
                   const ProbeFindings& findings, uint32_t version,
                   FltInfoExtension* extension) {
  const int64_t resume = hostSeek(file, 0, HOST_SEEK_CURRENT);
  readNameField(file, extension);
  int64_t fileLength = 0;
  const bool measured = measureFileLength(file, &fileLength);
  const int64_t dataSize = measured ? fileLength - kDataAreaOffset : 0;
  const int32_t choice =
      version >= FLT_EXTENSION_VERSION_2 ? extension->lineLayoutChoice
                                         : FLT_LINES_DECIDE;
  LayoutDecision decision;
  decision.lineLayout = 0;
  decision.reason = FLT_LAYOUT_UNMEASURED;
  if (measured &&
      !decideLayoutForProbe(file, header.separations, header.lines,
                            header.pixelsPerLine, dataSize, choice,
                            &decision)) {
    // Without the host's memory for the test there is no report to give.
    hostSeek(file, resume, HOST_SEEK_SET);
    return;
  }
  hostSeek(file, resume, HOST_SEEK_SET);

  extension->separations = header.separations;
  extension->units = findings.units;
  extension->separationMask =
      static_cast<int32_t>(findings.mask[0] << 8 | findings.mask[1]);
  extension->widthInUnits = fltDoubleMake(header.width.inUnits);
  extension->heightInUnits = fltDoubleMake(header.height.inUnits);
  extension->widthInches = fltDoubleMake(header.width.inches);
  extension->heightInches = fltDoubleMake(header.height.inches);
  describeDataArea(header.separations, header.lines, header.pixelsPerLine,
                   measured, dataSize, decision, extension);
  if (version >= FLT_EXTENSION_VERSION_2) {
    // A lenient probe reads unknown units as millimetres.
    if ((findings.deviations & FLT_DEVIATION_UNITS) != 0) extension->units = 0;
    extension->lineLayout = decision.lineLayout;
    extension->layoutReason = decision.reason;
    extension->padEvidence = decision.padEvidence;
    extension->padValue = decision.padValue;
    extension->comparedSamples = decision.comparedSamples;
    extension->unpaddedDifference =
        fltUInt64Make(decision.unpaddedDifference);
    extension->paddedDifference = fltUInt64Make(decision.paddedDifference);
    extension->deviations = findings.deviations;
    extension->unitsByte = findings.units;
    memcpy(extension->maskBytes, findings.mask, sizeof findings.mask);
    memcpy(extension->signBytes, findings.signs, sizeof findings.signs);
    extension->reserved2 = 0;
    extension->refusedField = FLT_FIELD_NONE;
    extension->refusedReason = 0;
    extension->refusedOffset = 0;
    extension->refusedLength = 0;
    memset(extension->refusedBytes, 0, sizeof extension->refusedBytes);
  }
  extension->filledVersion = version >= FLT_EXTENSION_VERSION_2
                                 ? FLT_EXTENSION_VERSION_2
                                 : FLT_EXTENSION_VERSION_1;
}

// The checks, in file order, each reading, testing and returning.
int32_t probeHeader(FltInfoRequest* request, ProbeFindings* findings,
                    ProbedHeader* header) {
  const FltHandle file = request->file;
  FltFileInfo* info = request->fileInfo;

  uint8_t signature[2] = {0, 0};
  hostSeek(file, kSignatureOffset, HOST_SEEK_SET);
  int32_t delivered = hostRead(file, signature, 2);
  if (delivered != 2) {
    return findings->refuse(FLT_ERR_FILE_READ, FLT_FIELD_SIGNATURE,
                            FLT_REFUSED_FILE_ENDS, kSignatureOffset,
                            signature, delivered);
  }
  if (signature[0] != 'C' || signature[1] != 'T') {
    return findings->refuse(FLT_ERR_INVALID_FORMAT, FLT_FIELD_SIGNATURE,
                            FLT_REFUSED_VALUE, kSignatureOffset, signature, 2);
  }

  uint8_t units = 0;
  hostSeek(file, kUnitsOffset, HOST_SEEK_SET);
  if (!readExact(file, &units, 1)) {
    return findings->refuse(FLT_ERR_FILE_READ, FLT_FIELD_UNITS,
                            FLT_REFUSED_FILE_ENDS, kUnitsOffset, &units, 0);
  }
  findings->units = units;
  if (units != 0 && units != 1) {
    if (!findings->lenient) {
      return findings->refuse(FLT_ERR_INVALID_FORMAT, FLT_FIELD_UNITS,
                              FLT_REFUSED_VALUE, kUnitsOffset, &units, 1);
    }
    findings->deviations |= FLT_DEVIATION_UNITS;
    units = 0;  // millimetres, as the writer has always written
  }

  uint8_t separations = 0;
  if (!readExact(file, &separations, 1)) {
    return findings->refuse(FLT_ERR_FILE_READ, FLT_FIELD_SEPARATION_COUNT,
                            FLT_REFUSED_FILE_ENDS, kSeparationCountOffset,
                            &separations, 0);
  }
  if (separations == 0) {
    return findings->refuse(FLT_ERR_INVALID_FORMAT, FLT_FIELD_SEPARATION_COUNT,
                            FLT_REFUSED_VALUE, kSeparationCountOffset,
                            &separations, 1);
  }

  uint8_t mask[2] = {0, 0};
  delivered = hostRead(file, mask, 2);
  if (delivered != 2) {
    return findings->refuse(FLT_ERR_FILE_READ, FLT_FIELD_SEPARATION_MASK,
                            FLT_REFUSED_FILE_ENDS, kSeparationCountOffset + 1,
                            mask, delivered);
  }
  findings->mask[0] = mask[0];
  findings->mask[1] = mask[1];
  if (mask[0] != 0 || mask[1] == 0) {
    if (!findings->lenient) {
      return findings->refuse(FLT_ERR_INVALID_FORMAT,
                              FLT_FIELD_SEPARATION_MASK, FLT_REFUSED_VALUE,
                              kSeparationCountOffset + 1, mask, 2);
    }
    findings->deviations |= FLT_DEVIATION_MASK;
  }

  int32_t bitsPerPixel = 0;
  if (separations == 1) {
    bitsPerPixel = 8;
  } else if (separations == 3 || separations == 4) {
    bitsPerPixel = 24;
  } else {
    return findings->refuse(FLT_ERR_INVALID_FORMAT, FLT_FIELD_SEPARATION_COUNT,
                            FLT_REFUSED_VALUE, kSeparationCountOffset,
                            &separations, 1);
  }
  info->bitsPerPixel = bitsPerPixel;

  int32_t lines = 0;
  NumberField linesField =
      numberField(FLT_FIELD_LINES, kLinesOffset, kCountFieldDigits, 0,
                  FLT_DEVIATION_LINES_SIGN);
  hostSeek(file, kLinesOffset, HOST_SEEK_SET);
  int32_t status = readNumberSign(file, findings, &linesField, false);
  if (status != FLT_SUCCESS) return status;
  status = readCountNumber(file, findings, &linesField, &lines);
  if (status != FLT_SUCCESS) return status;

  int32_t pixelsPerLine = 0;
  NumberField pixelsField =
      numberField(FLT_FIELD_PIXELS_PER_LINE, kPixelsPerLineOffset,
                  kCountFieldDigits, 1, FLT_DEVIATION_PIXELS_SIGN);
  hostSeek(file, kPixelsPerLineOffset, HOST_SEEK_SET);
  status = readNumberSign(file, findings, &pixelsField, true);
  if (status != FLT_SUCCESS) return status;
  status = readCountNumber(file, findings, &pixelsField, &pixelsPerLine);
  if (status != FLT_SUCCESS) return status;

  PhysicalSize height = {0, 0};
  NumberField heightField =
      numberField(FLT_FIELD_HEIGHT, kHeightInUnitsOffset, kSizeFieldChars, 2,
                  FLT_DEVIATION_HEIGHT_SIGN);
  hostSeek(file, kHeightInUnitsOffset, HOST_SEEK_SET);
  status = readNumberSign(file, findings, &heightField, false);
  if (status != FLT_SUCCESS) return status;
  status = readSizeNumber(file, findings, &heightField, units, &height);
  if (status != FLT_SUCCESS) return status;

  PhysicalSize width = {0, 0};
  NumberField widthField =
      numberField(FLT_FIELD_WIDTH, kWidthInUnitsOffset, kSizeFieldChars, 3,
                  FLT_DEVIATION_WIDTH_SIGN);
  hostSeek(file, kWidthInUnitsOffset, HOST_SEEK_SET);
  status = readNumberSign(file, findings, &widthField, false);
  if (status != FLT_SUCCESS) return status;
  status = readSizeNumber(file, findings, &widthField, units, &width);
  if (status != FLT_SUCCESS) return status;

  *header = {separations, lines, pixelsPerLine, width, height};
  return FLT_SUCCESS;
}

int32_t probe(FltInfoRequest* request) {
  FltFileInfo* info = request->fileInfo;
  FltInfoExtension* extension = &info->extension;
  const bool extended = extension->tag == FLT_EXTENSION_TAG &&
                        extension->version >= FLT_EXTENSION_VERSION_1;
  const uint32_t version = extended ? extension->version : 0;
  ProbeFindings findings;
  findings.lenient = version >= FLT_EXTENSION_VERSION_2 &&
                     (extension->probeFlags & FLT_PROBE_LENIENT) != 0;
  ProbedHeader header;
  const int32_t status = probeHeader(request, &findings, &header);
  if (status != FLT_SUCCESS) {
    if (version >= FLT_EXTENSION_VERSION_2) reportRefusal(findings, extension);
    return status;
  }

  const uint32_t lineBytes =
      alignedLineBytes(info->bitsPerPixel, header.pixelsPerLine);
  info->format = FLT_FORMAT_SCT;
  info->height = header.lines;
  info->width = header.pixelsPerLine;
  info->xResolution = resolution(header.pixelsPerLine, header.width.inches);
  info->yResolution = resolution(header.lines, header.height.inches);
  info->imageBytes = fltUInt64Make(static_cast<uint64_t>(lineBytes) *
                                   static_cast<uint32_t>(header.lines));

  if (extended) {
    fillExtension(request->file, header, findings, version, extension);
  }
  return FLT_SUCCESS;
}


// ---------------------------------------------------------------------------
// Row loader.

// What one load holds. Members are released by the two ladders below, which
// skip what was never acquired.
struct LoadResources {
  FltHandle file = FLT_INVALID_HANDLE;
  uint8_t* conversionBuffer = nullptr;  // CMYK: Y, M, C, K per pixel
  uint8_t* rowBuffer = nullptr;         // the row handed to the host
  uint8_t* planes[4] = {nullptr, nullptr, nullptr, nullptr};
  ClrAuxBlock* auxBlock = nullptr;
  ClrSourceFormat* sourceFormat = nullptr;
  ClrConverter converter = nullptr;
};

// Every failure after the file is open: the file first, then the converter,
// then the buffers, the most recent first.
int32_t failLoad(LoadResources* held, int32_t status) {
  hostClose(held->file);
  if (held->converter != nullptr) clrRelease(held->converter);
  if (held->sourceFormat != nullptr) SCT_FREE(held->sourceFormat);
  if (held->auxBlock != nullptr) SCT_FREE(held->auxBlock);
  for (int plane = 3; plane >= 0; --plane) {
    if (held->planes[plane] != nullptr) SCT_FREE(held->planes[plane]);
  }
  if (held->rowBuffer != nullptr) SCT_FREE(held->rowBuffer);
  if (held->conversionBuffer != nullptr) SCT_FREE(held->conversionBuffer);
  return status;
}

// The end of a complete load has an order of its own: the file, the row
// buffers in allocation order, the converter, then its two records.
int32_t finishLoad(LoadResources* held) {
  hostClose(held->file);
  for (int plane = 0; plane < 4; ++plane) SCT_FREE(held->planes[plane]);
  SCT_FREE(held->conversionBuffer);
  SCT_FREE(held->rowBuffer);
  if (held->converter != nullptr) clrRelease(held->converter);
  SCT_FREE(held->auxBlock);
  SCT_FREE(held->sourceFormat);
  return FLT_SUCCESS;
}

// The data size: the file's length less the header, measured as the probe
// measures it for a host that asks; afterwards the file is at byte 2048.
bool measureDataSize(FltHandle file, int64_t* dataSize) {
  const int64_t resume = hostSeek(file, 0, HOST_SEEK_CURRENT);
  int64_t end = 0;
  if (!measureFileLength(file, &end)) return false;
  hostSeek(file, resume, HOST_SEEK_SET);
  *dataSize = end - kDataAreaOffset;
  hostSeek(file, kDataAreaOffset, HOST_SEEK_SET);
  return true;
}

// The stride-3 interleaves go four pixels (12 bytes, three 32-bit words) at
// a time: compilers vectorise that form, where a byte loop with a stride of
// three stays scalar. The word layout assumes a little-endian machine; any
// other takes the byte loop.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr bool kWordInterleave = true;
#else
constexpr bool kWordInterleave = false;
#endif

uint32_t loadWord(const uint8_t* bytes) {
  uint32_t word;
  memcpy(&word, bytes, sizeof word);
  return word;
}

void storeWord(uint8_t* bytes, uint32_t word) {
  memcpy(bytes, &word, sizeof word);
}

// Blue, green, red host pixels from the red, green and blue plane lines.
void interleaveRgb(const uint8_t* __restrict red,
                   const uint8_t* __restrict green,
                   const uint8_t* __restrict blue, uint8_t* __restrict row,
                   size_t width) {
  size_t i = 0;
  if (kWordInterleave) {
    for (; i + 4 <= width; i += 4) {
      const uint32_t r = loadWord(red + i);
      const uint32_t g = loadWord(green + i);
      const uint32_t b = loadWord(blue + i);
      // b0 g0 r0 b1 | g1 r1 b2 g2 | r2 b3 g3 r3
      storeWord(row + 3 * i, (b & 0xFFu) | (g & 0xFFu) << 8 |
                                 (r & 0xFFu) << 16 | (b & 0xFF00u) << 16);
      storeWord(row + 3 * i + 4, (g >> 8 & 0xFFu) | (r >> 8 & 0xFFu) << 8 |
                                     (b >> 16 & 0xFFu) << 16 |
                                     (g >> 16 & 0xFFu) << 24);
      storeWord(row + 3 * i + 8, (r >> 16 & 0xFFu) | (b >> 24) << 8 |
                                     (g >> 24) << 16 | (r >> 24) << 24);
    }
  }
  for (; i < width; ++i) {
    row[3 * i] = blue[i];
    row[3 * i + 1] = green[i];
    row[3 * i + 2] = red[i];
  }
}

// Yellow, magenta, cyan, black ink amounts from the stored (complemented)
// cyan, magenta, yellow and black plane lines.
void interleaveCmyk(const uint8_t* __restrict cyan,
                    const uint8_t* __restrict magenta,
                    const uint8_t* __restrict yellow,
                    const uint8_t* __restrict black, uint8_t* __restrict inks,
                    size_t width) {
  for (size_t i = 0; i < width; ++i) {
    inks[4 * i] = static_cast<uint8_t>(~yellow[i]);
    inks[4 * i + 1] = static_cast<uint8_t>(~magenta[i]);
    inks[4 * i + 2] = static_cast<uint8_t>(~cyan[i]);
    inks[4 * i + 3] = static_cast<uint8_t>(~black[i]);
  }
}

uint32_t rowFlags(int32_t row, int32_t lines) {
  uint32_t flags = FLT_ROWFLAGS_ALWAYS;
  if (row == 0) flags |= FLT_ROWFLAG_FIRST;
  if (row == lines - 1) flags |= FLT_ROWFLAG_LAST;
  return flags;
}

int32_t load(FltLoadRequest* request) {
  // A host that asks may read leniently or choose the line layout itself.
  const FltLoadExtension& extension = request->extension;
  const bool extended = extension.tag == FLT_EXTENSION_TAG &&
                        extension.version >= FLT_EXTENSION_VERSION_2;
  const bool lenient =
      extended && (extension.loadFlags & FLT_LOAD_LENIENT) != 0;
  const int32_t layoutChoice = extended ? extension.lineLayout
                                        : FLT_LINES_DECIDE;

  LoadResources held;
  held.file = hostOpen(request->fileName, HOST_OPEN_READ, HOST_PERMISSION_READ);
  if (held.file == FLT_INVALID_HANDLE) return FLT_ERR_FILE_OPEN;

  // Header faults before any allocation: the file is closed, nothing else
  // is held. A lenient load lets the separation count alone decide.
  uint8_t separations = 0;
  uint8_t mask[2];
  hostSeek(held.file, kSeparationCountOffset, HOST_SEEK_SET);
  if (!readExact(held.file, &separations, 1) || separations == 0 ||
      !readExact(held.file, mask, 2) ||
      (!lenient && (mask[0] != 0 || mask[1] == 0))) {
    hostClose(held.file);
    return FLT_ERR_FILE_READ;
  }
  int32_t depth = 0;
  switch (separations) {
    case 1:
      depth = 8;
      break;
    case 3:
      depth = 24;
      break;
    case 4:
      depth = 32;
      break;
    default:
      hostClose(held.file);
      return FLT_ERR_INVALID_FORMAT;
  }

  int32_t lines = 0;
  int32_t status = readCountField(held.file, kLinesOffset, lenient, &lines);
  if (status != FLT_SUCCESS) {
    hostClose(held.file);
    return status;
  }
  int32_t width = 0;
  status = readCountField(held.file, kPixelsPerLineOffset, lenient, &width);
  if (status != FLT_SUCCESS) {
    hostClose(held.file);
    return status;
  }

  // Buffer sizes follow from the width: refuse a width that leaves them
  // meaningless before the bitmap is touched or anything is allocated. With
  // no lines to deliver, a width below 1 reads nothing and is let through
  // with empty buffers.
  int32_t fiveWidths = 0;
  if ((lines > 0 && width < 1) || !multiplyFits32(5, width, &fiveWidths)) {
    hostClose(held.file);
    return FLT_ERR_INVALID_FORMAT;
  }
  const uint32_t bufferWidth = width > 0 ? static_cast<uint32_t>(width) : 0u;
  const uint32_t workSize = 5u * bufferWidth;
  const uint32_t planeSize = 2u * bufferWidth;

  FltBitmap* bitmap = request->bitmap;
  if ((bitmap->flags & FLT_BITMAP_READY) == 0) {
    hostInitBitmap(bitmap, bitmap->structSize, width, lines, depth);
  }
  bitmap->rowOrder = 1;
  bitmap->colorOrder = 1;

  held.conversionBuffer = static_cast<uint8_t*>(SCT_ALLOC(workSize));
  if (held.conversionBuffer == nullptr) {
    return failLoad(&held, FLT_ERR_NO_MEMORY);
  }
  held.rowBuffer = static_cast<uint8_t*>(SCT_ALLOC(workSize));
  if (held.rowBuffer == nullptr) return failLoad(&held, FLT_ERR_NO_MEMORY);
  for (int plane = 0; plane < 4; ++plane) {
    held.planes[plane] = static_cast<uint8_t*>(SCT_ALLOC(planeSize));
    if (held.planes[plane] == nullptr) {
      return failLoad(&held, FLT_ERR_NO_MEMORY);
    }
  }

  // The colour library's parameters are prepared for every load; only a
  // four-separation load hands them over.
  ClrParams params;
  memset(&params, 0, sizeof params);
  held.auxBlock = static_cast<ClrAuxBlock*>(SCT_ALLOC(CLR_AUX_BLOCK_SIZE));
  if (held.auxBlock == nullptr) return failLoad(&held, FLT_ERR_NO_MEMORY);
  held.auxBlock->level = CLR_AUX_BLOCK_LEVEL;
  held.sourceFormat =
      static_cast<ClrSourceFormat*>(SCT_ALLOC(CLR_SOURCE_FORMAT_SIZE));
  if (held.sourceFormat == nullptr) return failLoad(&held, FLT_ERR_NO_MEMORY);
  held.sourceFormat->structSize = CLR_SOURCE_FORMAT_SIZE;
  held.sourceFormat->format = FLT_FORMAT_SCT;
  held.sourceFormat->planar = CLR_SOURCE_FORMAT_PLANAR;
  params.structSize = CLR_PARAMS_SIZE;
  params.version = CLR_PARAMS_VERSION;
  clrParamsSetAuxBlock(&params, held.auxBlock);
  clrParamsSetSourceFormat(&params, held.sourceFormat);
  params.sourceKind = CLR_PARAMS_SOURCE_KIND;
  params.bitsPerSample = CLR_PARAMS_BITS_PER_SAMPLE;

  if (separations == 4) {
    ClrConverter converter = nullptr;
    status =
        clrCreate(&converter, CLR_CREATE_TARGET, CLR_CREATE_OPTIONS, &params);
    if (status != CLR_SUCCESS) return failLoad(&held, status);
    held.converter = converter;
  } else if (separations == 1) {
    hostPrepareGrayBitmap(bitmap);
  }

  int64_t dataSize = 0;
  if (!measureDataSize(held.file, &dataSize)) {
    return failLoad(&held, FLT_ERR_FILE_READ);
  }
  // Plane buffers 0 and 1, 2 x width bytes each, hold the windows the
  // layout test compares, before any row needs them. A test that read the
  // data area puts the file back at its start.
  const bool canCompare = width >= 1;
  const LayoutDecision layout = decideLineLayout(
      held.file, separations, lines, width, dataSize, layoutChoice,
      canCompare ? held.planes[0] : nullptr,
      canCompare ? held.planes[1] : nullptr);
  if (layout.comparedSamples > 0) {
    hostSeek(held.file, kDataAreaOffset, HOST_SEEK_SET);
  }
  const bool unpadded = layout.lineLayout == FLT_LINES_UNPADDED;
  // A padded plane line carries one pad byte behind its samples.
  const int32_t planeLineBytes = unpadded ? width : width + 1;
  const size_t pixels = static_cast<size_t>(bufferWidth);

  for (int32_t row = 0; row < lines; ++row) {
    if (separations == 1) {
      readPlaneLine(held.file, held.rowBuffer, planeLineBytes);
    } else {
      for (int plane = 0; plane < separations; ++plane) {
        readPlaneLine(held.file, held.planes[plane], planeLineBytes);
      }
      if (separations == 3) {
        interleaveRgb(held.planes[0], held.planes[1], held.planes[2],
                      held.rowBuffer, pixels);
      } else {
        interleaveCmyk(held.planes[0], held.planes[1], held.planes[2],
                       held.planes[3], held.conversionBuffer, pixels);
        status = clrConvert(held.converter, held.conversionBuffer,
                            held.rowBuffer, width, CLR_CONVERT_ROWS, 0, 0);
        if (status != CLR_SUCCESS) return failLoad(&held, status);
      }
    }
    request->rowCallback(request->callbackContext, request->bitmap,
                         held.rowBuffer, rowFlags(row, lines), row, 1,
                         request->callbackUserData);
  }
  return finishLoad(&held);
}

// ---------------------------------------------------------------------------
// Writer.
//
// The header goes out mostly one byte per write, as hosts have long seen it;
// the kernel buffers them. Each image line follows as the plane lines of one
// bitmap row: red, green and blue from a 24-bit bitmap, and, for a host that
// asks through the record extension, gray from an 8-bit one or cyan,
// magenta, yellow and black from a 32-bit one. An odd-width plane line is
// followed by one zero pad byte, which keeps lines word-aligned as SCT
// readers expect.

// The name field from the file name in the system's narrow character set.
// Returns the bytes written with the terminator, or 0 when the whole name
// with its terminator does not fit or cannot be converted.
int32_t narrowFileName(const char16_t* name, char* buffer, int32_t capacity) {
#if defined(_WIN32)
  return WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWCH>(name), -1,
                             buffer, capacity, nullptr, nullptr);
#else
  // The platform's narrow names are UTF-8.
  int32_t length = 0;
  for (size_t i = 0;; ++i) {
    uint32_t code = name[i];
    if (code >= 0xD800 && code <= 0xDBFF) {
      const uint32_t low = name[i + 1];
      if (low < 0xDC00 || low > 0xDFFF) return 0;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (code >= 0xDC00 && code <= 0xDFFF) {
      return 0;
    }
    uint8_t encoded[4];
    int32_t bytes = 0;
    if (code < 0x80) {
      encoded[bytes++] = static_cast<uint8_t>(code);
    } else if (code < 0x800) {
      encoded[bytes++] = static_cast<uint8_t>(0xC0 | (code >> 6));
      encoded[bytes++] = static_cast<uint8_t>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      encoded[bytes++] = static_cast<uint8_t>(0xE0 | (code >> 12));
      encoded[bytes++] = static_cast<uint8_t>(0x80 | ((code >> 6) & 0x3F));
      encoded[bytes++] = static_cast<uint8_t>(0x80 | (code & 0x3F));
    } else {
      encoded[bytes++] = static_cast<uint8_t>(0xF0 | (code >> 18));
      encoded[bytes++] = static_cast<uint8_t>(0x80 | ((code >> 12) & 0x3F));
      encoded[bytes++] = static_cast<uint8_t>(0x80 | ((code >> 6) & 0x3F));
      encoded[bytes++] = static_cast<uint8_t>(0x80 | (code & 0x3F));
    }
    if (length + bytes > capacity) return 0;
    memcpy(buffer + length, encoded, static_cast<size_t>(bytes));
    length += bytes;
    if (code == 0) return length;
  }
#endif
}

// Writes through the host and remembers the first write that delivers less
// than asked; after it nothing more is written.
struct FileWriter {
  FltHandle file;
  bool failed;

  void write(const void* bytes, int32_t count) {
    if (failed) return;
    if (hostWrite(file, bytes, count) != count) failed = true;
  }
  void writeByte(uint8_t value) { write(&value, 1); }
  void writeRepeated(uint8_t value, int32_t count) {
    for (int32_t i = 0; i < count; ++i) writeByte(value);
  }
  void writeText(const char* text) {
    for (size_t i = 0; text[i] != '\0'; ++i) {
      writeByte(static_cast<uint8_t>(text[i]));
    }
  }
};

// Bytes 0 to 79: the name up to its first 0x00, at most 79 bytes, one 0x00,
// spaces after it. The name is the file name in the narrow character set,
// or the text a host of version 2 gives (`given`, null otherwise).
bool writeNameField(FileWriter* writer, const char16_t* fileName,
                    const FltSaveExtension* given) {
  uint8_t field[kNameFieldBytes];
  memset(field, ' ', sizeof field);
  char* name = static_cast<char*>(SCT_ALLOC(kNameFieldBytes));
  if (name == nullptr) return false;
  memset(name, 0, kNameFieldBytes);
  if (given != nullptr) {
    const uint32_t most = static_cast<uint32_t>(kNameFieldBytes - 1);
    const uint32_t length =
        given->nameLength < most ? given->nameLength : most;
    memcpy(name, given->name, length);
  } else if (narrowFileName(fileName, name, kNameFieldBytes) == 0) {
    memset(name, ' ', kNameFieldBytes - 1);
    name[kNameFieldBytes - 1] = '\0';
  }
  int32_t copied = 0;
  while (copied < kNameFieldBytes - 1 && name[copied] != '\0') {
    field[copied] = static_cast<uint8_t>(name[copied]);
    ++copied;
  }
  field[copied] = 0;
  SCT_FREE(name);
  writer->write(field, kNameFieldBytes);
  return true;
}

// "+", then the value's "%d" text filled on the left with "0" to 11
// characters.
void writeCountField(FileWriter* writer, int32_t value) {
  char digits[11];
  const int32_t length = formatDecimal(value, digits);
  writer->writeByte(kSign);
  writer->writeRepeated('0', kCountFieldDigits - length);
  writer->writeText(digits);
}

// Byte 0, byte 1 and byte 2 of every 3-byte host pixel, as three planes.
void splitPlanes(const uint8_t* __restrict row, uint8_t* __restrict byte0,
                 uint8_t* __restrict byte1, uint8_t* __restrict byte2,
                 size_t width) {
  size_t i = 0;
  if (kWordInterleave) {
    for (; i + 4 <= width; i += 4) {
      // p0.0 p0.1 p0.2 p1.0 | p1.1 p1.2 p2.0 p2.1 | p2.2 p3.0 p3.1 p3.2
      const uint32_t w0 = loadWord(row + 3 * i);
      const uint32_t w1 = loadWord(row + 3 * i + 4);
      const uint32_t w2 = loadWord(row + 3 * i + 8);
      storeWord(byte0 + i, (w0 & 0xFFu) | (w0 >> 24) << 8 |
                               (w1 >> 16 & 0xFFu) << 16 |
                               (w2 >> 8 & 0xFFu) << 24);
      storeWord(byte1 + i, (w0 >> 8 & 0xFFu) | (w1 & 0xFFu) << 8 |
                               (w1 >> 24) << 16 | (w2 >> 16 & 0xFFu) << 24);
      storeWord(byte2 + i, (w0 >> 16 & 0xFFu) | (w1 >> 8 & 0xFFu) << 8 |
                               (w2 & 0xFFu) << 16 | (w2 >> 24) << 24);
    }
  }
  for (; i < width; ++i) {
    byte0[i] = row[3 * i];
    byte1[i] = row[3 * i + 1];
    byte2[i] = row[3 * i + 2];
  }
}

// The four words lent to the host from prepareSave until finishSave
// returns; finishSave is called exactly once, on every way out.
struct SaveState {
  FltSaveRequest* request;
  FltHostValue state1;
  FltHostValue state2;
  FltHostValue state3;
  uint8_t* rowBuffer;

  int32_t prepare() {
    return request->prepareSave(request->bitmap, &state1, request->saveValueA,
                                &state2, &rowBuffer, 1, request->saveValueC,
                                request->saveValueD, &state3);
  }
  // Returns `status`, so that each exit reads as one line.
  int32_t finish(int32_t status) {
    request->finishSave(request->bitmap, &state1, &state2, &rowBuffer, &state3);
    return status;
  }
};

// What a save writes, from the request as prepareSave left it.
struct SaveLayout {
  int32_t separations;  // 1, 3 or 4
  bool physicalSize;    // the size fields from the host's resolutions
  int32_t xResolution;
  int32_t yResolution;
};

// The bitmap's depth for each separation count, and the mask a file of that
// count carries: one bit per separation.
int32_t depthForSeparations(int32_t separations) {
  return separations == 1 ? 8 : separations == 3 ? 24 : 32;
}
uint8_t maskForSeparations(int32_t separations) {
  return separations == 1 ? 8 : separations == 3 ? 7 : 15;
}

// Without the extension: three separations from a 24-bit bitmap and the
// fixed size texts. Returns false for a bitmap that cannot be saved as
// asked: the wrong depth, or a width whose plane and line sizes do not fit
// the 32-bit counts, or a 32-bit bitmap whose lines are too short for its
// pixels.
bool chooseSaveLayout(const FltSaveRequest* request, SaveLayout* layout) {
  const FltSaveExtension& extension = request->extension;
  const bool extended = extension.tag == FLT_EXTENSION_TAG &&
                        extension.version >= FLT_EXTENSION_VERSION_1;
  *layout = {3, false, 0, 0};
  if (extended) {
    if (extension.separations != 1 && extension.separations != 3 &&
        extension.separations != 4) {
      return false;
    }
    layout->separations = extension.separations;
    layout->physicalSize =
        extension.xResolution > 0 && extension.yResolution > 0;
    layout->xResolution = extension.xResolution;
    layout->yResolution = extension.yResolution;
  }
  const FltBitmap* bitmap = request->bitmap;
  const int64_t paddedWidth = int64_t{bitmap->width} + (bitmap->width & 1);
  if (bitmap->bitsPerPixel != depthForSeparations(layout->separations) ||
      bitmap->width < 0 || layout->separations * paddedWidth > INT32_MAX) {
    return false;
  }
  // The host row buffer is promised max(bytesPerLine, 3 x width) bytes; a
  // CMYK row needs 4 x width of them.
  return layout->separations != 4 ||
         bitmap->bytesPerLine >= 4 * int64_t{bitmap->width};
}

// A size field's 13 characters for `pixels` at `pixelsPerInch`, in inches.
// The sizes v with trunc(pixels / v) == ppi, as the probe divides, lie in
// (pixels / (ppi + 1), pixels / ppi]. The text is the largest eight-digit
// one in that range: pixels / ppi cut to eight digits, one step smaller for
// as long as the double it reads as still divides to less than ppi. So the
// size on paper is the image's own to within 10^-7 of itself and never
// larger, and every other reader finds ppi, a hair above it at most. Eight
// digits leave room for that up to about 10^7 pixels per inch; where they
// do not, the text nearest the middle of the range, pixels / (ppi + 1/2),
// is the best there is. A count below 1 is sized as one pixel, since a size
// of 0 is refused.
void physicalSizeText(int32_t pixels, int32_t pixelsPerInch,
                      uint8_t (&text)[kSizeFieldChars]) {
  const int32_t count = pixels > 0 ? pixels : 1;
  const uint64_t wideCount = static_cast<uint32_t>(count);
  const uint64_t wideResolution = static_cast<uint32_t>(pixelsPerInch);
  // Quotients from 2^-32 to 2^32 are well inside the form's exponents, so
  // a text is always made.
  formatSizeQuotient(wideCount, wideResolution, SizeRounding::kDown, text);
  for (int step = 0; step < 4; ++step) {
    double inches = 0;
    convertSizeField(text, &inches);
    const int32_t readBack = resolution(count, inches);
    if (readBack == pixelsPerInch) return;
    if (readBack > pixelsPerInch || !stepSizeTextDown(text)) break;
  }
  formatSizeQuotient(2 * wideCount, 2 * wideResolution + 1,
                     SizeRounding::kNearest, text);
}

void writeSizeField(FileWriter* writer,
                    const uint8_t (&text)[kSizeFieldChars]) {
  writer->writeByte(kSign);
  for (uint8_t c : text) writer->writeByte(c);
}

// Bytes 0 to 2047. Returns false when the name buffer cannot be had.
bool writeHeader(FileWriter* writer, const FltSaveRequest* request,
                 const SaveLayout& layout) {
  const FltHandle file = writer->file;
  hostSeek(file, kNameOffset, HOST_SEEK_SET);
  const FltSaveExtension& extension = request->extension;
  const bool named = extension.tag == FLT_EXTENSION_TAG &&
                     extension.version >= FLT_EXTENSION_VERSION_2;
  if (!writeNameField(writer, request->fileName,
                      named ? &extension : nullptr)) {
    return false;
  }
  hostSeek(file, kSignatureOffset, HOST_SEEK_SET);
  writer->writeText("CT");
  writer->writeRepeated(0, kFirstReservedBytes);

  const int32_t width = request->bitmap->width;
  const int32_t height = request->bitmap->height;
  if (layout.physicalSize) {
    hostSeek(file, kUnitsOffset, HOST_SEEK_SET);
    writer->writeByte(1);  // inches
  }
  hostSeek(file, kSeparationCountOffset, HOST_SEEK_SET);
  writer->writeByte(static_cast<uint8_t>(layout.separations));
  hostSeek(file, kSeparationCountOffset + 2, HOST_SEEK_SET);
  writer->writeByte(maskForSeparations(layout.separations));
  hostSeek(file, kHeightInUnitsOffset, HOST_SEEK_SET);
  if (layout.physicalSize) {
    uint8_t text[kSizeFieldChars];
    physicalSizeText(height, layout.yResolution, text);
    writeSizeField(writer, text);
    physicalSizeText(width, layout.xResolution, text);
    writeSizeField(writer, text);
  } else {
    // The same physical size for every bitmap: 2.6666666 by 3.4133333 mm.
    writer->writeText("+.26666666E+01+.34133333E+01");
  }
  hostSeek(file, kLinesOffset, HOST_SEEK_SET);
  writeCountField(writer, height);
  hostSeek(file, kPixelsPerLineOffset, HOST_SEEK_SET);
  writeCountField(writer, width);
  hostSeek(file, kSecondReservedOffset, HOST_SEEK_SET);
  writer->writeRepeated(0, kSecondReservedBytes);
  return true;
}

// The stored samples of four separations from C, M, Y, K ink bytes: the
// format keeps them complemented, 255 for no ink.
void splitInks(const uint8_t* __restrict row, uint8_t* __restrict cyan,
               uint8_t* __restrict magenta, uint8_t* __restrict yellow,
               uint8_t* __restrict black, size_t width) {
  for (size_t i = 0; i < width; ++i) {
    cyan[i] = static_cast<uint8_t>(~row[4 * i]);
    magenta[i] = static_cast<uint8_t>(~row[4 * i + 1]);
    yellow[i] = static_cast<uint8_t>(~row[4 * i + 2]);
    black[i] = static_cast<uint8_t>(~row[4 * i + 3]);
  }
}

// The plane buffers of a save, each 2 x width bytes: byte b of every host
// pixel goes to plane b. Only a four-separation save has a plane 3.
struct SavePlanes {
  uint8_t* planes[4];
};

// One image line per bitmap row, the image's top line first, until a write
// falls short. An unpadded line is built over the row it came from, which
// holds at least 3 x width bytes, and 4 x width for CMYK (chooseSaveLayout);
// a padded one is written plane by plane from the plane buffers, behind
// whose samples the pad byte sits: the host row buffer is not promised room
// for it.
void writeImageLines(FileWriter* writer, const FltSaveRequest* request,
                     int32_t separations, uint8_t* hostRow,
                     const SavePlanes& buffers) {
  const int32_t width = request->bitmap->width;
  const int32_t height = request->bitmap->height;
  const size_t pixels = static_cast<size_t>(width);
  const bool padLines = (width & 1) != 0;
  uint8_t* const* planes = buffers.planes;
  // The plane lines in file order: gray; red, green, blue (bytes 2, 1, 0 of
  // a blue, green, red pixel); cyan, magenta, yellow, black.
  const uint8_t* fileOrder[4] = {planes[0], nullptr, nullptr, nullptr};
  if (separations == 3) {
    fileOrder[0] = planes[2];
    fileOrder[1] = planes[1];
    fileOrder[2] = planes[0];
  } else if (separations == 4) {
    for (int plane = 0; plane < 4; ++plane) fileOrder[plane] = planes[plane];
  }
  if (padLines) {
    for (int plane = 0; plane < separations; ++plane) planes[plane][width] = 0;
  }
  hostSeek(writer->file, kDataAreaOffset, HOST_SEEK_SET);
  const bool topDown = request->bitmap->rowOrder == 1;
  for (int32_t step = 0; step < height && !writer->failed; ++step) {
    const int32_t row = topDown ? step : height - 1 - step;
    hostGetBitmapRow(request->bitmap, hostRow, row,
                     request->bitmap->bytesPerLine);
    if (separations == 1) {
      // Gray rows are the samples already.
      if (padLines) memcpy(planes[0], hostRow, pixels);
    } else if (separations == 3) {
      splitPlanes(hostRow, planes[0], planes[1], planes[2], pixels);
    } else {
      splitInks(hostRow, planes[0], planes[1], planes[2], planes[3], pixels);
    }
    if (padLines) {
      for (int plane = 0; plane < separations; ++plane) {
        writer->write(fileOrder[plane], width + 1);
      }
    } else {
      if (separations != 1) {
        for (int plane = 0; plane < separations; ++plane) {
          memcpy(hostRow + static_cast<size_t>(plane) * pixels,
                 fileOrder[plane], pixels);
        }
      }
      writer->write(hostRow, separations * width);
    }
  }
}

int32_t save(FltSaveRequest* request) {
  SaveState state = {request, 0, request->saveValueB, 0, nullptr};
  const int32_t prepared = state.prepare();
  if (prepared < 1) return state.finish(prepared);

  // Only a bitmap whose rows can be split into planes is saved.
  SaveLayout layout;
  if (!chooseSaveLayout(request, &layout)) {
    return state.finish(FLT_ERR_BITS_PER_PIXEL);
  }

  const FltHandle file =
      hostOpen(request->fileName,
               HOST_OPEN_READ_WRITE | HOST_OPEN_CREATE | HOST_OPEN_TRUNCATE,
               HOST_PERMISSION_WRITE);
  if (file == FLT_INVALID_HANDLE) return state.finish(FLT_ERR_FILE_CREATE);

  FileWriter writer = {file, false};
  if (!writeHeader(&writer, request, layout)) {
    hostClose(file);
    return state.finish(FLT_ERR_NO_MEMORY);
  }

  // Three planes for every save, as a host has always seen them allocated;
  // a four-separation save takes a fourth.
  const uint32_t planeSize = static_cast<uint32_t>(request->bitmap->width) * 2u;
  uint8_t* byte0 = static_cast<uint8_t*>(SCT_ALLOC(planeSize));
  if (byte0 == nullptr) {
    hostClose(file);
    return state.finish(FLT_ERR_NO_MEMORY);
  }
  uint8_t* byte1 = static_cast<uint8_t*>(SCT_ALLOC(planeSize));
  if (byte1 == nullptr) {
    hostClose(file);
    state.finish(0);
    SCT_FREE(byte0);
    return FLT_ERR_NO_MEMORY;
  }
  uint8_t* byte2 = static_cast<uint8_t*>(SCT_ALLOC(planeSize));
  if (byte2 == nullptr) {
    hostClose(file);
    state.finish(0);
    SCT_FREE(byte1);
    SCT_FREE(byte0);
    return FLT_ERR_NO_MEMORY;
  }
  uint8_t* byte3 = nullptr;
  if (layout.separations == 4) {
    byte3 = static_cast<uint8_t*>(SCT_ALLOC(planeSize));
    if (byte3 == nullptr) {
      hostClose(file);
      state.finish(0);
      SCT_FREE(byte2);
      SCT_FREE(byte1);
      SCT_FREE(byte0);
      return FLT_ERR_NO_MEMORY;
    }
  }

  writeImageLines(&writer, request, layout.separations, state.rowBuffer,
                  SavePlanes{{byte0, byte1, byte2, byte3}});

  // The kernel may only find out at the last flush that the data did not
  // reach the file.
  const bool closed = hostClose(file) == 0;
  state.finish(0);
  SCT_FREE(byte0);
  SCT_FREE(byte1);
  SCT_FREE(byte2);
  if (byte3 != nullptr) SCT_FREE(byte3);
  return writer.failed || !closed ? FLT_ERR_FILE_WRITE : FLT_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry points.

#if defined(_WIN32)
// stdcall decorates QUIM_Load as _QUIM_Load@0, the name hosts look up.
#define SCT_LOAD_HOOK_SYMBOL
// sct.def names the exports and fixes their ordinals; dllexport would add
// the decorated names (fltInfo@4) beside them.
#define SCT_EXPORT
#else
#define SCT_LOAD_HOOK_SYMBOL __asm__("_QUIM_Load")
#define SCT_EXPORT FLT_DLL_EXPORT
#endif

// A host may call with the stack only 4-byte aligned: each export realigns
// it for the code below (FLT_REALIGN).
extern "C" {

SCT_EXPORT int32_t FLT_CALL FLT_REALIGN fltInfo(FltInfoRequest* request) {
  return probe(request);
}

SCT_EXPORT int32_t FLT_CALL FLT_REALIGN fltLoad(FltLoadRequest* request) {
  return load(request);
}

SCT_EXPORT int32_t FLT_CALL FLT_REALIGN fltSave(FltSaveRequest* request) {
  return save(request);
}

SCT_EXPORT int32_t FLT_CALL FLT_REALIGN QUIM_Load(void) SCT_LOAD_HOOK_SYMBOL;

// Hands the kernel an address inside this module.
SCT_EXPORT int32_t FLT_CALL FLT_REALIGN QUIM_Load(void) {
  return hostRegisterModule(&QUIM_Load);
}

}  // extern "C"
