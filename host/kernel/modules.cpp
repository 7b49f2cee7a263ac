// Module registration: the load hook of every module the host has loaded
// passes its own address here.
#include <algorithm>
#include <mutex>
#include <vector>

#include "host/kernel.h"
#include "host/kernel/host_services.h"

namespace host_kernel {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<FltLoadHook> modules;
};

// Never destroyed, like the kernel's other tables.
Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

}  // namespace
}  // namespace host_kernel

FLT_EXTERN_C HOST_KERNEL_API int32_t FLT_CALL
hostRegisterModule(FltLoadHook codeAddress) {
  try {
    host_kernel::Registry& state = host_kernel::registry();
    std::lock_guard<std::mutex> lock(state.mutex);
    // A host may run a module's hook on every load; the module is still one.
    if (std::find(state.modules.begin(), state.modules.end(), codeAddress) ==
        state.modules.end()) {
      state.modules.push_back(codeAddress);
    }
  } catch (...) {
    // Registration is a record for the host's own use; the module has been
    // loaded whether or not it could be written down.
  }
  return 1;
}

std::vector<FltLoadHook> hostRegisteredModules() {
  host_kernel::Registry& state = host_kernel::registry();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.modules;
}
