#include "row_band.h"

#include <string.h>

#include <utility>

namespace sct {

RowBand::RowBand(int32_t rows, size_t rowBytes)
    : rows_(rows < 1 ? 1 : rows),
      rowBytes_(rowBytes),
      slots_(static_cast<size_t>(rows_) * rowBytes) {}

uint8_t* RowBand::slot(int64_t row) {
  return slots_.data() + static_cast<size_t>(row % rows_) * rowBytes_;
}

uint8_t* RowBand::nextSlot() {
  std::unique_lock<std::mutex> lock(mutex_);
  roomMade_.wait(lock,
                 [this] { return takingEnded_ || filled_ - taken_ < rows_; });
  if (takingEnded_) return nullptr;
  return slot(filled_);
}

void RowBand::slotFilled() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++filled_;
  }
  rowAdded_.notify_one();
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
  rowAdded_.wait(lock,
                 [&] { return fillingEnded_ || (!last && taken_ < filled_); });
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
  ++taken_;
  lock.unlock();
  roomMade_.notify_one();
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
