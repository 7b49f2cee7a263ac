#include "sct_to_sct.h"

#include <string.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "bitmap.h"
#include "errors.h"
#include "input_file.h"
#include "interrupt.h"
#include "memory_budget.h"
#include "row_stream.h"
#include "sct_files.h"

namespace sct {

namespace {

// What the band between the load and the save holds at most, in bytes
// rather than rows, so that a line of 40000 CMYK pixels keeps it as small
// as a line of 400: enough rows that each side seldom waits for the other.
constexpr size_t kBandBytes = 512 * 1024;

// A ring of rows at the save's depth, filled from the top by the load's
// thread and emptied in the same order by the save's. Either side may end
// first: once the save has ended, the load is told that its rows go
// nowhere and waits for no room; once the load has ended, the save's next
// row is had or refused at once.
class RowBand {
 public:
  RowBand(int32_t rows, size_t rowBytes)
      : rows_(rows),
        rowBytes_(rowBytes),
        slots_(static_cast<size_t>(rows) * rowBytes) {}

  int32_t rows() const { return rows_; }

  // The load's side: where the next row goes, once the save has taken
  // enough to make room for it; null once the save has ended.
  uint8_t* nextSlot() {
    std::unique_lock<std::mutex> lock(mutex_);
    roomMade_.wait(lock,
                   [this] { return saveEnded_ || loaded_ - saved_ < rows_; });
    if (saveEnded_) return nullptr;
    return slot(loaded_);
  }

  // The row nextSlot gave is filled.
  void slotFilled() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++loaded_;
    }
    rowAdded_.notify_one();
  }

  // The load has returned, with `failure` (may be null) when it failed.
  void endLoad(std::exception_ptr failure) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      loadEnded_ = true;
      loadFailure_ = std::move(failure);
    }
    rowAdded_.notify_one();
  }

  // The save's side: copies the next row into `into`, waiting for it. The
  // `last` row is given only once the load has returned without failure,
  // so that what the load finds after its last row still fails the save.
  // False when the load ended without giving the row.
  bool take(uint8_t* into, bool last) {
    std::unique_lock<std::mutex> lock(mutex_);
    rowAdded_.wait(lock,
                   [&] { return loadEnded_ || (!last && saved_ < loaded_); });
    if (saved_ == loaded_ || (last && loadFailure_)) {
      starved_ = true;
      return false;
    }
    const uint8_t* from = slot(saved_);
    // The load fills only rows after this one until it is counted taken.
    lock.unlock();
    memcpy(into, from, rowBytes_);
    lock.lock();
    ++saved_;
    lock.unlock();
    roomMade_.notify_one();
    return true;
  }

  // The save has returned, whichever way.
  void endSave() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      saveEnded_ = true;
    }
    roomMade_.notify_one();
  }

  // Once both sides have ended: whether the save went without a row it
  // asked for, why the load failed (null if it did not), and how many
  // rows each side handled.
  bool starved() const { return starved_; }
  std::exception_ptr loadFailure() const { return loadFailure_; }
  int64_t rowsLoaded() const { return loaded_; }
  int64_t rowsSaved() const { return saved_; }

 private:
  uint8_t* slot(int64_t row) {
    return slots_.data() + static_cast<size_t>(row % rows_) * rowBytes_;
  }

  const int32_t rows_;
  const size_t rowBytes_;
  std::vector<uint8_t> slots_;
  std::mutex mutex_;
  std::condition_variable rowAdded_;
  std::condition_variable roomMade_;
  int64_t loaded_ = 0;  // rows filled, from the top
  int64_t saved_ = 0;   // rows taken by the save
  bool loadEnded_ = false;
  bool saveEnded_ = false;
  bool starved_ = false;
  std::exception_ptr loadFailure_;
};

// Thrown from the row callback once the save has ended: the loader cannot
// be stopped, and the rows it delivers from then on are dropped.
struct SaveEnded {};

// Thrown from the save's row source when the load ended without the row:
// the save fails, and the load's own failure is what is said.
struct LoadEnded {};

}  // namespace

std::string saveSctAsLoaded(const FilterModule& filter, Picture& header,
                            const FltFileInfo& info, const std::string& input,
                            const std::string& output,
                            const ConversionOptions& options,
                            const RowProgress& progress) {
  const FltBitmap& shape = *header.bitmap;
  const int32_t width = shape.width;
  const int32_t height = shape.height;
  return writeSct(header, output, options, [&](const SctSaveLayout& layout) {
    const size_t rowBytes =
        static_cast<size_t>(width) *
        static_cast<size_t>(sctBitmapDepth(layout.separations) / 8);
    const auto bandRows = static_cast<int32_t>(
        std::min<size_t>(std::max<size_t>(2, kBandBytes / rowBytes),
                         static_cast<size_t>(height)));
    std::string refusal;
    if (!reservePixelMemory(
            uint64_t{static_cast<uint32_t>(bandRows)} * rowBytes, &refusal)) {
      throw FileError(output, "image too large for memory (" +
                                  imageSizeText(width, height) + "): it " +
                                  refusal);
    }
    sayStreamed(input, bandRows, options);
    RowBand band(bandRows, rowBytes);

    // The load's thread reads through this thread's open of the input and
    // takes the colour settings the load converts inks with, which the
    // colour library finds on the thread.
    const OpenInput* opened = OpenInput::inForce(input);
    const bool widened =
        shape.bitsPerPixel != sctBitmapDepth(layout.separations);
    const auto load = [&] {
      std::exception_ptr failure;
      try {
        const OpenInput sameFile(opened);
        const clr::ScopedSettings settings(options.loadSettings);
        int64_t next = 0;
        streamSct(filter, input, info, shape.bitsPerPixel, options.sctReading,
                  [&](int32_t row, const uint8_t* pixels) {
                    // Each row once, from the top: the save takes them so,
                    // and waits for the load's end only after the last.
                    if (row != next || row >= height) {
                      throw FileError(input,
                                      "the SCT loader gave row " +
                                          std::to_string(row) + " where row " +
                                          std::to_string(next) + " of " +
                                          std::to_string(height) + " was due");
                    }
                    uint8_t* slot = band.nextSlot();
                    if (slot == nullptr) throw SaveEnded{};
                    if (widened) {
                      rowToBgr(shape, pixels, slot);
                    } else {
                      memcpy(slot, pixels, rowBytes);
                    }
                    band.slotFilled();
                    ++next;
                  });
      } catch (...) {
        failure = std::current_exception();
      }
      band.endLoad(std::move(failure));
    };

    // The load starts when the save asks for its first row: a save that
    // fails before (its file cannot be made) reads nothing. However the
    // save ends, the load is told and waited for.
    std::thread loader;
    struct Joined {
      RowBand& band;
      std::thread& thread;
      ~Joined() {
        band.endSave();
        if (thread.joinable()) thread.join();
      }
    };
    std::exception_ptr saveFailure;
    {
      const Joined joined{band, loader};
      try {
        saveSctRows(
            filter, width, height,
            [&](int32_t row, uint8_t* into) {
              if (row == 0) {
                try {
                  loader = threadWithoutInterrupts(load);
                } catch (const std::system_error& error) {
                  band.endLoad(std::make_exception_ptr(FileError(
                      input, std::string("cannot start the thread that "
                                         "loads it: ") +
                                 error.what())));
                }
              }
              if (!band.take(into, row + 1 == height)) throw LoadEnded{};
              if (progress) progress(row + 1, height);
            },
            output, layout, options.replaceOutput);
      } catch (...) {
        saveFailure = std::current_exception();
      }
    }

    if (band.starved()) {
      // The save failed for want of a row: the load says why.
      if (std::exception_ptr failure = band.loadFailure()) {
        std::rethrow_exception(failure);
      }
      throw FileError(input, "the SCT loader delivered only " +
                                 std::to_string(band.rowsLoaded()) + " of " +
                                 std::to_string(height) + " rows");
    }
    if (!saveFailure) return;
    try {
      std::rethrow_exception(saveFailure);
    } catch (const OutputExistsError&) {
      throw;
    } catch (const FileError& error) {
      // The writer failed (a full disk) on the row it was writing.
      if (error.filterStatus() && band.rowsSaved() > 0) {
        throw atRow(error, static_cast<int32_t>(band.rowsSaved() - 1), height);
      }
      throw;
    }
  });
}

}  // namespace sct
