/*
 * Passes rows from one producer thread to one consumer thread through a ring of slots. Under the
 * mutex, filled_ and taken_ only grow, and their difference, the rows waiting, stays within 0 and
 * rows_. The producer alternates nextSlot and slotFilled, then calls endFilling; the consumer
 * repeats take, then calls endTaking.
 */
#include "row_band.h"

#include <string.h>

#include <utility>

namespace sct {

RowBand::RowBand(int32_t rows, size_t rowBytes)
    : rows_(rows < 1 ? 1 : rows),
      rowBytes_(rowBytes),
      wakeRows_(rows_ / 4 < 1 ? 1 : rows_ / 4),
      slots_(new uint8_t[static_cast<size_t>(rows_) * rowBytes]) {}

// Row numbers wrap: in a band of 8, row 9 lies in slot 1.
uint8_t* RowBand::slot(int64_t row) {
  return slots_.get() + static_cast<size_t>(row % rows_) * rowBytes_;
}

uint8_t* RowBand::nextSlot() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!takingEnded_ && filled_ - taken_ >= rows_) {
    // A full band is more than a waiting consumer is waiting for.
    producerWaits_ = true;
    // With 8 rows wakeRows_ is 2, so a full band resumes at 6 waiting rows.
    roomMade_.wait(lock, [this] {
      return takingEnded_ || filled_ - taken_ <= rows_ - wakeRows_;
    });
    producerWaits_ = false;
  }
  if (takingEnded_) return nullptr;
  return slot(filled_);
}

void RowBand::slotFilled() {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++filled_;
    wake = consumerWaits_ && filled_ - taken_ >= wakeRows_;
  }
  if (wake) rowAdded_.notify_one();
}

void RowBand::endFilling(std::exception_ptr failure) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fillingEnded_ = true;
    failure_ = std::move(failure);
  }
  rowAdded_.notify_one();
}

bool RowBand::take(uint8_t* into, bool last) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!fillingEnded_ && (last || taken_ == filled_)) {
    consumerWaits_ = true;
    // For the last row the count is ignored: only endFilling ends this wait, so a late failure is
    // known first.
    rowAdded_.wait(lock, [&] {
      return fillingEnded_ || (!last && filled_ - taken_ >= wakeRows_);
    });
    consumerWaits_ = false;
  }
  // After a failure, rows already filled are still given, except the last.
  if (taken_ == filled_ || (last && failure_)) {
    starved_ = true;
    return false;
  }
  const uint8_t* from = slot(taken_);
  // The producer fills only the rows after this one until it is counted
  // taken, so the copy needs no lock.
  lock.unlock();
  memcpy(into, from, rowBytes_);
  lock.lock();
  // Counted only after the copy, since nextSlot may then hand this slot out again.
  ++taken_;
  const bool wake = producerWaits_ && rows_ - (filled_ - taken_) >= wakeRows_;
  lock.unlock();
  if (wake) roomMade_.notify_one();
  return true;
}

void RowBand::endTaking() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    takingEnded_ = true;
  }
  roomMade_.notify_one();
}

}  // namespace sct
