// SPDX-License-Identifier: MIT
#include "test_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <algorithm>
#include <csignal>
#include <thread>

#if !defined(_WIN32)
#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

// Blanks are dropped, then two digits make a byte: "7FFFFFFF 00" gives the five bytes 7F FF FF FF
// 00. A last digit without a partner makes no byte, and std::stoul throws on a pair that doesn't
// start with a number.
bytes hex(const std::string& text)
{
    bytes out;
    std::string digits;
    for (char c : text)
        if (c != ' ')
            digits += c;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

token lit(std::uint8_t byte)
{
    return {false, byte};
}

token cp(std::uint16_t value)
{
    return {true, value};
}

// The length less 3 goes above the low 14 - mode bits, the distance less 1 into them: cp(0, 5, 3)
// is 0x0004, cp(3, 1, 34) is 0xF800. Nothing is range-checked, and the mode must be the one
// make_block gives the token's group.
token cp(unsigned mode, unsigned distance, unsigned length)
{
    return {true, static_cast<std::uint16_t>((length - 3) << (14 - mode) | (distance - 1))};
}

// The size is written low byte first and isn't compared with the tokens, so a block can claim more
// than it holds. With mode 0, size 100 and {lit('a'), cp(0, 5, 3)} give 64 00 00 00, the control
// word 40 00 00 00, then 61 00 04.
bytes make_block(std::uint32_t size, const std::vector<token>& tokens, const std::vector<unsigned>& modes)
{
    bytes out = {static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8),
                 static_cast<std::uint8_t>(size >> 16), static_cast<std::uint8_t>(size >> 24)};
    for (std::size_t first = 0, group = 0; first < tokens.size(); first += 30, ++group) {
        // The last mode serves all further groups, so modes must not be empty. It fills the word's
        // low two bits; the 30 token flags take bits 31 down to 2.
        std::uint32_t word = modes[std::min(group, modes.size() - 1)];
        bytes body;
        for (std::size_t k = 0; k < 30 && first + k < tokens.size(); ++k) {
            const token& t = tokens[first + k];
            // A copy sets its flag and takes two bytes, high byte first; a literal leaves the flag
            // clear and takes one.
            if (t.copy) {
                word |= 1u << (31 - k);
                body.push_back(static_cast<std::uint8_t>(t.value >> 8));
            }
            body.push_back(static_cast<std::uint8_t>(t.value));
        }
        out.insert(out.end(), {static_cast<std::uint8_t>(word >> 24), static_cast<std::uint8_t>(word >> 16),
                               static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)});
        out.insert(out.end(), body.begin(), body.end());
    }
    return out;
}

// The 64-byte trailer holds the block's offset, which is the lead's length, in its first two
// bytes, low byte first. A lead of 65,535 bytes gives FF FF; a longer one would wrap.
bytes make_file(const bytes& lead, const bytes& block, std::uint8_t fill)
{
    bytes out = lead;
    out.insert(out.end(), block.begin(), block.end());
    bytes trailer(64, fill);
    trailer[0] = static_cast<std::uint8_t>(lead.size());
    trailer[1] = static_cast<std::uint8_t>(lead.size() >> 8);
    out.insert(out.end(), trailer.begin(), trailer.end());
    return out;
}

#if !defined(_WIN32)
namespace {
// Reads to the end, or to the first error, and closes the descriptor it was given.
std::string drain(int fd)
{
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<std::size_t>(n));
    close(fd);
    return text;
}
}  // namespace

#ifdef TROVIK_TEST_EMULATOR
namespace {

bool is_trovik_program(const std::string& path)
{
    return path == TROVIK_BINARY || path == TROVIK_PACK_BINARY || path == TROVIK_INFO_BINARY;
}

}  // namespace
#endif

// Returns only when execv fails. No PATH search is made, so the first word must be a usable path.
void exec_program(const std::vector<std::string>& args)
{
    std::vector<std::string> words;
#ifdef TROVIK_TEST_EMULATOR
    // The emulator's command, its words apart by blanks (qemu-ARCH -L /usr/TRIPLE).
    if (!args.empty() && is_trovik_program(args[0])) {
        std::istringstream emulator(TROVIK_TEST_EMULATOR);
        for (std::string word; emulator >> word;)
            words.push_back(word);
    }
#endif
    words.insert(words.end(), args.begin(), args.end());
    // The pointers lead into the strings of words, so words must not change once they are taken.
    std::vector<char*> argv;
    for (std::string& a : words)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
}

std::string program_command(const std::string& program)
{
#ifdef TROVIK_TEST_EMULATOR
    if (is_trovik_program(program))
        return TROVIK_TEST_EMULATOR " " + program;
#endif
    return program;
}

// The caller must hand the result to finish_process, which reaps the child and closes both files.
// It also still owns input_fd; a negative one leaves the child this process's standard input. Exit
// status 120 means the directory could not be entered, 121 that the program could not be started.
running_process start_process(const std::vector<std::string>& args, const std::string& dir,
                              const process_options& options, int input_fd)
{
    // Standard output and error go to files, so neither pipe can fill while the other is read.
    running_process p;
    p.out = std::tmpfile();
    p.err = std::tmpfile();
    p.pid = fork();
    if (p.pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(120);
        // dup2's copy does not inherit close-on-exec: standard input survives the exec, while pipe
        // ends made with O_CLOEXEC vanish. A write end left open in the child would keep it from
        // ever seeing the end of its input.
        if (input_fd >= 0)
            dup2(input_fd, STDIN_FILENO);
        dup2(fileno(p.out), STDOUT_FILENO);
        dup2(fileno(p.err), STDERR_FILENO);
        // The child starts with the default signal actions, whatever this process ignores.
        std::signal(SIGPIPE, SIG_DFL);
        // The hook comes last, so a limit or filter it sets cannot disturb the set-up above, and
        // it holds for the program started next.
        if (options.in_child)
            options.in_child();
        exec_program(args);
        _exit(121);
    }
    return p;
}

process_result finish_process(running_process& p)
{
    process_result result;
    // Wait without reaping first, so the process's counters can still be read.
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(p.pid), &info, WEXITED | WNOWAIT);
    // The file holds pairs such as "rchar: 1234"; rchar counts the bytes returned by read calls,
    // cached or not. If it can't be opened, bytes_read keeps its initial value.
    std::ifstream io("/proc/" + std::to_string(p.pid) + "/io");
    for (std::string key; io >> key;) {
        std::uint64_t value = 0;
        io >> value;
        if (key == "rchar:")
            result.bytes_read = value;
    }
    int wait_status = 0;
    struct rusage usage {};
    // This reaps the child, after which its /proc entry is gone. Linux gives ru_maxrss in KiB.
    wait4(p.pid, &wait_status, 0, &usage);
    result.peak_kib = usage.ru_maxrss;
    if (WIFEXITED(wait_status))
        result.status = WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status))
        result.signal = WTERMSIG(wait_status);
    // Parent and child share one file offset, left after the child's last write; without the
    // rewind nothing would be read.
    std::rewind(p.out);
    std::rewind(p.err);
    // drain closes what it reads, so it gets a duplicate and fclose still has its own descriptor
    // to close.
    result.out = drain(dup(fileno(p.out)));
    result.err = drain(dup(fileno(p.err)));
    std::fclose(p.out);
    std::fclose(p.err);
    return result;
}

process_result run_process(const std::vector<std::string>& args, const std::string& dir,
                           const process_options& options)
{
    int feed[2] = {-1, -1};
    if (options.input && pipe2(feed, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::signal(SIGPIPE, SIG_IGN);  // a child that stops reading must not end the tests
    running_process p = start_process(args, dir, options, feed[0]);
    if (options.input) {
        // With this copy closed, the child holds the read end. Once it is gone, a blocked write
        // fails with EPIPE and the writer ends, so the join below cannot hang.
        close(feed[0]);
        // A writer of its own, so that a large input cannot block against the child.
        std::thread writer([&] {
            const std::string& text = *options.input;
            std::size_t done = 0;
            while (done < text.size()) {
                const ssize_t n = write(feed[1], text.data() + done, text.size() - done);
                if (n <= 0)
                    break;
                done += static_cast<std::size_t>(n);
            }
            // The child sees the end of its input only when this end is closed.
            close(feed[1]);
        });
        process_result r = finish_process(p);
        writer.join();
        return r;
    }
    return finish_process(p);
}

temp_dir::temp_dir()
{
    // mkdtemp replaces the six X in place, so the string holds the real name only after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "trovik-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path = pattern;
}

temp_dir::~temp_dir()
{
    std::error_code ignored;
    // Entries can be removed only with write and search permission on the directory, which a test
    // may have taken away. The error_code forms keep the destructor from throwing.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path, ignored);
}

void write_file(const std::string& path, const bytes& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

// A file that can't be opened gives the same empty result as an empty one; file_exists tells them
// apart.
bytes read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return {};
    bytes content(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(content.data()), static_cast<std::streamsize>(content.size()));
    return content;
}

bool file_exists(const std::string& path)
{
    return std::filesystem::exists(path);
}

std::vector<std::string> list_dir(const std::string& path)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path))
        names.push_back(entry.path().filename().string());
    // Directory order is unspecified; sorting lets tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}
#endif

// Lowercase letters only, so never a zero byte. Each run of 26 is the one before moved on by a
// letter (index 0 gives 'a', index 26 gives 'b'), and the pattern repeats after 676 bytes.
bytes text_of(std::size_t size)
{
    bytes data(size);
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<std::uint8_t>('a' + (i * 7 + i / 26) % 26);
    return data;
}

// A xorshift generator with a fixed start, so the same size gives the same bytes on each call. The
// start must not be zero, or the state would stay zero.
bytes noise_of(std::size_t size)
{
    bytes data(size);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::uint8_t& b : data) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return data;
}

// No copies are used: 3,000 bytes become 4 of size, 100 groups of 4 + 30, and the trailer, 3,468
// in all.
bytes packed_literals(const bytes& data)
{
    std::vector<token> tokens;
    tokens.reserve(data.size());
    for (std::uint8_t b : data)
        tokens.push_back(lit(b));
    return make_file({}, make_block(static_cast<std::uint32_t>(data.size()), tokens));
}

bytes packed_zeros(std::size_t size)
{
    bytes block = {static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8),
                   static_cast<std::uint8_t>(size >> 16), static_cast<std::uint8_t>(size >> 24)};
    // Both words choose mode 3. The first clears its top flag for a literal zero, since a copy
    // needs earlier output to reach back to.
    const bytes first = hex("7FFFFFFF 00"), group = hex("FFFFFFFF");
    // A full group is 30 copies of 34 bytes, 1,020 in all. The first gives 1 + 29 * 34 = 987, so
    // for a multiple of 1,020 the groups end 33 bytes short and the decoder reads the rest from
    // the trailer as tokens.
    for (std::size_t done = 0; done < size; done += 1020) {
        block.insert(block.end(), (done == 0 ? first : group).begin(), (done == 0 ? first : group).end());
        for (unsigned t = done == 0 ? 1 : 0; t < 30; ++t)
            block.insert(block.end(), {0xF8, 0x00});
    }
    return make_file({}, block);
}

#if !defined(_WIN32)
std::vector<std::string> temp_files(const temp_dir& dir)
{
    std::vector<std::string> found;
    // rfind from position 0 matches only at the start of the name.
    for (const std::string& name : list_dir(dir.path))
        if (name.rfind(".trovik-", 0) == 0)
            found.push_back(name);
    return found;
}


std::function<void()> as_user(uid_t uid, gid_t gid, std::vector<gid_t> groups)
{
    return [=] {
        // The order matters: once the user id is given up, the process may no longer change its
        // groups. Setting real, effective and saved ids leaves none to switch back to.
        if (setgroups(groups.size(), groups.data()) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
            _exit(122);
    };
}

// The returned hook puts a seccomp filter on the process that calls it, and the filter lasts
// across exec, so it belongs in a child.
std::function<void()> failing_calls(std::vector<long> calls, int error)
{
    return [=] {
        // Each call number is compared in turn; a match returns the error, the rest is allowed.
        std::vector<sock_filter> program;
        program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
        for (const long call : calls) {
            // On a match the next instruction returns the error; otherwise it is skipped. Two
            // calls make six instructions: the load, two pairs and the final allow.
            program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 1));
            program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)));
        }
        program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
        // Without no_new_privs, an unprivileged process may not install a filter.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0)
            _exit(123);
    };
}

// Only openat is caught. A flag of several bits matches when any one of them is set.
std::function<void()> failing_opens(unsigned flag, int error)
{
    return [=] {
        // The flags are openat's third argument; their low 32 bits hold every open flag.
        constexpr std::uint32_t low_word = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0;
        // Jump counts are relative to the next instruction: a call other than openat skips three,
        // and an openat without the flag skips one, both landing on the final allow. Adding an
        // instruction means recounting them.
        const sock_filter program[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2]) + low_word),
            BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, flag, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        const sock_fprog filter{static_cast<unsigned short>(std::size(program)), const_cast<sock_filter*>(program)};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0)
            _exit(123);
    };
}

// Runs body in a forked copy without exec, so changes to process state stay there. Standard error
// is captured, standard output is not.
process_result in_child(const std::function<int()>& body)
{
    temp_dir scratch;
    const std::string err = scratch.file("err");
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDERR_FILENO);
        // Only the low 8 bits reach the parent, so -1 arrives as 255. _exit runs no destructors,
        // so the child does not delete scratch before the parent reads it.
        _exit(body() & 0xFF);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    process_result r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    const bytes text = read_file(err);
    r.err.assign(text.begin(), text.end());
    return r;
}

// args is a copy, so entry gets writable strings as main would; args[0] stands for the program
// name, and the closing null is not counted.
int run_with(int (*entry)(int, char**), std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return entry(static_cast<int>(args.size()), argv.data());
}
#endif
