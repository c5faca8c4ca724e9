// SPDX-License-Identifier: MIT
// Starting the run's helper threads: only the main thread takes signals, and a thread that the
// system will not give is not a failure, the caller does the work itself.
#pragma once

#include "platform.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(_WIN32)
#include "windows/threads.h"
#else

#include <pthread.h>
#include <signal.h>
#include <system_error>
#include <thread>
#include <utility>

// Starts thread on f with every signal blocked in it (a thread inherits the mask it is created
// under), so that a signal meant to be held or to remove a new file reaches the main thread.
// Returns false, with thread left empty, when no thread could be started.
template <class F>
bool start_thread(std::thread& thread, F&& f)
{
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    bool started = true;
    try {
        thread = std::thread(std::forward<F>(f));
    } catch (const std::system_error&) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return started;
}

// more_than_one_processor (platform.h) tells whether a helper thread is worth it: on one
// processor it only adds switches between it and the main thread (measured on one pinned core:
// the reader thread alone cost a fifth of the run), so the caller does the work itself.
#endif

// How a helper thread waits for the main thread: it looks again every poll_period for
// polls_before_sleep times, then sleeps until woken, with asleep set meanwhile. The main thread
// wakes it only while asleep is set: a wake costs the waker a system call and, on a virtual
// machine, about 10 us (64 MiB of executables to a new file: the wakes took a seventh of the
// decoding thread's time, one each two chunks), where a look that finds nothing costs the
// helper's processor alone. A timed wait on Windows lasts a clock tick (1 to 16 ms), so there
// the thread sleeps at once.
#if defined(_WIN32)
constexpr int polls_before_sleep = 0;
#else
constexpr int polls_before_sleep = 20;
#endif
constexpr std::chrono::microseconds poll_period{50};

template <class Ready>
void wait_for_main_thread(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, bool& asleep,
                          Ready ready)
{
    for (int polls = 0; !ready(); ++polls) {
        if (polls < polls_before_sleep) {
            changed.wait_for(lock, poll_period);
            continue;
        }
        asleep = true;
        changed.wait(lock, ready);
        asleep = false;
    }
}
