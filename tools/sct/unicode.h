// File names cross the filter boundary as UTF-16; the command line gives
// them as UTF-8.
#ifndef TOOLS_SCT_UNICODE_H
#define TOOLS_SCT_UNICODE_H

#include <optional>
#include <string>
#include <string_view>

namespace sct {

// The UTF-16 form of `utf8`, or nothing when it is not well-formed UTF-8
// (overlong forms, surrogates and values above U+10FFFF are refused, so a
// name converts back to exactly the bytes it came from) or holds a NUL.
std::optional<std::u16string> utf8ToUtf16(std::string_view utf8);

}  // namespace sct

#endif
