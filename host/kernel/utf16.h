// UTF-16 text as the host receives it: file names and the source-file tags
// that filters attach to their allocations.
#ifndef HOST_KERNEL_UTF16_H
#define HOST_KERNEL_UTF16_H

#include <cstddef>
#include <string>

namespace host_kernel {

// What to do with a surrogate that has no partner.
enum class Utf16Policy {
  kRefuse,  // the text is refused: a file name must mean exactly one path
  kReplace  // U+FFFD stands in: a diagnostic tag only has to be readable
};

// Converts NUL-terminated UTF-16 to UTF-8 in `utf8`. Text longer than
// `maximumUnits` code units is refused under either policy, so that an
// unterminated string cannot be followed through all of memory. Returns
// false for a null pointer, for text that is too long, and under kRefuse for
// an unpaired surrogate.
bool utf16ToUtf8(const char16_t* text, std::size_t maximumUnits,
                 Utf16Policy policy, std::string* utf8);

// Whether NUL-terminated UTF-16 would convert under kRefuse: not null, no
// longer than `maximumUnits` code units, and no unpaired surrogate.
bool isWellFormedUtf16(const char16_t* text, std::size_t maximumUnits);

}  // namespace host_kernel

#endif
