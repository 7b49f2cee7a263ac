// The SCT header's number fields, converted and formatted without the C
// library (number_fields.cpp).
//
//   count field  12 bytes: "+", then 11 characters of a decimal integer
//   size field   14 bytes: "+", then 13 characters of a floating-point number
//
// Each conversion takes exactly the characters behind the sign byte, never
// a byte beyond them.
#ifndef SCT_NUMBER_FIELDS_H
#define SCT_NUMBER_FIELDS_H

#include <stdint.h>

namespace sct {

constexpr int32_t kCountFieldDigits = 11;
constexpr int32_t kSizeFieldChars = 13;

// The 11 characters as "%d" reads them, reduced modulo 2^32 to a signed
// 32-bit value. Returns false when they hold no number.
bool convertCountField(const uint8_t (&field)[kCountFieldDigits],
                       int32_t* value);

// The 13 characters as "%lf" reads them, as the nearest double. Returns
// false when they hold no number.
bool convertSizeField(const uint8_t (&field)[kSizeFieldChars], double* value);

// The same conversions over `count` characters: a field read leniently
// whose number begins in its sign byte.
bool convertCountChars(const uint8_t* field, int count, int32_t* value);
bool convertSizeChars(const uint8_t* chars, int count, double* value);

// "%d" into an 11-byte buffer bounded by its size. Returns the number of
// characters before the terminator.
int formatDecimal(int32_t value, char (&buffer)[11]);

// The 13 characters of a size field in the form the format's own files use,
// ".DDDDDDDDE+XX": 0.DDDDDDDD x 10^exponent, eight significant digits. Both
// numbers must be above 0, with a quotient from 1e-99 to below 1e99;
// returns false for any other.
enum class SizeRounding { kNearest, kDown };
bool formatSizeQuotient(uint64_t numerator, uint64_t denominator,
                        SizeRounding rounding,
                        uint8_t (&field)[kSizeFieldChars]);

// The next smaller text of that form: one unit less in the eighth digit.
// Returns false when there is none (the exponent would fall below -99).
bool stepSizeTextDown(uint8_t (&field)[kSizeFieldChars]);

// numerator / denominator and its remainder (when `remainder` is not null),
// for a denominator above 0. Shift and subtract: the compiler would call a
// helper of its runtime for a 64-bit division on 32-bit x86, and the module
// links no runtime.
uint64_t divide64(uint64_t numerator, uint64_t denominator,
                  uint64_t* remainder);

}  // namespace sct

#endif
