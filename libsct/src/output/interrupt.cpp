#include "interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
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

sigset_t interruptSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  return signals;
}

[[noreturn]] void waitForInterrupt() {
  const sigset_t signals = interruptSignals();
  int signal = 0;
  while (sigwait(&signals, &signal) != 0) {
  }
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

}  // namespace

void watchForInterrupts() {
  const sigset_t signals = interruptSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread(waitForInterrupt).detach();
}

InterruptReportScope::InterruptReportScope(InterruptReport report) {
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
