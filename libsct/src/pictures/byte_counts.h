// How the tool writes counts of bytes in its messages: the bytes of a file
// to the byte, grouped by thousands ("ends after 1,234 bytes"), and memory
// in the binary units SCT_MEMORY_LIMIT is written in ("8 MiB" for 8M).
#ifndef LIBSCT_BYTE_COUNTS_H
#define LIBSCT_BYTE_COUNTS_H

#include <stdint.h>

#include <string>

namespace sct {

// 1234567 as "1,234,567".
std::string groupedNumber(uint64_t value);

// "512 bytes", "8 MiB", "1.5 GiB": one decimal at most, none when it is 0.
std::string memorySizeText(uint64_t bytes);

}  // namespace sct

#endif
