#include "interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/syscall.h>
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

sigset_t interruptSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  return signals;
}

// Set once the waiting thread runs; `waitingThread` is written before.
std::atomic<bool> waiting{false};
pthread_t waitingThread;

// Runs on a thread that has the signals open: whatever thread the signal
// finds before the waiting thread starts, and after it only a thread
// started before it. It does only what a handler may.
void onInterrupt(int signal) {
  if (waiting.load()) {
    // The waiting thread holds the signals back, so this one stays
    // pending for it until its sigwait takes it.
    pthread_kill(waitingThread, signal);
    return;
  }
  // No hidden name, scratch file or report yet: nothing to remove, and
  // the output under way has no name.
  static const char said[] = "sct: interrupted\n";
  if (write(STDERR_FILENO, said, sizeof said - 1) < 0) {
  }
  // The system call itself rather than _exit: a call the compiler knows
  // never returns is, under AddressSanitizer, preceded by a look at the
  // thread's stack, which a handler may find in no state to be looked at.
  syscall(SYS_exit_group, 128 + signal);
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

// The waiting thread, started the first time anything needs it. The signals
// are held back from then on in the calling thread, every thread it starts
// and the waiting thread, which takes them with sigwait, so that the
// clean-up is ordinary code and no other thread's call is cut short. A
// thread started before still runs the handler, which passes the signal
// on. Without a thread the handler keeps ending the process itself.
void watchInterruptsOnAThread() {
  static std::once_flag once;
  std::call_once(once, [] {
    const sigset_t signals = interruptSignals();
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &signals, &before);
    try {
      std::thread thread(waitForInterrupt);
      waitingThread = thread.native_handle();
      thread.detach();
    } catch (const std::system_error&) {
      pthread_sigmask(SIG_SETMASK, &before, nullptr);
      return;
    }
    waiting.store(true);
  });
}

std::thread threadWithoutInterrupts(std::function<void()> work) {
  const sigset_t signals = interruptSignals();
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &signals, &before);
  // A new thread starts with its creator's mask; the creator's own is as
  // it was once the thread exists, or failed to.
  struct Restored {
    const sigset_t& mask;
    ~Restored() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
  } restored{before};
  return std::thread(std::move(work));
}

void watchForInterrupts() {
  struct sigaction action = {};
  action.sa_handler = onInterrupt;
  // A call the handler cuts short in a thread started before the waiting
  // one goes on once it has passed the signal on.
  action.sa_flags = SA_RESTART;
  action.sa_mask = interruptSignals();
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    sigaction(signal, &action, nullptr);
  }
  hostSetHiddenNameWatcher(watchInterruptsOnAThread);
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
  watchInterruptsOnAThread();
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
