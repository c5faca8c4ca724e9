// SPDX-License-Identifier: MIT
// Helpers shared by the tests: bytes from hex, blocks from tokens, whole-process runs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/types.h>
#endif

using bytes = std::vector<std::uint8_t>;

// Defined under AddressSanitizer, whose shadow memory needs more address space than the tests
// that limit it leave.
#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ASAN 1
#endif
#endif

// "05 00 00 00 48" -> {5, 0, 0, 0, 0x48}; blanks are ignored.
bytes hex(const std::string& text);

// A token of a block under construction: a literal byte, or a copy token's 16-bit value.
struct token {
    bool copy;
    std::uint16_t value;
};
token lit(std::uint8_t byte);
token cp(std::uint16_t value);
// The copy token for a distance and length in a window mode.
token cp(unsigned mode, unsigned distance, unsigned length);

// A packed block: the size, then the tokens in groups of 30 with their control words; group g
// takes window mode modes[g] (the last entry repeats).
bytes make_block(std::uint32_t size, const std::vector<token>& tokens, const std::vector<unsigned>& modes = {0});

// A packed file: leading bytes, the block, then a trailer whose first two bytes give the block
// offset (the length of lead); the trailer's other bytes are filled with fill.
bytes make_file(const bytes& lead, const bytes& block, std::uint8_t fill = 0);

// Whole-process runs, files and users: POSIX systems only. The Windows build holds the
// library's tests alone, which need none of them.
#if !defined(_WIN32)
struct process_result {
    int status = -1;  // exit status, or -1 when it did not exit normally
    int signal = 0;   // the signal that ended it, if one did
    std::string out;
    std::string err;
    std::uint64_t bytes_read = 0;  // what its read calls returned in all (rchar)
    long peak_kib = 0;             // its largest resident size
};

struct process_options {
    std::function<void()> in_child;  // runs in the child just before exec
    std::optional<std::string> input;  // fed to standard input through a pipe
};

struct running_process {
    pid_t pid = -1;
    std::FILE* out = nullptr;
    std::FILE* err = nullptr;
};

// Replaces this process with program args[0] and its args; returns when exec fails. In a cross
// build the machine runs only its own programs: trovik's programs start under the emulator
// that the tests run under, and every other program as it is.
void exec_program(const std::vector<std::string>& args);

// The start of a shell command line that runs one of trovik's programs (its path, after the
// emulator's command in a cross build).
std::string program_command(const std::string& program);

// Skips the rest of a test that cannot hold under the emulator of a cross build, with the reason.
#ifdef TROVIK_TEST_EMULATOR
#define SKIP_UNDER_EMULATOR(why) GTEST_SKIP() << "under the emulator: " << why
#else
#define SKIP_UNDER_EMULATOR(why) static_cast<void>(0)
#endif

// Starts program with args (argv[0] is program) in directory dir; standard output and error
// go to files that finish_process reads.
running_process start_process(const std::vector<std::string>& args, const std::string& dir,
                              const process_options& options = {}, int input_fd = -1);

// Waits for the process and collects what it did.
process_result finish_process(running_process& process);

// A run of body in a forked child of this process: its status, the signal that ended it, its
// standard error.
process_result in_child(const std::function<int()>& body);

// Calls a program's entry point with args as its argument vector (the program's name first).
int run_with(int (*entry)(int, char**), std::vector<std::string> args);

// start_process, feeding options.input, then finish_process.
process_result run_process(const std::vector<std::string>& args, const std::string& dir,
                           const process_options& options = {});

// Whether the programs were built with their Linux-only calls (the CMake option
// TROVIK_LINUX_CALLS); without them the portable side cannot hold some behaviours. A test
// leaves out what only the Linux calls hold, runs the rest, and ends with
// SKIP_WITHOUT_LINUX_CALLS, which counts it as skipped and says what was left out.
inline constexpr bool linux_calls = TROVIK_LINUX_CALLS != 0;
#define SKIP_WITHOUT_LINUX_CALLS(what)                                            \
    if (!linux_calls)                                                             \
    GTEST_SKIP() << "needs the Linux calls: " << what

// A fresh temporary directory, removed with its contents on destruction.
struct temp_dir {
    std::string path;
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    std::string file(const std::string& name) const { return path + "/" + name; }
};

void write_file(const std::string& path, const bytes& content);
bytes read_file(const std::string& path);
bool file_exists(const std::string& path);

// The names in a directory other than . and .., sorted.
std::vector<std::string> list_dir(const std::string& path);
#endif

// size bytes of varied text.
bytes text_of(std::size_t size);
// size bytes that no packer can shrink.
bytes noise_of(std::size_t size);
// A packed file of data made of literals only, so the output is as large as the input.
bytes packed_literals(const bytes& data);
// A packed file of size zero bytes (a multiple of 1020): one literal, then copies of distance
// 1, 34 long: 64 packed bytes for every 1020 unpacked.
bytes packed_zeros(std::size_t size);
#if !defined(_WIN32)
// An ordinary user with no files of its own here, for runs that root would not be refused.
inline constexpr uid_t ordinary_uid = 1000;
inline constexpr gid_t ordinary_gid = 1000;

// For process_options::in_child: the child becomes uid with gid and the supplementary groups
// (exit status 122 when it cannot).
std::function<void()> as_user(uid_t uid, gid_t gid, std::vector<gid_t> groups = {});

// For process_options::in_child: from then on, each of the system calls numbered calls fails
// with error in the child and what it runs, as a file system or kernel without them would have
// it fail (a seccomp filter; exit status 123 when it cannot be set).
std::function<void()> failing_calls(std::vector<long> calls, int error);

// The same for every open (openat) whose flags hold the bit flag (__O_TMPFILE: as on a file
// system without unnamed files).
std::function<void()> failing_opens(unsigned flag, int error);

// The new files (".trovik-*") that a run left in dir.
std::vector<std::string> temp_files(const temp_dir& dir);
#endif
