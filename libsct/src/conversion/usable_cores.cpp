#include "usable_cores.h"

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace sct {

namespace {

// The start of a small text file (the control group files hold one line),
// or nothing when it cannot be read.
std::optional<std::string> readSmallFile(const std::string& path) {
  const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return std::nullopt;
  char text[4096];
  const ssize_t length = read(file, text, sizeof text);
  close(file);
  if (length < 0) return std::nullopt;
  return std::string(text, static_cast<size_t>(length));
}

// A whole number at the start of `text`, or nothing ("max", an empty file).
std::optional<long long> leadingNumber(const std::string& text) {
  const char* start = text.c_str();
  char* end = nullptr;
  const long long value = strtoll(start, &end, 10);
  if (end == start) return std::nullopt;
  return value;
}

// The quota one folder of the hierarchy sets, in whole processors.
std::optional<unsigned> quotaOfFolder(const std::string& folder) {
  // v2: "max 100000" or "150000 100000".
  if (const std::optional<std::string> limit = readSmallFile(folder + "/cpu.max")) {
    const size_t space = limit->find(' ');
    if (space == std::string::npos) return std::nullopt;
    const std::optional<long long> quota = leadingNumber(limit->substr(0, space));
    const std::optional<long long> period = leadingNumber(limit->substr(space + 1));
    if (!quota || !period) return std::nullopt;  // "max": no quota
    return coresOfQuota(*quota, *period);
  }
  // v1: -1 is no quota.
  const std::optional<std::string> quota =
      readSmallFile(folder + "/cpu.cfs_quota_us");
  const std::optional<std::string> period =
      readSmallFile(folder + "/cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  const std::optional<long long> quotaValue = leadingNumber(*quota);
  const std::optional<long long> periodValue = leadingNumber(*period);
  if (!quotaValue || !periodValue) return std::nullopt;
  return coresOfQuota(*quotaValue, *periodValue);
}

// The process's group in the hierarchy that holds the CPU controller:
// v2's single line "0::/path", or the v1 line whose controllers include
// "cpu" ("4:cpu,cpuacct:/path"). `version2` says which was found.
std::optional<std::string> cpuGroupOfThisProcess(bool* version2) {
  const std::optional<std::string> groups = readSmallFile("/proc/self/cgroup");
  if (!groups) return std::nullopt;
  std::optional<std::string> unified;
  // Plain string work: a string stream would set up the C++ locale, which
  // nothing else in a conversion needs.
  for (size_t start = 0; start < groups->size();) {
    size_t end = groups->find('\n', start);
    if (end == std::string::npos) end = groups->size();
    const std::string line = groups->substr(start, end - start);
    start = end + 1;
    const size_t first = line.find(':');
    const size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (controllers.empty()) {
      unified = path;
      continue;
    }
    const std::string names = "," + controllers + ",";
    if (names.find(",cpu,") != std::string::npos) {
      *version2 = false;
      return path;
    }
  }
  *version2 = true;
  return unified;
}

}  // namespace

std::optional<unsigned> coresOfQuota(long long quota, long long period) {
  if (quota < 0 || period <= 0) return std::nullopt;
  const long long cores = (quota + period - 1) / period;
  return static_cast<unsigned>(std::clamp<long long>(cores, 1, 1 << 20));
}

std::optional<unsigned> cgroupCoreLimit(const std::string& root,
                                        const std::string& group) {
  std::optional<unsigned> limit;
  std::string folder = group;
  // From the group itself up to the root, which a container often sees as
  // its own group.
  for (;;) {
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    if (const std::optional<unsigned> cores = quotaOfFolder(root + folder)) {
      limit = limit ? std::min(*limit, *cores) : *cores;
    }
    if (folder.empty()) break;
    folder.erase(folder.rfind('/') == std::string::npos ? 0
                                                        : folder.rfind('/'));
  }
  return limit;
}

unsigned usableCores() {
  unsigned cores = 0;
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) == 0) {
    cores = static_cast<unsigned>(CPU_COUNT(&mask));
  } else {
    // More processors than the fixed set holds: a larger mask is asked
    // for, as many as the system may have.
    const long configured = sysconf(_SC_NPROCESSORS_CONF);
    const size_t count = configured > 0 ? static_cast<size_t>(configured) : 1;
    cpu_set_t* large = CPU_ALLOC(count);
    if (large != nullptr) {
      const size_t bytes = CPU_ALLOC_SIZE(count);
      CPU_ZERO_S(bytes, large);
      if (sched_getaffinity(0, bytes, large) == 0) {
        cores = static_cast<unsigned>(CPU_COUNT_S(bytes, large));
      }
      CPU_FREE(large);
    }
  }
  if (cores == 0) {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    cores = online > 0 ? static_cast<unsigned>(online) : 1;
  }
  bool version2 = true;
  if (const std::optional<std::string> group = cpuGroupOfThisProcess(&version2)) {
    std::vector<std::string> roots;
    if (version2) {
      roots = {"/sys/fs/cgroup"};
    } else {
      roots = {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"};
    }
    for (const std::string& root : roots) {
      if (access(root.c_str(), X_OK) != 0) continue;
      if (const std::optional<unsigned> limit = cgroupCoreLimit(root, *group)) {
        cores = std::min(cores, *limit);
      }
      break;
    }
  }
  return std::max(1u, cores);
}

}  // namespace sct
