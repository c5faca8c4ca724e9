// SPDX-License-Identifier: MIT
// How many processors the process may run on. Linux: its affinity mask. The portable side
// counts the machine's processors, which a process confined to fewer does not see.
#include "platform.h"

#if TROVIK_LINUX_CALLS
#include <sched.h>
#else
#include <thread>
#endif

bool more_than_one_processor()
{
#if TROVIK_LINUX_CALLS
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) > 1;
#else
    return std::thread::hardware_concurrency() != 1;
#endif
}
