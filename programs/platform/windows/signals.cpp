// SPDX-License-Identifier: MIT
#include "signals.h"

#include <windows.h>

namespace {

// The handler runs on a thread of its own, which the system starts for each event: the lock
// orders it with the main thread's steps.
CRITICAL_SECTION lock;
std::wstring pending;  // the file to remove, or empty
bool holding = false;

BOOL WINAPI on_event(DWORD)
{
    EnterCriticalSection(&lock);
    if (holding) {
        // The old content is being replaced: the run ends on its own. For Ctrl-C and Ctrl-Break
        // that is the whole answer; after a closed console, a logoff or a shutdown the system
        // ends the process when this returns, so the handler waits for the run instead (the
        // system allows it a few seconds).
        LeaveCriticalSection(&lock);
        Sleep(INFINITE);
        return TRUE;
    }
    // The new file is open with FILE_SHARE_DELETE: it goes when the process ends, which is now,
    // before the main thread can take the lock to put it in place.
    if (!pending.empty())
        DeleteFileW(pending.c_str());
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

}  // namespace

void prepare_signals()
{
    InitializeCriticalSection(&lock);
    SetConsoleCtrlHandler(on_event, TRUE);
}

void remove_on_event(const std::wstring& name)
{
    EnterCriticalSection(&lock);
    pending = name;
    LeaveCriticalSection(&lock);
}

void forget_removal()
{
    EnterCriticalSection(&lock);
    pending.clear();
    LeaveCriticalSection(&lock);
}

void hold_signals_to_end()
{
    EnterCriticalSection(&lock);
    holding = true;
    LeaveCriticalSection(&lock);
}

signals_deferred::signals_deferred()
{
    EnterCriticalSection(&lock);
}

signals_deferred::~signals_deferred()
{
    LeaveCriticalSection(&lock);
}
