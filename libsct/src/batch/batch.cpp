#include "batch.h"

#include <sys/ioctl.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "errors.h"
#include "host/kernel/host_services.h"
#include "interrupt.h"
#include "memory_budget.h"
#include "standard_streams.h"
#include "unicode.h"
#include "usable_cores.h"

namespace sct {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---------------------------------------------------------------------------
// Which outputs must not be written.

// A file as the system knows it: its resolved path, and the device and
// inode when it exists (a hard link or a second mount has another path).
struct FileIdentity {
  std::string resolved;
  std::optional<std::pair<dev_t, ino_t>> inode;
};

FileIdentity identify(const std::string& path) {
  FileIdentity identity;
  std::error_code ignored;
  const std::filesystem::path resolved =
      std::filesystem::weakly_canonical(path, ignored);
  identity.resolved = resolved.empty() ? path : resolved.string();
  struct stat status;
  if (stat(path.c_str(), &status) == 0) {
    identity.inode = std::make_pair(status.st_dev, status.st_ino);
  }
  return identity;
}

// Whether a path climbs out of a folder ("a/../b"): its resolved form is
// then made in part by the words alone, where a folder on the way may not
// exist, and may name a file the path itself does not reach.
bool climbs(const std::string& path) {
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}

// The answer for one file, without resolving the paths where the system's
// own look settles it: an existing output is its input exactly when both
// are the same inode, and an output that is not there (nor climbs out of a
// folder to a name the input could have) is not the input. Nothing where
// the paths must be resolved after all.
std::optional<std::optional<FileError>> refusalOfOne(const BatchJob& job) {
  if (isStandardStream(job.input) || isStandardStream(job.output)) {
    return std::optional<FileError>();
  }
  struct stat input;
  if (stat(job.input.c_str(), &input) != 0) return std::nullopt;
  struct stat output;
  if (stat(job.output.c_str(), &output) == 0) {
    if (output.st_dev != input.st_dev || output.st_ino != input.st_ino) {
      return std::optional<FileError>();
    }
    return std::optional<FileError>(
        FileError(job.input, "its output " + printableName(job.output) +
                                 " is an input file; not overwritten"));
  }
  if (errno == ENOENT && !climbs(job.output)) {
    return std::optional<FileError>();
  }
  return std::nullopt;
}

// For each job, why it must not run, or nothing.
std::vector<std::optional<FileError>> refusals(
    const std::vector<BatchJob>& jobs) {
  if (jobs.size() == 1) {
    if (std::optional<std::optional<FileError>> settled =
            refusalOfOne(jobs.front())) {
      return {*settled};
    }
  }
  std::map<std::string, const BatchJob*> inputsByPath;
  std::map<std::pair<dev_t, ino_t>, const BatchJob*> inputsByInode;
  for (const BatchJob& job : jobs) {
    if (isStandardStream(job.input)) continue;
    const FileIdentity input = identify(job.input);
    inputsByPath.emplace(input.resolved, &job);
    if (input.inode) inputsByInode.emplace(*input.inode, &job);
  }
  std::vector<std::optional<FileError>> result(jobs.size());
  std::map<std::string, const BatchJob*> outputs;
  for (size_t index = 0; index < jobs.size(); ++index) {
    const BatchJob& job = jobs[index];
    if (isStandardStream(job.output)) continue;
    const FileIdentity output = identify(job.output);
    const bool isInput =
        inputsByPath.count(output.resolved) != 0 ||
        (output.inode && inputsByInode.count(*output.inode) != 0);
    if (isInput) {
      result[index].emplace(job.input, "its output " +
                                           printableName(job.output) +
                                           " is an input file; not "
                                           "overwritten");
      continue;
    }
    const auto [earlier, added] = outputs.emplace(output.resolved, &job);
    if (!added) {
      result[index].emplace(job.input,
                            "its output " + printableName(job.output) +
                                " is also the output of " +
                                printableName(earlier->second->input) +
                                "; not converted");
    }
  }
  return result;
}

uint64_t fileSize(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return 0;
  return static_cast<uint64_t>(status.st_size);
}

// ---------------------------------------------------------------------------
// What the workers are doing, for the progress line.

struct WorkerSlot {
  std::mutex mutex;
  std::string file;         // the input being converted; empty when idle
  uint64_t startOrder = 0;  // which slot started most recently
  uint64_t bytes = 0;       // the input's size
  // Written by the converting thread on every row, read by the display.
  std::atomic<int64_t> rowsDone{0};
  std::atomic<int64_t> rowCount{0};
};

std::string megabytesPerSecond(double bytes, double seconds) {
  char text[32];
  snprintf(text, sizeof text, "%.1f MB/s",
           seconds > 0 ? bytes / seconds / 1e6 : 0.0);
  return text;
}

int terminalColumns(FILE* stream) {
  winsize size = {};
  if (ioctl(fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 1) {
    return size.ws_col;
  }
  return 80;
}

class Batch {
 public:
  Batch(const ModuleSource& module, const std::vector<BatchJob>& jobs,
        const ConversionOptions& options, const BatchSettings& settings)
      : module_(module),
        jobs_(jobs),
        settings_(settings),
        options_(options),
        slots_(std::max(
            1u, std::min<unsigned>(settings.workers,
                                   static_cast<unsigned>(jobs.size())))) {
    if (settings_.verbosity == Verbosity::kVerbose) {
      options_.details = [this](const std::string& path,
                                const std::string& detail) {
        print("sct: " + printableName(path) + ": " + detail);
      };
    }
    // The threads -j grants are shared out among the conversions that run
    // at once: a single large image gets them all for its compression.
    options_.packing.threads = std::max<unsigned>(
        1, settings.workers / static_cast<unsigned>(slots_.size()));
    if (settings_.verbosity == Verbosity::kQuiet) {
      options_.notes = nullptr;
    } else if (jobs.size() > 1) {
      options_.notes = [this](const std::string& path,
                              const std::string& note) {
        std::lock_guard<std::mutex> lock(notesMutex_);
        heldNotes_.emplace_back(path, note);
      };
    } else {
      options_.notes = [this](const std::string& path,
                              const std::string& note) {
        print("sct: " + printableName(path) + ": note: " + note);
      };
    }
  }

  BatchResult run() {
    start_ = Clock::now();
    refusals_ = refusals(jobs_);
    const InterruptReportScope interrupted(
        [this](int, const std::function<void()>& removeFiles) {
          reportInterrupt(removeFiles);
        });
    // A single conversion with no progress line and nothing to count is
    // stopped by the signal's handler alone, without a thread to wait for
    // it, unless its output needs clean-up (interrupt.h).
    if (jobs_.size() > 1 || showsProgress() || settings_.summary ||
        settings_.verbosity == Verbosity::kVerbose) {
      watchInterruptsOnAThread();
    }
    std::vector<std::thread> workers;
    if (slots_.size() == 1 && !showsProgress()) {
      // One conversion at a time and no progress line to draw: this thread
      // converts, sparing a small conversion a thread's start and wake-up.
      work(slots_[0]);
    } else {
      for (size_t slot = 0; slot < slots_.size(); ++slot) {
        workers.emplace_back([this, slot] { work(slots_[slot]); });
      }
    }
    if (showsProgress()) {
      // At once, so that even a short run shows what it is doing.
      drawProgress();
      std::unique_lock<std::mutex> lock(doneMutex_);
      while (!doneCondition_.wait_for(
          lock, std::chrono::milliseconds(100),
          [this] { return finished_ == slots_.size(); })) {
        lock.unlock();
        drawProgress();
        lock.lock();
      }
    }
    for (std::thread& worker : workers) worker.join();
    clearProgress();
    printHeldNotes();

    BatchResult result;
    result.converted = converted_;
    result.failed = failed_;
    result.skipped = skipped_;
    result.seconds = secondsSince(start_);
    const bool summary =
        settings_.verbosity == Verbosity::kVerbose ||
        (settings_.verbosity == Verbosity::kNormal && settings_.summary);
    if (summary) {
      char seconds[32];
      snprintf(seconds, sizeof seconds, "%.2f s", result.seconds);
      print("sct: " + std::to_string(result.converted) + " converted, " +
            std::to_string(result.failed) + " failed, " +
            std::to_string(result.skipped) + " skipped, " + seconds);
    }
    return result;
  }

 private:
  bool showsProgress() const {
    return settings_.terminal && settings_.verbosity != Verbosity::kQuiet;
  }

  void work(WorkerSlot& slot) {
    for (;;) {
      const size_t index = next_.fetch_add(1);
      if (index >= jobs_.size()) break;
      convertOne(index, slot);
    }
    {
      std::lock_guard<std::mutex> lock(doneMutex_);
      ++finished_;
    }
    doneCondition_.notify_all();
  }

  void convertOne(size_t index, WorkerSlot& slot) {
    const BatchJob& job = jobs_[index];
    if (refusals_[index]) {
      fail(*refusals_[index]);
      return;
    }
    const uint64_t bytes = fileSize(job.input);
    {
      std::lock_guard<std::mutex> lock(slot.mutex);
      slot.file = job.input;
      slot.bytes = bytes;
      slot.startOrder = ++startCounter_;
      slot.rowsDone.store(0, std::memory_order_relaxed);
      slot.rowCount.store(0, std::memory_order_relaxed);
    }
    const RowProgress progress = [&slot](int64_t done, int64_t count) {
      slot.rowsDone.store(done, std::memory_order_relaxed);
      slot.rowCount.store(count, std::memory_order_relaxed);
    };
    const Clock::time_point started = Clock::now();
    try {
      // Held until the conversion's pictures are gone.
      const MemoryTicket memory(memory_);
      const std::string account =
          convertFile(module_, job.input, job.output, options_, progress);
      ++converted_;
      if (settings_.verbosity == Verbosity::kVerbose) {
        char seconds[32];
        snprintf(seconds, sizeof seconds, "%.2f s", secondsSince(started));
        print("sct: " + printableName(job.input) + " -> " +
              printableName(job.output) + " (" + seconds + "): " + account);
      }
    } catch (const OutputExistsError& error) {
      ++skipped_;
      if (settings_.verbosity != Verbosity::kQuiet) {
        print(std::string("sct: ") + error.what());
      }
    } catch (const FileError& error) {
      fail(error);
    } catch (const ModuleError& error) {
      fail(FileError(job.input, error.what()));
    } catch (const std::bad_alloc&) {
      fail(FileError(job.input, "out of memory"));
    } catch (const std::exception& error) {
      fail(FileError(job.input, error.what()));
    }
    completedBytes_.fetch_add(bytes);
    std::lock_guard<std::mutex> lock(slot.mutex);
    slot.file.clear();
  }

  // A batch's notes, once it is done: one that every file got is said once
  // with their number ("CMYK converted to RGB through press.icc and sRGB,
  // perceptual (3 files)") where its first copy was; the others each
  // naming its file.
  void printHeldNotes() {
    // In the order of the jobs, whichever finished first; a note names the
    // input or the output of its job.
    std::map<std::string, size_t> jobOfPath;
    for (size_t index = jobs_.size(); index-- > 0;) {
      jobOfPath[jobs_[index].input] = index;
      jobOfPath[jobs_[index].output] = index;
    }
    const auto jobOf = [&jobOfPath](const std::string& path) {
      const auto found = jobOfPath.find(path);
      return found == jobOfPath.end() ? SIZE_MAX : found->second;
    };
    std::stable_sort(heldNotes_.begin(), heldNotes_.end(),
                     [&jobOf](const auto& first, const auto& second) {
                       return jobOf(first.first) < jobOf(second.first);
                     });
    std::map<std::string, std::set<std::string>> filesOfNote;
    for (const auto& [path, note] : heldNotes_) filesOfNote[note].insert(path);
    std::set<std::string> said;
    for (const auto& [path, note] : heldNotes_) {
      const size_t files = filesOfNote[note].size();
      if (files < jobs_.size()) {
        print("sct: " + printableName(path) + ": note: " + note);
      } else if (said.insert(note).second) {
        print("sct: note: " + note + " (" + std::to_string(files) + " files)");
      }
    }
    heldNotes_.clear();
  }

  void fail(const FileError& error) {
    ++failed_;
    print(std::string("sct: ") + error.what());
  }

  // Says how far the batch came when a signal ends it. The output lock is
  // taken first and kept, so that no worker prints after it (a worker whose
  // file has just gone would report a failure); the process ends right
  // after. A worker stuck in a print holds it only so long.
  void reportInterrupt(const std::function<void()>& removeFiles) {
    const bool silenced = outputMutex_.try_lock_for(std::chrono::seconds(1));
    // Failures counted before the files go, so that no conversion the
    // signal stopped counts as failed; conversions counted after, by the
    // outputs the kernel put in place, since a commit may land between the
    // two and its file is then on the disk all the same.
    const size_t failed = failed_;
    const size_t skipped = skipped_;
    removeFiles();
    const size_t converted =
        hostCommittedReplacementCount() - committedBefore_;
    if (!silenced) return;
    if (progressShown_) fputs("\r\033[K", settings_.messages);
    std::string line = "sct: interrupted";
    if (settings_.summary || settings_.verbosity == Verbosity::kVerbose) {
      const size_t finished = converted + failed + skipped;
      line += ": " + std::to_string(converted) + " converted, " +
              std::to_string(failed) + " failed, ";
      if (skipped != 0) line += std::to_string(skipped) + " skipped, ";
      line += std::to_string(jobs_.size() - std::min(finished, jobs_.size())) +
              " not started";
    }
    fprintf(settings_.messages, "%s\n", line.c_str());
    fflush(settings_.messages);
  }

  // One line on the messages stream, clear of the progress line.
  void print(const std::string& line) {
    std::lock_guard<std::timed_mutex> lock(outputMutex_);
    if (progressShown_) {
      fputs("\r\033[K", settings_.messages);
      progressShown_ = false;
    }
    fprintf(settings_.messages, "%s\n", line.c_str());
    fflush(settings_.messages);
  }

  void drawProgress() {
    const double elapsed = secondsSince(start_);
    double bytes = static_cast<double>(completedBytes_.load());
    std::string current;
    uint64_t latest = 0;
    for (WorkerSlot& slot : slots_) {
      std::lock_guard<std::mutex> lock(slot.mutex);
      if (slot.file.empty()) continue;
      const int64_t done = slot.rowsDone.load(std::memory_order_relaxed);
      const int64_t count = slot.rowCount.load(std::memory_order_relaxed);
      if (count > 0) {
        bytes += static_cast<double>(slot.bytes) * static_cast<double>(done) /
                 static_cast<double>(count);
      }
      if (slot.startOrder >= latest) {
        latest = slot.startOrder;
        current = printableName(slot.file);
        if (count > 0) {
          current += " (row " + std::to_string(done) + " of " +
                     std::to_string(count) + ")";
        }
      }
    }
    const size_t finished = converted_ + failed_ + skipped_;
    std::string line = "sct: " + std::to_string(finished) + " of " +
                       std::to_string(jobs_.size()) + " done, " +
                       megabytesPerSecond(bytes, elapsed);
    if (!current.empty()) line += ", " + current;
    const auto columns =
        static_cast<size_t>(terminalColumns(settings_.messages) - 1);
    if (line.size() > columns) line.resize(columns);

    std::lock_guard<std::timed_mutex> lock(outputMutex_);
    fprintf(settings_.messages, "\r%s\033[K", line.c_str());
    fflush(settings_.messages);
    progressShown_ = true;
  }

  void clearProgress() {
    std::lock_guard<std::timed_mutex> lock(outputMutex_);
    if (progressShown_) {
      fputs("\r\033[K", settings_.messages);
      fflush(settings_.messages);
      progressShown_ = false;
    }
  }

  const ModuleSource& module_;
  const std::vector<BatchJob>& jobs_;
  const BatchSettings settings_;
  ConversionOptions options_;
  std::vector<std::optional<FileError>> refusals_;
  std::vector<WorkerSlot> slots_;
  MemoryBudget memory_{settings_.memoryLimit};
  Clock::time_point start_;

  std::atomic<size_t> next_{0};
  std::atomic<size_t> converted_{0};
  // The kernel's count of committed outputs when the batch began.
  const size_t committedBefore_ = hostCommittedReplacementCount();
  std::atomic<size_t> failed_{0};
  std::atomic<size_t> skipped_{0};
  std::atomic<uint64_t> completedBytes_{0};
  std::atomic<uint64_t> startCounter_{0};

  std::timed_mutex outputMutex_;
  bool progressShown_ = false;

  // The notes of a batch of several files, said once it is done.
  std::mutex notesMutex_;
  std::vector<std::pair<std::string, std::string>> heldNotes_;

  std::mutex doneMutex_;
  std::condition_variable doneCondition_;
  size_t finished_ = 0;
};

}  // namespace

std::vector<BatchJob> planJobs(const std::vector<std::string>& inputs,
                               const std::string& extension,
                               const std::string& outDirectory) {
  std::vector<BatchJob> jobs;
  for (const std::string& input : inputs) {
    std::string output = replaceExtension(input, extension);
    if (!outDirectory.empty()) {
      const size_t slash = output.rfind('/');
      const std::string name =
          slash == std::string::npos ? output : output.substr(slash + 1);
      output = outDirectory + (outDirectory.back() == '/' ? "" : "/") + name;
    }
    jobs.push_back({input, output});
  }
  return jobs;
}

unsigned defaultWorkerCount() { return usableCores(); }

void makeOutDirectory(const std::string& directory) {
  std::error_code error;
  if (std::filesystem::is_directory(directory, error)) return;
  if (std::filesystem::exists(directory, error)) {
    throw FileError(directory, "not a directory");
  }
  std::filesystem::create_directories(directory, error);
  if (error) {
    throw FileError(directory,
                    "cannot create the directory: " + error.message());
  }
}

BatchResult runBatch(const ModuleSource& module,
                     const std::vector<BatchJob>& jobs,
                     const ConversionOptions& options,
                     const BatchSettings& settings) {
  returnLargeBlocksToTheSystem();
  Batch batch(module, jobs, options, settings);
  return batch.run();
}

}  // namespace sct
