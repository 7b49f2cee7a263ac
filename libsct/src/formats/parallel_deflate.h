// Deflate on every core for one large image: pieces of it (TIFF strips,
// bands of PNG rows) are prepared and compressed on worker threads and
// handed to the writer in file order, with only a few pieces ahead of the
// writer held in memory at any time.
#ifndef LIBSCT_PARALLEL_DEFLATE_H
#define LIBSCT_PARALLEL_DEFLATE_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <vector>

namespace sct {

// How hard and on how many threads an output is compressed.
struct CompressionSettings {
  // 1 (fastest) to 9 (smallest); 0 or less: the format's usual default.
  int level = 0;
  // Threads for this one image, the calling thread among them; at least 1.
  unsigned threads = 1;
};

constexpr int kMinimumCompressionLevel = 1;
constexpr int kMaximumCompressionLevel = 9;
constexpr int kDefaultCompressionLevel = 6;

// The level to use: `settings.level`, or the default when it is not set.
int compressionLevel(const CompressionSettings& settings);

// Calls make(index, bytes) for every piece from 0 to count - 1, on up to
// `threads` threads at once, and deliver(index, bytes) on the calling thread
// for each in order. An exception from either stops the work and reaches the
// caller once every thread has stopped.
void makeInOrder(
    size_t count, unsigned threads,
    const std::function<void(size_t, std::vector<uint8_t>&)>& make,
    const std::function<void(size_t, std::vector<uint8_t>&)>& deliver);

// A zlib stream (RFC 1950) of `size` bytes at `level`, through libdeflate:
// a TIFF deflate strip.
void zlibCompress(const uint8_t* data, size_t size, int level,
                  std::vector<uint8_t>& out);

// One piece of a zlib stream cut into bands compressed on their own: the raw
// deflate data of `size` bytes at `level`, primed with `dictionary` (the
// stream's bytes just before the band, up to 32 KiB), ended on a byte
// boundary by a sync flush, or with the final block when `last` is set. The
// pieces of all bands between a zlib header and the combined Adler-32 make
// one valid stream.
void deflateBand(const uint8_t* data, size_t size, const uint8_t* dictionary,
                 size_t dictionarySize, int level, bool last,
                 std::vector<uint8_t>& out);

// The zlib stream's two header bytes for `level`, and its trailer: the
// Adler-32 of all the stream's bytes, most significant byte first.
void zlibHeader(int level, std::vector<uint8_t>& out);
uint32_t adler32Of(const uint8_t* data, size_t size);
uint32_t adler32Combine(uint32_t first, uint32_t second, size_t secondSize);
void zlibTrailer(uint32_t adler, std::vector<uint8_t>& out);

}  // namespace sct

#endif
