// Pixel memory for host bitmaps: kept apart from the filter blocks so that
// it is never reported as a filter's leak.
#ifndef HOST_KERNEL_PIXEL_MEMORY_H
#define HOST_KERNEL_PIXEL_MEMORY_H

#include <cstdint>

namespace host_kernel {

// Whether a block of this many bytes can be asked of the system at all: it
// must fit the address space and the machine's memory. Larger requests are
// refused up front rather than handed to an allocator that might promise
// memory it cannot deliver.
bool fitsInMemory(std::uint64_t byteCount);

// Zeroed pixel memory, or null.
std::uint8_t* allocatePixels(std::uint64_t byteCount);

// Releases pixel memory from allocatePixels. Returns false, releasing
// nothing, for any other address (null included).
bool releasePixels(const std::uint8_t* pixels);

}  // namespace host_kernel

#endif
