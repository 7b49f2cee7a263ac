// How many processors this process may keep busy at once: what "one per
// core" means for conversions at a time (-j) and for the compressors'
// threads. The machine's processor count is not it: a process started
// under taskset, or in a container with a CPU quota, gets fewer, and more
// threads than that only take turns.
#ifndef LIBSCT_USABLE_CORES_H
#define LIBSCT_USABLE_CORES_H

#include <optional>
#include <string>

namespace sct {

// The processors in this process's affinity mask (sched_getaffinity),
// lowered to the CPU quota of its control group where one is set (cgroup
// v2 cpu.max, v1 cpu.cfs_quota_us over cpu.cfs_period_us, in the
// process's own group or any group above it), rounded up; at least 1.
unsigned usableCores();

// The pieces, for tests.
//
// The whole processors a quota of `quota` microseconds in every `period`
// allows, rounded up (150000 in 100000 is 2); nothing for no quota (a
// negative quota, v1's "unlimited") or a period of 0.
std::optional<unsigned> coresOfQuota(long long quota, long long period);

// The smallest quota, in whole processors, that the control group
// hierarchy under `root` sets for the group `group` ("/a/b") or the groups
// above it, reading cpu.max (v2) or cpu.cfs_quota_us and cpu.cfs_period_us
// (v1) in each folder from root + group up to root; nothing when none is
// set or none can be read.
std::optional<unsigned> cgroupCoreLimit(const std::string& root,
                                        const std::string& group);

}  // namespace sct

#endif
