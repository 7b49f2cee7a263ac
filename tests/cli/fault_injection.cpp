// Preloaded into bin/sct (LD_PRELOAD) by the output tests.
//
// SCT_TEST_PEAK_FILE names a file that receives, as the process exits, the
// most memory it ever held (VmHWM, in kilobytes). The process's own figure
// is needed: what wait4 reports for a child also counts the memory of the
// parent it was started from.
//
// SCT_TEST_FAULTS makes chosen file-system calls fail as a real system can,
// named and separated by commas:
//   rename    rename() and renameat() fail with EIO
//   link      linkat() fails with EIO (an unnamed file cannot get a name)
//   tmpfile   open() with O_TMPFILE fails with EOPNOTSUPP, as on file
//             systems without unnamed files
//   pause     once an output's new file (unnamed or hidden) has been
//             made, the next lstat() waits a minute first: the commit's
//             look at the destination, when the file is written but not in
//             place. A test signals the process meanwhile. (The pause is
//             not in the open itself: a hidden name is made under a lock
//             that the signal's clean-up needs.)
//   taken     the first two hidden names (".NAME.part-...") an output tries
//             are taken: a file of another process is made there just
//             before the tool's own create or link, which then fails with
//             EEXIST as it would
//   appear    the first time an output is to be linked or moved under its
//             destination's name without replacing a file (linkat,
//             renameat2), a file of another process appears there just
//             before, as if made between the tool's look and its move
//   readpast  a read() of a regular file whose position is at or past
//             SCT_TEST_READ_LIMIT bytes fails with EIO, as a disk with a
//             bad block does
//
// SCT_TEST_TRACE names a file that receives a line for each call that
// decides what reaches the disk, in order: "fsync file", "fsync folder",
// "fdatasync file", "link" (a name given to a file), "rename"; and, with
// "readpast", "read past the limit" for each read that fault fails.
// Every other call, and every call without the variables, goes to the C
// library unchanged.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

bool faultAsked(const char* name) {
  const char* faults = getenv("SCT_TEST_FAULTS");
  if (faults == nullptr) return false;
  const size_t length = strlen(name);
  for (const char* at = faults; (at = strstr(at, name)) != nullptr;
       at += length) {
    const bool starts = at == faults || at[-1] == ',';
    const bool ends = at[length] == '\0' || at[length] == ',';
    if (starts && ends) return true;
  }
  return false;
}

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

bool refusedTemporaryFile(int flags) {
  if ((flags & O_TMPFILE) == O_TMPFILE && faultAsked("tmpfile")) {
    errno = EOPNOTSUPP;
    return true;
  }
  return false;
}

// Appends `line` to SCT_TEST_TRACE's file. Whole lines in one write each,
// so that the threads of a batch cannot split one.
void trace(const char* line) {
  const char* target = getenv("SCT_TEST_TRACE");
  if (target == nullptr) return;
  const int file = next<int (*)(const char*, int, ...)>("open")(
      target, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (file < 0) return;
  char text[64];
  const int length = snprintf(text, sizeof text, "%s\n", line);
  if (write(file, text, static_cast<size_t>(length)) < 0) {
    // Nothing to be done: the test sees the line missing.
  }
  close(file);
}

void traceSync(const char* call, int descriptor) {
  struct stat status;
  const bool folder =
      fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode);
  char line[32];
  snprintf(line, sizeof line, "%s %s", call, folder ? "folder" : "file");
  trace(line);
}

// With "taken": makes a file at the hidden name `path` before the tool's
// own attempt, for the first two such names.
int takenNames = 0;
void takeHiddenName(const char* path) {
  if (strstr(path, ".part-") == nullptr || takenNames >= 2 ||
      !faultAsked("taken")) {
    return;
  }
  ++takenNames;
  const int file = next<int (*)(const char*, int, ...)>("open")(
      path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (file >= 0) close(file);
}

// With "appear": makes a file at `path`, a destination that is not a
// hidden name, once.
bool appeared = false;
void appearBefore(const char* path) {
  if (appeared || strstr(path, ".part-") != nullptr || !faultAsked("appear")) {
    return;
  }
  appeared = true;
  const int file = next<int (*)(const char*, int, ...)>("open")(
      path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (file >= 0) close(file);
}

// Runs as the library is unloaded at the process's exit.
__attribute__((destructor)) void reportPeakMemory() {
  const char* target = getenv("SCT_TEST_PEAK_FILE");
  if (target == nullptr) return;
  FILE* status = fopen("/proc/self/status", "r");
  if (status == nullptr) return;
  char line[256];
  long kilobytes = -1;
  while (fgets(line, sizeof line, status) != nullptr) {
    if (sscanf(line, "VmHWM: %ld kB", &kilobytes) == 1) break;
  }
  fclose(status);
  FILE* out = fopen(target, "w");
  if (out == nullptr) return;
  fprintf(out, "%ld\n", kilobytes);
  fclose(out);
}

// Set once an output's new file exists.
bool outputMade = false;

// After a successful open: an output's new file has just been made.
int noteNewOutput(int descriptor, const char* path, int flags) {
  const bool unnamed = (flags & O_TMPFILE) == O_TMPFILE;
  const bool hidden = (flags & O_CREAT) != 0 && strstr(path, ".part-");
  if (descriptor >= 0 && (unnamed || hidden)) outputMade = true;
  return descriptor;
}

void pauseAfterNewOutput() {
  if (outputMade && faultAsked("pause")) sleep(60);
}

mode_t modeArgument(int flags, va_list arguments) {
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    return static_cast<mode_t>(va_arg(arguments, int));
  }
  return 0;
}

// open() and open64() alike, `name` saying which the C library is asked.
int openThrough(const char* name, const char* path, int flags, mode_t mode) {
  if (refusedTemporaryFile(flags)) return -1;
  if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) takeHiddenName(path);
  return noteNewOutput(
      next<int (*)(const char*, int, ...)>(name)(path, flags, mode), path,
      flags);
}

}  // namespace

extern "C" {

ssize_t read(int descriptor, void* buffer, size_t count) {
  const char* limit = getenv("SCT_TEST_READ_LIMIT");
  if (limit != nullptr && faultAsked("readpast")) {
    struct stat status;
    const off_t position = lseek(descriptor, 0, SEEK_CUR);
    if (position >= 0 && fstat(descriptor, &status) == 0 &&
        S_ISREG(status.st_mode) && position >= atoll(limit)) {
      trace("read past the limit");
      errno = EIO;
      return -1;
    }
  }
  return next<ssize_t (*)(int, void*, size_t)>("read")(descriptor, buffer,
                                                        count);
}

int rename(const char* from, const char* to) {
  trace("rename");
  if (faultAsked("rename")) {
    errno = EIO;
    return -1;
  }
  return next<int (*)(const char*, const char*)>("rename")(from, to);
}

int renameat(int fromDirectory, const char* from, int toDirectory,
             const char* to) {
  trace("rename");
  if (faultAsked("rename")) {
    errno = EIO;
    return -1;
  }
  return next<int (*)(int, const char*, int, const char*)>("renameat")(
      fromDirectory, from, toDirectory, to);
}

int linkat(int fromDirectory, const char* from, int toDirectory,
           const char* to, int flags) {
  trace("link");
  takeHiddenName(to);
  appearBefore(to);
  if (faultAsked("link")) {
    errno = EIO;
    return -1;
  }
  return next<int (*)(int, const char*, int, const char*, int)>("linkat")(
      fromDirectory, from, toDirectory, to, flags);
}

int renameat2(int fromDirectory, const char* from, int toDirectory,
              const char* to, unsigned int flags) {
  trace("rename");
  appearBefore(to);
  return next<int (*)(int, const char*, int, const char*, unsigned int)>(
      "renameat2")(fromDirectory, from, toDirectory, to, flags);
}

int fsync(int descriptor) {
  traceSync("fsync", descriptor);
  return next<int (*)(int)>("fsync")(descriptor);
}

int fdatasync(int descriptor) {
  traceSync("fdatasync", descriptor);
  return next<int (*)(int)>("fdatasync")(descriptor);
}

int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeArgument(flags, arguments);
  va_end(arguments);
  return openThrough("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeArgument(flags, arguments);
  va_end(arguments);
  return openThrough("open64", path, flags, mode);
}

int lstat(const char* path, struct stat* status) {
  pauseAfterNewOutput();
  return next<int (*)(const char*, struct stat*)>("lstat")(path, status);
}

int lstat64(const char* path, struct stat64* status) {
  pauseAfterNewOutput();
  return next<int (*)(const char*, struct stat64*)>("lstat64")(path, status);
}

}  // extern "C"
