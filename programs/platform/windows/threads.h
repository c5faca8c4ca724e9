// SPDX-License-Identifier: MIT
// Windows: the run's helper threads. A console event comes on a thread of its own, so no
// thread needs a mask; a thread that the system will not give is not a failure, the caller
// does the work itself.
#pragma once

#include <system_error>
#include <thread>
#include <utility>

// Starts thread on f; false, with thread left empty, when no thread could be started.
template <class F>
bool start_thread(std::thread& thread, F&& f)
{
    try {
        thread = std::thread(std::forward<F>(f));
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}
