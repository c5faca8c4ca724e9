// SPDX-License-Identifier: MIT
#include "output_file.h"

#include "descriptor_names.h"
#include "file_io.h"
#include "platform.h"
#include "signals.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Finds the directory that holds the file open at fd, through the path the kernel gives for
// the descriptor (the name given is the fallback), and keeps it in out when the name there is
// that very file.
bool locate(int fd, const char* given, output_file& out)
{
    std::string path;
    if (!path_of_descriptor(fd, path))
        path = given;
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    out.base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (out.base.empty() || out.base.size() > NAME_MAX)
        return false;
    const int dir = open_folder(directory.c_str());
    if (dir < 0)
        return false;
    struct stat named {};
    if (fstatat(dir, out.base.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(named, out.opened)) {
        close(dir);
        return false;
    }
    out.directory = dir;
    return true;
}

bool in_group(gid_t gid)
{
    if (getegid() == gid)
        return true;
    const int count = getgroups(0, nullptr);
    std::vector<gid_t> groups(count > 0 ? static_cast<std::size_t>(count) : 0);
    const int got = count > 0 ? getgroups(count, groups.data()) : 0;
    return std::find(groups.begin(), groups.begin() + std::max(got, 0), gid) != groups.begin() + std::max(got, 0);
}

// The mode bits that the old file would keep once this process wrote into it, as `>` does:
// without CAP_FSETID a write clears set-user-ID, and set-group-ID where the group may execute
// or the writer is not in the file's group.
mode_t mode_after_write(const struct stat& file)
{
    mode_t mode = file.st_mode & 07777;
    if ((mode & (S_ISUID | S_ISGID)) == 0 || may_keep_set_id())
        return mode;
    mode &= ~mode_t{S_ISUID};
    if ((mode & S_IXGRP) != 0 || !in_group(file.st_gid))
        mode &= ~mode_t{S_ISGID};
    return mode;
}

// Makes the new file what the file it replaces would be after this process wrote into it:
// the same owner, group, extended attributes (ACLs among them) and flags, and the mode bits a
// write leaves (no file capability, set-ID bits as above). False where any of it cannot be
// set. The owner goes first, since a change of owner clears the set-ID bits and file
// capabilities; the mode after the ACLs, which carry its group bits.
bool make_same(int temp, const struct stat& original, int original_fd)
{
    struct stat now {};
    if (fstat(temp, &now) != 0)
        return false;
    if ((now.st_uid != original.st_uid || now.st_gid != original.st_gid) &&
        fchown(temp, original.st_uid, original.st_gid) != 0)
        return false;
    const mode_t mode = mode_after_write(original);
    if (!copy_extended_attributes(original_fd, temp) || fchmod(temp, mode) != 0 || !copy_inode_flags(original_fd, temp))
        return false;
    return fstat(temp, &now) == 0 && now.st_uid == original.st_uid && now.st_gid == original.st_gid &&
           (now.st_mode & 07777) == mode;
}

// Whether the directory lets this process put a new file in the name's place and remove it
// again: in a sticky directory only the file's owner and the directory's may rename over
// another's file (a privileged process too, but whether this one is cannot be told for sure,
// so it writes straight); an append-only or immutable directory lets no file be removed.
bool may_rename(const output_file& out)
{
    struct stat dir {};
    if (fstat(out.directory, &dir) != 0)
        return false;
    const uid_t self = geteuid();
    if ((dir.st_mode & S_ISVTX) != 0 && self != out.opened.st_uid && self != dir.st_uid)
        return false;
    return !folder_locked(out.directory);
}

// Creates the new file in the final file's directory, its removal on a signal recorded at once.
bool create_temp(output_file& out)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string letters;
        if (!random_letters(letters, 8))
            return false;
        std::string name = ".trovik-" + letters;
        const signals_deferred deferred;
        const int fd = openat(out.directory, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        fstat(fd, &out.temp);
        remove_on_signal(out.directory, name.c_str(), out.temp.st_dev, out.temp.st_ino);
        out.fd = fd;
        out.temp_name = std::move(name);
        return true;
    }
    return false;
}

// Removes name from the directory if it is still the file `file`.
void remove_if_same(int directory, const std::string& name, const struct stat& file)
{
    struct stat named {};
    if (fstatat(directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(named, file))
        unlinkat(directory, name.c_str(), 0);
}

void drop_temp(output_file& out)
{
    if (out.fd >= 0)
        close(out.fd);
    out.fd = -1;
    remove_if_same(out.directory, out.temp_name, out.temp);
    forget_removal();
    out.temp_name.clear();
}

void close_quietly(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// Whether a write may make the regular file open at fd end bytes long: within the file-size
// limit (RLIMIT_FSIZE) and the largest file its file system holds. That largest file is what the
// kernel refuses a seek past (EINVAL); the figure fpathconf gives (_PC_FILESIZEBITS) is guessed
// from the file system's type, 32 bits for tmpfs, which holds files far larger. The seek moves
// the descriptor's offset only for the moment: one that another process shares and writes at
// the same time would see its bytes mixed with the run's anyway.
bool may_reach(int fd, std::uint64_t end)
{
    rlimit limit {};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && end > limit.rlim_cur)
        return false;
    if (end > static_cast<std::uint64_t>(INT64_MAX))
        return false;
    const off_t here = lseek(fd, 0, SEEK_CUR);
    if (here < 0)
        return true;
    const bool reached = lseek(fd, static_cast<off_t>(end), SEEK_SET) >= 0 || errno != EINVAL;
    if (lseek(fd, here, SEEK_SET) != here) {
        // The offset was just read from this descriptor: a seek back to it cannot fail.
    }
    return reached;
}

// Reserves size bytes from offset without changing the file's size, where the file system can.
failure reserve(int fd, std::uint64_t offset, std::uint64_t size)
{
    const int error = reserve_room(fd, offset, size);
    if (error == 0 || error == ENOTSUP)
        return {};
    errno = error;
    return system_failure(failed::write_output);
}

// Puts the new file's size bytes, found at name in the directory, into the opened final file,
// as writing straight would have: for a rename the directory or the mount refused at the end,
// or a second name the old file got meanwhile.
failure copy_into_target(output_file& out, std::uint64_t size, const std::string& name)
{
    const int from = openat(out.directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (from < 0)
        return system_failure(failed::write_output);
    file_descriptor source(from);
    struct stat status {};
    if (fstat(from, &status) != 0 || !same_file(status, out.temp)) {
        errno = ESTALE;
        return system_failure(failed::write_output);
    }
    if (failure f = reserve(out.target, 0, size))
        return f;
    std::vector<std::uint8_t> piece(std::size_t{1} << 20);
    for (std::uint64_t done = 0; done < size;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - done));
        if (failure f = read_exactly(from, piece.data(), n, done, failed::write_output))
            return f;
        if (failure f = write_all(out.target, piece.data(), n))
            return f;
        done += n;
    }
    if (ftruncate(out.target, static_cast<off_t>(size)) != 0)
        return system_failure(failed::write_output);
    return {};
}

// Whether name in the directory is still the final file as opened.
bool names_opened_file(const output_file& out, const std::string& name)
{
    struct stat named {};
    return fstatat(out.directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(named, out.opened);
}

// A name that no longer leads to the file opened (moved away, replaced by another run that
// finished first) did not get the bytes: the run fails with "Stale file handle", and neither the
// file the name shows now nor the old one, which no name may show, gets them.
failure stale_name(output_file& out)
{
    errno = ESTALE;
    const failure f = system_failure(failed::write_output);
    abandon_output(out);
    return f;
}

enum class placed {
    done,     // the new file has the name, and the old one no name at all
    linked,   // the new file has the name, but the old one kept a second name made meanwhile
    refused,  // the rename was refused: nothing changed
};

// Renames the new file over the final name. Once the old file has no name, none can be made
// for it, so a second name made up to the rename is found by its link count afterwards. (An
// exchange of the two names would also show a file that took the name in the moment since the
// check before, but undoing it races with other runs on the same name, which a plain rename
// leaves as two renames do: the last one stays.)
placed put_in_place(output_file& out)
{
    if (renameat(out.directory, out.temp_name.c_str(), out.directory, out.base.c_str()) != 0)
        return placed::refused;
    forget_removal();
    out.temp_name.clear();
    struct stat old {};
    return fstat(out.target, &old) == 0 && old.st_nlink > 0 ? placed::linked : placed::done;
}

}  // namespace

output_file::~output_file()
{
    abandon_output(*this);
}

void claim_output(output_file& out, const char* name)
{
    // Every descriptor the caller gave, before the run opens any of its own.
    for (const int fd : candidate_descriptors()) {
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0)
            continue;
        given_descriptor g{fd, {}, (flags & O_ACCMODE) != O_RDONLY};
        if (fstat(fd, &g.file) == 0)
            out.given.push_back(g);
    }
    const int own = descriptor_named(name);
    if (own < 0)
        return;
    const int flags = fcntl(own, F_GETFL);
    if (flags < 0) {
        out.claim_error = ENOENT;  // as opening /proc/self/fd/N of a closed descriptor fails
        return;
    }
    // One open for reading only is reopened by the plain open, as `>` would reopen it.
    if ((flags & O_ACCMODE) == O_RDONLY)
        return;
    out.fd = fcntl(own, F_DUPFD_CLOEXEC, 3);
    if (out.fd < 0) {
        out.claim_error = errno;
        return;
    }
    out.claimed = true;
}

// For a name that leads to one of the process's own descriptors through /proc's links: the
// caller's descriptor, taken as claim_output takes one; one the caller did not give fails as
// for a closed one.
failure claim_number(output_file& out, int number)
{
    for (const given_descriptor& g : out.given) {
        if (g.fd != number)
            continue;
        if (!g.writable)
            return {};  // reopened by the plain open, as `>` would reopen it
        out.fd = fcntl(g.fd, F_DUPFD_CLOEXEC, 3);
        if (out.fd < 0)
            return system_failure(failed::open_output);
        out.claimed = true;
        return {};
    }
    errno = ENOENT;
    return system_failure(failed::open_output);
}

failure open_output(output_file& out, const char* name, std::uint64_t size)
{
    out.name = name;
    if (out.claim_error != 0) {
        errno = out.claim_error;
        return system_failure(failed::open_output);
    }
    if (!out.claimed)
        if (const int number = descriptor_behind(name); number >= 0)
            if (failure f = claim_number(out, number))
                return f;
    if (out.claimed) {
        if (fstat(out.fd, &out.opened) != 0)
            return system_failure(failed::open_output);
        out.regular = S_ISREG(out.opened.st_mode);
        return {};
    }

    // The plain open, in two steps so that the run knows whether it made the name: a new name
    // is created exclusively, an existing one opened as `>` would open it, without truncating.
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 10; ++attempt) {
        {
            // The name's removal is recorded before a signal can end the run.
            const signals_deferred deferred;
            fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
            if (fd >= 0) {
                out.created = true;
                out.fd = fd;
                if (fstat(fd, &out.opened) != 0)
                    return system_failure(failed::open_output);
                if (!locate(fd, name, out)) {
                    // No directory to hold (too few descriptors, no /proc): the name as given,
                    // from the working directory, which the run never changes, finds it again.
                    out.directory = AT_FDCWD;
                    out.base = name;
                }
                remove_on_signal(out.directory, out.base.c_str(), out.opened.st_dev, out.opened.st_ino);
                return {};
            }
        }
        if (errno != EEXIST)
            return system_failure(failed::open_output);
        // The name exists: a FIFO waits here for its reader, as it would. If it went away in
        // between, the exclusive create is tried again.
        fd = open(name, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd < 0 && errno != ENOENT)
            return system_failure(failed::open_output);
    }
    if (fd < 0)
        return system_failure(failed::open_output);
    out.fd = fd;
    if (fstat(fd, &out.opened) != 0)
        return system_failure(failed::open_output);
    out.regular = S_ISREG(out.opened.st_mode);
    out.cut_at_end = out.regular;
    if (!out.regular || out.opened.st_nlink > 1 || !locate(fd, name, out) || !may_rename(out))
        return {};

    out.target = fd;
    out.fd = -1;
    // The new file must be the same as the old one, and have its room beside the old one's: the
    // plain open would free the old bytes first, so where the disk holds only one, the bytes go
    // straight.
    int reserved = 0;
    if (create_temp(out) && make_same(out.fd, out.opened, out.target) &&
        ((reserved = reserve_room(out.fd, 0, size)) == 0 || (reserved != ENOSPC && reserved != EDQUOT))) {
        out.cut_at_end = false;
        out.regular = false;
        return {};
    }
    if (!out.temp_name.empty())
        drop_temp(out);
    out.fd = out.target;
    out.target = -1;
    return {};
}

void write_straight_instead(output_file& out)
{
    if (out.temp_name.empty())
        return;
    drop_temp(out);
    out.fd = out.target;
    out.target = -1;
    out.regular = true;
    out.cut_at_end = true;
}

failure start_output(output_file& out, std::uint64_t size)
{
    // A new file or a name the run made is written as it is decoded and removed if a write
    // fails; a fault of the data further on is then reported first.
    if (!writes_straight(out) || !out.regular)
        return {};
    // The bytes go where the descriptor stands, or at the end of a file opened for appending.
    off_t at = lseek(out.fd, 0, SEEK_CUR);
    struct stat now {};
    if ((fcntl(out.fd, F_GETFL) & O_APPEND) != 0 && fstat(out.fd, &now) == 0)
        at = now.st_size;
    const std::uint64_t start = at < 0 ? 0 : static_cast<std::uint64_t>(at);
    // A file-size limit or the file system's largest file that the end would pass is known
    // now: refused as a full disk is, before the first old byte is overwritten.
    if (!may_reach(out.fd, start + size)) {
        errno = EFBIG;
        return system_failure(failed::write_output);
    }
    if (failure f = reserve(out.fd, start, size))
        return f;
    out.reserved = true;
    hold_signals_to_end();
    if (on_replacing != nullptr)
        on_replacing();
    return {};
}

failure finish_output(output_file& out, std::uint64_t size)
{
    failure f;
    if (out.temp_name.empty()) {
        // A name the run created is complete from here on: a signal no longer removes it.
        if (out.created)
            hold_signals_to_end();
        if (out.cut_at_end && ftruncate(out.fd, static_cast<off_t>(size)) != 0)
            f = system_failure(failed::write_output);
        if (close(out.fd) != 0 && !f)
            f = system_failure(failed::write_output);
        out.fd = -1;
        if (f) {
            abandon_output(out);
            return f;
        }
        if (out.created) {
            if (on_replacing != nullptr)
                on_replacing();
            // As for a file that replaces an existing one (below).
            if (!names_opened_file(out, out.base))
                return stale_name(out);
            forget_removal();
        }
        out.created = false;
        out.reserved = false;
        close_quietly(out.directory);
        return {};
    }

    // Writing may have cleared the new file's set-ID bits: they are set again as a write would
    // leave those of the old file as it is now (its owner or mode may have changed during the
    // run), and what cannot be leads to the copy below, as does a second name made meanwhile.
    struct stat now {};
    const bool same = fstat(out.target, &now) == 0 && now.st_nlink == 1 && make_same(out.fd, now, out.target);
    if (close(out.fd) != 0) {
        f = system_failure(failed::write_output);
        out.fd = -1;
        abandon_output(out);
        return f;
    }
    out.fd = -1;
    hold_signals_to_end();
    if (on_replacing != nullptr)
        on_replacing();
    if (!names_opened_file(out, out.base))
        return stale_name(out);
    std::string new_file_at = out.temp_name;
    if (same) {
        switch (put_in_place(out)) {
        case placed::done:
            abandon_output(out);
            return {};
        case placed::linked:
            // The old file got a second name before it lost this one: that name must see the
            // new content too, as it would have after `>`.
            new_file_at = out.base;
            break;
        case placed::refused:
            break;
        }
    }
    // Refused (a bind mount, a sticky directory, another file system), or a second name: the
    // opened file itself takes the bytes.
    f = copy_into_target(out, size, new_file_at);
    if (close(out.target) != 0 && !f)
        f = system_failure(failed::write_output);
    out.target = -1;
    abandon_output(out);
    return f;
}

void abandon_output(output_file& out)
{
    // Room reserved past the end of a file written straight is given back; its content stays.
    struct stat now {};
    if (out.reserved && !out.claimed && out.fd >= 0 && fstat(out.fd, &now) == 0)
        if (ftruncate(out.fd, now.st_size) != 0) {
            // Only the reserved room stays taken.
        }
    out.reserved = false;
    if (!out.temp_name.empty())
        drop_temp(out);
    close_quietly(out.fd);
    close_quietly(out.target);
    if (out.created) {
        remove_if_same(out.directory, out.base, out.opened);
        forget_removal();
        out.created = false;
    }
    close_quietly(out.directory);
}
