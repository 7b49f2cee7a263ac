// Deflate on every core for one large image: pieces of it (TIFF strips,
// bands of PNG rows) are prepared and compressed on worker threads and
// handed to the writer in file order, with only a few pieces ahead of the
// writer held in memory at any time.
#ifndef LIBSCT_PARALLEL_DEFLATE_H
#define LIBSCT_PARALLEL_DEFLATE_H

#include <stddef.h>
#include <stdint.h>

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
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

// makeInOrder for the pieces of an image whose rows arrive one at a time,
// from the top, while they arrive: the pieces are made and delivered on a
// thread of the object's own (and the helpers makeInOrder takes), each
// once its rows are in, from a ring that holds a few pieces' rows. Piece i
// is rows [i * pieceRows, (i + 1) * pieceRows) of `height`, and its maker
// may also read the `lookBehind` rows before it. With one thread there is
// no other to hand the work to: each piece is made and delivered by the
// push that completes it, on the caller's thread.
class StreamedPieces {
 public:
  using RowAt = std::function<const uint8_t*(int32_t row)>;
  using Make =
      std::function<void(size_t piece, const RowAt& rowAt,
                         std::vector<uint8_t>& out)>;
  using Deliver = std::function<void(size_t piece, std::vector<uint8_t>& out)>;

  // The rows the ring holds for `threads` threads.
  static size_t ringRows(int32_t height, int32_t pieceRows, int32_t lookBehind,
                         unsigned threads);

  StreamedPieces(int32_t height, int32_t pieceRows, int32_t lookBehind,
                 size_t rowBytes, unsigned threads, Make make,
                 Deliver deliver);
  StreamedPieces(const StreamedPieces&) = delete;
  StreamedPieces& operator=(const StreamedPieces&) = delete;
  // Stops work that has not finished, and waits for its threads.
  ~StreamedPieces();

  // The next row, `rowBytes` of it; waits while the ring is full. Throws
  // what making or delivering a piece threw.
  void push(const uint8_t* row);
  // Waits until every piece is delivered; throws what the work threw.
  void finish();

 private:
  void work(const Make& make, const Deliver& deliver);
  void makeHere(size_t piece);
  int32_t firstRowNeeded() const;

  const int32_t height_;
  const int32_t pieceRows_;
  const int32_t lookBehind_;
  const size_t rowBytes_;
  const size_t pieces_;
  const unsigned threads_;
  const size_t capacity_;  // rows in the ring
  std::vector<uint8_t> ring_;
  std::mutex mutex_;
  std::condition_variable rowsArrived_;  // the makers wait for their rows
  std::condition_variable roomFreed_;    // the rows' giver waits for room
  int32_t pushed_ = 0;
  std::vector<bool> made_;
  size_t lowestUnmade_ = 0;
  bool stopping_ = false;
  bool done_ = false;
  std::exception_ptr error_;
  // Kept for the pieces made on the caller's thread (one thread only).
  Make make_;
  Deliver deliver_;
  std::vector<uint8_t> piece_;
  std::thread thread_;
};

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
