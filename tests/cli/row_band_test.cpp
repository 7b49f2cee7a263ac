// The band between an SCT load's thread and an SCT save's: the rows arrive
// whole and in order whichever side is the faster, a taker that ends lets
// a producer waiting for room go, and a producer that ends refuses the rows
// it never gave, and its last row when it failed after it.
#include "row_band.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using sct::RowBand;

constexpr size_t kRowBytes = 37;

// Every byte of row `row` tells the row, so that a row taken from the wrong
// slot, or from one being filled again, shows.
void fillRow(uint8_t* slot, int64_t row) {
  for (size_t at = 0; at < kRowBytes; ++at) {
    slot[at] = static_cast<uint8_t>(row * 31 + static_cast<int64_t>(at));
  }
}

std::vector<uint8_t> rowOf(int64_t row) {
  std::vector<uint8_t> bytes(kRowBytes);
  fillRow(bytes.data(), row);
  return bytes;
}

void pause() { std::this_thread::sleep_for(std::chrono::microseconds(200)); }

TEST(RowBand, RowsArriveWholeAndInOrderOnTwoThreadsWhicheverSideWaits) {
  constexpr int64_t kRows = 300;
  // A band of 3 wakes a waiting side for every row, one of 16 only once
  // 4 rows are there or free.
  for (const int32_t bandRows : {3, 16})
    for (const bool slowTaker : {true, false}) {
      SCOPED_TRACE(std::to_string(bandRows) + " rows: " +
                   (slowTaker ? "the producer waits for room"
                              : "the taker waits for rows"));
      RowBand band(bandRows, kRowBytes);
      std::thread producer([&] {
        for (int64_t row = 0; row < kRows; ++row) {
          uint8_t* slot = band.nextSlot();
          if (slot == nullptr) break;
          fillRow(slot, row);
          if (!slowTaker && row % 5 == 0) pause();
          band.slotFilled();
        }
        band.endFilling(nullptr);
      });
      std::vector<uint8_t> row(kRowBytes);
      for (int64_t index = 0; index < kRows; ++index) {
        if (slowTaker && index % 5 == 0) pause();
        const bool taken = band.take(row.data(), index + 1 == kRows);
        EXPECT_TRUE(taken) << "row " << index;
        if (!taken) break;
        EXPECT_EQ(row, rowOf(index));
      }
      band.endTaking();
      producer.join();
      EXPECT_FALSE(band.starved());
      EXPECT_EQ(band.rowsTaken(), kRows);
    }
}

TEST(RowBand, ATakerThatEndsLetsAThreadWaitingForRoomGo) {
  RowBand band(2, kRowBytes);
  std::thread producer([&] {
    int64_t given = 0;
    while (uint8_t* slot = band.nextSlot()) {
      fillRow(slot, given++);
      band.slotFilled();
    }
    band.endFilling(nullptr);
  });
  std::vector<uint8_t> row(kRowBytes);
  EXPECT_TRUE(band.take(row.data(), false));
  // The producer fills the band and waits for room; the join would hang if
  // the end did not let it go.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  band.endTaking();
  producer.join();
  EXPECT_LE(band.rowsFilled(), 3);
  EXPECT_EQ(band.rowsTaken(), 1);
}

TEST(RowBand, AThreadThatEndsRefusesTheRowsItNeverGave) {
  struct Case {
    const char* why;
    int64_t given;  // of 3 rows
    bool fails;
    int64_t taken;  // rows the taker gets
  };
  const Case cases[] = {
      {"all rows, then the end", 3, false, 3},
      {"two rows, then the end", 2, false, 2},
      {"two rows, then a failure", 2, true, 2},
      // Waiting for the end before the last row is what lets a failure
      // there keep the save from putting its file in place.
      {"all rows, then a failure", 3, true, 2},
  };
  // In a band of 16 a waiting taker waits for 4 rows, more than the
  // producer ever gives: its end must still wake it.
  for (const int32_t bandRows : {4, 16})
    for (const Case& test : cases) {
      SCOPED_TRACE(std::to_string(bandRows) + " rows: " + test.why);
      RowBand band(bandRows, kRowBytes);
      std::thread producer([&] {
        for (int64_t row = 0; row < test.given; ++row) {
          fillRow(band.nextSlot(), row);
          band.slotFilled();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        band.endFilling(test.fails ? std::make_exception_ptr(
                                         std::runtime_error("read error"))
                                   : nullptr);
      });
      std::vector<uint8_t> row(kRowBytes);
      int64_t taken = 0;
      while (taken < 3 && band.take(row.data(), taken + 1 == 3)) {
        EXPECT_EQ(row, rowOf(taken));
        ++taken;
      }
      band.endTaking();
      producer.join();
      EXPECT_EQ(taken, test.taken);
      EXPECT_EQ(band.starved(), test.taken < 3);
      EXPECT_EQ(band.failure() != nullptr, test.fails);
    }
}

}  // namespace
