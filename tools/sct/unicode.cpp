/*
 * Decodes one UTF-8 sequence per pass, validates it, and appends one or two UTF-16 units. The lead
 * byte sets the sequence length and the smallest value that length may encode; any violation
 * rejects the whole string.
 */
#include "unicode.h"

#include <stdint.h>

namespace sct {

std::optional<std::u16string> utf8ToUtf16(std::string_view utf8) {
  std::u16string result;
  // Enough for any input, since no sequence yields more units than it has bytes.
  result.reserve(utf8.size());
  size_t position = 0;
  while (position < utf8.size()) {
    const auto lead = static_cast<uint8_t>(utf8[position]);
    uint32_t codePoint = 0;
    size_t length = 0;
    uint32_t smallest = 0;  // below this the sequence is overlong
    // A NUL would end the name early on the way back to the system.
    if (lead == 0) return std::nullopt;
    if (lead < 0x80) {
      codePoint = lead;
      length = 1;
    } else if ((lead & 0xE0) == 0xC0) {
      codePoint = lead & 0x1Fu;
      length = 2;
      smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      codePoint = lead & 0x0Fu;
      length = 3;
      smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      codePoint = lead & 0x07u;
      length = 4;
      smallest = 0x10000;
    } else {
      return std::nullopt;
    }
    if (utf8.size() - position < length) return std::nullopt;
    for (size_t i = 1; i < length; ++i) {
      const auto next = static_cast<uint8_t>(utf8[position + i]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      codePoint = (codePoint << 6) | (next & 0x3Fu);
    }
    // C0 80, for example, decodes to 0, below the minimum of 0x80, so it cannot slip a NUL past
    // the lead-byte test.
    if (codePoint < smallest || codePoint > 0x10FFFF ||
        (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
      return std::nullopt;
    }
    if (codePoint < 0x10000) {
      result.push_back(static_cast<char16_t>(codePoint));
    } else {
      // U+1F600 leaves 0xF600, which splits into D83D and DE00.
      codePoint -= 0x10000;
      result.push_back(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
      result.push_back(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
    }
    position += length;
  }
  return result;
}

}  // namespace sct
