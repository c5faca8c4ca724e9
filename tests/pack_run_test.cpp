// SPDX-License-Identifier: MIT
#include "test_support.h"

#include <gtest/gtest.h>

#include <trovik/trovik.h>

namespace {

// Runs the trovik-pack and trovik programs as child processes and checks exit status, both output
// streams and the files left behind. Each test makes its own temp_dir, writes its inputs there and
// starts the programs through pack() and unpack(), which use that directory as the working
// directory, so relative names in the options resolve inside it. Round trips go from sample()
// through a packed file and back, and are compared byte for byte. Messages are compared in full,
// with pack_usage as the shared text, so a changed word in the program's usage fails several tests
// at once.
const std::string pack_usage = "trovik-pack - packs files for trovik \n"
                               "usage: trovik-pack /i:infile [/o:outfile] [/t:template] [/l:1-9] [/j:threads] [-q | -v] \n";

process_result pack(const temp_dir& dir, std::vector<std::string> args)
{
    // The program's path has to come first in the list. The vector is taken by value, so the
    // insertion leaves a caller's own list as it was, and a test can reuse it.
    args.insert(args.begin(), TROVIK_PACK_BINARY);
    return run_process(args, dir.path);
}

process_result unpack(const temp_dir& dir, std::vector<std::string> args)
{
    args.insert(args.begin(), TROVIK_BINARY);
    return run_process(args, dir.path);
}

bytes sample()
{
    // The phrase is 41 characters with its newline, so i % 41 stays within 0 to 40 and never
    // reaches the terminating zero. 20000 bytes are 487 whole phrases and 33 bytes of another, so
    // the data ends in the middle of a repeat.
    bytes data;
    for (int i = 0; i < 20000; ++i)
        data.push_back(static_cast<std::uint8_t>("packed and unpacked again, byte for byte\n"[i % 41]));
    return data;
}

TEST(pack_run, no_arguments_prints_usage_with_status_1)
{
    temp_dir dir;
    const process_result r = pack(dir, {});
    EXPECT_EQ(r.status, 1);
    // The whole of standard error is compared, so an extra message beside the usage would fail
    // here too.
    EXPECT_EQ(r.err, pack_usage);
    EXPECT_EQ(r.out, "");
}

TEST(pack_run, packs_to_the_default_name_and_trovik_unpacks_it)
{
    temp_dir dir;
    write_file(dir.file("notes.txt"), sample());
    // The three spellings also cover the dash in place of the slash and the capital letter. Each
    // round writes over the notes.pak and back of the round before.
    for (const char* level : {"/l:1", "-L:6", "/l:9"}) {
        const process_result r = pack(dir, {"/i:notes.txt", level});
        EXPECT_EQ(r.status, 0) << level;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "");
        const bytes packed = read_file(dir.file("notes.pak"));
        // The smallest file is a 4-byte size header and the 64-byte trailer. This must be an
        // ASSERT, because end() - 64 below would point before the start of a shorter file.
        ASSERT_GE(packed.size(), 64u + 4u);
        // The bound is 5000 bytes for the 20000 of input, which literals alone could not meet, so
        // matches must have been found.
        EXPECT_LT(packed.size(), sample().size() / 4);
        // Block offset 0 and a zero trailer.
        EXPECT_EQ(bytes(packed.end() - 64, packed.end()), bytes(64, 0));
        EXPECT_EQ(unpack(dir, {"/i:notes.pak", "/o:back"}).status, 0);
        EXPECT_EQ(read_file(dir.file("back")), sample()) << level;
    }
}

TEST(pack_run, keeps_the_templates_leading_bytes_offset_and_trailer)
{
    temp_dir dir;
    // 300 is 0x012C, so both bytes of the stored block offset are nonzero and a lost high byte
    // would show. Multiplying by the odd 13 gives 256 different values before they repeat, so
    // shifted bytes would not compare equal.
    bytes lead(300);
    for (std::size_t i = 0; i < lead.size(); ++i)
        lead[i] = static_cast<std::uint8_t>(i * 13);
    bytes old_file = make_file(lead, make_block(3, {lit('o'), lit('l'), lit('d')}));
    // Bytes 0 and 1 of the trailer hold the block offset and must stay as make_file wrote them.
    // The others become 0xC2 to 0xFF, all different, so that a trailer rebuilt from zeros would
    // not match.
    for (std::size_t i = 2; i < 64; ++i)
        old_file[old_file.size() - 64 + i] = static_cast<std::uint8_t>(0xC0 + i);
    write_file(dir.file("game.dat"), old_file);
    write_file(dir.file("new.txt"), sample());

    // Template and output are the same file, so the leading bytes and the trailer must be taken
    // from it before it is replaced. The checks below use lead and old_file in memory, as the old
    // file is gone from the disk.
    const process_result r = pack(dir, {"/i:new.txt", "/t:game.dat", "/o:game.dat"});
    ASSERT_EQ(r.status, 0) << r.err;
    const bytes packed = read_file(dir.file("game.dat"));
    ASSERT_GT(packed.size(), lead.size() + 64);
    EXPECT_EQ(bytes(packed.begin(), packed.begin() + 300), lead);
    EXPECT_EQ(bytes(packed.end() - 64, packed.end()), bytes(old_file.end() - 64, old_file.end()));
    // Unpacking succeeds only if the offset kept in the trailer still leads to the new block,
    // right after the 300 leading bytes.
    EXPECT_EQ(unpack(dir, {"/i:game.dat", "/o:back"}).status, 0);
    EXPECT_EQ(read_file(dir.file("back")), sample());
}

TEST(pack_run, empty_input_packs_to_an_empty_file)
{
    temp_dir dir;
    write_file(dir.file("empty"), {});
    ASSERT_EQ(pack(dir, {"/i:empty"}).status, 0);
    // No input leaves just the 4-byte size header and the 64-byte trailer, 68 bytes. The name has
    // no extension to replace, so .pak is added to it.
    EXPECT_EQ(read_file(dir.file("empty.pak")).size(), 4u + 64u);
    EXPECT_EQ(unpack(dir, {"/i:empty.pak"}).status, 0);
    // Without /o: the unpacker names its output with .bin, so the result does not land on the
    // input called empty.
    EXPECT_TRUE(read_file(dir.file("empty.bin")).empty());
}

// One run that must fail: its arguments and the exact text expected on standard error.
struct pack_fault {
    // Also becomes the test's name through the lambda below, so it has to be unique and made of
    // letters, digits and underscores.
    const char* name;
    std::vector<std::string> args;
    std::string err;
};

class pack_faults : public testing::TestWithParam<pack_fault> {};

TEST_P(pack_faults, fail_with_a_message_and_write_nothing)
{
    temp_dir dir;
    write_file(dir.file("in.txt"), sample());
    // 10 bytes, fewer than the 64 of a trailer, for the short_template case.
    write_file(dir.file("short.pak"), bytes(10, 0));
    const process_result r = pack(dir, GetParam().args);
    // Failures here end with 255, apart from the 1 of a run without arguments or with an unknown
    // option. The no_input case prints the usage as well and still ends with 255.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, GetParam().err);
    EXPECT_EQ(r.out, "");
    // in.pak is the default name for in.txt and the name given in the cases with another input, so
    // one check serves the table. Only full_disk writes elsewhere.
    EXPECT_FALSE(file_exists(dir.file("in.pak")));
}

// The number cases sit at the edges: 0 and 10 around levels 1 to 9, 0 and 1025 around 1 to 1024
// threads. A sign or a leading blank is refused although strtol would accept both. /dev/full is
// the Linux device whose writes fail with "No space left on device".
INSTANTIATE_TEST_SUITE_P(
    runs, pack_faults,
    testing::Values(
        pack_fault{"missing_input", {"/i:nothing.txt", "/o:in.pak"}, "open failed on input file: No such file or directory\n"},
        pack_fault{"no_input", {"/o:in.pak"}, pack_usage + "open failed on input file: No such file or directory\n"},
        pack_fault{"missing_template", {"/i:in.txt", "/t:none.pak"},
                   "open failed on template file: No such file or directory\n"},
        pack_fault{"short_template", {"/i:in.txt", "/t:short.pak"},
                   "template file: packed file too short for its 64-byte trailer\n"},
        pack_fault{"level_zero", {"/i:in.txt", "/l:0"}, "level must be 1 to 9: /l:0\n"},
        pack_fault{"level_two_digits", {"/i:in.txt", "/l:10"}, "level must be 1 to 9: /l:10\n"},
        pack_fault{"threads_zero", {"/i:in.txt", "/j:0"}, "threads must be 1 to 1024: /j:0\n"},
        pack_fault{"threads_not_a_number", {"/i:in.txt", "/j:4x"}, "threads must be 1 to 1024: /j:4x\n"},
        pack_fault{"threads_with_a_sign", {"/i:in.txt", "/j:+4"}, "threads must be 1 to 1024: /j:+4\n"},
        pack_fault{"threads_with_a_blank", {"/i:in.txt", "/j: 4"}, "threads must be 1 to 1024: /j: 4\n"},
        pack_fault{"threads_past_the_largest", {"/i:in.txt", "/j:1025"}, "threads must be 1 to 1024: /j:1025\n"},
        pack_fault{"stray_argument", {"/i:in.txt", "b.txt"}, "not an option: b.txt\n"},
        pack_fault{"bare_name", {"in.txt"}, "not an option: in.txt\n"},
        pack_fault{"full_disk", {"/i:in.txt", "/o:/dev/full"}, "write failed on output file: No space left on device\n"},
        pack_fault{"a_directory", {"/i:.", "/o:in.pak"}, "read failed on input file: Is a directory\n"}),
    [](const testing::TestParamInfo<pack_fault>& info) { return std::string(info.param.name); });

// Help and the version stand anywhere on the line, go to standard output, and end the run at
// once with status 0, whatever else the line holds.
TEST(pack_run, help_and_version_print_and_do_nothing_else)
{
    temp_dir dir;
    write_file(dir.file("in.txt"), sample());
    for (const char* asked : {"-h", "--help", "/?", "-?", "/help", "-HELP"}) {
        const process_result r = pack(dir, {"/i:in.txt", asked});
        EXPECT_EQ(r.status, 0) << asked;
        // rfind with position 0 can match only at the start, so this asks whether the output
        // begins with the usage.
        EXPECT_EQ(r.out.rfind(pack_usage, 0), 0u) << asked << r.out;
        // The usage itself says /j:threads, so finding /j:N shows that the longer help follows it.
        EXPECT_NE(r.out.find("/j:N"), std::string::npos) << asked;
        EXPECT_EQ(r.err, "") << asked;
    }
    // Case matters here: -V asks for the version, while -v asks for the summary line.
    for (const char* asked : {"-V", "--version"}) {
        const process_result r = pack(dir, {asked, "/i:in.txt"});
        EXPECT_EQ(r.status, 0) << asked;
        EXPECT_EQ(r.out, std::string("trovik-pack ") + TROVIK_VERSION_STRING + "\n") << asked;
    }
    // The whole listing is compared, so an output under any name would be noticed.
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"in.txt"});
}

// An option trovik-pack does not know ends the run with the usage and status 1, before any file
// is opened (the missing input is not reported), wherever it stands.
TEST(pack_run, an_unknown_option_is_refused_before_anything_is_opened)
{
    temp_dir dir;
    write_file(dir.file("in.txt"), sample());
    // -10 must not be read as -1 with something after it, and -hx and -qv show that letters are
    // not combined behind one dash.
    for (const char* option : {"-d", "-c", "-10", "/x", "-hx", "-qv", "--quiet", "-"})
        for (bool first : {true, false}) {
            // Built anew for each run, since the insertion below changes it. The option goes first
            // or last, which makes 16 runs.
            std::vector<std::string> args = {"/i:in.txt", "/o:out.pak"};
            args.insert(first ? args.begin() : args.end(), option);
            const process_result r = pack(dir, args);
            EXPECT_EQ(r.status, 1) << option;
            EXPECT_EQ(r.err, std::string("unknown option ") + option + "\n" + pack_usage) << option;
            EXPECT_EQ(r.out, "");
        }
    const process_result r = pack(dir, {"/i:nothing", "/o:out.pak", "-d"});
    EXPECT_EQ(r.err, "unknown option -d\n" + pack_usage);
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"in.txt"});
}

// -1 to -9 are /l:1 to /l:9, and /j: never changes the bytes.
TEST(pack_run, short_levels_and_threads_give_the_same_bytes_as_the_long_form)
{
    temp_dir dir;
    write_file(dir.file("in.txt"), sample());
    for (const char* level : {"1", "6", "9"}) {
        ASSERT_EQ(pack(dir, {"/i:in.txt", "/o:long.pak", std::string("/l:") + level}).status, 0);
        // Only the short form gets /j:3, so the one comparison covers both the spelling of the
        // level and the thread count.
        ASSERT_EQ(pack(dir, {"/i:in.txt", "/o:short.pak", std::string("-") + level, "/j:3"}).status, 0);
        EXPECT_EQ(read_file(dir.file("short.pak")), read_file(dir.file("long.pak"))) << level;
    }
    // On prose the two levels differ, so -9 is not taken for the default.
    write_file(dir.file("text"), read_file(TROVIK_SOURCE_DIR "/README.md"));
    ASSERT_EQ(pack(dir, {"/i:text", "/o:9.pak", "-9"}).status, 0);
    // No level is given, so this run takes the default, 6.
    ASSERT_EQ(pack(dir, {"/i:text", "/o:6.pak"}).status, 0);
    EXPECT_NE(read_file(dir.file("9.pak")), read_file(dir.file("6.pak")));
}

// -q and -Q silence the summary line that -v asks for where standard error is no terminal
// (the last of them counts), and every thread count from 1 to 1024 packs the same bytes.
TEST(pack_run, quiet_in_either_case_and_every_thread_count_taken)
{
    temp_dir dir;
    write_file(dir.file("in.txt"), sample());
    // v.pak is the reference for the runs below, which differ from this one only in -q, -v and the
    // thread count.
    const process_result verbose = pack(dir, {"/i:in.txt", "/o:v.pak", "-v"});
    EXPECT_EQ(verbose.status, 0) << verbose.err;
    EXPECT_EQ(verbose.err.rfind("in.txt: ", 0), 0u) << verbose.err;
    for (const char* quiet : {"-q", "-Q"}) {
        const process_result r = pack(dir, {"/i:in.txt", "/o:q.pak", "-v", quiet});
        EXPECT_EQ(r.status, 0) << quiet << ": " << r.err;
        EXPECT_EQ(r.err, "") << quiet;
        EXPECT_EQ(read_file(dir.file("q.pak")), read_file(dir.file("v.pak"))) << quiet;
        // The same two options the other way round: now -v is last and the summary line comes
        // back.
        const process_result loud = pack(dir, {"/i:in.txt", "/o:q.pak", quiet, "-v"});
        EXPECT_EQ(loud.err.rfind("in.txt: ", 0), 0u) << quiet << ": " << loud.err;
    }
    // 1024 is the largest count accepted; the fault table above has 1025 refused.
    for (const char* threads : {"/j:1", "/J:2", "/j:1024"}) {
        const process_result r = pack(dir, {"/i:in.txt", "/o:j.pak", threads});
        EXPECT_EQ(r.status, 0) << threads << ": " << r.err;
        EXPECT_EQ(read_file(dir.file("j.pak")), read_file(dir.file("v.pak"))) << threads;
    }
}

}  // namespace
