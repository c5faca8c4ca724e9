// SPDX-License-Identifier: MIT
// trovik-info end to end: one line per file, the fault trovik would report, totals, statuses.
#include "test_support.h"

#include <gtest/gtest.h>

#include <trovik/trovik.h>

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

// A control byte in a name is printed as in messages (\xHH), so each file keeps one line and no
// name sends a terminal escape; other bytes are printed as they are.
TEST(info, a_name_with_control_bytes_keeps_one_line)
{
    temp_dir dir;
    write_file(dir.file("\x1b[2Jok\xe9.pak"), make_file(bytes(528, 0), make_block(1, {lit('x')})));
    const process_result r = info(dir, {"a\nb.pak", "\x1b[2Jok\xe9.pak"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, header +
                         "       -            -            -        -  open failed on input file: No such file or "
                         "directory  a\\x0ab.pak\n"
                         "     528           73            1    0.014  ok  \\x1b[2Jok\xe9.pak\n"
                         "                   73            1    0.014  1 ok, 1 not  total\n");
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"\x1b[2Jok\xe9.pak"});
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
              "{\"name\":\"odd\\\"name\\u0001\\u00ff.pak\",\"status\":\"ok\",\"message\":\"ok\",\"block_offset\":528,"
              "\"packed_size\":82,\"unpacked_size\":10,\"fault_at\":null}\n");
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

}  // namespace
