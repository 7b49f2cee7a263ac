// An output file that appears under its name only when it is complete: the
// data goes to a temporary file beside it, which replaces the target by a
// rename on commit and is removed on every other way out. The stream is
// open for reading too, since some writers read back what they wrote.
#ifndef TOOLS_SCT_OUTPUT_FILE_H
#define TOOLS_SCT_OUTPUT_FILE_H

#include <stdio.h>

#include <string>

namespace sct {

class OutputFile {
 public:
  // Throws FileError naming `path` when the temporary file cannot be made.
  explicit OutputFile(std::string path);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  FILE* stream() const { return stream_; }
  const std::string& path() const { return path_; }

  // Flushes, closes and renames the file into place; throws FileError when
  // any of it fails (a full disk shows up here at the latest). With
  // `replace` false an existing file of that name is left alone and the
  // commit fails with FileError instead, decided atomically at the rename.
  void commit(bool replace = true);

 private:
  void discard();

  std::string path_;
  std::string temporaryPath_;
  FILE* stream_ = nullptr;
};

}  // namespace sct

#endif
