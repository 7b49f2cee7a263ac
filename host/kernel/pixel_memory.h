// Pixel memory for host bitmaps: kept apart from the filter blocks so that
// it is never reported as a filter's leak.
#ifndef HOST_KERNEL_PIXEL_MEMORY_H
#define HOST_KERNEL_PIXEL_MEMORY_H

#include <cstdint>

namespace host_kernel {

// Zeroed pixel memory, or null.
std::uint8_t* allocatePixels(std::uint64_t byteCount);

// Releases pixel memory from allocatePixels. Returns false, releasing
// nothing, for any other address (null included).
bool releasePixels(const std::uint8_t* pixels);

}  // namespace host_kernel

#endif
