#include "sct_to_sct.h"

#include <string.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "bitmap.h"
#include "errors.h"
#include "input_file.h"
#include "interrupt.h"
#include "row_band.h"
#include "row_stream.h"
#include "sct_files.h"

namespace sct {

namespace {

// What the band between the load and the save holds at most, in bytes
// rather than rows, so that a line of 40000 CMYK pixels keeps it as small
// as a line of 400: enough rows that each side seldom waits for the other.
constexpr size_t kBandBytes = 512 * 1024;

// Thrown from the row callback once the save has ended: the loader cannot
// be stopped, and the rows it delivers from then on are dropped.
struct SaveEnded {};

// Thrown from the save's row source when the load ended without the row:
// the save fails, and the load's own failure is what is said.
struct LoadEnded {};

}  // namespace

std::string saveSctAsLoaded(const FilterModule& filter, Picture& header,
                            int32_t readDepth, ColourRows* colour,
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
    reserveRowMemory(uint64_t{static_cast<uint32_t>(bandRows)} * rowBytes,
                     static_cast<uint64_t>(width),
                     static_cast<uint64_t>(height), output);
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
        // The colour steps' row, counted in the budget by the caller.
        std::vector<uint8_t> converted(colour ? colour->rowBytes() : 0);
        int64_t next = 0;
        streamSct(filter, input, info, readDepth, options.sctReading,
                  [&](int32_t row, const uint8_t* read) {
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
                    const uint8_t* pixels = read;
                    if (colour) {
                      colour->convertRow(read, converted.data());
                      pixels = converted.data();
                    }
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
      band.endFilling(std::move(failure));
    };

    // The load starts when the save asks for its first row: a save that
    // fails before (its file cannot be made) reads nothing. However the
    // save ends, the load is told and waited for.
    std::thread loader;
    struct Joined {
      RowBand& band;
      std::thread& thread;
      ~Joined() {
        band.endTaking();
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
                  band.endFilling(std::make_exception_ptr(FileError(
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
      if (std::exception_ptr failure = band.failure()) {
        std::rethrow_exception(failure);
      }
      throw FileError(input, "the SCT loader delivered only " +
                                 std::to_string(band.rowsFilled()) + " of " +
                                 std::to_string(height) + " rows");
    }
    if (!saveFailure) return;
    try {
      std::rethrow_exception(saveFailure);
    } catch (const OutputExistsError&) {
      throw;
    } catch (const FileError& error) {
      // The writer failed (a full disk) on the row it was writing.
      if (error.filterStatus() && band.rowsTaken() > 0) {
        throw atRow(error, static_cast<int32_t>(band.rowsTaken() - 1), height);
      }
      throw;
    }
  });
}

}  // namespace sct
