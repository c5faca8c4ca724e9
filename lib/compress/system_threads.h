// SPDX-License-Identifier: MIT
// The packer's threads and the CPU count, from the system's own calls: the one place in the
// library that differs between POSIX systems and Windows.
#pragma once

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace packing {

// The CPUs this process may run on (at least 1).
unsigned usable_cpus();

// A thread that runs run(context) until it returns. On POSIX systems it starts with every signal
// blocked, so that signals go to the program's own threads (Windows has no per-thread signals:
// its console events come on a thread of their own). A thread started must be joined before
// the object goes.
class system_thread {
public:
    system_thread() = default;
    system_thread(system_thread&& other) noexcept;
    system_thread& operator=(system_thread&&) = delete;
    system_thread(const system_thread&) = delete;

    // false when the system gives no thread; throws std::bad_alloc.
    bool start(void (*run)(void*), void* context);
    void join();

private:
#if defined(_WIN32)
    void* handle_ = nullptr;  // a HANDLE
#else
    pthread_t id_{};
    bool started_ = false;
#endif
};

}  // namespace packing
