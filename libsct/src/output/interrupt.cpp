#include "interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include "host/kernel/host_services.h"

namespace sct {

namespace {

struct ReportSlot {
  std::mutex mutex;
  InterruptReport report;
  // Every path of every live RemovedOnInterrupt, in their order.
  std::vector<const std::vector<std::string>*> scratch;
};

// Never destroyed: the waiting thread may use it while main returns.
ReportSlot& reportSlot() {
  static ReportSlot* slot = new ReportSlot;
  return *slot;
}

const int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The end of the pipe the handler writes the signal's number to once the
// waiting thread reads the other; -1 before.
std::atomic<int> waitingThreadPipe{-1};

// Runs on whichever thread the signal finds, so it does only what a
// handler may: a write, or the end of the process.
void onInterrupt(int signal) {
  const int pipe = waitingThreadPipe.load();
  if (pipe >= 0) {
    const unsigned char number = static_cast<unsigned char>(signal);
    // The pipe has room: the thread reads the first number and ends the
    // process, and a full pipe means a number is already there.
    if (write(pipe, &number, 1) < 0) {
    }
    return;
  }
  // No hidden name, scratch file or report yet: nothing to remove, and
  // the output under way has no name.
  static const char said[] = "sct: interrupted\n";
  if (write(STDERR_FILENO, said, sizeof said - 1) < 0) {
  }
  _exit(128 + signal);
}

[[noreturn]] void waitForInterrupt(int readEnd) {
  unsigned char number = 0;
  while (read(readEnd, &number, 1) != 1) {
  }
  const int signal = number;
  ReportSlot& slot = reportSlot();
  // Held to the end: nothing can install or remove a report or a scratch
  // path meanwhile.
  slot.mutex.lock();
  const auto removeFiles = [&slot] {
    hostAbandonReplacements();
    for (const std::vector<std::string>* paths : slot.scratch) {
      for (const std::string& path : *paths) {
        if (unlink(path.c_str()) != 0) rmdir(path.c_str());
      }
    }
  };
  // A report can block on a standard error nobody reads (a full pipe); the
  // process ends all the same, its files already gone by then.
  std::thread([signal] {
    sleep(2);
    _exit(128 + signal);
  }).detach();
  if (slot.report) {
    slot.report(signal, removeFiles);
  } else {
    removeFiles();
    fputs("sct: interrupted\n", stderr);
    fflush(stderr);
  }
  _exit(128 + signal);
}

// Starts the waiting thread the first time anything needs it; returns once
// a signal goes to it. Without a pipe or a thread the handler keeps ending
// the process itself, which leaves only a hidden name behind, if any.
void startWaitingThread() {
  static std::once_flag once;
  std::call_once(once, [] {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    try {
      std::thread(waitForInterrupt, ends[0]).detach();
    } catch (const std::system_error&) {
      close(ends[0]);
      close(ends[1]);
      return;
    }
    waitingThreadPipe.store(ends[1]);
  });
}

}  // namespace

void watchForInterrupts() {
  struct sigaction action = {};
  action.sa_handler = onInterrupt;
  // Calls that a signal interrupts go on once the handler has told the
  // waiting thread; the process ends from there.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int signal : kInterruptSignals) sigaddset(&action.sa_mask, signal);
  for (const int signal : kInterruptSignals) {
    sigaction(signal, &action, nullptr);
  }
  hostSetHiddenNameWatcher(startWaitingThread);
}

InterruptReportScope::InterruptReportScope(InterruptReport report) {
  startWaitingThread();
  ReportSlot& slot = reportSlot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.report = std::move(report);
}

InterruptReportScope::~InterruptReportScope() {
  ReportSlot& slot = reportSlot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.report = nullptr;
}

RemovedOnInterrupt::RemovedOnInterrupt(std::vector<std::string> paths)
    : paths_(std::move(paths)) {
  startWaitingThread();
  ReportSlot& slot = reportSlot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.scratch.push_back(&paths_);
}

RemovedOnInterrupt::~RemovedOnInterrupt() {
  ReportSlot& slot = reportSlot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.scratch.erase(
      std::remove(slot.scratch.begin(), slot.scratch.end(), &paths_),
      slot.scratch.end());
}

}  // namespace sct
