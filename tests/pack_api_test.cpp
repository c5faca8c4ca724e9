// SPDX-License-Identifier: MIT
// Packing on several threads: the same file for every thread count, segments joined on full
// groups, progress and cancelling on the caller's thread, and threads that cannot be started.
#include "decompress/block_decoder.h"
#include "corpus.h"
#include "compress/packer.h"
#include "compress/parallel_pack.h"
#include "compress/segment_join.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <trovik/trovik.h>

#if !defined(_WIN32)
#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace {

// Without a result pointer the call must succeed, and a failure is recorded as a test failure but
// does not stop the caller. With one, the code is handed back unchecked. A failed call returns
// empty bytes in both cases.
bytes pack_with(const bytes& data, trovik_pack_params params, int* result = nullptr)
{
    // The bound counts the template too, so parameters that carry one get a large enough buffer
    // without the caller doing anything.
    bytes out(trovik_pack_file_bound(data.size(), params.template_size));
    std::size_t size = 99;
    const int r = trovik_pack(data.data(), data.size(), &params, out.data(), out.size(), &size);
    if (result != nullptr)
        *result = r;
    else
        EXPECT_EQ(r, TROVIK_OK);
    out.resize(r == TROVIK_OK ? size : 0);
    return out;
}

trovik_pack_params params(int level, int threads)
{
    trovik_pack_params p = TROVIK_PACK_PARAMS_INIT;
    p.level = level;
    p.threads = threads;
    return p;
}

// The unpacked size is read from the file first, so the output buffer has exactly that size and no
// slack.
bytes unpack_file(const bytes& file)
{
    trovik_info info{};
    EXPECT_EQ(trovik_file_info(file.data(), file.size(), &info), TROVIK_OK);
    bytes out(info.unpacked_size);
    std::size_t size = 0;
    EXPECT_EQ(trovik_unpack_file(file.data(), file.size(), out.data(), out.size(), &size), TROVIK_OK);
    return out;
}

// Unpacks a block and checks that nothing follows the token that completes it.
bytes unpack_block(const bytes& block)
{
    block_stream s;
    EXPECT_EQ(start_block(s, block.data(), block.size()), decode_verdict::ok);
    // start_block has to run first: it sets the unpacked size that the output is allocated from.
    bytes out(s.unpacked_size);
    EXPECT_EQ(unpack_whole(s, out.data(), out.size()), decode_verdict::ok);
    EXPECT_EQ(s.cursor, block.data() + block.size());
    return out;
}

// Prose, then machine code, then noise: seams in every kind of data.
bytes mixed(std::size_t each)
{
    bytes out = make_corpus("prose", each);
    for (const char* name : {"binary", "random", "source"}) {
        const bytes more = make_corpus(name, each);
        out.insert(out.end(), more.begin(), more.end());
    }
    return out;
}

TEST(pack_threads, the_same_file_at_every_thread_count)
{
    for (int level : {1, 6, 9}) {
        // Four parts of three quarters of a segment and 1000 bytes make three segments and about
        // 4000 bytes, so the last segment is a short one.
        const bytes data = mixed(segment_size(level) * 3 / 4 + 1000);  // 4 segments and a bit
        ASSERT_GT(data.size(), 3 * segment_size(level));
        // The file packed on one thread is the reference for all the other counts, 0 included.
        const bytes one = pack_with(data, params(level, 1));
        for (int threads : {2, 4, 8, 0})
            EXPECT_EQ(pack_with(data, params(level, threads)), one) << "level " << level << ", threads " << threads;
        // trovik_pack_file takes no thread count, and with a null template it must give the same
        // bytes as trovik_pack. Comparing against the one-thread file covers the other counts too,
        // as they were found equal to it above.
        bytes old(trovik_pack_file_bound(data.size(), 0));
        std::size_t size = 0;
        ASSERT_EQ(trovik_pack_file(data.data(), data.size(), level, nullptr, 0, old.data(), old.size(), &size), TROVIK_OK);
        old.resize(size);
        EXPECT_EQ(old, one) << level;
        EXPECT_EQ(unpack_file(one), data) << level;
    }
}

TEST(pack_threads, small_segments_join_at_every_level)
{
    // Segments of 1110 bytes put a seam every few groups: each must end on a full group, in
    // every kind of data, whatever mode its last groups are in.
    const std::vector<bytes> inputs = {make_corpus("prose", 60000), make_corpus("binary", 40000),
                                       make_corpus("random", 20000), make_corpus("runs", 60000),
                                       bytes(50000, 0),              make_corpus("source", 60011)};
    // With segments of 1110 bytes, 60000 bytes make 55 segments and 20000 make 19, so even the
    // shortest input has many seams.
    for (const bytes& data : inputs)
        for (int level = fastest_level; level <= best_level; ++level) {
            // One block for each thread count, compared once both are there.
            std::vector<bytes> blocks;
            for (unsigned threads : {1u, 3u}) {
                // pack_block_threads is given no capacity, so the buffer must hold the largest
                // block up front: the one made of literals alone.
                bytes block(literal_block_size(data.size()));
                packing::pack_request r{data.data(), data.size(), level, threads};
                // Replaces the segment length that the request would otherwise have, which is what
                // lets small inputs be split at all.
                r.segment = 1110;
                std::size_t length = 0;
                ASSERT_EQ(packing::pack_block_threads(r, block.data(), length), packing::pack_status::done);
                block.resize(length);
                blocks.push_back(block);
            }
            EXPECT_EQ(blocks[0], blocks[1]) << level;
            // Unpacking one of the two blocks is enough, since the line above compares them byte
            // for byte.
            EXPECT_EQ(unpack_block(blocks[0]), data) << level;
        }
}

// The groups of a block (its size header taken off).
bytes groups_of(const bytes& block)
{
    return bytes(block.begin() + 4, block.end());
}

// Runs fill_last_group over all of the data from offset 0 and returns the groups it leaves. The
// groups are changed in place, and the returned end pointer tells their new length.
bytes fill(const bytes& data, const bytes& groups)
{
    // Splitting copies makes more tokens, so the groups can grow. The buffer is sized for data
    // stored wholly as literals, not for the groups passed in.
    bytes out(packing::literal_groups_size(data.size()));
    std::copy(groups.begin(), groups.end(), out.begin());
    const std::uint8_t* end = packing::fill_last_group(data.data(), 0, data.size(), out.data(), out.data() + groups.size());
    out.resize(static_cast<std::size_t>(end - out.data()));
    return out;
}

TEST(segment_join, last_group_filled_by_splitting_copies)
{
    // Puts back the four-byte size header that groups_of takes off, so that the groups can be
    // unpacked again. Only the two low bytes are written, low byte first, which is enough for
    // sizes up to 65535: 990 becomes 222 and 3.
    const auto with_size = [](std::size_t n, const bytes& groups) {
        bytes block(4 + groups.size(), 0);
        block[0] = static_cast<std::uint8_t>(n);
        block[1] = static_cast<std::uint8_t>(n >> 8);
        std::copy(groups.begin(), groups.end(), block.begin() + 4);
        return block;
    };
    // 60 bytes in 19 literals and copies of 5 and 6: 26 tokens. The 4 missing cannot come from
    // the last copy (6 gives 1 to 3, or 5 as literals), so the walk fills a group more: 60
    // literals in the end.
    {
        // The bytes add up as 19 + 5 + 6 * 6 = 60. As 60 literals they fill two groups of 30
        // tokens exactly.
        const bytes data(60, 'x');
        std::vector<token> tokens(19, lit('x'));
        tokens.push_back(cp(0, 1, 5));
        for (int i = 0; i < 6; ++i)
            tokens.push_back(cp(0, 1, 6));
        const bytes out = fill(data, groups_of(make_block(60, tokens)));
        EXPECT_EQ(out, groups_of(make_block(60, std::vector<token>(60, lit('x')))));
    }
    // A full group of copies of 34 in mode 3, then a group of 3 literals in mode 0: the 27
    // missing come off the last copy, and what moves into the second group (a copy of 7) is
    // only valid in mode 3, which that group takes.
    {
        // 1 + 29 * 34 + 3 = 990 bytes. The first literal and the 29 copies are the 30 tokens of
        // the full group.
        const bytes data(990, 'x');
        std::vector<token> tokens = {lit('x')};
        for (int i = 0; i < 29; ++i)
            tokens.push_back(cp(3, 1, 34));
        tokens.insert(tokens.end(), 3, lit('x'));
        const bytes out = fill(data, groups_of(make_block(990, tokens, {3, 0})));
        // The last copy of 34 becomes 27 literals and a copy of 7. That gives 1 + 28 + 27 + 1 + 3
        // = 60 tokens, two full groups: the first ends with one of the new literals, and the
        // second holds the other 26, the copy of 7 and the old 3 literals.
        std::vector<token> expected = {lit('x')};
        for (int i = 0; i < 28; ++i)
            expected.push_back(cp(3, 1, 34));
        expected.insert(expected.end(), 27, lit('x'));
        expected.push_back(cp(3, 1, 7));
        expected.insert(expected.end(), 3, lit('x'));
        EXPECT_EQ(out, groups_of(make_block(990, expected, {3})));
        // The comparison above fixes the exact tokens; this one shows that the decoder accepts
        // them and gets the data back.
        EXPECT_EQ(unpack_block(with_size(990, out)), data);
    }
    // A full last group is left as it is.
    {
        const bytes data(30, 'y');
        const bytes groups = groups_of(make_block(30, std::vector<token>(30, lit('y'))));
        EXPECT_EQ(fill(data, groups), groups);
    }
}

// The caller's thread id is taken when the log is constructed, so a log must be made on the thread
// that then calls trovik_pack.
struct progress_log {
    std::thread::id caller = std::this_thread::get_id();
    std::vector<std::uint64_t> done;
    std::uint64_t total = 0;
    bool other_thread = false;
    int cancel_at = 0;  // calls after which to cancel; 0: never
};

// Returning nonzero asks the packer to stop. With cancel_at 2 the first call returns 0 and the
// second returns 1.
int note_progress(void* context, std::uint64_t done, std::uint64_t total)
{
    auto* log = static_cast<progress_log*>(context);
    // Or-ing keeps the flag set once a single call has come from another thread, whatever later
    // calls do.
    log->other_thread |= std::this_thread::get_id() != log->caller;
    log->done.push_back(done);
    log->total = total;
    return log->cancel_at != 0 && static_cast<int>(log->done.size()) >= log->cancel_at;
}

TEST(pack_threads, progress_comes_on_the_callers_thread_and_can_cancel)
{
    // Five whole segments, so that one progress call for each segment makes exactly five.
    const bytes data = make_corpus("prose", 5 * segment_size(default_level));
    for (int threads : {1, 4}) {
        progress_log log;
        trovik_pack_params p = params(default_level, threads);
        p.progress = note_progress;
        p.context = &log;
        const bytes file = pack_with(data, p);
        EXPECT_FALSE(log.other_thread);
        ASSERT_EQ(log.done.size(), 5u) << threads;
        // Strictly rising counts mean that progress follows the order of the data, even when
        // several threads pack the segments.
        for (std::size_t i = 1; i < log.done.size(); ++i)
            EXPECT_LT(log.done[i - 1], log.done[i]);
        EXPECT_EQ(log.done.back(), data.size());
        EXPECT_EQ(log.total, data.size());
        EXPECT_EQ(unpack_file(file), data);

        progress_log cancelling;
        cancelling.cancel_at = 2;
        p.context = &cancelling;
        int result = 0;
        bytes out(trovik_pack_file_bound(data.size(), 0));
        // A nonzero start value shows that a cancelled call itself sets the size to 0. The call is
        // made directly because pack_with does not hand the size back.
        std::size_t size = 99;
        result = trovik_pack(data.data(), data.size(), &p, out.data(), out.size(), &size);
        EXPECT_EQ(result, TROVIK_CANCELLED) << threads;
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(cancelling.done.size(), 2u) << "no call after the one that cancelled";
        EXPECT_STREQ(trovik_result_text(TROVIK_CANCELLED), "cancelled");
    }
}

TEST(pack_threads, arguments_checked_as_trovik_pack_file_checks_them)
{
    const bytes data = make_corpus("source", 20000);
    bytes out(trovik_pack_file_bound(data.size(), 0));
    // Starts at 99 so that the checks for 0 below prove that a refused call writes the size.
    std::size_t size = 99;
    EXPECT_EQ(trovik_pack(data.data(), data.size(), nullptr, out.data(), out.size(), &size), TROVIK_BAD_ARGUMENT);
    EXPECT_EQ(size, 0u);
    trovik_pack_params p = params(default_level, 2);
    // One byte less than the real struct size is refused.
    p.struct_size = sizeof p - 1;
    EXPECT_EQ(trovik_pack(data.data(), data.size(), &p, out.data(), out.size(), &size), TROVIK_BAD_ARGUMENT);
    p = params(default_level, -1);
    EXPECT_EQ(trovik_pack(data.data(), data.size(), &p, out.data(), out.size(), &size), TROVIK_BAD_ARGUMENT);
    p = params(0, 2);
    EXPECT_EQ(trovik_pack(data.data(), data.size(), &p, out.data(), out.size(), &size), TROVIK_BAD_LEVEL);
    p = params(default_level, 2);
    // One byte under the bound is already too little room.
    EXPECT_EQ(trovik_pack(data.data(), data.size(), &p, out.data(), out.size() - 1, &size), TROVIK_OUTPUT_TOO_SMALL);
    EXPECT_EQ(trovik_pack(nullptr, 5, &p, out.data(), out.size(), &size), TROVIK_BAD_ARGUMENT);
    // A template whose trailer puts its block past its end: its leading bytes are not there.
    bytes far_template(64, 0);
    far_template[0] = 200;
    p.template_file = far_template.data();
    p.template_size = far_template.size();
    EXPECT_EQ(trovik_pack(data.data(), data.size(), &p, out.data(), out.size(), &size), TROVIK_OFFSET_PAST_END);
    EXPECT_EQ(size, 0u);
    // Starting from fresh parameters also drops the pointer to the bad template.
    p = params(default_level, 2);

    // A template's layout is kept as trovik_pack_file keeps it.
    const bytes layout = make_file(bytes(300, 0x5A), make_block(1, {lit('q')}), 0x77);
    p.template_file = layout.data();
    p.template_size = layout.size();
    const bytes file = pack_with(data, p);
    // This bound must include the layout's size, as the output takes over the template's layout.
    bytes old(trovik_pack_file_bound(data.size(), layout.size()));
    ASSERT_EQ(trovik_pack_file(data.data(), data.size(), default_level, layout.data(), layout.size(), old.data(),
                               old.size(), &size),
              TROVIK_OK);
    old.resize(size);
    EXPECT_EQ(file, old);
    EXPECT_EQ(unpack_file(file), data);

    // The defaults: level 6 on every CPU.
    const trovik_pack_params defaults = TROVIK_PACK_PARAMS_INIT;
    EXPECT_EQ(defaults.level, TROVIK_DEFAULT_LEVEL);
    // The defaults may use any number of threads, yet the file must equal the one made on a single
    // thread.
    EXPECT_EQ(pack_with(data, defaults), pack_with(data, params(default_level, 1)));
}

#if defined(_WIN32)
TEST(pack_threads, packing_threads_take_no_signals)
{
    GTEST_SKIP() << "Windows: no signal masks (a console event comes on a thread of its own)";
}

TEST(pack_threads, threads_that_cannot_start_leave_the_work_to_the_caller)
{
    GTEST_SKIP() << "Windows: no fork, no address-space limit and no default thread stack size to set";
}
#else
// The signals blocked in each of this process's threads but the calling one, from /proc.
std::vector<std::uint64_t> blocked_in_other_threads()
{
    std::vector<std::uint64_t> masks;
    // The entries of /proc/self/task are named by kernel thread id, so this is the name to skip.
    // The caller's own mask is not what the test is about.
    const std::string self = std::to_string(syscall(SYS_gettid));
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return masks;
    while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || name == self)
            continue;
        // A thread can end between the directory read and this open. The stream then yields no
        // lines and no mask is added.
        std::ifstream status("/proc/self/task/" + name + "/status");
        // The mask follows the seven characters of the label as a hexadecimal number, and stoull
        // skips the white space before it.
        for (std::string line; std::getline(status, line);)
            if (line.rfind("SigBlk:", 0) == 0)
                masks.push_back(std::stoull(line.substr(7), nullptr, 16));
    }
    closedir(dir);
    return masks;
}

struct mask_log {
    std::vector<std::uint64_t> masks;
};

// Progress calls come while the packing threads are at work, which makes this the moment to look
// at them. It relies on running on the caller's thread, since the thread it runs on is the one
// left out.
int note_masks(void* context, std::uint64_t, std::uint64_t)
{
    auto* log = static_cast<mask_log*>(context);
    const auto masks = blocked_in_other_threads();
    log->masks.insert(log->masks.end(), masks.begin(), masks.end());
    return 0;
}

TEST(pack_threads, packing_threads_take_no_signals)
{
    sigset_t before, after;
    // With a null set, pthread_sigmask changes nothing and only reads the current mask.
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    const bytes data = make_corpus("prose", 6 * segment_size(default_level));
    mask_log log;
    trovik_pack_params p = params(default_level, 4);
    p.progress = note_masks;
    p.context = &log;
    pack_with(data, p);
    // Without this check an empty list would let the loop below pass without testing anything.
    ASSERT_FALSE(log.masks.empty()) << "the packing threads were seen while they ran";
    // Signal s is bit s - 1 of the mask, so SIGINT, which is 2, is tested by shifting right once.
    // With these signals blocked in the packing threads, the kernel delivers one sent to the
    // process to some other thread that accepts it.
    for (std::uint64_t mask : log.masks)
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGUSR1, SIGCHLD})
            EXPECT_TRUE(mask >> (s - 1) & 1) << "signal " << s;
    // New threads inherit the mask of the thread that creates them, so a mask changed to start
    // them has to be put back before the call returns.
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    for (int s = 1; s < 32; ++s)
        EXPECT_EQ(sigismember(&before, s), sigismember(&after, s)) << "the caller's mask is as it was";
}

#ifndef UNDER_ASAN
// The first field of statm is the total size of the address space, counted in pages.
std::size_t address_space_in_use()
{
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Keeps the highest number of threads seen over all progress calls. The calling thread is counted
// too, so 1 means that no other thread was running.
int count_threads(void* context, std::uint64_t, std::uint64_t)
{
    std::size_t n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(dir))
            n += e->d_name[0] != '.';
        closedir(dir);
    }
    auto* most = static_cast<std::size_t*>(context);
    *most = std::max(*most, n);
    return 0;
}

TEST(pack_threads, threads_that_cannot_start_leave_the_work_to_the_caller)
{
    SKIP_UNDER_EMULATOR("an address-space limit (RLIMIT_AS) bounds qemu's own mappings, not the program's");
    // New threads take stacks of 1 GiB, for which an address-space limit leaves no room (the
    // stacks of threads that ran before are kept for reuse, but they are too small): the
    // packing runs on the calling thread alone and gives the same file.
    const bytes data = make_corpus("prose", 3 * segment_size(default_level));
    // Packed before the fork, so the child only has to compare and the reference is made without
    // any limit.
    const bytes expected = pack_with(data, params(default_level, 1));
    bytes out(trovik_pack_file_bound(data.size(), 0));
    std::memset(out.data(), 0, out.size());
    // The limit and the default stack size hold for a whole process, so they are set in a child
    // and leave the other tests alone. The child leaves through _exit on each path, so it does not
    // run the parent's exit handlers or flush its copied output buffers.
    const pid_t child = fork();
    if (child == 0) {
        // The default attributes apply to threads created without attributes of their own, so the
        // packer needs no setting for this.
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        if (pthread_attr_setstacksize(&huge, std::size_t{1} << 30) != 0 || pthread_setattr_default_np(&huge) != 0)
            _exit(91);
        // 256 MiB above what is in use now leaves the packing memory to work with, but is only a
        // quarter of one new stack.
        const rlim_t limit = address_space_in_use() + (256 << 20);
        const rlimit r{limit, limit};
        if (setrlimit(RLIMIT_AS, &r) != 0)
            _exit(90);
        std::size_t most = 0;
        trovik_pack_params p = params(default_level, 4);
        p.progress = count_threads;
        p.context = &most;
        std::size_t size = 0;
        const int result = trovik_pack(data.data(), data.size(), &p, out.data(), out.size(), &size);
        // A negative result code gives an exit status above 10: -3 would leave as 13. That keeps
        // it apart from the small statuses used below.
        if (result != TROVIK_OK)
            _exit(10 - result);
        // This also catches a count of 0, which would mean that progress was never called.
        if (most != 1)
            _exit(3);
        _exit(size == expected.size() && std::memcmp(out.data(), expected.data(), size) == 0 ? 0 : 4);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child killed by a signal has no exit status, so this is checked before the status is read.
    // Status 90 means that the address-space limit could not be set, and 91 the same for the stack
    // size.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: threads ran; 4: other bytes; above 10: a result code";
}
#endif

#endif  // !_WIN32

}  // namespace
