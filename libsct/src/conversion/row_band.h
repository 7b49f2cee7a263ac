// A band of rows between two threads: one fills it from the top, the other
// empties it in the same order, and a full band holds the filler back. It
// joins a producer that pushes its rows to a consumer that pulls its own
// (an SCT load and an SCT save, sct_to_sct.h). Either side may end first:
// once the consumer has ended, the producer is told that its rows go
// nowhere and waits for no room; once the producer has ended, the
// consumer's next row is had or refused at once.
//
// A side that waits is woken only once a quarter of the band is there to
// take or free to fill (or the other side has ended), not for every row:
// on one core a wake per row would switch threads twice a row.
#ifndef LIBSCT_ROW_BAND_H
#define LIBSCT_ROW_BAND_H

#include <stddef.h>
#include <stdint.h>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

namespace sct {

class RowBand {
 public:
  // `rows` (at least 1) rows of `rowBytes` each.
  RowBand(int32_t rows, size_t rowBytes);
  RowBand(const RowBand&) = delete;
  RowBand& operator=(const RowBand&) = delete;

  int32_t rows() const { return rows_; }

  // The producer's side: where the next row goes, once the consumer has
  // taken enough to make room for it; null once the consumer has ended.
  uint8_t* nextSlot();
  // The row nextSlot gave is filled.
  void slotFilled();
  // The producer is done, with `failure` (may be null) when it failed.
  void endFilling(std::exception_ptr failure);

  // The consumer's side: copies the next row into `into`, waiting for it.
  // The `last` row is given only once the producer is done and did not
  // fail, so that what it finds after its last row still fails the
  // consumer. False when the producer ended without giving the row.
  bool take(uint8_t* into, bool last);
  // The consumer is done, whichever way.
  void endTaking();

  // Once both sides are done: whether the consumer went without a row it
  // asked for, why the producer failed (null if it did not), and how many
  // rows each side handled.
  bool starved() const { return starved_; }
  std::exception_ptr failure() const { return failure_; }
  int64_t rowsFilled() const { return filled_; }
  int64_t rowsTaken() const { return taken_; }

 private:
  uint8_t* slot(int64_t row);

  const int32_t rows_;
  const size_t rowBytes_;
  // The rows a waiting side is woken for: a quarter of the band.
  const int32_t wakeRows_;
  // Each row is written before it is read, so the band is not cleared.
  std::unique_ptr<uint8_t[]> slots_;
  std::mutex mutex_;
  std::condition_variable rowAdded_;
  std::condition_variable roomMade_;
  int64_t filled_ = 0;  // rows filled, from the top
  int64_t taken_ = 0;   // rows taken
  bool fillingEnded_ = false;
  bool takingEnded_ = false;
  bool starved_ = false;
  bool producerWaits_ = false;
  bool consumerWaits_ = false;
  std::exception_ptr failure_;
};

}  // namespace sct

#endif
