// SPDX-License-Identifier: MIT
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Compared with the whole of the error output, so the space before each newline counts too.
const std::string usage = "trovik - by Halmbrek 2002 \nusage: trovik /i:infile [/o:outfile] \n";

// Runs the program with the temporary directory as its working directory, so the tests can pass
// bare names such as /i:a.pak. The argument list is taken by value: putting the program's path in
// front changes only this copy.
process_result trovik(const temp_dir& dir, std::vector<std::string> args)
{
    args.insert(args.begin(), TROVIK_BINARY);
    return run_process(args, dir.path);
}

// Five literals and an unpacked size of 5, so the block unpacks to "Hello" without any copy token.
const bytes hello_block = make_block(5, {lit('H'), lit('e'), lit('l'), lit('l'), lit('o')});

TEST(run, no_arguments_prints_usage_with_status_1)
{
    temp_dir dir;
    const process_result r = trovik(dir, {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, usage);
    EXPECT_EQ(r.out, "");
}

TEST(run, unpacks_the_block_that_the_trailer_points_to)
{
    // Block offset 0x0210 = 528; the leading bytes and the trailer are not copied out.
    temp_dir dir;
    write_file(dir.file("data.pak"), make_file(bytes(528, 0xEE), hello_block, 0x77));
    const process_result r = trovik(dir, {"/i:data.pak"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    // Without an output option the name comes from the input: data.pak gives data.bin.
    EXPECT_EQ(read_file(dir.file("data.bin")), bytes({'H', 'e', 'l', 'l', 'o'}));
    const bytes file = read_file(dir.file("data.pak"));
    // The trailer is the last 64 bytes and starts with the offset, low byte first: 0x10 + 0x02 *
    // 256 = 528.
    EXPECT_EQ(file[file.size() - 64], 0x10);
    EXPECT_EQ(file[file.size() - 63], 0x02);
}

TEST(run, block_offset_zero_makes_the_whole_file_the_block)
{
    temp_dir dir;
    write_file(dir.file("a.pak"), make_file({}, hello_block, 0xFF));
    // Also covers the other spelling of the options, a dash and a capital letter.
    const process_result r = trovik(dir, {"-I:a.pak", "-O:out"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir.file("out")), bytes({'H', 'e', 'l', 'l', 'o'}));
}

// A block needs only its 4-byte header between the block offset and the end: one that starts
// inside the trailer takes its size and tokens from the trailer's bytes, and at offset L - 64
// its size begins with the offset's own two bytes.
TEST(run, a_block_may_start_inside_the_trailer)
{
    temp_dir dir;
    bytes at_2(64, 0xEE);  // offset 2: trailer bytes 2 to 14 are the block
    const bytes block = hex("05000000 00000000 48454C4C4F");
    at_2[0] = 2;
    at_2[1] = 0;
    std::copy(block.begin(), block.end(), at_2.begin() + 2);
    write_file(dir.file("at_2.pak"), at_2);

    bytes at_60(64, 0xEE);  // offset 60: the last 4 bytes, a size of 0
    at_60[0] = 60;
    at_60[1] = 0;
    std::fill(at_60.end() - 4, at_60.end(), 0);
    write_file(dir.file("at_60.pak"), at_60);

    // A 100-byte file with offset 36 = L - 64: the size is 24 00 00 00, 36 bytes, the offset's
    // bytes first; 36 literals follow under two control words, ending 16 bytes before the end.
    bytes literals;
    for (int i = 0; i < 36; ++i)
        literals.push_back(static_cast<std::uint8_t>('0' + i));
    bytes at_trailer(36, 0xEE);
    for (const bytes& part : {hex("24000000 00000000"), bytes(literals.begin(), literals.begin() + 30), hex("00000000"),
                              bytes(literals.begin() + 30, literals.end()), bytes(16, 0xEE)})
        at_trailer.insert(at_trailer.end(), part.begin(), part.end());
    ASSERT_EQ(at_trailer.size(), 100u);
    write_file(dir.file("at_trailer.pak"), at_trailer);

    for (const char* name : {"at_2", "at_60", "at_trailer"}) {
        const process_result r = trovik(dir, {std::string("/i:") + name + ".pak", std::string("/o:") + name + ".out"});
        EXPECT_EQ(r.status, 0) << name;
        EXPECT_EQ(r.err, "") << name;
    }
    EXPECT_EQ(read_file(dir.file("at_2.out")), hex("48454C4C4F"));
    ASSERT_TRUE(file_exists(dir.file("at_60.out")));
    EXPECT_TRUE(read_file(dir.file("at_60.out")).empty());
    EXPECT_EQ(read_file(dir.file("at_trailer.out")), literals);
}

TEST(run, output_may_replace_the_input_and_a_longer_file_is_truncated)
{
    temp_dir dir;
    write_file(dir.file("data.bin"), make_file(bytes(3, 1), hello_block));
    // The name derived from data.bin is data.bin again, so input and output are one file.
    EXPECT_EQ(trovik(dir, {"/i:data.bin"}).status, 0);
    EXPECT_EQ(read_file(dir.file("data.bin")), bytes({'H', 'e', 'l', 'l', 'o'}));

    // An input with a second name is written straight, over the very bytes being read: they
    // are read from a copy. 16 MiB that unpack to 255 MiB, so that the writing overtakes the
    // reading at once.
    const std::size_t zeros = std::size_t{1020} << 18;
    write_file(dir.file("big.pak"), packed_zeros(zeros));
    // The hard link must exist before the run. Reading the result through it shows that the
    // existing file was written in place: a new file renamed to big.pak would leave the packed
    // bytes under the other name.
    ASSERT_EQ(link(dir.file("big.pak").c_str(), dir.file("other").c_str()), 0);
    EXPECT_EQ(trovik(dir, {"/i:big.pak", "/o:big.pak"}).status, 0);
    EXPECT_EQ(read_file(dir.file("other")), bytes(zeros, 0));

    write_file(dir.file("x.pak"), make_file({}, hello_block));
    // Without truncation, 9995 of the old bytes would remain after the five new ones.
    write_file(dir.file("long"), bytes(10000, 'z'));
    EXPECT_EQ(trovik(dir, {"/i:x.pak", "/o:long"}).status, 0);
    EXPECT_EQ(read_file(dir.file("long")), bytes({'H', 'e', 'l', 'l', 'o'}));
}

TEST(run, unpacked_size_zero_gives_an_empty_file)
{
    temp_dir dir;
    // The block is nothing but its four-byte size; no token follows.
    write_file(dir.file("e.pak"), make_file({}, hex("00000000")));
    const process_result r = trovik(dir, {"/i:e.pak"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(file_exists(dir.file("e.bin")));
    EXPECT_TRUE(read_file(dir.file("e.bin")).empty());
}

TEST(run, failed_input_open_is_reported)
{
    temp_dir dir;
    process_result r = trovik(dir, {"/i:missing.pak"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "open failed on input file: No such file or directory\n");
    EXPECT_FALSE(file_exists(dir.file("missing.bin")));

    // No input option: the usage text, then the open of the empty name fails.
    r = trovik(dir, {"/o:out"});
    // The usage text alone ends with status 1, but here the failed open decides the status.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, usage + "open failed on input file: No such file or directory\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(file_exists(dir.file("out")));
}

TEST(run, output_that_cannot_be_opened_is_left_as_it_was)
{
    temp_dir dir;
    write_file(dir.file("a.pak"), make_file({}, hello_block));
    mkdir(dir.file("adir").c_str(), 0755);
    const process_result r = trovik(dir, {"/i:a.pak", "/o:adir"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "open failed on output file: Is a directory\n");
    EXPECT_EQ(list_dir(dir.file("adir")), std::vector<std::string>{});
    // The full listing also shows that no temporary file stays behind.
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"a.pak", "adir"}));
}

TEST(run, read_only_output_is_left_as_it_was)
{
    temp_dir dir;
    write_file(dir.file("a.pak"), make_file({}, hello_block));
    write_file(dir.file("ro"), bytes{'k', 'e', 'e', 'p'});
    chmod(dir.file("ro").c_str(), 0444);
    // Root may write a read-only file: as root, the run is an ordinary user's.
    process_options options;
    if (geteuid() == 0) {
        // The ordinary user must be able to enter the directory and reach a.pak, or the run would
        // fail before it got to the output.
        chmod(dir.path.c_str(), 0755);
        options.in_child = as_user(ordinary_uid, ordinary_gid);
    }
    const process_result r = run_process({TROVIK_BINARY, "/i:a.pak", "/o:ro"}, dir.path, options);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "open failed on output file: Permission denied\n");
    EXPECT_EQ(read_file(dir.file("ro")), bytes({'k', 'e', 'e', 'p'}));
}

TEST(run, failed_write_is_reported)
{
    temp_dir dir;
    write_file(dir.file("a.pak"), make_file({}, hello_block));
    // /dev/full opens normally and fails on writing. Five bytes may sit in a buffer until a flush
    // or close, so an error that shows up only there must be reported as well.
    const process_result r = trovik(dir, {"/i:a.pak", "/o:/dev/full"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "write failed on output file: No space left on device\n");
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores. The error text is matched in full.
struct fault_case {
    const char* name;
    bytes file;
    std::string err;
};

class run_faults : public testing::TestWithParam<fault_case> {};

TEST_P(run_faults, refuses_the_file_before_any_output_is_opened)
{
    temp_dir dir;
    write_file(dir.file("bad.pak"), GetParam().file);
    const process_result r = trovik(dir, {"/i:bad.pak"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, GetParam().err);
    EXPECT_EQ(r.out, "");
    // bad.bin is the name derived from bad.pak. Some cases fail only in the middle of the tokens,
    // so the data must be unpacked to the end before the output is opened.
    EXPECT_FALSE(file_exists(dir.file("bad.bin")));
}

// Overwrites the offset at the start of the trailer in a copy of the file. The file needs at least
// 64 bytes, or the index wraps around; offsets above 65535 lose their upper bits.
bytes with_offset(bytes file, unsigned offset)
{
    file[file.size() - 64] = static_cast<std::uint8_t>(offset);
    file[file.size() - 63] = static_cast<std::uint8_t>(offset >> 8);
    return file;
}

// The offset cases step around the end of the file: 65 of 64 bytes is past it, 100 of 100 leaves
// nothing for the header, and 97 of 100 leaves three bytes where the size takes four. Byte
// positions in the messages count from the start of the file, not of the block: in the last case 2
// leading bytes, 4 of size, 4 of control word and 1 literal put the copy at byte 11.
INSTANTIATE_TEST_SUITE_P(
    files, run_faults,
    testing::Values(
        fault_case{"empty_file", {}, "packed file too short for its 64-byte trailer\n"},
        fault_case{"shorter_than_trailer", bytes(63, 0), "packed file too short for its 64-byte trailer\n"},
        fault_case{"offset_past_end", with_offset(bytes(64, 0), 65),
                   "block offset 65 lies beyond the end of the packed file\n"},
        fault_case{"offset_at_end", with_offset(bytes(100, 0), 100), "packed block too short for its header\n"},
        fault_case{"offset_three_before_end", with_offset(bytes(100, 0), 97), "packed block too short for its header\n"},
        fault_case{"size_bit_31", make_file({}, hex("FFFFFFFF 00000000 41")), "unpacked size 4294967295 is too large\n"},
        // 100 bytes wanted; the block and its trailer hold 60 literals and part of a control word.
        fault_case{"tokens_run_out", make_file(bytes(10, 0), make_block(100, std::vector<token>(1, lit('a')))),
                   "packed data ends before the unpacked size is reached at byte 82\n"},
        fault_case{"copy_before_start", make_file(bytes(2, 0), hex("05000000 40000000 41 8001")),
                   "copy reaches before the start of the unpacked data at byte 11\n"}),
    [](const testing::TestParamInfo<fault_case>& info) { return std::string(info.param.name); });

TEST(run, name_too_long_ends_the_run_before_any_file_is_opened)
{
    temp_dir dir;
    const std::string name(256, 'n');
    write_file(dir.file("a.pak"), make_file({}, hello_block));
    const process_result r = trovik(dir, {"/i:a.pak", "/o:" + name});
    EXPECT_EQ(r.status, 255);
    // The message lacks the "open failed" wording, so the length is refused by a check of its own
    // and not by the system's open.
    EXPECT_EQ(r.err, "file name too long: " + name + "\n");
}

}  // namespace

namespace {

TEST(run, the_example_unpacks_to_its_text)
{
    temp_dir dir;
    // The input needs its full path because the run starts in the temporary directory. The pieces
    // join into one string only while TROVIK_SOURCE_DIR is a string literal.
    const process_result r =
        trovik(dir, {"/i:" TROVIK_SOURCE_DIR "/examples/hello.pak", "/o:" + dir.file("hello.txt")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("hello.txt")), read_file(TROVIK_SOURCE_DIR "/examples/hello.txt"));
}

}  // namespace
