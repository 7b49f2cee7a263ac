/*
 * Walks NUL-terminated UTF-16 one code point at a time, either converting it to UTF-8 or only
 * judging whether it is well formed. Both walks join surrogate pairs first, so a surrogate that
 * reaches the later test has no partner. The converter then lets the policy decide; the checker
 * refuses.
 */
#include "host/kernel/utf16.h"

#include <cstdint>

namespace host_kernel {
namespace {

bool isHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
// Below 0x80 a byte is ASCII and always UTF-8, so no unit stands for it.
bool isEscapedByte(char32_t unit) { return unit >= 0xDC80 && unit <= 0xDCFF; }

// Expects a code point up to 0x10FFFF and checks nothing itself. U+20AC takes the three-byte
// branch and gives E2 82 AC.
void appendUtf8(char32_t codePoint, std::string* utf8) {
  if (codePoint < 0x80) {
    utf8->push_back(static_cast<char>(codePoint));
  } else if (codePoint < 0x800) {
    utf8->push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
    utf8->push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else if (codePoint < 0x10000) {
    utf8->push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
    utf8->push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    utf8->push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else {
    utf8->push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
    utf8->push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
    utf8->push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    utf8->push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  }
}

}  // namespace

bool utf16ToUtf8(const char16_t* text, std::size_t maximumUnits,
                 Utf16Policy policy, std::string* utf8) {
  // Cleared before any check, so a null pointer leaves it empty; a later refusal leaves the part
  // converted so far.
  utf8->clear();
  if (text == nullptr) return false;
  constexpr char32_t kReplacement = 0xFFFD;
  std::size_t index = 0;
  while (text[index] != 0) {
    // Tested after the NUL, so text of exactly `maximumUnits` units passes and the unit at that
    // index is still read.
    if (index >= maximumUnits) return false;
    const char32_t unit = text[index];
    if (isHighSurrogate(unit) && isLowSurrogate(text[index + 1])) {
      // The pair is only looked at together; a high surrogate before the
      // terminating NUL reads the NUL, never past it.
      if (index + 1 >= maximumUnits) return false;
      const char32_t low = text[index + 1];
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      appendUtf8(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), utf8);
      index += 2;
      continue;
    }
    if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
      if (policy == Utf16Policy::kReplace) {
        appendUtf8(kReplacement, utf8);
      } else if (isEscapedByte(unit)) {
        // Appended raw, not encoded: U+DCE9 becomes the single byte E9, so the result need not be
        // valid UTF-8.
        utf8->push_back(static_cast<char>(unit - 0xDC00));
      } else {
        return false;
      }
    } else {
      appendUtf8(unit, utf8);
    }
    ++index;
  }
  return true;
}

bool isWellFormedUtf16(const char16_t* text, std::size_t maximumUnits) {
  if (text == nullptr) return false;
  std::size_t index = 0;
  while (text[index] != 0) {
    if (index >= maximumUnits) return false;
    const char32_t unit = text[index];
    // Skipping both units keeps the low half from being taken for an unpaired one.
    if (isHighSurrogate(unit) && isLowSurrogate(text[index + 1])) {
      if (index + 1 >= maximumUnits) return false;
      index += 2;
      continue;
    }
    if (isHighSurrogate(unit) || isLowSurrogate(unit)) return false;
    ++index;
  }
  return true;
}

}  // namespace host_kernel
