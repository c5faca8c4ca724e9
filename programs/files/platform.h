// SPDX-License-Identifier: MIT
// The calls that differ between systems, one concern to a file under platform/, each file
// holding the Linux side and the portable (POSIX) side of its concern. TROVIK_LINUX_CALLS (the
// CMake option of the same name) chooses the side; the run's logic calls only what is declared
// here, so another system's side fits the same functions. What each portable side gives up is
// said beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#ifndef TROVIK_LINUX_CALLS
#define TROVIK_LINUX_CALLS 0
#endif

// Unnamed files (platform/unnamed_files.cpp)

// A new file for reading and writing, mode 0600, in the folder open at folder (or, with
// folder AT_FDCWD, at path), with no name: it goes when its descriptor closes. Linux makes it
// with O_TMPFILE; where the file system has none, and on the portable side, it is a file of a
// random name (prefix then letters) removed at once, no signal coming in between. -1 with
// errno on failure.
int make_unnamed_file(int folder, const char* path, const char* prefix);

// count random letters and digits, for the name of a new file; false where the system gives
// no randomness.
bool random_letters(std::string& letters, std::size_t count);

// Where descriptors lead (platform/descriptor_paths.cpp)

// The absolute path the system gives for the file open at fd; false where it gives none (the
// portable side never does, and the caller goes by the name it was given).
bool path_of_descriptor(int fd, std::string& path);

// The numbers of the descriptors the process may have open, for the caller to check each:
// those /proc lists on Linux, 0 to 1023 on the portable side.
std::vector<int> candidate_descriptors();

// A descriptor of the folder at path, for the *at calls, where possible one that needs no
// right to read the folder (O_PATH on Linux; the portable side opens it for reading). -1 with
// errno.
int open_folder(const char* path);

// What a replacing file must carry over (platform/file_attributes.cpp)

// Gives to the extended attributes of to (ACLs among them) exactly those of from, the file
// capability left out (a write removes it); false where that cannot be done or not be known.
// The portable side cannot read them, so it always says false.
bool copy_extended_attributes(int from, int to);

// Gives to the inode flags of to (no-dump, no-atime, ...) those of from; false where they
// cannot be set. The portable side knows no such flags: true.
bool copy_inode_flags(int from, int to);

// Whether the folder open at folder is append-only or immutable, so that no file in it may be
// renamed over or removed. The portable side cannot tell: false.
bool folder_locked(int folder);

// Whether this process keeps the set-ID bits of a file it writes (CAP_FSETID on Linux; the
// portable side takes root for it).
bool may_keep_set_id();

// Reserving room (platform/reservations.cpp)

// Reserves size bytes from offset in the file open at fd without changing its size: 0, or the
// errno. ENOTSUP where the file system cannot reserve (or, on the portable side, nothing can:
// posix_fallocate would change the size); room a failed reservation took is given back.
int reserve_room(int fd, std::uint64_t offset, std::uint64_t size);

// Whether a reservation costs the file system less than the writes save (not on tmpfs, where
// it allocates and clears every page first).
bool reservation_pays(int fd);

// Processors (platform/processors.cpp)

// Whether the process may run on more than one processor.
bool more_than_one_processor();
