// The replacement service: the ids a host holds, and the routing of a
// filter's create on one thread to a replacement's file.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "host/kernel/host_services.h"
#include "host/kernel/replace_platform.h"

namespace host_kernel {
namespace {

struct Entry {
  platform::Replacement replacement;
  int openHandles = 0;     // routed handles not yet closed
  bool writeLost = false;  // a routed handle lost a write
  std::u16string routedName;  // the create a thread routes here, if any
};

struct Registry {
  std::mutex mutex;
  std::map<HostReplacementId, std::shared_ptr<Entry>> entries;
  HostReplacementId next = 1;
};

// Never destroyed: a signal may end the process while other threads still
// hold replacements.
Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

// The replacement this thread routes its create to, if any: only the thread
// that asked has its create taken, as a filter runs on its caller's thread.
// The name waits in the replacement's entry. A plain number needs nothing
// done when a thread ends; a per-thread object with a destructor would, and
// on Windows that runs inside the system's loader lock, where MinGW's
// runtime can stall a thread's exit.
thread_local HostReplacementId routeId = 0;

std::shared_ptr<Entry> take(HostReplacementId id) {
  Registry& state = registry();
  std::lock_guard<std::mutex> lock(state.mutex);
  const auto found = state.entries.find(id);
  if (found == state.entries.end()) return nullptr;
  std::shared_ptr<Entry> entry = std::move(found->second);
  state.entries.erase(found);
  return entry;
}

// The entry of `id`, or null. The caller holds the registry's lock, and
// the entry is used only under it: once taken it is the taker's alone.
Entry* lockedEntry(Registry& state, HostReplacementId id) {
  const auto found = state.entries.find(id);
  return found == state.entries.end() ? nullptr : found->second.get();
}

bool failWith(HostReplacementFailure* failure, HostReplacementStep step,
              int error) {
  if (failure != nullptr) {
    failure->step = step;
    failure->systemError = error;
  }
  return false;
}

}  // namespace

bool openRoutedCreate(const char16_t* fileName, platform::NativeFile* file,
                      HostReplacementId* id) {
  if (routeId == 0 || fileName == nullptr) return false;
  const HostReplacementId routed = routeId;
  Registry& state = registry();
  std::lock_guard<std::mutex> lock(state.mutex);
  Entry* entry = lockedEntry(state, routed);
  if (entry == nullptr) {
    routeId = 0;
    return false;
  }
  if (std::u16string_view(fileName) != entry->routedName) return false;
  routeId = 0;
  entry->routedName.clear();
  if (!platform::duplicateFile(entry->replacement.file, file)) return false;
  ++entry->openHandles;
  *id = routed;
  return true;
}

void noteRoutedClose(HostReplacementId id, bool allWritten) {
  Registry& state = registry();
  std::lock_guard<std::mutex> lock(state.mutex);
  Entry* entry = lockedEntry(state, id);
  if (entry == nullptr) return;
  --entry->openHandles;
  if (!allWritten) entry->writeLost = true;
}

}  // namespace host_kernel

using host_kernel::Entry;

HostReplacementId hostBeginReplacement(const char16_t* destination,
                                       HostReplacementFailure* failure) {
  HostReplacementFailure ignored;
  if (failure == nullptr) failure = &ignored;
  try {
    auto entry = std::make_shared<Entry>();
    if (!host_kernel::platform::beginReplacement(
            destination, &entry->replacement, failure)) {
      return 0;
    }
    host_kernel::Registry& state = host_kernel::registry();
    std::lock_guard<std::mutex> lock(state.mutex);
    const HostReplacementId id = state.next++;
    state.entries.emplace(id, std::move(entry));
    return id;
  } catch (...) {
    failure->step = HostReplacementStep::kCreate;
    failure->systemError = 0;
    return 0;
  }
}

std::intptr_t hostReplacementNativeFile(HostReplacementId id) {
  host_kernel::Registry& state = host_kernel::registry();
  std::lock_guard<std::mutex> lock(state.mutex);
  const Entry* entry = host_kernel::lockedEntry(state, id);
  if (entry == nullptr) return -1;
  return (std::intptr_t)(entry->replacement.file);
}

bool hostRouteCreateToReplacement(HostReplacementId id,
                                  const char16_t* fileName) {
  if (fileName == nullptr) return false;
  try {
    host_kernel::Registry& state = host_kernel::registry();
    std::lock_guard<std::mutex> lock(state.mutex);
    Entry* entry = host_kernel::lockedEntry(state, id);
    if (entry == nullptr) return false;
    entry->routedName = fileName;
    host_kernel::routeId = id;
    return true;
  } catch (...) {
    return false;
  }
}

bool hostCommitReplacement(HostReplacementId id, bool replaceExisting,
                           HostReplacementFailure* failure) {
  HostReplacementFailure ignored;
  if (failure == nullptr) failure = &ignored;
  if (host_kernel::routeId == id) host_kernel::routeId = 0;
  std::shared_ptr<Entry> entry = host_kernel::take(id);
  if (!entry) {
    return host_kernel::failWith(failure, HostReplacementStep::kAbandoned, 0);
  }
  if (entry->openHandles != 0 || entry->writeLost) {
    host_kernel::platform::discardReplacement(&entry->replacement);
    return host_kernel::failWith(failure, HostReplacementStep::kWrite, 0);
  }
  return host_kernel::platform::commitReplacement(&entry->replacement,
                                                  replaceExisting, failure);
}

void hostDiscardReplacement(HostReplacementId id) {
  if (host_kernel::routeId == id) host_kernel::routeId = 0;
  std::shared_ptr<Entry> entry = host_kernel::take(id);
  if (entry) host_kernel::platform::discardReplacement(&entry->replacement);
}

void hostAbandonReplacements() { host_kernel::platform::abandonReplacements(); }

void hostSetHiddenNameWatcher(void (*watcher)()) {
  host_kernel::platform::setHiddenNameWatcher(watcher);
}

std::size_t hostCommittedReplacementCount() {
  return host_kernel::platform::committedReplacements();
}

std::size_t hostPendingReplacementCount() {
  host_kernel::Registry& state = host_kernel::registry();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.entries.size();
}
