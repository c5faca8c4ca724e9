// SPDX-License-Identifier: MIT
#include "compress/system_threads.h"

#include <cstdint>
#include <memory>

#if defined(_WIN32)
#include <windows.h>
#include <process.h>
#else
#include <sched.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace packing {

namespace {

// What a thread runs, owned by the thread once it starts.
struct thread_start {
    void (*run)(void*);
    void* context;
};

}  // namespace

#if defined(_WIN32)

unsigned usable_cpus()
{
    // The affinity mask covers the process's processor group (up to 64 CPUs), where its threads run.
    DWORD_PTR process = 0, system = 0;
    // Each set bit is one CPU: a mask of 0xF0 counts as 4. A failed call or an empty mask falls
    // through to the processor count below.
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
        return static_cast<unsigned>(__builtin_popcountll(process));
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

namespace {

unsigned __stdcall thread_main(void* argument)
{
    const std::unique_ptr<thread_start> start(static_cast<thread_start*>(argument));
    start->run(start->context);
    return 0;
}

}  // namespace

// The source is left with no handle, so only the new object joins the thread.
system_thread::system_thread(system_thread&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }

bool system_thread::start(void (*run)(void*), void* context)
{
    auto start = std::make_unique<thread_start>(thread_start{run, context});
    // _beginthreadex rather than CreateThread: the C runtime sets up its state for the thread.
    const std::uintptr_t handle = _beginthreadex(nullptr, 0, thread_main, start.get(), 0, nullptr);
    if (handle == 0)
        return false;
    // The running thread owns the record now and may already have freed it, so it must not be
    // touched here again.
    start.release();
    handle_ = reinterpret_cast<void*>(handle);
    return true;
}

void system_thread::join()
{
    if (handle_ == nullptr)
        return;
    WaitForSingleObject(handle_, INFINITE);
    CloseHandle(handle_);
    handle_ = nullptr;
}

#else

unsigned usable_cpus()
{
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
#endif
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

namespace {

void* thread_main(void* argument)
{
    const std::unique_ptr<thread_start> start(static_cast<thread_start*>(argument));
    start->run(start->context);
    return nullptr;
}

}  // namespace

// pthread_t has no portable null value, so started_ alone says whether there is a thread to join.
system_thread::system_thread(system_thread&& other) noexcept : id_(other.id_), started_(other.started_)
{
    other.started_ = false;
}

bool system_thread::start(void (*run)(void*), void* context)
{
    // The record is on the heap because the new thread may read it after this call has returned.
    // It is made before the signal mask changes, so a throw leaves the mask as it was.
    auto start = std::make_unique<thread_start>(thread_start{run, context});
    sigset_t all, before;
    sigfillset(&all);
    // A new thread inherits its creator's mask, so blocking here leaves it no moment with signals
    // open.
    pthread_sigmask(SIG_SETMASK, &all, &before);
    started_ = pthread_create(&id_, nullptr, thread_main, start.get()) == 0;
    // Restored whether or not a thread was created, or the calling thread would keep its signals
    // blocked.
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (started_)
        start.release();
    return started_;
}

void system_thread::join()
{
    if (!started_)
        return;
    pthread_join(id_, nullptr);
    started_ = false;
}

#endif

}  // namespace packing
