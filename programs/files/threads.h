// SPDX-License-Identifier: MIT
// Starting the run's helper threads: only the main thread takes signals, and a thread that the
// system will not give is not a failure, the caller does the work itself.
#pragma once

#include "platform.h"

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
