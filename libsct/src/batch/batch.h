// Many conversions at once: each on a worker thread of its own, every file
// failing or succeeding alone, with a progress line for a watching terminal
// and a summary at the end.
//
// Conversions share nothing but the loaded module (whose calls share
// nothing), the kernel and the colour library (which lock what they share)
// and the immutable colour settings, which every worker installs on its own
// thread for the loads it makes.
#ifndef LIBSCT_BATCH_H
#define LIBSCT_BATCH_H

#include <stddef.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "convert.h"
#include "memory_budget.h"

namespace sct {

struct BatchJob {
  std::string input;
  std::string output;
};

// One job per input: the output is the input's name with `extension`
// (".tif"), in `outDirectory` when it is not empty, otherwise beside the
// input.
std::vector<BatchJob> planJobs(const std::vector<std::string>& inputs,
                               const std::string& extension,
                               const std::string& outDirectory);

// Conversions at once when nothing says how many: one per core.
unsigned defaultWorkerCount();

// Makes the folder the outputs go to when it is missing; throws FileError
// naming it when it is something else or cannot be made.
void makeOutDirectory(const std::string& directory);

enum class Verbosity {
  kQuiet,   // errors only
  kNormal,  // errors, notes, the progress line on a terminal
  kVerbose  // also one line per file converted, and the summary
};

struct BatchSettings {
  unsigned workers = 1;  // conversions at the same time
  Verbosity verbosity = Verbosity::kNormal;
  // Where errors, notes, progress and the summary go.
  FILE* messages = stderr;
  // A terminal shows `messages`: draw the progress line there.
  bool terminal = false;
  // Print the summary line also at normal verbosity.
  bool summary = true;
  // The pixel memory the conversions may hold together.
  MemoryLimit memoryLimit;
};

struct BatchResult {
  size_t converted = 0;
  size_t failed = 0;
  size_t skipped = 0;  // outputs that existed and were kept
  double seconds = 0;
};

// Runs every job. Before any file is touched, a job whose output is one of
// the inputs (the same path once resolved, or the same file under another
// name), or the output of an earlier job, is refused and counts as failed.
// Prints "sct: FILE: problem" for each failure; never throws for a file.
BatchResult runBatch(const ModuleSource& module,
                     const std::vector<BatchJob>& jobs,
                     const ConversionOptions& options,
                     const BatchSettings& settings);

}  // namespace sct

#endif
