// Host bitmaps: pixel memory, row copies, the gray palette.
#include <cstdint>
#include <cstring>

#include "host/kernel.h"
#include "host/kernel/host_services.h"
#include "host/kernel/pixel_memory.h"

namespace host_kernel {
namespace {

// The state of a bitmap without pixels, whether it never had any, lost them
// to a failed set-up or gave them back. The fields the filter owns (flags,
// rowOrder, colorOrder) and the descriptor size are not the kernel's to
// clear.
void makeEmpty(FltBitmap* bitmap) {
  bitmap->width = 0;
  bitmap->height = 0;
  bitmap->bitsPerPixel = 0;
  bitmap->bytesPerLine = 0;
  bitmap->pixels = nullptr;
  bitmap->pixelBytes = 0;
  bitmap->paletteSize = 0;
}

// Bytes of one stored line: the bits of a row taken up to a whole number of
// 32-bit words. width * bitsPerPixel is at most (2^31 - 1) * 32 < 2^36, so
// 64 bits cannot overflow; the result must then fit the int32 field.
bool lineBytes(std::int32_t width, std::int32_t bitsPerPixel,
               std::int32_t* bytesPerLine) {
  const std::uint64_t bits = static_cast<std::uint64_t>(width) *
                             static_cast<std::uint64_t>(bitsPerPixel);
  const std::uint64_t bytes = (bits + 31) / 32 * 4;
  if (bytes > INT32_MAX) return false;
  *bytesPerLine = static_cast<std::int32_t>(bytes);
  return true;
}

bool supportedDepth(std::int32_t bitsPerPixel) {
  return bitsPerPixel == 8 || bitsPerPixel == 24 || bitsPerPixel == 32;
}

// The calling thread's bitmaps whose rows come from a source. Plain data,
// so that a thread's table needs no construction or destruction.
struct RowSourceEntry {
  FltBitmap* bitmap;
  HostRowSource source;
  void* context;
};
constexpr int kRowSources = 4;
thread_local RowSourceEntry rowSources[kRowSources];

RowSourceEntry* rowSourceOf(const FltBitmap* bitmap) {
  for (RowSourceEntry& entry : rowSources) {
    if (entry.bitmap != nullptr && entry.bitmap == bitmap) return &entry;
  }
  return nullptr;
}

}  // namespace
}  // namespace host_kernel

FLT_EXTERN_C HOST_KERNEL_API int32_t FLT_CALL
hostInitBitmap(FltBitmap* bitmap, uint32_t structSize, int32_t width,
               int32_t height, int32_t bitsPerPixel) {
  if (bitmap == nullptr) return 0;
  // Whatever comes next, the old pixels are of no more use.
  host_kernel::releasePixels(bitmap->pixels);
  host_kernel::makeEmpty(bitmap);

  if (!host_kernel::supportedDepth(bitsPerPixel)) return 0;
  if (width < 1 || height < 1) return 0;
  int32_t bytesPerLine = 0;
  if (!host_kernel::lineBytes(width, bitsPerPixel, &bytesPerLine)) return 0;
  // Both factors are below 2^31, so the product fits 64 bits.
  const uint64_t pixelBytes =
      static_cast<uint64_t>(bytesPerLine) * static_cast<uint64_t>(height);
  uint8_t* pixels = host_kernel::allocatePixels(pixelBytes);
  if (pixels == nullptr) return 0;

  bitmap->structSize = structSize;
  bitmap->width = width;
  bitmap->height = height;
  bitmap->bitsPerPixel = bitsPerPixel;
  bitmap->bytesPerLine = bytesPerLine;
  bitmap->pixels = pixels;
  bitmap->pixelBytes = pixelBytes;
  return 1;
}

FLT_EXTERN_C HOST_KERNEL_API int32_t FLT_CALL hostGetBitmapRow(
    FltBitmap* bitmap, void* buffer, int32_t row, int32_t byteCount) {
  if (bitmap == nullptr) return 0;
  if (const host_kernel::RowSourceEntry* entry =
          host_kernel::rowSourceOf(bitmap)) {
    if (row < 0 || row >= bitmap->height) return 0;
    if (byteCount < 0 || byteCount > bitmap->bytesPerLine) return 0;
    if (byteCount == 0) return 1;
    if (buffer == nullptr) return 0;
    return entry->source(entry->context, buffer, row, byteCount);
  }
  if (bitmap->pixels == nullptr) return 0;
  if (row < 0 || row >= bitmap->height) return 0;
  if (byteCount < 0 || byteCount > bitmap->bytesPerLine) return 0;
  // The descriptor is the host's and could have been changed since the
  // set-up; the row must still lie inside the pixel memory.
  const uint64_t rowStart =
      static_cast<uint64_t>(row) * static_cast<uint64_t>(bitmap->bytesPerLine);
  if (rowStart + static_cast<uint64_t>(byteCount) > bitmap->pixelBytes) {
    return 0;
  }
  if (byteCount == 0) return 1;
  if (buffer == nullptr) return 0;
  std::memcpy(buffer, bitmap->pixels + rowStart,
              static_cast<std::size_t>(byteCount));
  return 1;
}

FLT_EXTERN_C HOST_KERNEL_API int32_t FLT_CALL
hostPrepareGrayBitmap(FltBitmap* bitmap) {
  if (bitmap == nullptr || bitmap->bitsPerPixel != 8) return 0;
  // Gray levels as 0x00RRGGBB with equal red, green and blue.
  for (uint32_t level = 0; level < 256; ++level) {
    bitmap->palette[level] = level * 0x010101u;
  }
  bitmap->paletteSize = 256;
  return 1;
}

bool hostAttachRowSource(FltBitmap* bitmap, HostRowSource source,
                         void* context) {
  if (bitmap == nullptr || source == nullptr) return false;
  host_kernel::RowSourceEntry* entry = host_kernel::rowSourceOf(bitmap);
  for (host_kernel::RowSourceEntry& free : host_kernel::rowSources) {
    if (entry == nullptr && free.bitmap == nullptr) entry = &free;
  }
  if (entry == nullptr) return false;
  *entry = {bitmap, source, context};
  return true;
}

void hostDetachRowSource(FltBitmap* bitmap) {
  if (bitmap == nullptr) return;
  if (host_kernel::RowSourceEntry* entry = host_kernel::rowSourceOf(bitmap)) {
    *entry = {nullptr, nullptr, nullptr};
  }
}

bool hostReleaseBitmap(FltBitmap* bitmap) {
  if (bitmap == nullptr) return false;
  if (!host_kernel::releasePixels(bitmap->pixels)) return false;
  host_kernel::makeEmpty(bitmap);
  return true;
}
