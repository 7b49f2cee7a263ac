// The SCT header's number fields: text behind a "+" sign byte, converted
// from exactly the field's own characters as the C library's "%d" and "%lf"
// scans read them, and written as its "%d" prints them.
//
// The conversions are exact and need no C library: a size field becomes the
// nearest double by integer arithmetic on its digits, whatever the FPU's
// precision or the process locale, so every platform the module is built
// for reads a header the same way.

#include "number_fields.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace {

bool isScanSpace(uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

bool isDecimalDigit(uint8_t c) { return c >= '0' && c <= '9'; }

int hexDigitValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

uint8_t lowerAscii(uint8_t c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c - 'A' + 'a') : c;
}

// Correctly rounded conversion of mantissa x 10^exponent or mantissa x
// 2^exponent to a double, without floating-point arithmetic: the result is
// assembled from its bits, so it is the nearest double on every platform,
// whatever the FPU's precision. The numbers are small (a size field holds at
// most 13 characters), so a fixed-size big integer is enough.
class BigNumber {
 public:
  static constexpr int kWords = 72;  // 2304 bits, above the largest operand

  explicit BigNumber(uint64_t value) {
    words_[0] = static_cast<uint32_t>(value);
    words_[1] = static_cast<uint32_t>(value >> 32);
    used_ = words_[1] != 0 ? 2 : (words_[0] != 0 ? 1 : 0);
  }

  void multiplySmall(uint32_t factor) {
    uint64_t carry = 0;
    for (int i = 0; i < used_; ++i) {
      const uint64_t product =
          static_cast<uint64_t>(words_[i]) * factor + carry;
      words_[i] = static_cast<uint32_t>(product);
      carry = product >> 32;
    }
    if (carry != 0 && used_ < kWords)
      words_[used_++] = static_cast<uint32_t>(carry);
  }

  void shiftLeft(int bits) {
    if (used_ == 0 || bits == 0) return;
    const int wordShift = bits / 32;
    const int bitShift = bits % 32;
    int newUsed = used_ + wordShift + 1;
    if (newUsed > kWords) newUsed = kWords;
    for (int i = newUsed - 1; i >= 0; --i) {
      const int source = i - wordShift;
      uint32_t high = 0;
      uint32_t low = 0;
      if (source >= 0 && source < used_) high = words_[source];
      if (source - 1 >= 0 && source - 1 < used_) low = words_[source - 1];
      words_[i] = bitShift == 0
                      ? high
                      : static_cast<uint32_t>((high << bitShift) |
                                              (low >> (32 - bitShift)));
    }
    used_ = newUsed;
    trim();
  }

  int bitLength() const {
    if (used_ == 0) return 0;
    uint32_t top = words_[used_ - 1];
    int bits = 0;
    while (top != 0) {
      ++bits;
      top >>= 1;
    }
    return (used_ - 1) * 32 + bits;
  }

  int compare(const BigNumber& other) const {
    if (used_ != other.used_) return used_ < other.used_ ? -1 : 1;
    for (int i = used_ - 1; i >= 0; --i) {
      if (words_[i] != other.words_[i]) {
        return words_[i] < other.words_[i] ? -1 : 1;
      }
    }
    return 0;
  }

  // this -= other; requires this >= other.
  void subtract(const BigNumber& other) {
    int64_t borrow = 0;
    for (int i = 0; i < used_; ++i) {
      int64_t difference = static_cast<int64_t>(words_[i]) - borrow -
                           (i < other.used_ ? other.words_[i] : 0);
      borrow = difference < 0 ? 1 : 0;
      if (difference < 0) difference += int64_t{1} << 32;
      words_[i] = static_cast<uint32_t>(difference);
    }
    trim();
  }

 private:
  void trim() {
    while (used_ > 0 && words_[used_ - 1] == 0) --used_;
  }

  uint32_t words_[kWords] = {};
  int used_ = 0;
};

constexpr uint64_t kHiddenBit = uint64_t{1} << 52;
constexpr int kExponentBias = 1023;
constexpr int kSmallestQuantumExponent = -1074;  // the subnormal step 2^-1074
constexpr uint64_t kInfinityBits = uint64_t{0x7FF} << 52;

double doubleFromBits(uint64_t bits) {
  double value;
  memcpy(&value, &bits, sizeof value);
  return value;
}

// numerator / denominator x 2^binaryExponent, rounded to nearest, ties to
// even. Both operands are positive.
uint64_t roundQuotientToDoubleBits(const BigNumber& numerator,
                                   const BigNumber& denominator,
                                   int binaryExponent) {
  // Scale by 2^shift so that the quotient has 53 significant bits, or fewer
  // when the result falls into the subnormal range.
  int shift = 52 - (numerator.bitLength() - denominator.bitLength());
  {
    BigNumber scaledNumerator = numerator;
    BigNumber scaledDenominator = denominator;
    if (shift >= 0) {
      scaledNumerator.shiftLeft(shift);
    } else {
      scaledDenominator.shiftLeft(-shift);
    }
    scaledDenominator.shiftLeft(52);
    if (scaledNumerator.compare(scaledDenominator) < 0) ++shift;  // below 2^52
  }
  if (binaryExponent - shift < kSmallestQuantumExponent) {
    shift = binaryExponent - kSmallestQuantumExponent;
  }
  if (binaryExponent - shift + 52 > kExponentBias) return kInfinityBits;

  BigNumber remainder = numerator;
  BigNumber divisor = denominator;
  if (shift >= 0) {
    remainder.shiftLeft(shift);
  } else {
    divisor.shiftLeft(-shift);
  }
  // The quotient is below 2^53: long division, one bit at a time.
  uint64_t quotient = 0;
  for (int bit = 53; bit >= 0; --bit) {
    BigNumber shiftedDivisor = divisor;
    shiftedDivisor.shiftLeft(bit);
    if (remainder.compare(shiftedDivisor) >= 0) {
      remainder.subtract(shiftedDivisor);
      quotient |= uint64_t{1} << bit;
    }
  }
  BigNumber twiceRemainder = remainder;
  twiceRemainder.shiftLeft(1);
  const int half = twiceRemainder.compare(divisor);
  if (half > 0 || (half == 0 && (quotient & 1) != 0)) ++quotient;

  int exponent = binaryExponent - shift;  // value = quotient x 2^exponent
  if (quotient == (kHiddenBit << 1)) {
    quotient >>= 1;
    ++exponent;
  }
  if (quotient < kHiddenBit) {
    // Subnormal (or zero): the exponent is the smallest quantum.
    return quotient;
  }
  const int biased = exponent + 52 + kExponentBias;
  if (biased >= 0x7FF) return kInfinityBits;
  return (static_cast<uint64_t>(biased) << 52) | (quotient - kHiddenBit);
}

// mantissa x base^exponent for base 10 or 2, as the nearest double.
double nearestDouble(uint64_t mantissa, int exponent, bool decimal,
                     bool negative) {
  const uint64_t sign = negative ? uint64_t{1} << 63 : 0;
  if (mantissa == 0) return doubleFromBits(sign);
  // Beyond these limits every mantissa of a 13-character field overflows
  // or vanishes, whatever its digits.
  const int largest = decimal ? 330 : 1100;
  const int smallest = decimal ? -360 : -1200;
  if (exponent > largest) return doubleFromBits(sign | kInfinityBits);
  if (exponent < smallest) return doubleFromBits(sign);

  BigNumber numerator(mantissa);
  BigNumber denominator(1);
  int binaryExponent = 0;
  if (decimal) {
    BigNumber& scaled = exponent >= 0 ? numerator : denominator;
    for (int i = 0; i < (exponent >= 0 ? exponent : -exponent); ++i) {
      scaled.multiplySmall(10);
    }
  } else {
    binaryExponent = exponent;
  }
  return doubleFromBits(
      sign | roundQuotientToDoubleBits(numerator, denominator, binaryExponent));
}

// Adds a digit to a mantissa, or counts it as a scale step once the
// mantissa can hold no more (never the case within 13 characters).
void accumulateDigit(uint64_t* mantissa, int* dropped, int digit, int base) {
  const uint64_t limit =
      (UINT64_MAX - static_cast<uint64_t>(base)) / static_cast<uint64_t>(base);
  if (*mantissa <= limit) {
    *mantissa =
        *mantissa * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  } else {
    ++*dropped;
  }
}

// An exponent's digits; saturates far beyond any meaningful exponent.
int readExponentDigits(const uint8_t* chars, int count, int* position) {
  int exponent = 0;
  while (*position < count && isDecimalDigit(chars[*position])) {
    if (exponent < 100000) exponent = exponent * 10 + (chars[*position] - '0');
    ++*position;
  }
  return exponent;
}

// An optional exponent: marker, optional sign and at least one digit. When
// the digits are missing the marker is not part of the number.
int readOptionalExponent(const uint8_t* chars, int count, int* position,
                         uint8_t marker) {
  int probe = *position;
  if (probe >= count || lowerAscii(chars[probe]) != marker) return 0;
  ++probe;
  bool negative = false;
  if (probe < count && (chars[probe] == '+' || chars[probe] == '-')) {
    negative = chars[probe] == '-';
    ++probe;
  }
  if (probe >= count || !isDecimalDigit(chars[probe])) return 0;
  const int exponent = readExponentDigits(chars, count, &probe);
  *position = probe;
  return negative ? -exponent : exponent;
}

bool matchesWord(const uint8_t* chars, int count, int position,
                 const char* word) {
  for (int i = 0; word[i] != '\0'; ++i) {
    if (position + i >= count) return false;
    if (lowerAscii(chars[position + i]) != static_cast<uint8_t>(word[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

namespace sct {

// A count field's characters as "%d" reads them: white space, one optional
// sign, then digits up to the first other character or the field's end. The
// value is reduced modulo 2^32 to a signed 32-bit number, as eleven digits
// can exceed the 32-bit range. Returns false when no digit is found.
bool convertCountField(const uint8_t (&field)[kCountFieldDigits],
                       int32_t* value) {
  return convertCountChars(field, kCountFieldDigits, value);
}

bool convertCountChars(const uint8_t* field, int count, int32_t* value) {
  int position = 0;
  while (position < count && isScanSpace(field[position])) {
    ++position;
  }
  bool negative = false;
  if (position < count && (field[position] == '+' || field[position] == '-')) {
    negative = field[position] == '-';
    ++position;
  }
  uint32_t magnitude = 0;  // arithmetic modulo 2^32
  bool found = false;
  while (position < count && isDecimalDigit(field[position])) {
    magnitude = magnitude * 10u + static_cast<uint32_t>(field[position] - '0');
    found = true;
    ++position;
  }
  if (!found) return false;
  if (negative) magnitude = 0u - magnitude;
  // The two's-complement reading of the low 32 bits, without relying on an
  // implementation-defined conversion.
  *value = magnitude <= INT32_MAX
               ? static_cast<int32_t>(magnitude)
               : static_cast<int32_t>(magnitude - 0x80000000u) + INT32_MIN;
  return true;
}

// A size field's characters as "%lf" reads them: white space, an optional
// sign, then a decimal number with optional "." and exponent, a hexadecimal
// number ("0x", optional "." and binary exponent "p"), "inf", "infinity" or
// "nan" with an optional "(...)". The longest prefix that forms a number is
// taken. Returns false when the characters begin no number.
bool convertSizeField(const uint8_t (&field)[kSizeFieldChars], double* value) {
  return convertSizeChars(field, kSizeFieldChars, value);
}

bool convertSizeChars(const uint8_t* chars, int count, double* value) {
  int position = 0;
  while (position < count && isScanSpace(chars[position])) ++position;
  bool negative = false;
  if (position < count && (chars[position] == '+' || chars[position] == '-')) {
    negative = chars[position] == '-';
    ++position;
  }
  const uint64_t sign = negative ? uint64_t{1} << 63 : 0;

  if (matchesWord(chars, count, position, "inf")) {
    *value = doubleFromBits(sign | kInfinityBits);
    return true;
  }
  if (matchesWord(chars, count, position, "nan")) {
    *value = doubleFromBits(sign | kInfinityBits | (uint64_t{1} << 51));
    return true;
  }

  const bool hexadecimal =
      position + 1 < count && chars[position] == '0' &&
      lowerAscii(chars[position + 1]) == 'x' &&
      ((position + 2 < count && hexDigitValue(chars[position + 2]) >= 0) ||
       (position + 3 < count && chars[position + 2] == '.' &&
        hexDigitValue(chars[position + 3]) >= 0));
  const int base = hexadecimal ? 16 : 10;
  if (hexadecimal) position += 2;

  auto digitValue = [base](uint8_t c) {
    return base == 16 ? hexDigitValue(c) : (isDecimalDigit(c) ? c - '0' : -1);
  };
  uint64_t mantissa = 0;
  int scale = 0;  // digits dropped from, or added behind, the mantissa
  bool found = false;
  while (position < count && digitValue(chars[position]) >= 0) {
    accumulateDigit(&mantissa, &scale, digitValue(chars[position]), base);
    found = true;
    ++position;
  }
  if (position < count && chars[position] == '.') {
    int probe = position + 1;
    while (probe < count && digitValue(chars[probe]) >= 0) {
      int dropped = 0;
      accumulateDigit(&mantissa, &dropped, digitValue(chars[probe]), base);
      if (dropped == 0) --scale;
      found = true;
      ++probe;
    }
    if (found) position = probe;
  }
  if (!found) return false;

  if (hexadecimal) {
    const int exponent = readOptionalExponent(chars, count, &position, 'p');
    *value = nearestDouble(mantissa, exponent + 4 * scale, false, negative);
  } else {
    const int exponent = readOptionalExponent(chars, count, &position, 'e');
    *value = nearestDouble(mantissa, exponent + scale, true, negative);
  }
  return true;
}

// "%d" into an 11-byte buffer bounded by its size, as snprintf does: at most
// ten characters and the terminator. Returns the number of characters.
int formatDecimal(int32_t value, char (&buffer)[11]) {
  char reversed[12];
  int length = 0;
  uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value)
                                 : static_cast<uint32_t>(value);
  do {
    reversed[length++] = static_cast<char>('0' + magnitude % 10u);
    magnitude /= 10u;
  } while (magnitude != 0);
  if (value < 0) reversed[length++] = '-';
  int written = 0;
  while (length > 0 && written < 10) buffer[written++] = reversed[--length];
  buffer[written] = '\0';
  return written;
}

uint64_t divide64(uint64_t numerator, uint64_t denominator,
                  uint64_t* remainder) {
  uint64_t quotient = 0;
  uint64_t rest = 0;
  for (int bit = 63; bit >= 0; --bit) {
    // rest stays below the denominator, so the shift cannot lose a bit
    // unless the denominator is above 2^63; then rest >= denominator is
    // tested before it could.
    const bool carry = (rest >> 63) != 0;
    rest = rest << 1 | (numerator >> bit & 1u);
    if (carry || rest >= denominator) {
      rest -= denominator;
      quotient |= uint64_t{1} << bit;
    }
  }
  if (remainder != nullptr) *remainder = rest;
  return quotient;
}

namespace {

// ".DDDDDDDDE+XX" from an eight-digit mantissa (10^7 to 10^8 - 1) and a
// decimal exponent from -99 to 99.
void writeSizeText(uint32_t mantissa, int exponent,
                   uint8_t (&field)[kSizeFieldChars]) {
  field[0] = '.';
  for (int i = 8; i >= 1; --i) {
    field[i] = static_cast<uint8_t>('0' + mantissa % 10u);
    mantissa /= 10u;
  }
  field[9] = 'E';
  field[10] = exponent < 0 ? '-' : '+';
  const int magnitude = exponent < 0 ? -exponent : exponent;
  field[11] = static_cast<uint8_t>('0' + magnitude / 10);
  field[12] = static_cast<uint8_t>('0' + magnitude % 10);
}

}  // namespace

bool formatSizeQuotient(uint64_t numerator, uint64_t denominator,
                        SizeRounding rounding,
                        uint8_t (&field)[kSizeFieldChars]) {
  if (numerator == 0 || denominator == 0) return false;
  // Nine significant digits, the ninth for rounding, and the decimal
  // exponent of the first: value = 0.d1 d2 ... x 10^exponent.
  uint8_t digits[20];
  int count = 0;
  int exponent = 0;
  uint64_t rest = 0;
  uint64_t integer = divide64(numerator, denominator, &rest);
  if (integer != 0) {
    uint8_t reversed[20];
    int length = 0;
    while (integer != 0) {
      uint64_t digit = 0;
      integer = divide64(integer, 10, &digit);
      reversed[length++] = static_cast<uint8_t>(digit);
    }
    exponent = length;
    while (length > 0) digits[count++] = reversed[--length];
  }
  while (count < 9) {
    // rest < denominator, so 10 x rest fits unless the denominator is
    // beyond 2^60, far above anything a size is formed from.
    if (rest > UINT64_MAX / 10) return false;
    rest *= 10;
    uint8_t digit = 0;
    while (rest >= denominator) {
      rest -= denominator;
      ++digit;
    }
    if (count == 0 && digit == 0) {
      if (--exponent < -99) return false;  // a leading zero
      continue;
    }
    digits[count++] = digit;
  }
  uint32_t mantissa = 0;
  for (int i = 0; i < 8; ++i) mantissa = mantissa * 10u + digits[i];
  if (rounding == SizeRounding::kNearest && digits[8] >= 5) ++mantissa;
  if (mantissa == 100000000u) {
    mantissa = 10000000u;
    ++exponent;
  }
  if (exponent > 99) return false;
  writeSizeText(mantissa, exponent, field);
  return true;
}

bool stepSizeTextDown(uint8_t (&field)[kSizeFieldChars]) {
  int exponent = (field[11] - '0') * 10 + (field[12] - '0');
  if (field[10] == '-') exponent = -exponent;
  uint32_t mantissa = 0;
  for (int i = 1; i <= 8; ++i) mantissa = mantissa * 10u + (field[i] - '0');
  if (--mantissa < 10000000u) {
    // .10000000 less one unit is .99999999 of the next lower power of ten.
    if (exponent == -99) return false;
    mantissa = 99999999u;
    --exponent;
  }
  writeSizeText(mantissa, exponent, field);
  return true;
}

}  // namespace sct
