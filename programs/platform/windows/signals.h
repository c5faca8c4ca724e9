// SPDX-License-Identifier: MIT
// Windows: the counterpart of signals.h on POSIX systems, what a console event does to a run (Ctrl-C, Ctrl-Break, the console closed, the
// user logging off, the system shutting down). Until the run begins to replace an old file's
// content, the event first removes the file the run made and has not put in place, then ends
// the process as the system would (status STATUS_CONTROL_C_EXIT); from then on the run goes to
// its end, so that it ends with the old content and the event's status or the new content and
// status 0. The same for Windows' counterpart of SIGPIPE: a write to a closed pipe fails as a
// write (EPIPE), it never ends the process.
#pragma once

#include <string>

// Installs the handler for the whole run.
void prepare_signals();

// From now until forget_removal, an event first removes name.
void remove_on_event(const std::wstring& name);
void forget_removal();

// From now on an event waits for the run's end.
void hold_signals_to_end();

// Held for the step that puts the new file in place, so that no event removes it in between.
class signals_deferred {
public:
    signals_deferred();
    ~signals_deferred();
    signals_deferred(const signals_deferred&) = delete;
    signals_deferred& operator=(const signals_deferred&) = delete;
};
