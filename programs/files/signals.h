// SPDX-License-Identifier: MIT
// What a signal does to a run: a write to a closed pipe or past the file size limit fails as a
// write instead of ending the process; every signal that would end it and can be caught first
// removes the file the run made and has not yet put in place; and once the run begins to
// replace an old file's content, those signals wait until the run has ended, so that a run ends
// either with the old content and the signal's status, or with the new content and status 0.
#pragma once

#if defined(_WIN32)
#include "windows/signals.h"
#else

#include <signal.h>
#include <sys/types.h>

// Installs the handlers for the whole run. A signal that was ignored when the run began (nohup),
// or that something before the run handles (a sanitizer), stays so.
void prepare_signals();

// From now until forget_removal, a signal first removes name in the directory open at
// directory_fd, if that name is still the file dev/ino.
void remove_on_signal(int directory_fd, const char* name, dev_t dev, ino_t ino);
void forget_removal();

// Blocks the signals of prepare_signals in this thread for the rest of the process: a signal
// that comes from here on is discarded when the process exits.
void hold_signals_to_end();

// Called, when set, the moment before an old file's content begins to be replaced: a test
// sends its signal there.
extern void (*on_replacing)();

// Blocks those signals in this thread for the life of the object: where a file is made and its
// removal recorded, no signal may come in between.
class signals_deferred {
public:
    signals_deferred();
    ~signals_deferred();
    signals_deferred(const signals_deferred&) = delete;
    signals_deferred& operator=(const signals_deferred&) = delete;

private:
    sigset_t old_;
};
#endif
