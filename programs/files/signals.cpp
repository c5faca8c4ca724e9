// SPDX-License-Identifier: MIT
#include "signals.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

void (*on_replacing)() = nullptr;

namespace {

// Every signal whose default action ends the process and that can be caught. SIGPIPE and
// SIGXFSZ are ignored instead, so that their writes fail and are reported.
// SIGPOLL, SIGPWR and SIGSTKFLT are Linux's; other systems have not all of them.
constexpr int ending_signals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                                  SIGPROF, SIGXCPU, SIGSYS,
#ifdef SIGPOLL
                                  SIGPOLL,
#endif
#ifdef SIGPWR
                                  SIGPWR,
#endif
#ifdef SIGSTKFLT
                                  SIGSTKFLT,
#endif
};

// Those that a fault raises as well as kill: a handler removes the new file too, then the
// default action ends the process (with its core dump). One that something before main set up
// (a sanitizer's) is left to it.
constexpr int fault_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT};

// The file to remove, for the handler, which may only use what is async-signal-safe. It is
// changed only with the signals blocked, so the handler never sees half of it.
struct pending_removal {
    bool set = false;
    int directory_fd = -1;  // or AT_FDCWD
    char name[PATH_MAX] = {};
    dev_t dev = 0;
    ino_t ino = 0;
};
pending_removal pending;

sigset_t ending_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : ending_signals)
        sigaddset(&set, s);
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s)
        sigaddset(&set, s);
    // A fault of the process itself cannot be held: the kernel delivers it whatever the mask.
    for (int s : fault_signals)
        sigaddset(&set, s);
    return set;
}

void on_signal(int signal)
{
    const int saved = errno;
    if (pending.set) {
        struct stat status {};
        if (fstatat(pending.directory_fd, pending.name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            status.st_dev == pending.dev && status.st_ino == pending.ino)
            unlinkat(pending.directory_fd, pending.name, 0);
    }
    // The default action, once this handler returns and the signal is unblocked.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    raise(signal);
    errno = saved;
}

void install(int s)
{
    struct sigaction action {};
    if (sigaction(s, nullptr, &action) != 0 || action.sa_handler != SIG_DFL || (action.sa_flags & SA_SIGINFO) != 0)
        return;
    action = {};
    action.sa_handler = on_signal;
    // The handler runs with every ending signal blocked: one removal at a time.
    action.sa_mask = ending_set();
    sigaction(s, &action, nullptr);
}

}  // namespace

signals_deferred::signals_deferred()
{
    const sigset_t set = ending_set();
    sigprocmask(SIG_BLOCK, &set, &old_);
}

signals_deferred::~signals_deferred()
{
    sigprocmask(SIG_SETMASK, &old_, nullptr);
}

void prepare_signals()
{
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    for (int s : ending_signals)
        install(s);
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s)
        install(s);
    for (int s : fault_signals)
        install(s);
}

void remove_on_signal(int directory_fd, const char* name, dev_t dev, ino_t ino)
{
    const signals_deferred deferred;
    pending.set = false;
    if (std::strlen(name) >= sizeof pending.name)
        return;
    std::strcpy(pending.name, name);
    pending.dev = dev;
    pending.ino = ino;
    pending.directory_fd = directory_fd;
    pending.set = true;
}

void forget_removal()
{
    const signals_deferred deferred;
    pending.set = false;
}

void hold_signals_to_end()
{
    const sigset_t set = ending_set();
    sigprocmask(SIG_BLOCK, &set, nullptr);
}
