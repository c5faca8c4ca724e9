// SPDX-License-Identifier: MIT
// trovik-info end to end: one line per file, the fault trovik would report, totals, statuses.
#include "info.h"
#include "packed_input.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <trovik/trovik.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

process_result info(const temp_dir& dir, std::vector<std::string> args)
{
    args.insert(args.begin(), TROVIK_INFO_BINARY);
    return run_process(args, dir.path);
}

const std::string header = "  offset       packed     unpacked    ratio  status  file\n";

TEST(info, reports_each_file_and_the_totals)
{
    temp_dir dir;
    // 10 literals: a 4-byte header, a control word, the literals, then the 64-byte trailer.
    std::vector<token> ten;
    for (char c : std::string("0123456789"))
        ten.push_back(lit(static_cast<std::uint8_t>(c)));
    write_file(dir.file("good.pak"), make_file(bytes(528, 0), make_block(10, ten)));
    write_file(dir.file("bad.pak"), make_file(bytes(2, 0), hex("05000000 40000000 41 8001")));
    const std::vector<std::string> names = {"good.pak", "bad.pak", "missing.pak"};

    const process_result one = info(dir, {"good.pak"});
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(one.out, header + "     528           82           10    0.122  ok  good.pak\n");
    EXPECT_EQ(one.err, "");

    const process_result all = info(dir, names);
    EXPECT_EQ(all.status, 1);
    EXPECT_EQ(all.out, header + "     528           82           10    0.122  ok  good.pak\n" +
                           "       2           75            5        -  copy reaches before the start of the unpacked data at byte 11  bad.pak\n" +
                           "       -            -            -        -  open failed on input file: No such file or directory  missing.pak\n" +
                           "                   82           10    0.122  1 ok, 2 not  total\n");
    // Nothing is written: the folder holds what it held.
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"bad.pak", "good.pak"}));
}

// A control character in a name (C1 ones too) is printed as in messages (\xHH), so each file keeps one line and no
// name sends a terminal escape; other bytes are printed as they are.
TEST(info, a_name_with_control_bytes_keeps_one_line)
{
    temp_dir dir;
    write_file(dir.file("\x1b[2Jok\xe9.pak"), make_file(bytes(528, 0), make_block(1, {lit('x')})));
    // The CSI as UTF-8 (c2 9b) and as a byte outside UTF-8 (9b); e2 9b 84 is a character.
    const std::string c1 = "\xc2\x9b" "2J\x9b" "31m\xe2\x9b\x84.pak";
    write_file(dir.file(c1), make_file(bytes(528, 0), make_block(1, {lit('x')})));
    const process_result r = info(dir, {"a\nb.pak", "\x1b[2Jok\xe9.pak", c1});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, header +
                         "       -            -            -        -  open failed on input file: No such file or "
                         "directory  a\\x0ab.pak\n"
                         "     528           73            1    0.014  ok  \\x1b[2Jok\xe9.pak\n"
                         "     528           73            1    0.014  ok  \\xc2\\x9b" "2J\\x9b" "31m\xe2\x9b\x84.pak\n"
                         "                  146            2    0.014  2 ok, 1 not  total\n");
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"\x1b[2Jok\xe9.pak", c1}));
}

TEST(info, without_a_file_is_a_usage_error)
{
    temp_dir dir;
    const process_result r = info(dir, {});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "usage: trovik-info [--json] FILE...\n");
}

// --json: one object per line and file, with every field, for standard input too ("-").
TEST(info, json_gives_one_object_per_file)
{
    temp_dir dir;
    std::vector<token> ten;
    for (char c : std::string("0123456789"))
        ten.push_back(lit(static_cast<std::uint8_t>(c)));
    const bytes good = make_file(bytes(528, 0), make_block(10, ten));
    write_file(dir.file("good.pak"), good);
    write_file(dir.file("bad.pak"), make_file(bytes(2, 0), hex("05000000 40000000 41 8001")));
    write_file(dir.file("odd\"name\x01\xff.pak"), good);
    process_options from_stdin;
    from_stdin.input = std::string(good.begin(), good.end());
    const process_result r = run_process({TROVIK_INFO_BINARY, "--json", "good.pak", "bad.pak", "missing.pak", "-",
                                          "--", "odd\"name\x01\xff.pak"},
                                         dir.path, from_stdin);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "{\"name\":\"good.pak\",\"status\":\"ok\",\"message\":\"ok\",\"block_offset\":528,\"packed_size\":82,"
              "\"unpacked_size\":10,\"fault_at\":null}\n"
              "{\"name\":\"bad.pak\",\"status\":\"damaged\",\"message\":\"copy reaches before the start of the unpacked "
              "data at byte 11\",\"block_offset\":2,\"packed_size\":75,\"unpacked_size\":5,\"fault_at\":11}\n"
              "{\"name\":\"missing.pak\",\"status\":\"unreadable\",\"message\":\"open failed on input file: No such file "
              "or directory\",\"block_offset\":null,\"packed_size\":null,\"unpacked_size\":null,\"fault_at\":null}\n"
              "{\"name\":\"-\",\"status\":\"ok\",\"message\":\"ok\",\"block_offset\":528,\"packed_size\":82,"
              "\"unpacked_size\":10,\"fault_at\":null}\n"
              "{\"name\":\"odd\\\"name\\u0001\\u00ff.pak\",\"name_bytes\":\"6f6464226e616d6501ff2e70616b\","
              "\"status\":\"ok\",\"message\":\"ok\",\"block_offset\":528,"
              "\"packed_size\":82,\"unpacked_size\":10,\"fault_at\":null}\n");
}

// A name in --json: valid UTF-8 as it is (a quote, a backslash and a control byte escaped);
// a name that is not UTF-8 has each byte outside valid UTF-8 as \u00XX and its bytes in hex in
// name_bytes, since "\u00e9" alone could be the byte E9 or the character \u00e9.
TEST(info, json_names_give_back_their_bytes)
{
    struct name_case {
        std::string name, json, name_bytes;  // name_bytes "": no such field
    };
    const name_case cases[] = {
        {"a\\b\"c", "a\\\\b\\\"c", ""},
        {"\x01\x1f\x7f", "\\u0001\\u001f\x7f", ""},
        // The controls U+0080 to U+009F as UTF-8 are escaped as the code points they are (a
        // valid name, no name_bytes); U+00A0 and e2 9b 84, whose bytes hold 9b, are characters.
        {"\xc2\x80\xc2\x9b" "2J\xc2\x9f\xc2\xa0\xe2\x9b\x84", "\\u0080\\u009b" "2J\\u009f\xc2\xa0\xe2\x9b\x84", ""},
        {"\x9b" "31m", "\\u009b" "31m", "9b33316d"},
        {"lat\xc3\xa9 \xed\x9f\xbf \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
         "lat\xc3\xa9 \xed\x9f\xbf \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf", ""},
        {"lat\xe9", "lat\\u00e9", "6c6174e9"},
        {"\x80 \xe2\x82", "\\u0080 \\u00e2\\u0082", "8020e282"},
        // Overlong forms of "/" and of U+FFFF.
        {"\xc0\xaf \xc1\xbf", "\\u00c0\\u00af \\u00c1\\u00bf", "c0af20c1bf"},
        {"\xe0\x80\xaf", "\\u00e0\\u0080\\u00af", "e080af"},
        {"\xf0\x8f\xbf\xbf", "\\u00f0\\u008f\\u00bf\\u00bf", "f08fbfbf"},
        // A surrogate, U+110000, and the lead bytes F5 to F7, which no code point has.
        {"\xed\xa0\x80", "\\u00ed\\u00a0\\u0080", "eda080"},
        {"\xf4\x90\x80\x80", "\\u00f4\\u0090\\u0080\\u0080", "f4908080"},
        {"\xf5\x80\x80\x80", "\\u00f5\\u0080\\u0080\\u0080", "f5808080"},
        {"\xf6\x80\x80\x80", "\\u00f6\\u0080\\u0080\\u0080", "f6808080"},
        {"\xf7\xbf\xbf\xbf", "\\u00f7\\u00bf\\u00bf\\u00bf", "f7bfbfbf"},
    };
    temp_dir dir;
    std::vector<std::string> args = {"--json", "--"};
    for (const name_case& c : cases)
        args.push_back(c.name);
    const process_result r = info(dir, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(r.out.substr(at, end - at));
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const name_case& c = cases[i];
        EXPECT_EQ(lines[i], "{\"name\":\"" + c.json + "\"" +
                                (c.name_bytes.empty() ? "" : ",\"name_bytes\":\"" + c.name_bytes + "\"") +
                                ",\"status\":\"unreadable\",\"message\":\"open failed on input file: No such file or "
                                "directory\",\"block_offset\":null,\"packed_size\":null,\"unpacked_size\":null,\"fault_at\":null}")
            << "case " << i;
    }
}

TEST(info, help_version_and_unknown_options)
{
    temp_dir dir;
    const process_result help = info(dir, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: trovik-info [--json] FILE...\n", 0), 0u);
    const process_result version = info(dir, {"-V"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("trovik-info ") + TROVIK_VERSION_STRING + "\n");
    const process_result unknown = info(dir, {"-x", "a.pak"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err, "unknown option -x\nusage: trovik-info [--json] FILE...\n");
}

// trovik-info run in a child process of the tests, its block read through call (a read that
// fails), in directory dir: its status and what it printed.
process_result info_reading_with(read_call call, const temp_dir& dir, std::vector<std::string> args)
{
    temp_dir scratch;
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(scratch.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(scratch.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0 ||
            chdir(dir.path.c_str()) != 0)
            _exit(125);
        block_read_call = call;
        args.insert(args.begin(), "trovik-info");
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        _exit(info_run(static_cast<int>(args.size()), argv.data()) & 0xFF);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    process_result r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const bytes out = read_file(scratch.file("out")), err = read_file(scratch.file("err"));
    r.out.assign(out.begin(), out.end());
    r.err.assign(err.begin(), err.end());
    return r;
}

ssize_t fails_every_read(int, void*, std::size_t, off_t)
{
    errno = EIO;
    return -1;
}

ssize_t fails_past_the_first_piece(int fd, void* buffer, std::size_t length, off_t offset)
{
    if (offset >= 65536) {
        errno = EIO;
        return -1;
    }
    return pread(fd, buffer, length, offset);
}

// The unpacked size is shown once the block's header has been read, whatever comes after; a
// block whose header could not be read, or that is too short to hold one, has no size: "-" in
// the table and null in --json, never 0.
TEST(info, an_unpacked_size_not_read_is_shown_as_unknown)
{
    temp_dir dir;
    write_file(dir.file("small.pak"), make_file(bytes(528, 0), make_block(1, {lit('x')})));
    const bytes big = packed_literals(text_of(200000));
    write_file(dir.file("big.pak"), big);
    bytes short_block(64, 0);
    short_block[0] = 62;  // 2 bytes from the block offset to the end: no room for a header
    write_file(dir.file("short.pak"), short_block);
    const std::string big_size = std::to_string(big.size());
    const std::string read_failed = "read failed on input file: Input/output error";

    process_result r = info_reading_with(fails_every_read, dir, {"small.pak"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, header + "     528           73            -        -  " + read_failed + "  small.pak\n");
    r = info_reading_with(fails_every_read, dir, {"--json", "small.pak"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "{\"name\":\"small.pak\",\"status\":\"unreadable\",\"message\":\"" + read_failed +
                         "\",\"block_offset\":528,\"packed_size\":73,\"unpacked_size\":null,\"fault_at\":null}\n");

    r = info_reading_with(fails_past_the_first_piece, dir, {"big.pak"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, header + "       0       " + big_size + "       200000        -  " + read_failed + "  big.pak\n");
    r = info_reading_with(fails_past_the_first_piece, dir, {"--json", "big.pak"});
    EXPECT_EQ(r.out, "{\"name\":\"big.pak\",\"status\":\"unreadable\",\"message\":\"" + read_failed +
                         "\",\"block_offset\":0,\"packed_size\":" + big_size +
                         ",\"unpacked_size\":200000,\"fault_at\":null}\n");

    r = info(dir, {"short.pak"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, header + "      62            2            -        -  packed block too short for its header  short.pak\n");
    r = info(dir, {"--json", "short.pak"});
    EXPECT_EQ(r.out, "{\"name\":\"short.pak\",\"status\":\"damaged\",\"message\":\"packed block too short for its "
                     "header\",\"block_offset\":62,\"packed_size\":2,\"unpacked_size\":null,\"fault_at\":null}\n");
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"big.pak", "short.pak", "small.pak"}));
}

// A block of only its 4-byte header has its unpacked size known; a stream that ends too soon
// gives the byte where it ended as fault_at in --json; and a totals line over files that are all
// damaged counts none of them, with no ratio.
TEST(info, header_only_blocks_data_that_ends_and_totals_of_damaged_files)
{
    temp_dir dir;
    // Blocks at the very end of a 64-byte file, overlapping the trailer that gives their offset.
    const auto at_the_end = [](const bytes& block) {
        bytes file(64, 0);
        file[0] = static_cast<std::uint8_t>(64 - block.size());
        std::copy(block.begin(), block.end(), file.end() - static_cast<std::ptrdiff_t>(block.size()));
        return file;
    };
    write_file(dir.file("empty.pak"), at_the_end(hex("00000000")));
    write_file(dir.file("header.pak"), at_the_end(hex("05000000")));
    write_file(dir.file("ends.pak"), at_the_end(make_block(10, {lit('a'), lit('b'), lit('c')})));
    process_result r = info(dir, {"empty.pak", "header.pak", "ends.pak"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    const std::string ends = "packed data ends before the unpacked size is reached at byte 64";
    EXPECT_EQ(r.out, header + "      60            4            0    0.000  ok  empty.pak\n"
                              "      60            4            5        -  " + ends + "  header.pak\n"
                              "      53           11           10        -  " + ends + "  ends.pak\n"
                              "                    4            0    0.000  1 ok, 2 not  total\n");
    r = info(dir, {"header.pak", "ends.pak"});
    EXPECT_EQ(r.out, header + "      60            4            5        -  " + ends + "  header.pak\n"
                              "      53           11           10        -  " + ends + "  ends.pak\n"
                              "                    0            0        -  0 ok, 2 not  total\n");
    r = info(dir, {"--json", "ends.pak"});
    EXPECT_EQ(r.out, "{\"name\":\"ends.pak\",\"status\":\"damaged\",\"message\":\"" + ends +
                         "\",\"block_offset\":53,\"packed_size\":11,\"unpacked_size\":10,\"fault_at\":64}\n");
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"empty.pak", "ends.pak", "header.pak"}));
}

// A read that fails after a fault of the data was found is reported, as trovik reports it: the
// file could not be read, whatever the part read held.
TEST(info, a_read_error_after_a_fault_of_the_data_is_reported_first)
{
    temp_dir dir;
    std::vector<token> tokens = {cp(0, 100, 3)};  // a copy from before the start, at once
    for (std::uint8_t b : text_of(200000))
        tokens.push_back(lit(b));
    write_file(dir.file("bad.pak"), make_file({}, make_block(200003, tokens)));
    const process_result whole = info(dir, {"bad.pak"});
    EXPECT_EQ(whole.status, 1);
    EXPECT_NE(whole.out.find("copy reaches before the start"), std::string::npos) << whole.out;
    const process_result r = info_reading_with(fails_past_the_first_piece, dir, {"bad.pak"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("  read failed on input file: Input/output error  bad.pak\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("copy reaches"), std::string::npos) << r.out;
}

}  // namespace
