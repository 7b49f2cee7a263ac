// "-" as a file name: a picture read from standard input or written to
// standard output. The readers, the writers and the filter module all open
// files by name, and TIFF and SCT need to seek, so both directions go
// through a temporary file that has no name anyone else could open or
// leave behind: standard input is copied into an unlinked file first, and
// an output is written into a private folder, then unlinked and copied
// out.
#ifndef LIBSCT_STANDARD_STREAMS_H
#define LIBSCT_STANDARD_STREAMS_H

#include <optional>
#include <string>

#include "interrupt.h"

namespace sct {

// How messages name the two streams.
extern const char* const kStandardInputName;   // "standard input"
extern const char* const kStandardOutputName;  // "standard output"

inline bool isStandardStream(const std::string& path) { return path == "-"; }

// Standard input, copied to its end into an unlinked temporary file.
class SpooledInput {
 public:
  // Throws FileError naming standard input when it is a terminal, cannot be
  // read, or the copy cannot be made.
  SpooledInput();
  SpooledInput(const SpooledInput&) = delete;
  SpooledInput& operator=(const SpooledInput&) = delete;
  ~SpooledInput();

  // A name that opens the copy ("/proc/self/fd/N").
  const std::string& path() const { return path_; }

 private:
  int descriptor_ = -1;
  std::string path_;
};

// A place for an output on its way to standard output.
class StandardOutput {
 public:
  // `extension` (".png") names the format of the file to be written.
  explicit StandardOutput(const std::string& extension);
  StandardOutput(const StandardOutput&) = delete;
  StandardOutput& operator=(const StandardOutput&) = delete;
  ~StandardOutput();

  // Where the writer puts the file.
  const std::string& path() const { return path_; }

  // Copies the written file to standard output and removes it; throws
  // FileError naming standard output when the copy fails.
  void copyOut();

 private:
  std::string directory_;
  std::string path_;
  // The folder and the file go also when a signal ends the run.
  std::optional<RemovedOnInterrupt> removedOnInterrupt_;
};

}  // namespace sct

#endif
