// What the tool does on SIGINT, SIGTERM and SIGHUP: the pending outputs'
// temporary files are removed (an unnamed one needs nothing), a batch says
// how far it came, and the process ends with 128 + the signal number.
//
// Until something needs more than that, the signal's handler ends the
// process itself: an output written to an unnamed file vanishes with it,
// and "sct: interrupted" is all there is to say. A single conversion so
// runs without a thread of its own for signals. The first thing that
// needs clean-up or a report (a hidden temporary name, a scratch file, a
// batch's report) starts a thread that waits for the signals with sigwait,
// held back in every thread started from then on, so that all of it is
// ordinary code that may take locks.
#ifndef LIBSCT_INTERRUPT_H
#define LIBSCT_INTERRUPT_H

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace sct {

// Installs the handler. Call first in main, before any other thread
// exists.
void watchForInterrupts();

// Starts the thread that waits for the signals, once, and holds them back
// in the calling thread and every thread it starts: for a report that
// must be heard (a batch's count, a progress line to clear). Hidden names
// and scratch files start it themselves; until it runs, a signal ends the
// process with "sct: interrupted" and no report.
void watchInterruptsOnAThread();

// Starts `work` on a thread that holds the signals back from its first
// instruction, so that they keep finding the threads there were before:
// for a thread that does part of a conversion beside the thread that
// writes its output. That thread holds the signals back itself while its
// output has a hidden name, which keeps the handler from ending the
// process in between only when no other thread takes the signal instead.
// Throws std::system_error when no thread can be started.
std::thread threadWithoutInterrupts(std::function<void()> work);

// Told of the signal on the waiting thread: it silences what would print
// after it, calls `removeFiles` (the temporary files go), then says how far
// the run came. It may keep any lock it takes, as the process ends right
// after. Empty: the files go and the tool only says "interrupted".
using InterruptReport =
    std::function<void(int signal, const std::function<void()>& removeFiles)>;

// Installs `report` for as long as the object lives: what the waiting
// thread does, once it runs.
class InterruptReportScope {
 public:
  explicit InterruptReportScope(InterruptReport report);
  InterruptReportScope(const InterruptReportScope&) = delete;
  InterruptReportScope& operator=(const InterruptReportScope&) = delete;
  ~InterruptReportScope();
};

// Removes `paths` in their order (files with unlink, folders once empty
// with rmdir), should a signal end the process while the object lives: for
// the tool's own scratch files, which no output replacement covers. Starts
// the waiting thread, once.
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
