/*
 * Turns SIGINT, SIGTERM and SIGHUP into an ordinary function call on a thread of its own.
 * watchForInterrupts blocks the signals first, and threads started later inherit that mask, so it
 * has to run before they exist. On a signal the waiting thread runs the report that an
 * InterruptReportScope has installed, abandons the replacements and ends the process.
 */
#include "interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "host/kernel/host_services.h"

namespace sct {

namespace {

struct ReportSlot {
  std::mutex mutex;
  InterruptReport report;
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
  {
    ReportSlot& slot = reportSlot();
    // Held to the end: no batch can install or remove a report meanwhile.
    slot.mutex.lock();
    if (slot.report) {
      slot.report(signal);
    } else {
      fputs("sct: interrupted\n", stderr);
      fflush(stderr);
    }
  }
  hostAbandonReplacements();
  // _exit runs no destructors or exit handlers, which other threads might still depend on; SIGINT,
  // number 2, gives status 130.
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

}  // namespace sct
