#include "parallel_deflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <string.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace sct {

int compressionLevel(const CompressionSettings& settings) {
  if (settings.level <= 0) return kDefaultCompressionLevel;
  return std::clamp(settings.level, kMinimumCompressionLevel,
                    kMaximumCompressionLevel);
}

namespace {

// The pieces made and not yet delivered, and who may take which next.
class Pipeline {
 public:
  Pipeline(size_t count, unsigned threads,
           const std::function<void(size_t, std::vector<uint8_t>&)>& make,
           const std::function<void(size_t, std::vector<uint8_t>&)>& deliver)
      : count_(count),
        // A few pieces ahead of the writer per thread keep every thread
        // busy while a slow piece is finished, or while the writing thread
        // makes one itself, without holding the image (two pieces a thread
        // measurably left threads waiting).
        window_(4 * static_cast<size_t>(threads)),
        made_(count),
        ready_(count, false),
        make_(make),
        deliver_(deliver) {}

  // Helps on a worker thread until there is nothing left to make.
  void help() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return stop_ || mayClaim(); });
      if (stop_ || claimed_ == count_) return;
      makeOne(lock);
    }
  }

  // Delivers every piece in order on the calling thread, making pieces
  // itself while the next one is not ready.
  void deliverAll() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_ && delivered_ < count_) {
      if (ready_[delivered_]) {
        std::vector<uint8_t> bytes = std::move(made_[delivered_]);
        lock.unlock();
        try {
          deliver_(delivered_, bytes);
        } catch (...) {
          lock.lock();
          fail(std::current_exception());
          break;
        }
        lock.lock();
        ++delivered_;
        changed_.notify_all();
      } else if (mayClaim()) {
        makeOne(lock);
      } else {
        changed_.wait(lock);
      }
    }
    stop_ = true;
    changed_.notify_all();
  }

  void rethrow() {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  bool mayClaim() const {
    return claimed_ < count_ && claimed_ < delivered_ + window_;
  }

  void makeOne(std::unique_lock<std::mutex>& lock) {
    const size_t index = claimed_++;
    lock.unlock();
    std::vector<uint8_t> bytes;
    std::exception_ptr error;
    try {
      make_(index, bytes);
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    if (error) {
      fail(error);
      return;
    }
    made_[index] = std::move(bytes);
    ready_[index] = true;
    changed_.notify_all();
  }

  void fail(std::exception_ptr error) {
    if (!error_) error_ = error;
    stop_ = true;
    changed_.notify_all();
  }

  const size_t count_;
  const size_t window_;
  std::vector<std::vector<uint8_t>> made_;
  std::vector<bool> ready_;
  const std::function<void(size_t, std::vector<uint8_t>&)>& make_;
  const std::function<void(size_t, std::vector<uint8_t>&)>& deliver_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t claimed_ = 0;
  size_t delivered_ = 0;
  bool stop_ = false;
  std::exception_ptr error_;
};

}  // namespace

void makeInOrder(
    size_t count, unsigned threads,
    const std::function<void(size_t, std::vector<uint8_t>&)>& make,
    const std::function<void(size_t, std::vector<uint8_t>&)>& deliver) {
  const size_t helpers =
      std::min<size_t>(std::max(1u, threads), std::max<size_t>(1, count)) - 1;
  if (helpers == 0) {
    std::vector<uint8_t> bytes;
    for (size_t index = 0; index < count; ++index) {
      bytes.clear();
      make(index, bytes);
      deliver(index, bytes);
    }
    return;
  }
  Pipeline pipeline(count, static_cast<unsigned>(helpers + 1), make, deliver);
  std::vector<std::thread> workers;
  for (size_t helper = 0; helper < helpers; ++helper) {
    try {
      workers.emplace_back([&pipeline] { pipeline.help(); });
    } catch (const std::system_error&) {
      break;  // fewer threads than asked; the work gets done all the same
    }
  }
  pipeline.deliverAll();
  for (std::thread& worker : workers) worker.join();
  pipeline.rethrow();
}

namespace {

// Thrown into the workers when the rows stop coming.
struct Stopped {};

}  // namespace

size_t StreamedPieces::ringRows(int32_t height, int32_t pieceRows,
                                int32_t lookBehind, unsigned threads) {
  // A piece for each thread and two more keep the threads busy while the
  // rows of the next ones arrive; at least one piece and what it looks
  // back on must fit, or its maker could never start.
  const uint64_t rows =
      (uint64_t{std::max(1u, threads)} + 2) * static_cast<uint64_t>(pieceRows) +
      static_cast<uint64_t>(lookBehind);
  return static_cast<size_t>(std::min<uint64_t>(
      rows, static_cast<uint64_t>(std::max(height, 1))));
}

StreamedPieces::StreamedPieces(int32_t height, int32_t pieceRows,
                               int32_t lookBehind, size_t rowBytes,
                               unsigned threads, Make make, Deliver deliver)
    : height_(height),
      pieceRows_(std::max(pieceRows, 1)),
      lookBehind_(std::max(lookBehind, 0)),
      rowBytes_(rowBytes),
      pieces_((static_cast<size_t>(std::max(height, 0)) +
               static_cast<size_t>(pieceRows_) - 1) /
              static_cast<size_t>(pieceRows_)),
      threads_(std::max(1u, threads)),
      capacity_(ringRows(height, pieceRows_, lookBehind_, threads_)),
      ring_(capacity_ * rowBytes),
      made_(pieces_, false) {
  if (threads_ == 1) {
    make_ = std::move(make);
    deliver_ = std::move(deliver);
    done_ = pieces_ == 0;
    return;
  }
  thread_ = std::thread([this, make = std::move(make),
                         deliver = std::move(deliver)] { work(make, deliver); });
}

void StreamedPieces::makeHere(size_t piece) {
  const RowAt rowAt = [this](int32_t row) {
    return ring_.data() + static_cast<size_t>(row) % capacity_ * rowBytes_;
  };
  piece_.clear();
  make_(piece, rowAt, piece_);
  deliver_(piece, piece_);
  lowestUnmade_ = piece + 1;
  if (lowestUnmade_ == pieces_) done_ = true;
}

StreamedPieces::~StreamedPieces() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  rowsArrived_.notify_all();
  if (thread_.joinable()) thread_.join();
}

int32_t StreamedPieces::firstRowNeeded() const {
  if (lowestUnmade_ >= pieces_) return pushed_;
  const int64_t first =
      static_cast<int64_t>(lowestUnmade_) * pieceRows_ - lookBehind_;
  return static_cast<int32_t>(std::max<int64_t>(first, 0));
}

void StreamedPieces::work(const Make& make, const Deliver& deliver) {
  const RowAt rowAt = [this](int32_t row) {
    return ring_.data() + static_cast<size_t>(row) % capacity_ * rowBytes_;
  };
  std::exception_ptr error;
  try {
    makeInOrder(
        pieces_, threads_,
        [&](size_t piece, std::vector<uint8_t>& out) {
          const int64_t end = std::min<int64_t>(
              static_cast<int64_t>(piece + 1) * pieceRows_, height_);
          {
            std::unique_lock<std::mutex> lock(mutex_);
            rowsArrived_.wait(lock,
                              [&] { return stopping_ || pushed_ >= end; });
            if (stopping_) throw Stopped();
          }
          make(piece, rowAt, out);
          std::lock_guard<std::mutex> lock(mutex_);
          made_[piece] = true;
          const size_t lowest = lowestUnmade_;
          while (lowestUnmade_ < pieces_ && made_[lowestUnmade_]) {
            ++lowestUnmade_;
          }
          if (lowestUnmade_ != lowest) roomFreed_.notify_one();
        },
        deliver);
  } catch (const Stopped&) {
  } catch (...) {
    error = std::current_exception();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (error && !error_) error_ = error;
  done_ = true;
  roomFreed_.notify_all();
}

void StreamedPieces::push(const uint8_t* row) {
  if (!thread_.joinable()) {
    if (done_ || pushed_ >= height_) {
      throw std::logic_error("a row past the image's last");
    }
    memcpy(ring_.data() + static_cast<size_t>(pushed_) % capacity_ * rowBytes_,
           row, rowBytes_);
    ++pushed_;
    if (pushed_ % pieceRows_ == 0 || pushed_ == height_) {
      makeHere(static_cast<size_t>(pushed_ - 1) /
               static_cast<size_t>(pieceRows_));
    }
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  roomFreed_.wait(lock, [&] {
    return error_ || done_ ||
           static_cast<size_t>(pushed_ - firstRowNeeded()) < capacity_;
  });
  if (error_) std::rethrow_exception(error_);
  if (done_ || pushed_ >= height_) {
    throw std::logic_error("a row past the image's last");
  }
  // The slot is no piece's any more: every maker that read it is done.
  uint8_t* slot = ring_.data() + static_cast<size_t>(pushed_) % capacity_ *
                                     rowBytes_;
  lock.unlock();
  memcpy(slot, row, rowBytes_);
  lock.lock();
  ++pushed_;
  // Only a piece's last row lets its maker start; waking the waiting
  // threads for every row would cost more than the rows.
  if (pushed_ % pieceRows_ == 0 || pushed_ == height_) {
    rowsArrived_.notify_all();
  }
}

void StreamedPieces::finish() {
  if (!thread_.joinable()) {
    if (!done_) throw std::logic_error("rows missing before the image's end");
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  roomFreed_.wait(lock, [&] { return done_; });
  if (error_) std::rethrow_exception(error_);
}

namespace {

struct CompressorFreer {
  void operator()(libdeflate_compressor* compressor) const {
    libdeflate_free_compressor(compressor);
  }
};

using Compressor = std::unique_ptr<libdeflate_compressor, CompressorFreer>;

// A compressor costs hundreds of KiB, touched page by page, to set up, so
// finished ones wait here for the next strip at the same level. A pool
// rather than one per thread: this library is loaded at run time, where
// storage of each thread's own is a block the loader makes in every thread
// that touches it, which the sanitizer builds' leak checker cannot always
// walk at exit.
class CompressorPool {
 public:
  Compressor take(int level) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto kept = idle_.begin(); kept != idle_.end(); ++kept) {
        if (kept->first == level) {
          Compressor compressor = std::move(kept->second);
          idle_.erase(kept);
          return compressor;
        }
      }
    }
    Compressor made(libdeflate_alloc_compressor(level));
    if (!made) throw std::bad_alloc();
    return made;
  }

  void give(int level, Compressor compressor) {
    std::lock_guard<std::mutex> lock(mutex_);
    // As many as threads compress at once; more would only hold memory.
    if (idle_.size() < kKept) idle_.emplace_back(level, std::move(compressor));
  }

 private:
  static constexpr size_t kKept = 64;
  std::mutex mutex_;
  std::vector<std::pair<int, Compressor>> idle_;
};

CompressorPool& compressors() {
  static CompressorPool pool;
  return pool;
}

}  // namespace

void zlibCompress(const uint8_t* data, size_t size, int level,
                  std::vector<uint8_t>& out) {
  Compressor compressor = compressors().take(level);
  out.resize(libdeflate_zlib_compress_bound(compressor.get(), size));
  const size_t written = libdeflate_zlib_compress(compressor.get(), data, size,
                                                  out.data(), out.size());
  if (written == 0) throw std::runtime_error("deflate: no room for the output");
  out.resize(written);
  compressors().give(level, std::move(compressor));
}

void deflateBand(const uint8_t* data, size_t size, const uint8_t* dictionary,
                 size_t dictionarySize, int level, bool last,
                 std::vector<uint8_t>& out) {
  z_stream stream = {};
  // Raw deflate with the 32 KiB window a zlib header announces; filtered
  // rows, as PNG has them, pack best with the strategy made for them.
  if (deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_FILTERED) != Z_OK) {
    throw std::bad_alloc();
  }
  std::unique_ptr<z_stream, int (*)(z_stream*)> release(&stream, deflateEnd);
  if (dictionarySize > 0 &&
      deflateSetDictionary(&stream, dictionary,
                           static_cast<uInt>(dictionarySize)) != Z_OK) {
    throw std::runtime_error("deflate: the dictionary was refused");
  }
  // zlib counts in 32 bits: the input goes in pieces of at most 1 GiB (a
  // band is one row at least, and a row may be wider), and the output
  // grows in steps as deflate fills it. The first size is the worst case
  // of a band of ordinary rows, with room for the flush marker.
  constexpr size_t kPiece = size_t{1} << 30;
  out.resize(static_cast<size_t>(deflateBound(
                 &stream, static_cast<uLong>(std::min(size, kPiece)))) +
             16);
  size_t used = 0;
  size_t fed = 0;
  for (;;) {
    if (stream.avail_in == 0 && fed < size) {
      const size_t piece = std::min(size - fed, kPiece);
      stream.next_in = const_cast<Bytef*>(data + fed);
      stream.avail_in = static_cast<uInt>(piece);
      fed += piece;
    }
    if (out.size() - used < 64) out.resize(out.size() * 2);
    const size_t room = std::min(out.size() - used, kPiece);
    stream.next_out = out.data() + used;
    stream.avail_out = static_cast<uInt>(room);
    const bool allIn = fed == size;
    const int flush = !allIn ? Z_NO_FLUSH : last ? Z_FINISH : Z_SYNC_FLUSH;
    const int result = deflate(&stream, flush);
    if (result == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
    used += room - stream.avail_out;
    const bool done =
        last ? result == Z_STREAM_END
             : allIn && stream.avail_in == 0 && stream.avail_out != 0;
    if (done) break;
    // Out of room: more is made above.
    if (stream.avail_out == 0) out.resize(out.size() * 2);
  }
  out.resize(used);
}

void zlibHeader(int level, std::vector<uint8_t>& out) {
  // Deflate with a 32 KiB window; the level class only informs readers.
  const unsigned method = 0x78;
  const unsigned levelClass = level <= 1   ? 0
                              : level <= 5 ? 1
                              : level == 6 ? 2
                                           : 3;
  unsigned flags = levelClass << 6;
  flags += 31 - (method * 256 + flags) % 31;
  out.push_back(static_cast<uint8_t>(method));
  out.push_back(static_cast<uint8_t>(flags));
}

uint32_t adler32Of(const uint8_t* data, size_t size) {
  uLong adler = adler32(0, nullptr, 0);
  // zlib takes at most 4 GiB a call.
  while (size > 0) {
    const auto piece = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
    adler = adler32(adler, data, piece);
    data += piece;
    size -= piece;
  }
  return static_cast<uint32_t>(adler);
}

uint32_t adler32Combine(uint32_t first, uint32_t second, size_t secondSize) {
  return static_cast<uint32_t>(
      adler32_combine(first, second, static_cast<z_off_t>(secondSize)));
}

void zlibTrailer(uint32_t adler, std::vector<uint8_t>& out) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<uint8_t>(adler >> shift));
  }
}

}  // namespace sct
