// SPDX-License-Identifier: MIT
#include "command_line.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks how argument lists turn into file names, messages and exit statuses. Two tables call
// parse_options in this process through parse, which clears the shared buffers input_name and
// output_name, captures stderr and hands back copies. The third table starts a built program for
// each row in a fresh directory and also checks that the run left the files there as they were.
// The test bodies hold no cases of their own, so a new case is a new row.
const std::string usage = "trovik - by Halmbrek 2002 \nusage: trovik /i:infile [/o:outfile] \n";

// Holds copies, so a result stays valid when the next parse clears and refills the global buffers.
struct parse_result {
    std::string input, output, err;
    bool too_long;
};

// Takes args by value because it adds the program name and passes out writable pointers into the
// strings.
parse_result parse(std::vector<std::string> args)
{
    // The buffers outlive each call: without clearing, a name from an earlier row would show up in
    // one that expects none, such as {"-?"}.
    std::memset(input_name, 0, sizeof input_name);
    std::memset(output_name, 0, sizeof output_name);
    // Must come before the pointers are gathered, since inserting moves the strings and would
    // leave the pointers stale.
    args.insert(args.begin(), "trovik");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    // Ends argv with a null as main receives it; argc is taken from args, so the null is not
    // counted.
    argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    const failure refused = parse_options(static_cast<int>(args.size()), argv.data());
    // What the run prints: the walk's own messages, then the refusal that ends it.
    std::string err = testing::internal::GetCapturedStderr();
    // The refusal is returned rather than printed, and its text lacks the final newline. With
    // {"-?"} the walk prints usage once and the refusal for the absent input adds it again.
    if (refused)
        err += message_of(refused) + "\n";
    return {input_name, output_name, err, refused.what == failed::name_too_long};
}

struct option_case {
    std::vector<std::string> args;
    std::string input, output, err;
};

class option_table : public testing::TestWithParam<option_case> {};

TEST_P(option_table, fills_names_and_prints_messages)
{
    const option_case& c = GetParam();
    const parse_result r = parse(c.args);
    EXPECT_EQ(r.input, c.input);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.err, c.err);
    // Other refusals, such as the one for no input name, are allowed in this table and show only
    // in err.
    EXPECT_FALSE(r.too_long);
}

const std::string long_name(300, 'n');

INSTANTIATE_TEST_SUITE_P(
    arguments, option_table,
    testing::Values(option_case{{"/i:data.pak"}, "data.pak", "data.bin", ""},
                    option_case{{"-I:DATA.PAK"}, "DATA.PAK", "DATA.bin", ""},
                    option_case{{"/ixa.pak"}, "a.pak", "a.bin", ""},
                    option_case{{"/input:a.pak"}, "put:a.pak", "put:a.bin", ""},
                    option_case{{"/?", "/i:a.pak"}, "a.pak", "a.bin", usage},
                    option_case{{"-?"}, "", ".bin", usage + usage},
                    option_case{{"/?x", "/i:a"}, "a", "a.bin", usage},
                    option_case{{"/help", "/HELP", "-Help", "/i:a"}, "a", "a.bin", usage + usage + usage},
                    option_case{{"/x", "/", "//i:a.pak", "--i:a.pak", "/i:a"}, "a", "a.bin",
                                "unknown option /x\nunknown option /\nunknown option //i:a.pak\n"
                                "unknown option --i:a.pak\n"},
                    // Only "help" itself is the help option; other h arguments are refused.
                    option_case{{"/hx:a.pak", "/helpme", "/h", "/i:a"}, "a", "a.bin",
                                "unknown option /hx:a.pak\nunknown option /helpme\nunknown option /h\n"},
                    option_case{{"/i:a.pak", "b.pak", "/o:c.bin"}, "a.pak", "a.bin", ""},
                    option_case{{"b.pak", "/i:a.pak"}, "", ".bin", usage},
                    option_case{{"", "/i:a.pak"}, "", ".bin", usage},
                    option_case{{"/i:a.pak", "/i:b.pak"}, "b.pak", "b.bin", ""},
                    option_case{{"/i:a", "/o:x.bin", "/o:"}, "a", "a.bin", ""},
                    option_case{{"/i:a", "/o:x.bin", "/o"}, "a", "a.bin", ""},
                    option_case{{"/i:a", "/i"}, "", ".bin", usage},
                    option_case{{"/i:a.b.c"}, "a.b.c", "a.bin", ""},
                    option_case{{"/i:../dir/a.pak"}, "../dir/a.pak", ".bin", ""},
                    option_case{{"/i:dir.old/a"}, "dir.old/a", "dir.bin", ""},
                    option_case{{"/i:readme"}, "readme", "readme.bin", ""},
                    option_case{{"/i:a.pak", "/o:out"}, "a.pak", "out", ""},
                    option_case{{"/o:out"}, "", "out", usage},
                    // The longest names that fit: 255 characters, and a default of 251 + ".bin".
                    option_case{{"/i:" + std::string(253, 'a') + ".x", "/o:" + std::string(255, 'b')},
                                std::string(253, 'a') + ".x", std::string(255, 'b'), ""},
                    option_case{{"/i:" + std::string(251, 'a')}, std::string(251, 'a'), std::string(251, 'a') + ".bin",
                                ""}));

// Has no output field because the test expects an empty output name in every row.
struct too_long_case {
    std::vector<std::string> args;
    std::string err;
    std::string input;  // what the input buffer holds once parsing stopped
};

class too_long_table : public testing::TestWithParam<too_long_case> {};

TEST_P(too_long_table, refuses_a_name_that_does_not_fit_and_stops)
{
    const parse_result r = parse(GetParam().args);
    EXPECT_TRUE(r.too_long);
    EXPECT_EQ(r.err, GetParam().err);
    // Parsing stopped at the name: no cut part of it and no default name is left behind.
    EXPECT_EQ(r.input, GetParam().input);
    EXPECT_EQ(r.output, "");
}

// The limit is 255 characters, so 256 is the first refused length. The /x in the first row would
// add an "unknown option" line if the walk went on. In the last row the input fits with 254
// characters, but its default output is 252 + 4 = 256, so the message names the derived name and
// the input stays.
INSTANTIATE_TEST_SUITE_P(
    names, too_long_table,
    testing::Values(too_long_case{{"/i:" + std::string(256, 'a'), "/x"}, "file name too long: " + std::string(256, 'a') + "\n", ""},
                    too_long_case{{"/i:a", "/o:" + std::string(256, 'b')}, "file name too long: " + std::string(256, 'b') + "\n", "a"},
                    too_long_case{{"/i:" + std::string(252, 'c') + ".p"},
                                  "file name too long: " + std::string(252, 'c') + ".bin\n", std::string(252, 'c') + ".p"}));

// A control character in a name or argument comes out as \xHH in the messages of all three
// programs, so a message stays one line and sends no terminal escape: a byte below 0x20, 0x7f,
// and the controls U+0080 to U+009F, as UTF-8 (c2 9b, the CSI) and as single bytes outside valid
// UTF-8 (0x80, 0x9b). Every other byte (a space, "~", a backslash, Latin-1 0xe9, a character
// whose UTF-8 holds the byte 0x9b such as e2 9b 84) comes out as it went in.
struct escape_case {
    const char* program;
    std::vector<std::string> args;
    int status;
    std::string err;
};

class escape_table : public testing::TestWithParam<escape_case> {};

TEST_P(escape_table, prints_control_bytes_as_hex)
{
    const escape_case& c = GetParam();
    temp_dir dir;
    write_file(dir.file("a.txt"), bytes{'a'});
    // The control byte is part of a real file's name, for the row that expects it escaped in a
    // message about replacing the input.
    write_file(dir.file("x\x7f.pak"), bytes{'x'});
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), c.program);
    const process_result r = run_process(args, dir.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    // Every run is refused before it writes anything.
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"a.txt", "x\x7f.pak"}));
    // The listing would not reveal a file overwritten in place, so the content is compared too.
    EXPECT_EQ(read_file(dir.file("a.txt")), bytes{'a'});
}

INSTANTIATE_TEST_SUITE_P(
    messages, escape_table,
    testing::Values(
        escape_case{TROVIK_BINARY,
                    {"/q\x1b[2J", "/x\x01\x1f \x7e\\\x80\xe9", "/i:missing.pak"},
                    255,
                    "unknown option /q\\x1b[2J\nunknown option /x\\x01\\x1f ~\\\\x80\xe9\n"
                    "open failed on input file: No such file or directory\n"},
        escape_case{TROVIK_BINARY, {"/q\xc2\x9b" "2J\x9b" "31m\xe2\x9b\x84\xc2\xa0\xc2", "/i:missing.pak"}, 255,
                    "unknown option /q\\xc2\\x9b" "2J\\x9b" "31m\xe2\x9b\x84\xc2\xa0\xc2\n"
                    "open failed on input file: No such file or directory\n"},
        escape_case{TROVIK_PACK_BINARY, {"/i:a.txt", "stray\xc2\x9d" "0;t\xc2\x9c\x9d"}, 255,
                    "not an option: stray\\xc2\\x9d" "0;t\\xc2\\x9c\\x9d\n"},
        escape_case{TROVIK_BINARY, {"/i:\r" + std::string(255, 'a')}, 255,
                    "file name too long: \\x0d" + std::string(255, 'a') + "\n"},
        escape_case{TROVIK_PACK_BINARY, {"/i:a.txt", "stray\x1b]0;title\a"}, 255,
                    "not an option: stray\\x1b]0;title\\x07\n"},
        escape_case{TROVIK_PACK_BINARY, {"/i:a.txt", "/j:4\n"}, 255, "threads must be 1 to 1024: /j:4\\x0a\n"},
        escape_case{TROVIK_PACK_BINARY, {"/i:a.txt", "/l:\t9"}, 255, "level must be 1 to 9: /l:\\x099\n"},
        escape_case{TROVIK_PACK_BINARY, {"/i:x\x7f.pak"}, 255,
                    "output file would replace the input file: x\\x7f.pak\n"},
        escape_case{TROVIK_INFO_BINARY, {"-x\x1b[31m", "a.pak"}, 2,
                    "unknown option -x\\x1b[31m\nusage: trovik-info [--json] FILE...\n"},
        escape_case{TROVIK_INFO_BINARY, {"-x\xc2\x9b" "31m\x9b", "a.pak"}, 2,
                    "unknown option -x\\xc2\\x9b" "31m\\x9b\nusage: trovik-info [--json] FILE...\n"}));

}  // namespace
