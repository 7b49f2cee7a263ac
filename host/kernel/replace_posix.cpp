// Replacements on POSIX systems: a Linux O_TMPFILE file in the target's
// directory, linked in under the target's name (or under a hidden name and
// renamed over it) when complete; a hidden temporary name from the start
// where the file system has no unnamed files.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "host/kernel/replace_platform.h"
#include "host/kernel/utf16.h"

namespace host_kernel {
namespace platform {
namespace {

constexpr std::size_t kMaximumNameUnits = 32767;
// As many links as the system itself follows before it gives up (ELOOP).
constexpr int kMaximumLinks = 40;

// The hidden names that exist right now, so that a process ending on a
// signal can remove them. Names are made, renamed and removed under the
// lock, so the list is never behind the directory.
struct HiddenNames {
  std::mutex mutex;
  std::vector<std::string> names;
  bool abandoned = false;
  unsigned counter = 0;
  std::size_t committed = 0;  // files put in place, devices written to
};

// Never destroyed: a signal may end the process while other threads still
// commit.
HiddenNames& hiddenNames() {
  static HiddenNames* names = new HiddenNames;
  return *names;
}

// hostSetHiddenNameWatcher's function, told before a lasting hidden name
// is made.
std::atomic<void (*)()> hiddenNameWatcher{nullptr};

void tellOfHiddenName() {
  if (void (*watcher)() = hiddenNameWatcher.load()) watcher();
}

// Holds back the calling thread's signals while it lives: a hidden name
// made and renamed meanwhile is gone again before any handler runs here.
class SignalsHeldBack {
 public:
  SignalsHeldBack() {
    sigset_t all;
    sigfillset(&all);
    held_ = pthread_sigmask(SIG_BLOCK, &all, &previous_) == 0;
  }
  SignalsHeldBack(const SignalsHeldBack&) = delete;
  SignalsHeldBack& operator=(const SignalsHeldBack&) = delete;
  ~SignalsHeldBack() {
    if (held_) pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  sigset_t previous_;
  bool held_ = false;
};

void forgetName(HiddenNames& state, const std::string& name) {
  state.names.erase(std::remove(state.names.begin(), state.names.end(), name),
                    state.names.end());
}

std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ".NAME.part-PID-N" beside `target`; the caller holds the lock.
std::string nextHiddenName(HiddenNames& state, const std::string& target) {
  const std::string directory = directoryOf(target);
  return (directory == "/" ? "" : directory) + "/." + baseNameOf(target) +
         ".part-" + std::to_string(getpid()) + "-" +
         std::to_string(state.counter++);
}

// Gives the replacement a hidden name beside its target that no file has
// yet: `make` makes the file under the name it is offered and fails with
// EEXIST when the name is taken. The caller holds the lock. Returns false,
// with errno set, when no name could be had.
template <typename Make>
bool takeHiddenName(HiddenNames& state, Replacement* replacement, Make make) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = nextHiddenName(state, replacement->target);
    if (make(name.c_str())) {
      state.names.push_back(name);
      replacement->hiddenName = name;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// The file a path names once its symbolic links are followed: the link is
// kept and its target replaced. A link to nothing names the file it would
// create.
bool followLinks(const std::string& path, std::string* target,
                 struct stat* status, bool* exists, int* error) {
  std::string current = path;
  for (int links = 0; links <= kMaximumLinks; ++links) {
    if (::lstat(current.c_str(), status) != 0) {
      if (errno != ENOENT) {
        *error = errno;
        return false;
      }
      *exists = false;
      *target = current;
      return true;
    }
    if (!S_ISLNK(status->st_mode)) {
      *exists = true;
      *target = current;
      return true;
    }
    std::string link(PATH_MAX, '\0');
    const ssize_t length = ::readlink(current.c_str(), &link[0], link.size());
    if (length < 0) {
      *error = errno;
      return false;
    }
    link.resize(static_cast<std::size_t>(length));
    if (link.empty()) {
      *error = ENOENT;
      return false;
    }
    current = link[0] == '/' ? link : directoryOf(current) + "/" + link;
  }
  *error = ELOOP;
  return false;
}

bool fail(HostReplacementFailure* failure, HostReplacementStep step,
          int error) {
  failure->step = step;
  failure->systemError = error;
  return false;
}

int openRetrying(const char* path, int flags, mode_t mode) {
  int descriptor;
  do {
    descriptor = ::open(path, flags, mode);
  } while (descriptor < 0 && errno == EINTR);
  return descriptor;
}

std::string procPath(int descriptor) {
  return "/proc/self/fd/" + std::to_string(descriptor);
}

// An unnamed file gets its name through /proc: linkat with
// AT_SYMLINK_FOLLOW on its /proc/self/fd entry needs no privilege.
bool unnamedFilesLinkable() { return ::access("/proc/self/fd", X_OK) == 0; }

void syncDirectoryOf(const std::string& target) {
  const int directory = openRetrying(directoryOf(target).c_str(),
                                     O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (directory < 0) return;
  ::fsync(directory);
  ::close(directory);
}

// Moves `from` to `to` unless `to` exists, decided in one step.
int renameWithoutReplacing(const char* from, const char* to) {
#if defined(RENAME_NOREPLACE)
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) return -1;
#endif
  if (::link(from, to) != 0) return -1;
  ::unlink(from);
  return 0;
}

void closeQuietly(Replacement* replacement) {
  if (replacement->file >= 0) ::close(replacement->file);
  replacement->file = -1;
}

}  // namespace

bool beginReplacement(const char16_t* destination, Replacement* replacement,
                      HostReplacementFailure* failure) {
  replacement->file = -1;
  {
    HiddenNames& state = hiddenNames();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.abandoned) {
      return fail(failure, HostReplacementStep::kAbandoned, 0);
    }
  }
  std::string path;
  if (!utf16ToUtf8(destination, kMaximumNameUnits, Utf16Policy::kFileName,
                   &path) ||
      path.empty()) {
    return fail(failure, HostReplacementStep::kCreate, ENOENT);
  }
  struct stat existing;
  bool exists = false;
  int error = 0;
  if (!followLinks(path, &replacement->target, &existing, &exists, &error)) {
    return fail(failure, HostReplacementStep::kCreate, error);
  }
  if (exists && S_ISDIR(existing.st_mode)) {
    return fail(failure, HostReplacementStep::kCreate, EISDIR);
  }
  if (exists && !S_ISREG(existing.st_mode)) {
    // A device or a FIFO cannot be replaced by a file; it is written as
    // it is, as a program writing to /dev/null expects.
    replacement->file = openRetrying(replacement->target.c_str(),
                                     O_RDWR | O_CLOEXEC | O_NOCTTY, 0);
    if (replacement->file < 0) {
      return fail(failure, HostReplacementStep::kCreate, errno);
    }
    replacement->direct = true;
    return true;
  }

  const std::string directory = directoryOf(replacement->target);
  // 0666 less the umask, as for any file a program creates.
  if (unnamedFilesLinkable()) {
    replacement->file = openRetrying(directory.c_str(),
                                     O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (replacement->file >= 0) {
      replacement->unnamed = true;
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      // No room, no permission, no such directory: a named file would
      // fail the same way.
      return fail(failure, HostReplacementStep::kCreate, errno);
    }
  }
  if (replacement->file < 0) {
    tellOfHiddenName();
    HiddenNames& state = hiddenNames();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.abandoned) return fail(failure, HostReplacementStep::kAbandoned, 0);
    const bool made =
        takeHiddenName(state, replacement, [replacement](const char* name) {
          replacement->file =
              openRetrying(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
          return replacement->file >= 0;
        });
    if (!made) return fail(failure, HostReplacementStep::kCreate, errno);
  }
  if (exists) {
    // The owner first: changing it may clear the set-user-ID bits that the
    // mode then restores. Neither is possible for every process, and
    // neither is worth failing the file for.
    if (::fchown(replacement->file, existing.st_uid, existing.st_gid) != 0) {
      errno = 0;
    }
    if (::fchmod(replacement->file, existing.st_mode & 07777) != 0) errno = 0;
  }
  return true;
}

bool commitReplacement(Replacement* replacement, bool replaceExisting,
                       HostReplacementFailure* failure) {
  HiddenNames& state = hiddenNames();
  if (replacement->direct) {
    closeQuietly(replacement);
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.committed;
    return true;
  }
  struct stat status;
  const bool exists = ::lstat(replacement->target.c_str(), &status) == 0;
  bool replacing = exists;
  if (exists && !replaceExisting) {
    discardReplacement(replacement);
    return fail(failure, HostReplacementStep::kExists, EEXIST);
  }
  // Replacing a file: the new one must be on the disk before the rename,
  // or a power cut could leave neither.
  if (exists && ::fsync(replacement->file) != 0) {
    const int error = errno;
    discardReplacement(replacement);
    return fail(failure, HostReplacementStep::kSync, error);
  }

  if (replacement->unnamed && !exists) {
    // Linked under the lock, as every name is made: once the clean-up for
    // a signal has run, no file takes a name.
    int error = 0;
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      if (state.abandoned) {
        closeQuietly(replacement);
        return fail(failure, HostReplacementStep::kAbandoned, 0);
      }
      if (::linkat(AT_FDCWD, procPath(replacement->file).c_str(), AT_FDCWD,
                   replacement->target.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        ++state.committed;
        closeQuietly(replacement);
        return true;
      }
      error = errno;
    }
    if (error != EEXIST || !replaceExisting) {
      discardReplacement(replacement);
      return fail(failure,
                  error == EEXIST ? HostReplacementStep::kExists
                                  : HostReplacementStep::kRename,
                  error);
    }
    if (::fsync(replacement->file) != 0) {
      // The target appeared meanwhile and is now being replaced.
      error = errno;
      discardReplacement(replacement);
      return fail(failure, HostReplacementStep::kSync, error);
    }
    replacing = true;
  }

  {
    // Released after the lock, so that a handler the signal runs finds it
    // free.
    const SignalsHeldBack held;
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.abandoned) {
      closeQuietly(replacement);
      return fail(failure, HostReplacementStep::kAbandoned, 0);
    }
    // linkat cannot replace a name: an unnamed file is linked under a
    // hidden name, and that is renamed over the target.
    if (replacement->unnamed &&
        !takeHiddenName(state, replacement, [replacement](const char* name) {
          return ::linkat(AT_FDCWD, procPath(replacement->file).c_str(),
                          AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0;
        })) {
      const int error = errno;
      closeQuietly(replacement);
      return fail(failure, HostReplacementStep::kRename, error);
    }
    const char* from = replacement->hiddenName.c_str();
    const char* to = replacement->target.c_str();
    const int moved = replaceExisting ? ::rename(from, to)
                                      : renameWithoutReplacing(from, to);
    if (moved != 0) {
      const int error = errno;
      ::unlink(from);
      forgetName(state, replacement->hiddenName);
      replacement->hiddenName.clear();
      closeQuietly(replacement);
      return fail(failure,
                  error == EEXIST && !replaceExisting
                      ? HostReplacementStep::kExists
                      : HostReplacementStep::kRename,
                  error);
    }
    forgetName(state, replacement->hiddenName);
    replacement->hiddenName.clear();
    ++state.committed;
  }
  closeQuietly(replacement);
  // The rename itself reaches the disk with the directory. The new file is
  // in place whatever that sync says, so it cannot fail the commit.
  if (replacing) syncDirectoryOf(replacement->target);
  return true;
}

std::size_t committedReplacements() {
  HiddenNames& state = hiddenNames();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.committed;
}

void discardReplacement(Replacement* replacement) {
  if (!replacement->hiddenName.empty()) {
    HiddenNames& state = hiddenNames();
    std::lock_guard<std::mutex> lock(state.mutex);
    ::unlink(replacement->hiddenName.c_str());
    forgetName(state, replacement->hiddenName);
    replacement->hiddenName.clear();
  }
  closeQuietly(replacement);
}

void abandonReplacements() {
  HiddenNames& state = hiddenNames();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.abandoned = true;
  for (const std::string& name : state.names) ::unlink(name.c_str());
  state.names.clear();
}

void setHiddenNameWatcher(void (*watcher)()) { hiddenNameWatcher = watcher; }

bool duplicateFile(NativeFile file, NativeFile* copy) {
  const int duplicate = ::fcntl(file, F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) return false;
  *copy = duplicate;
  return true;
}

}  // namespace platform
}  // namespace host_kernel
