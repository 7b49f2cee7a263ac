// Row conversions between the pixel layouts the tool meets, each for one
// fixed pixel shape, with no channel order decided inside the loop. On
// x86-64 processors with SSSE3 a byte shuffle moves 16 bytes at a time;
// elsewhere a plain loop does the same.
#ifndef LIBSCT_PIXEL_ROWS_H
#define LIBSCT_PIXEL_ROWS_H

#include <stddef.h>
#include <stdint.h>

namespace sct {

// Three-byte pixels with the first and third byte exchanged: blue, green,
// red to red, green, blue and back. `from` may be `to` itself.
void swapOuterBytes3(const uint8_t* from, uint8_t* to, size_t pixels);

// Four-byte blue, green, red, x pixels to red, green, blue triples.
void bgrxToRgb(const uint8_t* from, uint8_t* to, size_t pixels);

// Four-byte blue, green, red, x pixels to blue, green, red triples.
void bgrxToBgr(const uint8_t* from, uint8_t* to, size_t pixels);

// One-byte gray levels to triples of that level.
void grayToTriples(const uint8_t* from, uint8_t* to, size_t pixels);

}  // namespace sct

#endif
