#include "unicode.h"

#include <stdint.h>
#include <stdio.h>

namespace sct {

namespace {

// The first unit of a lone low surrogate that stands for a byte; the byte
// is added to it.
constexpr char16_t kByteUnits = 0xDC00;

// The sequence `text` starts with: its length and the value in
// `codePoint`, or 0 when it is not well-formed UTF-8.
size_t decodeSequence(std::string_view text, uint32_t* codePoint) {
  if (text.empty()) return 0;
  const auto lead = static_cast<uint8_t>(text[0]);
  size_t length = 0;
  uint32_t smallest = 0;  // below this the sequence is overlong
  if (lead < 0x80) {
    *codePoint = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    *codePoint = lead & 0x1Fu;
    length = 2;
    smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    *codePoint = lead & 0x0Fu;
    length = 3;
    smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    *codePoint = lead & 0x07u;
    length = 4;
    smallest = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    const auto next = static_cast<uint8_t>(text[i]);
    if ((next & 0xC0) != 0x80) return 0;
    *codePoint = (*codePoint << 6) | (next & 0x3Fu);
  }
  if (*codePoint < smallest || *codePoint > 0x10FFFF) return 0;
  if (*codePoint >= 0xD800 && *codePoint <= 0xDFFF) return 0;
  return length;
}

}  // namespace

size_t utf8SequenceLength(std::string_view text) {
  uint32_t codePoint = 0;
  return decodeSequence(text, &codePoint);
}

std::optional<std::u16string> utf8ToUtf16(std::string_view bytes) {
  std::u16string result;
  result.reserve(bytes.size());
  size_t position = 0;
  while (position < bytes.size()) {
    uint32_t codePoint = 0;
    const size_t length = decodeSequence(bytes.substr(position), &codePoint);
    if (length == 0) {
      // One unit a byte, and the next byte looked at afresh: a sequence cut
      // short leaves the byte that cut it to be read as what it is.
      result.push_back(static_cast<char16_t>(
          kByteUnits + static_cast<uint8_t>(bytes[position])));
      ++position;
      continue;
    }
    // A NUL would end the name early on the way back to the system.
    if (codePoint == 0) return std::nullopt;
    if (codePoint < 0x10000) {
      result.push_back(static_cast<char16_t>(codePoint));
    } else {
      codePoint -= 0x10000;
      result.push_back(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
      result.push_back(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
    }
    position += length;
  }
  return result;
}

std::string printableName(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  size_t position = 0;
  while (position < bytes.size()) {
    const size_t length = utf8SequenceLength(bytes.substr(position));
    if (length > 0) {
      text.append(bytes.substr(position, length));
      position += length;
      continue;
    }
    char escape[8];
    snprintf(escape, sizeof escape, "\\x%02X",
             static_cast<unsigned>(static_cast<uint8_t>(bytes[position])));
    text += escape;
    ++position;
  }
  return text;
}

}  // namespace sct
