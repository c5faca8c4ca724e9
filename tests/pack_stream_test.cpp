// SPDX-License-Identifier: MIT
// Packing as a stream: the same file as trovik_pack for any pieces, level, thread count and
// template, with the size given or written last; progress, cancelling, a failing sink, and the
// calls' arguments.
#include "corpus.h"
#include "common/format.h"
#include "compress/packer.h"
#include "compress/pack_stream.h"
#include "compress/parallel_pack.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <trovik/trovik.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstring>
#include <new>
#include <thread>

namespace {

// Feeds the streaming packer input in pieces and checks that what reaches its sink is the file the
// one-shot packer makes. A stream is created with a sink callback, takes any number of writes, is
// finished once and then freed; collect() appends what the sink is given to a sink_log, and
// streamed() runs the whole sequence. If the size is not given at creation, the header goes out as
// four 0xFF bytes, and the caller must copy the one finish returns over it at the block offset.
// The logs remember the thread that made them, so callbacks coming from a packing thread are
// noticed.
struct sink_log {
    bytes file;
    int calls = 0;
    int fail_at = 0;  // the call that fails (1 is the first), 0: none
    bool other_thread = false;
    std::thread::id caller = std::this_thread::get_id();
};

// The sink given to the streams: returns 0 to go on and 1 to make the stream fail with
// TROVIK_CANCELLED. The stream must not call it with nothing to send.
int collect(void* context, const void* data, std::size_t size)
{
    auto& log = *static_cast<sink_log*>(context);
    EXPECT_GT(size, 0u);
    // Or-ed in, so one call from another thread is remembered whatever comes after it.
    log.other_thread |= std::this_thread::get_id() != log.caller;
    // Counted before the comparison, so fail_at 1 is the first call and 0 never matches. A failing
    // call is counted, but its bytes are not kept.
    if (++log.calls == log.fail_at)
        return 1;
    const auto* p = static_cast<const std::uint8_t*>(data);
    log.file.insert(log.file.end(), p, p + size);
    return 0;
}

// The result points into tmpl without copying it, so the template's bytes must outlive the
// parameters.
trovik_pack_params params(int level, int threads, const bytes* tmpl = nullptr)
{
    // The initializer also fills in struct_size, which create checks; see the arguments test.
    trovik_pack_params p = TROVIK_PACK_PARAMS_INIT;
    p.level = level;
    p.threads = threads;
    if (tmpl != nullptr) {
        p.template_file = tmpl->data();
        p.template_size = tmpl->size();
    }
    return p;
}

// The reference file from the one-shot call. The buffer has the size of the worst case for this
// input and template, then is cut to the length really written.
bytes whole(const bytes& data, const trovik_pack_params& p)
{
    bytes out(trovik_pack_file_bound(data.size(), p.template_size));
    std::size_t size = 0;
    EXPECT_EQ(trovik_pack(data.data(), data.size(), &p, out.data(), out.size(), &size), TROVIK_OK);
    out.resize(size);
    return out;
}

// The file a stream sends for data fed in pieces that cycle through piece_sizes, the header
// patched where the size was not given.
bytes streamed(const bytes& data, const trovik_pack_params& p, bool size_known, const std::vector<std::size_t>& piece_sizes,
               std::size_t segment = 0)
{
    sink_log log;
    trovik_pack_stream* s = nullptr;
    EXPECT_EQ(create_pack_stream(&p, size_known ? data.size() : TROVIK_SIZE_UNKNOWN, collect, &log, segment, &s),
              TROVIK_OK);
    // ASSERT_* can only be used in functions returning void, so a failed create is recorded by the
    // EXPECT above and ends here with an empty result, before the null stream is used.
    if (s == nullptr)
        return {};
    std::size_t at = 0;
    for (std::size_t i = 0; at < data.size(); ++i) {
        // The last piece is cut to what is left. With empty data the loop does not run, so the
        // stream gets no write at all before finish.
        const std::size_t n = std::min(piece_sizes[i % piece_sizes.size()], data.size() - at);
        EXPECT_EQ(s->write(data.data() + at, n), TROVIK_OK);
        at += n;
    }
    std::uint64_t size = 0, offset = 0;
    std::uint8_t header[4] = {};
    EXPECT_EQ(s->finish(size, offset, header), TROVIK_OK);
    delete s;
    EXPECT_FALSE(log.other_thread);
    EXPECT_EQ(size, log.file.size());
    // The template's last 64 bytes are its trailer, and the block offset stored there is also the
    // number of leading bytes to keep.
    const std::size_t lead = p.template_file == nullptr ? 0 : trovik_block_offset(static_cast<const std::uint8_t*>(p.template_file) + p.template_size - 64);
    EXPECT_EQ(offset, lead);
    // The header's four bytes must be there before they are read or patched below.
    if (offset + 4 > log.file.size())
        return {};
    if (!size_known) {
        EXPECT_EQ(bytes(log.file.begin() + offset, log.file.begin() + offset + 4), bytes(4, 0xFF)) << "no size a reader takes";
        std::copy(header, header + 4, log.file.begin() + offset);
    }
    // With the size given, this compares finish's header with the one already sent, which must
    // have been right from the start. Otherwise the bytes were copied there just above.
    EXPECT_EQ(bytes(header, header + 4), bytes(log.file.begin() + offset, log.file.begin() + offset + 4));
    return log.file;
}

// Five kinds of data one after the other, so the result is 5 * each bytes long: mixed(10000) gives
// 50000. The changes of kind fall inside segments as well as near their seams.
bytes mixed(std::size_t each)
{
    bytes out = make_corpus("prose", each);
    for (const char* name : {"binary", "random", "runs", "source"}) {
        const bytes more = make_corpus(name, each);
        out.insert(out.end(), more.begin(), more.end());
    }
    return out;
}

TEST(pack_stream, the_same_file_as_trovik_pack_at_every_level_thread_count_and_piece)
{
    // Segments of 18000 bytes put a seam, with history from the segment before, every few
    // groups: the input is 6 segments and a bit, then exactly 6 (its last segment full, which
    // a stream of unknown size holds until it ends). Level 1 is the greedy parse, 4 and 8 the
    // lazy one, 9 the optimal one.
    constexpr std::size_t segment = 18000;
    // Only the 300 leading bytes and the trailer filled with 0x5A should survive from this
    // template; its block of ten literals is replaced.
    const bytes tmpl = make_file(bytes(300, 'L'), packed_literals(bytes(10, 'x')), 0x5A);
    // 5 * 23333 = 116665 bytes, which is 6 * 18000 = 108000 and a last segment of 8665.
    const bytes longer = mixed(23333);
    const bytes exact(longer.begin(), longer.begin() + 6 * segment);
    // The whole input in one write, uneven pieces from a single byte to more than a segment, and
    // pieces that end exactly on the seams.
    const std::vector<std::vector<std::size_t>> pieces = {{1 << 20}, {1, 7, 4093, 30011}, {segment}};
    for (int level : {1, 4, 8, 9})
        for (const bytes* data : {&longer, &exact}) {
            bytes block(literal_block_size(data->size()));
            // The reference block is made by one thread with the same segment size. Segment
            // borders change the bytes, so r.segment has to agree with what streamed() gets.
            packing::pack_request r{data->data(), data->size(), level, 1};
            r.segment = segment;
            std::size_t length = 0;
            ASSERT_EQ(packing::pack_block_threads(r, block.data(), length), packing::pack_status::done);
            block.resize(length);
            // The same block in two wrappings: without leading bytes, and with the template's
            // leading bytes and trailer.
            const bytes plain = make_file({}, block), kept = make_file(bytes(300, 'L'), block, 0x5A);
            for (int threads : {1, 3})
                for (bool known : {true, false})
                    for (std::size_t k = 0; k < pieces.size(); ++k) {
                        const std::string what = "level " + std::to_string(level) + ", " + std::to_string(data->size()) +
                                                 " bytes, threads " + std::to_string(threads) +
                                                 (known ? ", size given" : ", size last") + ", pieces " + std::to_string(k);
                        EXPECT_EQ(streamed(*data, params(level, threads), known, pieces[k], segment), plain) << what;
                        // The template is tried with the uneven pieces only: 32 runs beside the 96
                        // without one.
                        if (k == 1) {
                            EXPECT_EQ(streamed(*data, params(level, threads, &tmpl), known, pieces[k], segment), kept)
                                << what;
                        }
                    }
        }
}

TEST(pack_stream, the_level_segments_through_the_c_api)
{
    // Segments of the level's size, as trovik_pack cuts them.
    for (int level : {1, 6, 9}) {
        // Five parts of half a segment and 777 bytes each: two and a half segments and 3885 bytes
        // more, so seams occur at each level's own segment size.
        const bytes data = mixed(segment_size(level) / 2 + 777);
        for (int threads : {1, 4}) {
            const trovik_pack_params p = params(level, threads);
            sink_log log;
            trovik_pack_stream* s = nullptr;
            ASSERT_EQ(trovik_pack_stream_create(&p, TROVIK_SIZE_UNKNOWN, collect, &log, &s), TROVIK_OK);
            for (std::size_t at = 0; at < data.size(); at += 65521)
                ASSERT_EQ(trovik_pack_stream_write(s, data.data() + at, std::min<std::size_t>(65521, data.size() - at)),
                          TROVIK_OK);
            // Set to something other than the expected 0, so the check below shows that finish
            // really stored the offset.
            std::uint64_t offset = 99;
            std::uint8_t header[4];
            // The size is not asked for: a null pointer is allowed for a result the caller does
            // not want.
            ASSERT_EQ(trovik_pack_stream_finish(s, nullptr, &offset, header), TROVIK_OK);
            trovik_pack_stream_free(s);
            ASSERT_EQ(offset, 0u);
            // Without a template the block begins at 0, so the header is patched at the very front
            // of the file.
            std::copy(header, header + 4, log.file.begin());
            EXPECT_EQ(log.file, whole(data, p)) << level << " " << threads;
        }
    }
}

TEST(pack_stream, empty_input)
{
    const bytes tmpl = make_file(bytes(70, 'L'), packed_literals(bytes(3, 'x')), 0x11);
    // streamed() makes no write for empty data, so create and finish alone must produce the file,
    // and the piece size {1} is never used. The cast gives both pointers in the list the same
    // type.
    for (bool known : {true, false})
        for (const bytes* t : {static_cast<const bytes*>(nullptr), &tmpl})
            EXPECT_EQ(streamed({}, params(1, 2, t), known, {1}), whole({}, params(1, 2, t))) << known;
}

// Keeps each call as a pair of done and total. Returning 0 lets the packing go on; another value
// would cancel it.
int count_progress(void* context, std::uint64_t done, std::uint64_t total)
{
    static_cast<std::vector<std::pair<std::uint64_t, std::uint64_t>>*>(context)->emplace_back(done, total);
    return 0;
}

TEST(pack_stream, an_empty_input_reports_0_of_0_once)
{
    for (bool known : {true, false}) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
        trovik_pack_params p = params(6, 2);
        p.progress = count_progress;
        p.context = &calls;
        // The reference gets parameters without the callback, so that the list holds the stream's
        // calls and none from the one-shot call.
        EXPECT_EQ(streamed({}, p, known, {1}), whole({}, params(6, 2))) << known;
        // The total is 0 even where the size was not given, because the only call comes once the
        // end of the input is known.
        EXPECT_EQ(calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}})) << known;
    }
}

TEST(pack_stream, the_largest_size_is_taken)
{
    // Declared, the largest size is allowed (one more is refused, see arguments); its input is
    // then only taken up to that size.
    sink_log log;
    const trovik_pack_params p = params(1, 1);
    trovik_pack_stream* s = nullptr;
    ASSERT_EQ(trovik_pack_stream_create(&p, TROVIK_LARGEST_SIZE, collect, &log, &s), TROVIK_OK);
    ASSERT_NE(s, nullptr);
    const bytes data(1000, 'z');
    EXPECT_EQ(trovik_pack_stream_write(s, data.data(), data.size()), TROVIK_OK);
    // A declared size is a promise: finish compares it with the bytes taken and refuses 1000 of
    // them.
    EXPECT_EQ(trovik_pack_stream_finish(s, nullptr, nullptr, nullptr), TROVIK_BAD_ARGUMENT) << "fewer than declared";
    trovik_pack_stream_free(s);
    // Neither create, the short write nor the refused finish has sent anything, not even the
    // header.
    EXPECT_EQ(log.calls, 0);
}

TEST(pack_stream, packed_segments_reach_the_sink_before_finish)
{
    // With packing threads, each segment goes to the sink once it is packed, at the next write
    // (an empty one too), not at finish: a consumer of the stream gets its bytes as they come.
    constexpr std::size_t segment = 18000;
    const bytes data = mixed(10000);  // 2.8 segments: the first two are handed over
    for (int threads : {2, 4}) {
        sink_log log;
        const trovik_pack_params p = params(6, threads);
        trovik_pack_stream* s = nullptr;
        ASSERT_EQ(create_pack_stream(&p, TROVIK_SIZE_UNKNOWN, collect, &log, segment, &s), TROVIK_OK);
        ASSERT_EQ(s->write(data.data(), data.size()), TROVIK_OK);
        // The threads pack while the caller waits; a bound so that a stream that holds them
        // back fails rather than hangs.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Three calls are the header and two segments of 18000 bytes. The remaining 14000 bytes do
        // not fill a segment and stay in the stream until finish.
        while (log.calls < 3 && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // A write of no bytes adds no input, but gives the stream the chance to pass on
            // segments packed since the last call. The sink is served from the caller's thread, so
            // without such a call nothing would arrive.
            ASSERT_EQ(s->write(data.data(), 0), TROVIK_OK);
        }
        EXPECT_EQ(log.calls, 3) << "the header and the two segments handed over, " << threads << " threads";
        std::uint64_t size = 0, offset = 0;
        std::uint8_t header[4];
        ASSERT_EQ(s->finish(size, offset, header), TROVIK_OK);
        delete s;
        std::copy(header, header + 4, log.file.begin());
        // The same input packed as one block with the same segment size: sending segments early
        // must not change a byte.
        bytes block(literal_block_size(data.size()));
        packing::pack_request r{data.data(), data.size(), 6, 1};
        r.segment = segment;
        std::size_t length = 0;
        ASSERT_EQ(packing::pack_block_threads(r, block.data(), length), packing::pack_status::done);
        block.resize(length);
        EXPECT_EQ(log.file, make_file({}, block));
    }
}

// size bytes that begin right after an inaccessible page: a read before the first faults.
class front_guarded {
public:
    explicit front_guarded(const bytes& content)
    {
#if defined(_WIN32)
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        const std::size_t page = info.dwPageSize;
        // One page for the guard, then the content rounded up to whole pages, as on the other
        // systems below.
        length_ = page + (content.size() + page - 1) / page * page;
        mapping_ = VirtualAlloc(nullptr, length_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        // VirtualProtect fails if it is given no place for the old protection, so the variable is
        // needed although it is not read.
        DWORD old = 0;
        if (mapping_ == nullptr || !VirtualProtect(mapping_, page, PAGE_NOACCESS, &old))
            throw std::bad_alloc();
#else
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        // The guard page and the content rounded up to whole pages. With pages of 4096 bytes, 300
        // bytes take 4096 + 4096 = 8192, and no content takes the guard page alone, so the length
        // given to mmap is never 0.
        length_ = page + (content.size() + page - 1) / page * page;
        mapping_ = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping_ == MAP_FAILED)
            throw std::bad_alloc();
        // Takes away access to the first page only; the pages after it stay writable for the copy
        // below.
        mprotect(mapping_, page, PROT_NONE);
#endif
        // The content starts on the page border, so reading data()[-1] touches the guard page.
        // Bytes after the content are not guarded, as they may lie in the same page.
        data_ = static_cast<std::uint8_t*>(mapping_) + page;
        if (!content.empty())  // an empty vector's data() may be null, which memcpy must not get
            std::memcpy(data_, content.data(), content.size());
    }
#if defined(_WIN32)
    // MEM_RELEASE frees the whole reservation and requires a size of 0.
    ~front_guarded() { VirtualFree(mapping_, 0, MEM_RELEASE); }
#else
    // Needs the full length with the guard page, counted from the mapping's start and not from
    // data_.
    ~front_guarded() { munmap(mapping_, length_); }
#endif
    // A copy would release the same mapping a second time.
    front_guarded(const front_guarded&) = delete;
    front_guarded& operator=(const front_guarded&) = delete;
    const std::uint8_t* data() const { return data_; }

private:
    void* mapping_;
    std::size_t length_;
    // Points into mapping_ and is not released by itself; for empty content it is the end of the
    // mapping and must not be read.
    std::uint8_t* data_;
};

TEST(pack_stream, a_template_is_refused_where_its_layout_is_not_whole)
{
    // A template shorter than a trailer is refused before a byte of it is read (it begins
    // after an inaccessible page); a block offset past the template's end is refused, and one
    // at its end takes the whole template as the leading bytes.
    struct template_case {
        std::size_t size;
        // Stored in two bytes of the trailer, so 65535 is the largest value a case can use.
        unsigned block_offset;
        int result;
    };
    // The cases go in pairs around each limit: 63 and 64 bytes for the trailer, then offsets at
    // the template's end and one past it. An offset inside the trailer, such as 299 of 300, is
    // accepted.
    const template_case cases[] = {
        {0, 0, TROVIK_OK},  // no template (a null one of size 0)
        {1, 0, TROVIK_FILE_TOO_SHORT},
        {63, 0, TROVIK_FILE_TOO_SHORT},
        {64, 0, TROVIK_OK},
        {64, 64, TROVIK_OK},
        {64, 65, TROVIK_OFFSET_PAST_END},
        {300, 299, TROVIK_OK},
        {300, 300, TROVIK_OK},
        {300, 301, TROVIK_OFFSET_PAST_END},
        {300, 65535, TROVIK_OFFSET_PAST_END},
    };
    const bytes data(100, 'd');
    for (const template_case& c : cases) {
        bytes content(c.size, 'T');
        // A shorter template has no trailer to hold an offset. Where there is one, the low byte
        // comes first: 299 is 0x012B, so 0x2B goes to index 236 and 0x01 to 237.
        if (c.size >= TROVIK_TRAILER_SIZE) {
            content[c.size - 64] = static_cast<std::uint8_t>(c.block_offset);
            content[c.size - 63] = static_cast<std::uint8_t>(c.block_offset >> 8);
        }
        const front_guarded tmpl(content);
        trovik_pack_params p = params(6, 1);
        p.template_file = c.size == 0 ? nullptr : tmpl.data();
        p.template_size = c.size;
        sink_log log;
        // Set to a pointer that is not null, so the check below shows that a refused create clears
        // it. It is never followed.
        trovik_pack_stream* s = reinterpret_cast<trovik_pack_stream*>(&log);
        ASSERT_EQ(trovik_pack_stream_create(&p, data.size(), collect, &log, &s), c.result) << c.size << " " << c.block_offset;
        if (c.result != TROVIK_OK) {
            EXPECT_EQ(s, nullptr);
            // A refused template must not have caused any output, not even its leading bytes.
            EXPECT_EQ(log.calls, 0);
            continue;
        }
        ASSERT_EQ(trovik_pack_stream_write(s, data.data(), data.size()), TROVIK_OK);
        ASSERT_EQ(trovik_pack_stream_finish(s, nullptr, nullptr, nullptr), TROVIK_OK);
        trovik_pack_stream_free(s);
        // The leading bytes, the block, then the template's trailer (bytes 2 to 63 kept).
        const std::size_t lead = c.size == 0 ? 0 : c.block_offset;
        // Keeps the ranges below inside the file, whose size depends on what the stream sent.
        ASSERT_GE(log.file.size(), lead + 64) << c.size << " " << c.block_offset;
        // With an offset of 299 or 300 the leading bytes include some or all of the template's own
        // trailer, which then appears in the file twice: once here and once at the end.
        EXPECT_EQ(bytes(log.file.begin(), log.file.begin() + static_cast<long>(lead)),
                  bytes(content.begin(), content.begin() + static_cast<long>(lead)));
        // 62 bytes, as the first two of the trailer are the offset, checked on its own below.
        // Without a template they are zeros.
        EXPECT_EQ(bytes(log.file.end() - 62, log.file.end()),
                  c.size == 0 ? bytes(62, 0) : bytes(content.end() - 62, content.end()));
        EXPECT_EQ(trovik_block_offset(log.file.data() + log.file.size() - 64), lead);
    }
}

// What note() was told, call by call: done[i] and total[i] belong together.
struct progress_log {
    std::vector<std::uint64_t> done, total;
    // The call that cancels, counted from 1. With 0 nothing is cancelled, since done already holds
    // one entry when the two are compared.
    std::size_t cancel_at = 0;
    bool other_thread = false;
    std::thread::id caller = std::this_thread::get_id();
};

int note(void* context, std::uint64_t done, std::uint64_t total)
{
    auto& log = *static_cast<progress_log*>(context);
    log.other_thread |= std::this_thread::get_id() != log.caller;
    log.done.push_back(done);
    log.total.push_back(total);
    // True becomes 1, which asks the stream to stop; false becomes 0 and lets it go on.
    return log.done.size() == log.cancel_at;
}

TEST(pack_stream, progress_after_each_segment_and_cancelling)
{
    constexpr std::size_t segment = 18000;
    const bytes data = mixed(10000);  // 2.8 segments
    for (int threads : {1, 3})
        for (bool known : {true, false}) {
            progress_log log;
            trovik_pack_params p = params(6, threads);
            p.progress = note;
            p.context = &log;
            const bytes file = streamed(data, p, known, {999}, segment);
            EXPECT_FALSE(log.other_thread);
            // done counts input bytes: 18000, 36000 and then 50000 for the short last segment. The
            // pieces of 999 bytes do not show in it.
            EXPECT_EQ(log.done, (std::vector<std::uint64_t>{segment, 2 * segment, data.size()}));
            // With the size given, every call has it; else TROVIK_SIZE_UNKNOWN until finish.
            for (std::size_t i = 0; i < log.total.size(); ++i)
                EXPECT_TRUE(log.total[i] == data.size() || (!known && log.total[i] == TROVIK_SIZE_UNKNOWN &&
                                                            (i == 0 || log.total[i - 1] == TROVIK_SIZE_UNKNOWN)))
                    << i;
            // The last call has the real size even where it was not known before, so a display can
            // end at 100 %.
            EXPECT_EQ(log.total.back(), data.size());

            // Cancelled at the second call: the write or finish that made it fails, and so does
            // every later call, with nothing more sent.
            progress_log cancelling;
            cancelling.cancel_at = 2;
            // The same parameters with another log, so the finished run's entries do not count
            // towards cancel_at.
            p.context = &cancelling;
            sink_log sunk;
            trovik_pack_stream* s = nullptr;
            ASSERT_EQ(create_pack_stream(&p, known ? data.size() : TROVIK_SIZE_UNKNOWN, collect, &sunk, segment, &s),
                      TROVIK_OK);
            // The loop ends at the first write that fails. Which one that is depends on the
            // threads and on whether the size is known, so the result is checked after finish and
            // not at a fixed write.
            int result = TROVIK_OK;
            std::size_t at = 0;
            for (; at < data.size() && result == TROVIK_OK; at += 1000)
                result = s->write(data.data() + at, std::min<std::size_t>(1000, data.size() - at));
            std::uint64_t size = 0, offset = 0;
            std::uint8_t header[4];
            if (result == TROVIK_OK)  // the second call may come from finish
                result = s->finish(size, offset, header);
            EXPECT_EQ(result, TROVIK_CANCELLED);
            // Remembered before the two later calls, which must return the same failure without
            // reaching the sink.
            const int calls = sunk.calls;
            EXPECT_EQ(s->write(data.data(), 1), TROVIK_CANCELLED);
            EXPECT_EQ(s->finish(size, offset, header), TROVIK_CANCELLED);
            EXPECT_EQ(sunk.calls, calls);
            // The refused calls have not reported progress either: the list ends with the call
            // that cancelled.
            EXPECT_EQ(cancelling.done.size(), 2u);
            delete s;
        }
}

TEST(pack_stream, a_sink_that_fails_cancels)
{
    const bytes data = mixed(10000);
    // 50000 bytes in segments of 18000 make five sink calls: the header, three segments and the
    // trailer. Numbers 1, 2, 4 and 5 below are picked from these.
    for (int threads : {1, 3})
        for (int fail_at : {1, 2, 4, 5}) {  // the header, a segment, the last segment, the trailer
            sink_log log;
            log.fail_at = fail_at;
            const trovik_pack_params p = params(2, threads);
            trovik_pack_stream* s = nullptr;
            ASSERT_EQ(create_pack_stream(&p, TROVIK_SIZE_UNKNOWN, collect, &log, 18000, &s), TROVIK_OK);
            // All the input goes in at once. The failure may appear here or only in finish, so
            // finish is called if the write succeeded, and the result is checked once for both.
            int result = s->write(data.data(), data.size());
            std::uint64_t size = 0, offset = 0;
            std::uint8_t header[4];
            if (result == TROVIK_OK)
                result = s->finish(size, offset, header);
            EXPECT_EQ(result, TROVIK_CANCELLED) << fail_at;
            // The failing call is counted too, so the count equals fail_at only if no call came
            // after it.
            EXPECT_EQ(log.calls, fail_at) << "nothing sent after the failed call";
            EXPECT_EQ(s->finish(size, offset, header), TROVIK_CANCELLED);
            delete s;
        }
}

TEST(pack_stream, arguments)
{
    sink_log log;
    const trovik_pack_params p = params(6, 2);
    // Not null on purpose, so the first refused create has something to clear.
    trovik_pack_stream* s = reinterpret_cast<trovik_pack_stream*>(&log);
    EXPECT_EQ(trovik_pack_stream_create(nullptr, 5, collect, &log, &s), TROVIK_BAD_ARGUMENT);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(trovik_pack_stream_create(&p, 5, nullptr, &log, &s), TROVIK_BAD_ARGUMENT);
    EXPECT_EQ(trovik_pack_stream_create(&p, 5, collect, &log, nullptr), TROVIK_BAD_ARGUMENT);
    // The 1ull makes the sum unsigned and at least 64 bits wide, so it cannot overflow a 32-bit
    // int.
    EXPECT_EQ(trovik_pack_stream_create(&p, TROVIK_LARGEST_SIZE + 1ull, collect, &log, &s), TROVIK_INPUT_TOO_LARGE);
    trovik_pack_params bad = params(10, 2);
    EXPECT_EQ(trovik_pack_stream_create(&bad, 5, collect, &log, &s), TROVIK_BAD_LEVEL);
    bad = params(6, -1);
    EXPECT_EQ(trovik_pack_stream_create(&bad, 5, collect, &log, &s), TROVIK_BAD_ARGUMENT);
    bad = params(6, 1);
    // One byte less than the structure's real size is refused, so callers must start from
    // TROVIK_PACK_PARAMS_INIT or set the field themselves.
    bad.struct_size = sizeof bad - 1;
    EXPECT_EQ(trovik_pack_stream_create(&bad, 5, collect, &log, &s), TROVIK_BAD_ARGUMENT);
    // One byte less than a trailer, the largest template that is too short.
    const bytes short_template(63, 0);
    bad = params(6, 1, &short_template);
    EXPECT_EQ(trovik_pack_stream_create(&bad, 5, collect, &log, &s), TROVIK_FILE_TOO_SHORT);
    EXPECT_EQ(s, nullptr);
    // None of the refused creates above has called the sink.
    EXPECT_EQ(log.calls, 0);

    // More than the size given, fewer, a null piece, a write or finish after the end.
    const bytes data(10, 'a');
    ASSERT_EQ(trovik_pack_stream_create(&p, 5, collect, &log, &s), TROVIK_OK);
    // A null piece with a size is refused, but the stream stays usable: the empty write that
    // follows succeeds.
    EXPECT_EQ(trovik_pack_stream_write(s, nullptr, 1), TROVIK_BAD_ARGUMENT);
    EXPECT_EQ(trovik_pack_stream_write(s, nullptr, 0), TROVIK_OK);
    // Six bytes where five were declared. Unlike the null piece this ends the stream, so the
    // single byte after it, which would have fitted, is refused too.
    EXPECT_EQ(trovik_pack_stream_write(s, data.data(), 6), TROVIK_BAD_ARGUMENT);
    EXPECT_EQ(trovik_pack_stream_write(s, data.data(), 1), TROVIK_BAD_ARGUMENT) << "the failure stays";
    trovik_pack_stream_free(s);
    ASSERT_EQ(trovik_pack_stream_create(&p, 5, collect, &log, &s), TROVIK_OK);
    EXPECT_EQ(trovik_pack_stream_write(s, data.data(), 4), TROVIK_OK);
    // Four bytes of the five declared: too few is noticed only at finish, since more could have
    // come until then.
    EXPECT_EQ(trovik_pack_stream_finish(s, nullptr, nullptr, nullptr), TROVIK_BAD_ARGUMENT);
    trovik_pack_stream_free(s);
    ASSERT_EQ(trovik_pack_stream_create(&p, 5, collect, &log, &s), TROVIK_OK);
    EXPECT_EQ(trovik_pack_stream_write(s, data.data(), 5), TROVIK_OK);
    EXPECT_EQ(trovik_pack_stream_finish(s, nullptr, nullptr, nullptr), TROVIK_OK);
    // A stream can be finished once. After that even a write of no bytes is refused, though it was
    // accepted before.
    EXPECT_EQ(trovik_pack_stream_finish(s, nullptr, nullptr, nullptr), TROVIK_BAD_ARGUMENT);
    EXPECT_EQ(trovik_pack_stream_write(s, data.data(), 0), TROVIK_BAD_ARGUMENT);
    trovik_pack_stream_free(s);
    // The three streams shared this log, so equality with one file also shows that the two that
    // failed sent nothing. The size was given, so the header needs no patch.
    EXPECT_EQ(log.file, whole(bytes(5, 'a'), p));
    // Freeing null does nothing, while write and finish report it as a bad argument.
    trovik_pack_stream_free(nullptr);
    EXPECT_EQ(trovik_pack_stream_write(nullptr, data.data(), 1), TROVIK_BAD_ARGUMENT);
    EXPECT_EQ(trovik_pack_stream_finish(nullptr, nullptr, nullptr, nullptr), TROVIK_BAD_ARGUMENT);
}

}  // namespace
