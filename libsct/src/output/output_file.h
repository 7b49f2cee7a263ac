// Outputs that appear under their name only when they are complete, every
// format alike: the kernel's replacement service (host_services.h) makes a
// new file in the destination's directory that has no name while it is
// written, and puts it in the destination's place in one step on commit.
// Every other way out leaves the destination as it was and nothing else.
#ifndef LIBSCT_OUTPUT_FILE_H
#define LIBSCT_OUTPUT_FILE_H

#include <stdio.h>

#include <string>

#include "host/kernel/host_services.h"

namespace sct {

// One kernel replacement, discarded unless committed.
class Replacement {
 public:
  // Throws FileError naming `path` when the new file cannot be made.
  explicit Replacement(std::string path);
  // Does not throw: `failure` tells why when id() is 0.
  Replacement(std::string path, HostReplacementFailure* failure);
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  ~Replacement();

  HostReplacementId id() const { return id_; }
  const std::string& path() const { return path_; }

  // Puts the file in place; throws FileError when that fails, and
  // OutputExistsError when `replace` is false and the destination exists
  // (decided at the rename, in one step).
  void commit(bool replace);

 private:
  std::string path_;
  HostReplacementId id_ = 0;
};

// A replacement written through a stdio stream, which is open for reading
// too, since some writers read back what they wrote.
class OutputFile {
 public:
  // Throws FileError naming `path` when the file cannot be made.
  explicit OutputFile(std::string path);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  FILE* stream() const { return stream_; }
  const std::string& path() const { return replacement_.path(); }

  // Flushes and closes the stream and puts the file in place; throws
  // FileError when any of it fails (a full disk shows up here at the
  // latest), OutputExistsError as Replacement::commit.
  void commit(bool replace = true);

 private:
  Replacement replacement_;
  FILE* stream_ = nullptr;
};

}  // namespace sct

#endif
