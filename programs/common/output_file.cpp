// SPDX-License-Identifier: MIT
#include "output_file.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The new file's name for the signal handler, which may only use what is async-signal-safe.
char pending_path[PATH_MAX];
volatile std::sig_atomic_t pending = 0;

constexpr int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP};

void on_signal(int signal)
{
    if (pending != 0)
        unlink(pending_path);
    std::signal(signal, SIG_DFL);
    raise(signal);
}

// Blocks the cleanup signals while the new file and pending_path disagree.
struct signals_held {
    sigset_t old;
    signals_held()
    {
        sigset_t set;
        sigemptyset(&set);
        for (int s : cleanup_signals)
            sigaddset(&set, s);
        sigprocmask(SIG_BLOCK, &set, &old);
    }
    ~signals_held() { sigprocmask(SIG_SETMASK, &old, nullptr); }
    signals_held(const signals_held&) = delete;
    signals_held& operator=(const signals_held&) = delete;
};

std::string directory_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Follows symlinks at path (as the open would), so that the link stays and its target gets the
// bytes. A loop is left to the open, which reports it.
std::string follow_links(std::string path)
{
    for (int hops = 0; hops < 40; ++hops) {
        struct stat status {};
        if (lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
            return path;
        char target[PATH_MAX];
        const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        if (n <= 0)
            return path;
        const std::string to(target, static_cast<std::size_t>(n));
        path = to[0] == '/' ? to : directory_of(path) + "/" + to;
    }
    return path;
}

// The new file's mode: an existing file's bits, or what a created file would get.
mode_t created_mode()
{
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// Creates the new file beside path; the name stays in pending_path until it is renamed or gone.
int create_temp(const std::string& directory, std::string& temp_path)
{
    std::string name = directory + "/.trovik-XXXXXX";
    if (name.size() >= sizeof pending_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const signals_held held;
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return -1;
    std::memcpy(pending_path, name.c_str(), name.size() + 1);
    pending = 1;
    temp_path = name;
    return fd;
}

void forget_temp()
{
    const signals_held held;
    pending = 0;
}

// Writes straight into fd, which start_output empties if it is a regular file.
bool use_straight(output_file& out, int fd, const struct stat& status)
{
    out.fd = fd;
    out.temp_path.clear();
    out.truncate = S_ISREG(status.st_mode);
    return true;
}

}  // namespace

output_file::~output_file()
{
    abandon_output(*this);
}

bool open_output(output_file& out, const char* name)
{
    const std::size_t length = std::strlen(name);
    if (length == 0 || name[length - 1] == '/') {
        // No file can be created under such a name: let the plain open give its own error.
        const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0)
            return false;
        out.fd = fd;
        out.final_path = name;
        return true;
    }
    struct stat status {};
    if (stat(name, &status) != 0) {
        if (errno != ENOENT)
            return false;
        // A new name: the new file's creation fails where the file's own would (a missing
        // folder, a directory that may not be written).
        out.final_path = follow_links(name);
        const int fd = create_temp(directory_of(out.final_path), out.temp_path);
        if (fd < 0)
            return false;
        fchmod(fd, created_mode());
        out.fd = fd;
        return true;
    }

    // An existing file: it must be writable as the plain open needs, which also refuses a
    // directory. A FIFO waits here for its reader, as it would.
    const int existing = open(name, O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (existing < 0)
        return false;
    out.final_path = name;
    if (!S_ISREG(status.st_mode) || status.st_nlink > 1)
        return use_straight(out, existing, status);
    // The file that the links lead to must be the one opened: a link such as /dev/stdout
    // leads through names that cannot be renamed over.
    const std::string target = follow_links(name);
    struct stat target_status {};
    if (stat(target.c_str(), &target_status) != 0 || target_status.st_dev != status.st_dev ||
        target_status.st_ino != status.st_ino)
        return use_straight(out, existing, status);
    const int fd = create_temp(directory_of(target), out.temp_path);
    if (fd < 0)
        return use_straight(out, existing, status);
    out.final_path = target;
    close(existing);
    // The owner first: a change of owner clears the set-user-ID and set-group-ID bits.
    if (fchown(fd, status.st_uid, status.st_gid) != 0 && fchown(fd, static_cast<uid_t>(-1), status.st_gid) != 0) {
        // Not permitted: the new file keeps this process's owner and group.
    }
    fchmod(fd, status.st_mode & 07777);
    out.fd = fd;
    return true;
}

bool start_output(output_file& out)
{
    if (!out.truncate)
        return true;
    out.truncate = false;
    return ftruncate(out.fd, 0) == 0;
}

bool finish_output(output_file& out)
{
    const int fd = out.fd;
    out.fd = -1;
    if (close(fd) != 0) {
        const int cause = errno;
        abandon_output(out);
        errno = cause;
        return false;
    }
    if (out.temp_path.empty())
        return true;
    const signals_held held;
    if (rename(out.temp_path.c_str(), out.final_path.c_str()) != 0) {
        const int cause = errno;
        abandon_output(out);
        errno = cause;
        return false;
    }
    pending = 0;
    out.temp_path.clear();
    return true;
}

void abandon_output(output_file& out)
{
    if (out.fd >= 0)
        close(out.fd);
    out.fd = -1;
    if (!out.temp_path.empty()) {
        unlink(out.temp_path.c_str());
        forget_temp();
        out.temp_path.clear();
    }
}

void prepare_signals()
{
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    for (int s : cleanup_signals) {
        struct sigaction action {};
        // A signal that was ignored when the run began (nohup) stays ignored.
        if (sigaction(s, nullptr, &action) == 0 && action.sa_handler == SIG_IGN)
            continue;
        action = {};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        sigaction(s, &action, nullptr);
    }
}
