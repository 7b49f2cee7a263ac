// How files fail: lost writes stay reported, and interrupted or partial
// transfers are carried on rather than passed up as short counts.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/kernel.h"
#include "host/kernel/host_services.h"
#include "tests/kernel/kernel_test_support.h"

namespace {

using kernel_test::openDescriptorCount;
using kernel_test::TemporaryFolder;

// One call on a handle and the result it must give.
struct Step {
  enum Kind { kWrite, kSeek, kRead, kClose } kind;
  int32_t byteCount;  // for writes and reads
  int64_t expected;
};

// /dev/full takes every write and fails it with ENOSPC: a disk that is
// always full.
TEST(HostFileFailure, TheFirstLostWriteStaysReported) {
  struct Case {
    const char* why;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a buffered byte is lost at close",
       {{Step::kWrite, 1, 1}, {Step::kClose, 0, -1}}},
      {"a seek pushes the byte out and fails",
       {{Step::kWrite, 1, 1},
        {Step::kSeek, 0, -1},
        {Step::kWrite, 1, -1},
        {Step::kClose, 0, -1}}},
      {"a read pushes the byte out and fails",
       {{Step::kWrite, 1, 1},
        {Step::kRead, 1, -1},
        {Step::kWrite, 1, -1},
        {Step::kClose, 0, -1}}},
      {"a large write goes straight to the disk",
       {{Step::kWrite, 1 << 16, -1},
        {Step::kWrite, 1, -1},
        {Step::kClose, 0, -1}}},
      {"a write that overflows the buffer",
       {{Step::kWrite, (1 << 16) - 1, (1 << 16) - 1},
        {Step::kWrite, 2, -1},
        {Step::kSeek, 0, 0},  // nothing left to push out: the seek is fine
        {Step::kWrite, 1, -1},
        {Step::kClose, 0, -1}}},
  };
  const std::vector<char> bytes(1 << 16, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::size_t descriptorsBefore = openDescriptorCount();
    const FltHandle file = hostOpen(u"/dev/full", HOST_OPEN_READ_WRITE, 0);
    ASSERT_NE(file, FLT_INVALID_HANDLE);
    int index = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(testing::Message() << "step " << index++);
      std::vector<char> into(static_cast<std::size_t>(step.byteCount) + 1);
      switch (step.kind) {
        case Step::kWrite:
          EXPECT_EQ(hostWrite(file, bytes.data(), step.byteCount),
                    step.expected);
          break;
        case Step::kSeek:
          EXPECT_EQ(hostSeek(file, 0, HOST_SEEK_SET), step.expected);
          break;
        case Step::kRead:
          EXPECT_EQ(hostRead(file, into.data(), step.byteCount), step.expected);
          break;
        case Step::kClose:
          EXPECT_EQ(hostClose(file), step.expected);
          break;
      }
    }
    // The failed close still gave the descriptor back.
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
    EXPECT_EQ(hostClose(file), -1);
  }
}

// A file-size limit makes the system take part of a write and then refuse
// the rest with EFBIG: a short write followed by an error.
TEST(HostFileFailure, AShortWriteAtTheSizeLimitStaysReported) {
  TemporaryFolder folder;
  struct rlimit oldLimit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &oldLimit), 0);
  constexpr rlim_t kLimit = 100000;
  if (oldLimit.rlim_max != RLIM_INFINITY && oldLimit.rlim_max < kLimit) {
    GTEST_SKIP() << "the hard file-size limit is already lower";
  }
  // Past the limit the system also raises SIGXFSZ, which would end the test.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction oldAction;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &oldAction), 0);

  const std::u16string name = folder.name(u"limited");
  const FltHandle file =
      hostOpen(name.c_str(), HOST_OPEN_CREATE | HOST_OPEN_READ_WRITE,
               HOST_PERMISSION_WRITE);
  struct rlimit limit = oldLimit;
  limit.rlim_cur = kLimit;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  const std::vector<char> bytes(150000, 'y');
  const int32_t bigWrite = hostWrite(file, bytes.data(), 150000);
  const int32_t laterWrite = hostWrite(file, bytes.data(), 1);
  const int32_t closeResult = hostClose(file);
  ::setrlimit(RLIMIT_FSIZE, &oldLimit);
  ::sigaction(SIGXFSZ, &oldAction, nullptr);

  ASSERT_NE(file, FLT_INVALID_HANDLE);
  EXPECT_EQ(bigWrite, -1);
  EXPECT_EQ(laterWrite, -1);
  EXPECT_EQ(closeResult, -1);
  EXPECT_EQ(kernel_test::readFile(folder.path("limited")).size(), kLimit);
}

// Signals for the FIFO tests: no SA_RESTART, so that a blocked read or write
// comes back with EINTR or a partial count.
std::atomic<int> signalsCaught{0};
extern "C" void countSignal(int) { signalsCaught.fetch_add(1); }

class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction action = {};
    action.sa_handler = countSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(SIGUSR1, &action, &old_);
    signalsCaught = 0;
  }
  ~InterruptingSignal() { ::sigaction(SIGUSR1, &old_, nullptr); }
  InterruptingSignal(const InterruptingSignal&) = delete;
  InterruptingSignal& operator=(const InterruptingSignal&) = delete;

 private:
  struct sigaction old_;
};

void interrupt(std::thread& thread, int times) {
  for (int index = 0; index < times; ++index) {
    ::pthread_kill(thread.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Opens the writing end of a FIFO once a reader has it open, without
// blocking for ever if the reader never comes.
int openFifoForWriting(const std::string& path) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    const int descriptor =
        ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor >= 0) {
      ::fcntl(descriptor, F_SETFL, 0);
      return descriptor;
    }
    if (errno != ENXIO) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return -1;
}

TEST(HostFileFailure, AReadRidesOverSignalsAndDataArrivingInPieces) {
  TemporaryFolder folder;
  const std::string path = folder.path("fifo");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  InterruptingSignal signal;
  std::string expected(1000, '\0');
  for (std::size_t index = 0; index < expected.size(); ++index) {
    expected[index] = static_cast<char>(index * 13);
  }

  std::string received(1000, '\0');
  int32_t readResult = -2;
  int32_t endResult = -2;
  int32_t closeResult = -2;
  std::thread reader([&] {
    const std::u16string name = folder.name(u"fifo");
    const FltHandle file = hostOpen(name.c_str(), HOST_OPEN_READ, 0);
    if (file == FLT_INVALID_HANDLE) return;
    readResult = hostRead(file, received.data(), 1000);
    char byte;
    endResult = hostRead(file, &byte, 1);
    closeResult = hostClose(file);
  });
  const int writer = openFifoForWriting(path);
  if (writer >= 0) {
    // The reader waits for data; every signal interrupts its read.
    interrupt(reader, 20);
    EXPECT_EQ(::write(writer, expected.data(), 300), 300);
    interrupt(reader, 20);
    EXPECT_EQ(::write(writer, expected.data() + 300, 700), 700);
    ::close(writer);
  }
  reader.join();
  ASSERT_GE(writer, 0) << "the reader never opened the FIFO";
  EXPECT_GT(signalsCaught.load(), 0);
  EXPECT_EQ(readResult, 1000);
  EXPECT_TRUE(received == expected);
  EXPECT_EQ(endResult, 0);
  EXPECT_EQ(closeResult, 0);
}

TEST(HostFileFailure, AWriteRidesOverSignalsAndPartialTransfers) {
  TemporaryFolder folder;
  const std::string path = folder.path("fifo");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  InterruptingSignal signal;
  // Far more than a pipe holds, written in one call: the system takes it in
  // pieces, and signals cut some of those pieces short.
  constexpr int32_t kBytes = 1 << 20;
  std::string expected(kBytes, '\0');
  for (std::size_t index = 0; index < expected.size(); ++index) {
    expected[index] = static_cast<char>((index * 7) ^ (index >> 9));
  }

  std::promise<bool> opened;
  int32_t writeResult = -2;
  int32_t closeResult = -2;
  std::thread writer([&] {
    const std::u16string name = folder.name(u"fifo");
    // Read and write: on Linux such an open of a FIFO does not wait for the
    // other end.
    const FltHandle file = hostOpen(name.c_str(), HOST_OPEN_READ_WRITE, 0);
    opened.set_value(file != FLT_INVALID_HANDLE);
    if (file == FLT_INVALID_HANDLE) return;
    writeResult = hostWrite(file, expected.data(), kBytes);
    closeResult = hostClose(file);
  });
  std::string received;
  if (opened.get_future().get()) {
    const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(reader, 0);
    char chunk[4096];
    int reads = 0;
    while (reader >= 0) {
      if (++reads % 8 == 0) interrupt(writer, 1);
      const ssize_t count = ::read(reader, chunk, sizeof chunk);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) break;
      received.append(chunk, static_cast<std::size_t>(count));
    }
    if (reader >= 0) ::close(reader);
  }
  writer.join();
  EXPECT_GT(signalsCaught.load(), 0);
  EXPECT_EQ(writeResult, kBytes);
  EXPECT_EQ(closeResult, 0);
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
}

}  // namespace
