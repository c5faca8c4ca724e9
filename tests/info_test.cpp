// SPDX-License-Identifier: MIT
// trovik-info end to end: one line per file, the fault trovik would report, totals, statuses.
#include "test_support.h"

#include <gtest/gtest.h>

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

TEST(info, without_a_file_is_a_usage_error)
{
    temp_dir dir;
    const process_result r = info(dir, {});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "usage: trovik-info FILE...\n");
}

}  // namespace
