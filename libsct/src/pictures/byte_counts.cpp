/*
 * Formats byte counts as text for messages, either exact or rounded to a binary unit.
 */
#include "byte_counts.h"

#include <stdio.h>
#include <string.h>

namespace sct {

std::string groupedNumber(uint64_t value) {
  std::string digits = std::to_string(value);
  // Working from the right keeps the positions still to come valid: 1234567 becomes 1234,567, then
  // 1,234,567.
  for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

std::string memorySizeText(uint64_t bytes) {
  static const char* const kUnits[] = {"KiB", "MiB", "GiB",
                                       "TiB", "PiB", "EiB"};
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  size_t unit = 0;
  double amount = static_cast<double>(bytes) / 1024;
  while (amount >= 1024 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
    amount /= 1024;
    ++unit;
  }
  char text[32];
  snprintf(text, sizeof text, "%.1f", amount);
  const size_t length = strlen(text);
  // 8388608 bytes print as 8.0 and lose the last two characters, giving "8 MiB".
  if (length > 2 && strcmp(text + length - 2, ".0") == 0) {
    text[length - 2] = '\0';
  }
  return std::string(text) + " " + kUnits[unit];
}

}  // namespace sct
