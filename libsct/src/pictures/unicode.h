// File names cross the filter boundary as UTF-16; the command line gives
// them as the system's bytes, which are UTF-8 where they are text at all.
#ifndef LIBSCT_UNICODE_H
#define LIBSCT_UNICODE_H

#include <stddef.h>

#include <optional>
#include <string>
#include <string_view>

namespace sct {

// The length of the well-formed UTF-8 sequence that `text` starts with, or 0
// when it starts with none: a lone continuation byte, a lead byte without
// all its continuations, an overlong form, an encoded surrogate, a value
// above U+10FFFF, a byte 0xF8 to 0xFF, or empty text. A NUL is one byte of
// UTF-8 like any other ASCII character.
size_t utf8SequenceLength(std::string_view text);

// The UTF-16 form of a file name's bytes. UTF-8 converts as it is; every
// other byte (each byte of an ill-formed sequence, and each byte of an
// encoded surrogate, which UTF-8 does not allow) becomes the lone low
// surrogate U+DC00 + byte, U+DC80 to U+DCFF, and the host kernel gives the
// system that byte again. The UTF-8 form of U+DC80 itself is three bytes
// and so three units, so that no two names share a UTF-16 form and each
// comes back as exactly the bytes it was. Nothing for a name that holds a
// NUL, which no path can.
std::optional<std::u16string> utf8ToUtf16(std::string_view bytes);

// A file name as the tool's messages show it: UTF-8 as it is, each byte of
// anything else as "\xE9", so that a terminal shows which bytes they were.
std::string printableName(std::string_view bytes);

}  // namespace sct

#endif
