// UTF-16 text as the host receives it: file names and the source-file tags
// that filters attach to their allocations.
#ifndef HOST_KERNEL_UTF16_H
#define HOST_KERNEL_UTF16_H

#include <cstddef>
#include <string>

namespace host_kernel {

// What to do with a surrogate that has no partner.
enum class Utf16Policy {
  // A file name must mean exactly one path. A name's bytes that are not
  // UTF-8 reach the host as lone low surrogates U+DC80 to U+DCFF, one a byte,
  // and become those bytes again; any other unpaired surrogate refuses it.
  kFileName,
  kReplace  // U+FFFD stands in: a diagnostic tag only has to be readable
};

// Converts NUL-terminated UTF-16 to UTF-8 in `utf8`. Text longer than
// `maximumUnits` code units is refused under either policy, so that an
// unterminated string cannot be followed through all of memory. Returns
// false for a null pointer, for text that is too long, and under kFileName
// for an unpaired surrogate that stands for no byte.
bool utf16ToUtf8(const char16_t* text, std::size_t maximumUnits,
                 Utf16Policy policy, std::string* utf8);

// Whether NUL-terminated UTF-16 is not null, no longer than `maximumUnits`
// code units, and holds no unpaired surrogate at all, not even one that
// kFileName takes as a byte.
bool isWellFormedUtf16(const char16_t* text, std::size_t maximumUnits);

}  // namespace host_kernel

#endif
