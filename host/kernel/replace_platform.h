// Replacing a file by a complete one, below the kernel's replacement
// service: one file per platform (replace_posix.cpp, replace_win32.cpp).
//
// A replacement is a new file in the destination's directory that has no
// name while it is written (or a hidden temporary one where the file
// system cannot do without), which takes the destination's place in one
// step when it is committed. Until then the destination is untouched; a
// replacement that is discarded, or whose process dies, leaves nothing.
#ifndef HOST_KERNEL_REPLACE_PLATFORM_H
#define HOST_KERNEL_REPLACE_PLATFORM_H

#include <cstddef>
#include <string>

#include "host/kernel/file_platform.h"
#include "host/kernel/host_services.h"

namespace host_kernel {
namespace platform {

struct Replacement {
  NativeFile file{};  // the new file, open for reading and writing
  // Written straight to the destination, which is not a regular file (a
  // device such as /dev/null): there is nothing to rename.
  bool direct = false;
  bool unnamed = false;    // no name until the commit links it in
  std::string target;      // the destination with its symbolic links followed
  std::string hiddenName;  // the temporary name while the file has one
};

// Makes the new file for `destination` (a NUL-terminated UTF-16 path). An
// existing destination's permission bits (and its owner and group, where
// the process may set them) pass to the new file. Returns false with
// `failure` filled and nothing left behind.
bool beginReplacement(const char16_t* destination, Replacement* replacement,
                      HostReplacementFailure* failure);

// Puts the finished file in the target's place: a file that replaces an
// existing one reaches the disk first, and the directory after the
// rename. With `replaceExisting` false an existing target is kept and the
// commit fails with kExists. The replacement's file is closed either way,
// and on failure nothing is left behind.
bool commitReplacement(Replacement* replacement, bool replaceExisting,
                       HostReplacementFailure* failure);

// Closes and forgets the new file; the destination stays as it was.
void discardReplacement(Replacement* replacement);

// Removes the temporary name of every replacement not yet committed and
// makes later ones fail. For a process about to end on a signal.
void abandonReplacements();

// Replacements committed so far in this process: files put in place, and
// devices written to. Counted under the lock abandonReplacements takes, so
// that after it the count is what the destinations hold.
std::size_t committedReplacements();

// hostSetHiddenNameWatcher's side: the function told before a lasting
// hidden name is made.
void setHiddenNameWatcher(void (*watcher)());

// A second descriptor of the same open file, or false.
bool duplicateFile(NativeFile file, NativeFile* copy);

}  // namespace platform

// hostOpen's and hostClose's side of a routed create (replacement.cpp).
// True when a create of `fileName` on this thread was routed to a
// replacement: `file` is then a descriptor of its own of the replacement's
// file and `id` the replacement, to be told when the handle closes.
bool openRoutedCreate(const char16_t* fileName, platform::NativeFile* file,
                      HostReplacementId* id);
// `allWritten` false: a write on the handle was lost, so the replacement
// must not be committed.
void noteRoutedClose(HostReplacementId id, bool allWritten);

}  // namespace host_kernel

#endif
