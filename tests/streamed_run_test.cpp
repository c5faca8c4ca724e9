// SPDX-License-Identifier: MIT
// trovik writes its output a chunk at a time as it decodes: the bytes are exact across chunks,
// memory stays bounded whatever the output's size, and a fault found late in the stream still
// changes no file and is the one reported.
#include "corpus.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <trovik/trovik.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

process_result trovik(const temp_dir& dir, std::vector<std::string> args, const process_options& options = {})
{
    args.insert(args.begin(), TROVIK_BINARY);
    return run_process(args, dir.path, options);
}

const bytes old_content = {'o', 'l', 'd', '\n'};

// 8 MiB wanted, but the tokens (and the trailer read as tokens) run out after about 6 MiB, in
// the fourth chunk of output: the fault is found long after the first bytes were decoded.
struct late_fault {
    bytes file;
    std::string err;
    late_fault()
    {
        std::vector<token> tokens;
        for (std::uint8_t b : text_of(6 << 20))
            tokens.push_back(lit(b));
        file = make_file({}, make_block(8 << 20, tokens));
        err = "packed data ends before the unpacked size is reached at byte " + std::to_string(file.size()) + "\n";
    }
};

TEST(streamed_run, a_late_fault_changes_no_file)
{
    const late_fault bad;
    temp_dir dir;
    write_file(dir.file("bad.pak"), bad.file);
    write_file(dir.file("plain"), old_content);
    write_file(dir.file("linked"), old_content);
    ASSERT_EQ(link(dir.file("linked").c_str(), dir.file("other_name").c_str()), 0);
    // A new file renamed into place, a file written straight (two names), and the input itself.
    for (const char* output : {"plain", "linked", "bad.pak"}) {
        const process_result r = trovik(dir, {"/i:bad.pak", std::string("/o:") + output});
        EXPECT_EQ(r.status, 255) << output;
        EXPECT_EQ(r.err, bad.err) << output;
    }
    EXPECT_EQ(read_file(dir.file("plain")), old_content);
    EXPECT_EQ(read_file(dir.file("linked")), old_content);
    EXPECT_EQ(read_file(dir.file("other_name")), old_content);
    EXPECT_EQ(read_file(dir.file("bad.pak")), bad.file);
    EXPECT_EQ(temp_files(dir), std::vector<std::string>{});
}

TEST(streamed_run, a_fault_of_the_data_is_reported_before_a_failed_open_or_write)
{
    const late_fault bad;
    temp_dir dir;
    write_file(dir.file("bad.pak"), bad.file);
    const process_result no_folder = trovik(dir, {"/i:bad.pak", "/o:missing/out"});
    EXPECT_EQ(no_folder.status, 255);
    EXPECT_EQ(no_folder.err, bad.err);

    // The file-size limit stops the writes in the first chunk; the decoding goes on to the fault.
    write_file(dir.file("out"), old_content);
    const process_result limited = trovik(dir, {"/i:bad.pak", "/o:out"}, {[] {
                                              const rlimit limit{1 << 20, 1 << 20};
                                              setrlimit(RLIMIT_FSIZE, &limit);
                                          },
                                          {}});
    EXPECT_EQ(limited.status, 255);
    EXPECT_EQ(limited.err, bad.err);
    EXPECT_EQ(read_file(dir.file("out")), old_content);
    EXPECT_EQ(temp_files(dir), std::vector<std::string>{});
}

TEST(streamed_run, outputs_of_many_chunks_are_exact)
{
    temp_dir dir;
    const bytes data = make_corpus("prose", 9 << 20);
    write_file(dir.file("data"), data);
    ASSERT_EQ(run_process({TROVIK_PACK_BINARY, "/i:data", "/o:data.pak"}, dir.path).status, 0);
    write_file(dir.file("linked"), old_content);
    ASSERT_EQ(link(dir.file("linked").c_str(), dir.file("other_name").c_str()), 0);
    for (const char* output : {"new", "linked"}) {
        const process_result r = trovik(dir, {"/i:data.pak", std::string("/o:") + output});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    EXPECT_EQ(read_file(dir.file("new")), data);
    EXPECT_EQ(read_file(dir.file("other_name")), data);
    // In place, also where the packed file has a second name and so is written straight: the
    // block is read whole before the file is emptied.
    ASSERT_EQ(link(dir.file("data.pak").c_str(), dir.file("second.pak").c_str()), 0);
    ASSERT_EQ(trovik(dir, {"/i:second.pak", "/o:second.pak"}).status, 0);
    EXPECT_EQ(read_file(dir.file("data.pak")), data);
    ASSERT_EQ(run_process({TROVIK_PACK_BINARY, "/i:data", "/o:data.pak"}, dir.path).status, 0);
    ASSERT_EQ(trovik(dir, {"/i:data.pak", "/o:data.pak"}).status, 0);
    EXPECT_EQ(read_file(dir.file("data.pak")), data);
}

// The block is read through a bounded window and the output written through two: memory stays
// the same whatever the sizes, for a large packed file and for a sparse one whose block claims
// the largest size.
TEST(streamed_run, memory_stays_the_same_whatever_the_size)
{
#ifdef UNDER_ASAN
    GTEST_SKIP() << "the address sanitizer's own memory hides the run's";
#else
    temp_dir dir;
    const std::size_t size = std::size_t{1020} << 19;  // 510 MiB of zeros from a 32 MiB file
    write_file(dir.file("z.pak"), packed_zeros(size));
    const process_result r = trovik(dir, {"/i:z.pak", "/o:z"});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat status {};
    ASSERT_EQ(stat(dir.file("z").c_str(), &status), 0);
    EXPECT_EQ(static_cast<std::size_t>(status.st_size), size);
    EXPECT_EQ(read_file(dir.file("z")), bytes(size, 0));
    EXPECT_LT(r.peak_kib, 40 << 10);

    // 3 GiB, nearly all a hole: a header claiming 2^31 - 1 bytes, then zeros, which are
    // control words of literals and zero literals, then the trailer. Its output goes to
    // /dev/null, which keeps nothing: the checking pass alone.
    const int fd = open(dir.file("sparse.pak").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::uint64_t length = std::uint64_t{3} << 30;
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(length)), 0);
    const std::uint8_t header[4] = {0xFF, 0xFF, 0xFF, 0x7F};
    ASSERT_EQ(pwrite(fd, header, 4, 0), 4);
    close(fd);
    const process_result sparse = trovik(dir, {"/i:sparse.pak", "/o:/dev/null"});
    EXPECT_EQ(sparse.status, 0) << sparse.err;
    EXPECT_LT(sparse.peak_kib, 40 << 10);
    // One pass over what the block can use, and its first piece once more for the header.
    EXPECT_LT(sparse.bytes_read, trovik_block_reach(TROVIK_LARGEST_SIZE) + (4 << 20));
#endif
}

}  // namespace
