// What the tool does on SIGINT, SIGTERM and SIGHUP: the pending outputs'
// temporary files are removed (an unnamed one needs nothing), a batch says
// how far it came, and the process ends with 128 + the signal number.
//
// No signal handler runs: the three signals are blocked in every thread,
// and one thread of their own waits for them with sigwait, so all of this
// is ordinary code that may take locks.
#ifndef LIBSCT_INTERRUPT_H
#define LIBSCT_INTERRUPT_H

#include <functional>
#include <string>
#include <vector>

namespace sct {

// Blocks the signals in the calling thread, and so in every thread it
// starts afterwards, and starts the waiting thread. Call first in main,
// before any other thread exists.
void watchForInterrupts();

// Told of the signal on the waiting thread: it silences what would print
// after it, calls `removeFiles` (the temporary files go), then says how far
// the run came. It may keep any lock it takes, as the process ends right
// after. Empty: the files go and the tool only says "interrupted".
using InterruptReport =
    std::function<void(int signal, const std::function<void()>& removeFiles)>;

// Installs `report` for as long as the object lives.
class InterruptReportScope {
 public:
  explicit InterruptReportScope(InterruptReport report);
  InterruptReportScope(const InterruptReportScope&) = delete;
  InterruptReportScope& operator=(const InterruptReportScope&) = delete;
  ~InterruptReportScope();
};

// Removes `paths` in their order (files with unlink, folders once empty
// with rmdir), should a signal end the process while the object lives: for
// the tool's own scratch files, which no output replacement covers.
class RemovedOnInterrupt {
 public:
  explicit RemovedOnInterrupt(std::vector<std::string> paths);
  RemovedOnInterrupt(const RemovedOnInterrupt&) = delete;
  RemovedOnInterrupt& operator=(const RemovedOnInterrupt&) = delete;
  ~RemovedOnInterrupt();

 private:
  std::vector<std::string> paths_;
};

}  // namespace sct

#endif
