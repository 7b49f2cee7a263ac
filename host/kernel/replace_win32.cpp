// Replacements on Windows are not offered yet: every begin fails, and a
// Windows host writes its files directly. The routing of creates is the
// same on every platform, so only the file operations are missing here.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cerrno>

#include "host/kernel/replace_platform.h"

namespace host_kernel {
namespace platform {

bool beginReplacement(const char16_t* /*destination*/,
                      Replacement* /*replacement*/,
                      HostReplacementFailure* failure) {
  failure->step = HostReplacementStep::kCreate;
  failure->systemError = ENOSYS;
  return false;
}

bool commitReplacement(Replacement* replacement, bool /*replaceExisting*/,
                       HostReplacementFailure* failure) {
  discardReplacement(replacement);
  failure->step = HostReplacementStep::kAbandoned;
  failure->systemError = ENOSYS;
  return false;
}

void discardReplacement(Replacement* replacement) {
  if (replacement->file != nullptr) CloseHandle(replacement->file);
  replacement->file = nullptr;
}

void abandonReplacements() {}

std::size_t committedReplacements() { return 0; }

// Without replacements there are no hidden names to tell of.
void setHiddenNameWatcher(void (*)()) {}

bool duplicateFile(NativeFile file, NativeFile* copy) {
  HANDLE process = GetCurrentProcess();
  return DuplicateHandle(process, file, process, copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS) != 0;
}

}  // namespace platform
}  // namespace host_kernel
