// SPDX-License-Identifier: MIT
#include "size_fixtures.h"

#include "corpus.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

// Steps a linear congruential generator, wrapping modulo 2^32, once per byte, so the same seed
// gives the same bytes on each machine. The alphabet must not be empty, since its length is the
// divisor.
std::vector<std::uint8_t> letters(const char *alphabet, std::size_t n, std::uint32_t seed)
{
    const std::size_t k = std::strlen(alphabet);
    std::vector<std::uint8_t> out(n);
    for (auto &b : out) {
        seed = seed * 1664525u + 1013904223u;
        // The low bits of such a generator repeat quickly: the lowest simply alternates, and with
        // two letters would give abab. The upper 16 bits are used instead, and their 65536 values
        // divide evenly among 2 or 4 letters.
        b = static_cast<std::uint8_t>(alphabet[(seed >> 16) % k]);
    }
    return out;
}

// Random bytes, then the same bytes again: every copy lies exactly `far` back.
std::vector<std::uint8_t> repeated_at(std::size_t far)
{
    std::vector<std::uint8_t> out = make_corpus("random", far);
    // The copy is needed because insert may not take its range from the vector it grows: a
    // reallocation would leave the iterators dangling.
    const std::vector<std::uint8_t> again = out;
    out.insert(out.end(), again.begin(), again.end());
    return out;
}

std::vector<std::uint8_t> kept_file(const std::string &source_dir, const char *name)
{
    const std::string path = source_dir + "/testing/fixtures/" + name;
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> out;
    if (in)
        out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A file that did not open leaves out empty, so it throws here too, as does a file of no
    // bytes.
    if (in.bad() || out.empty())
        throw std::runtime_error("cannot read " + path);
    return out;
}

} // namespace

const std::vector<std::string> &size_fixture_names()
{
    // Each name needs a branch in size_fixture, or size_table stops at it with an error.
    static const std::vector<std::string> names = {
        "prose",       "source",          "binary",          "runs",           "random",     "zeros",
        "two_letters", "four_letters",    "repeat_at_16384", "repeat_at_2048", "manual.txt", "decoder.cpp.txt",
        "decoder.o",   "source_segments", "random_segments", "zeros_segments"};
    return names;
}

std::vector<std::uint8_t> size_fixture(const std::string &name, const std::string &source_dir)
{
    if (name == "prose" || name == "source" || name == "binary")
        return make_corpus(name, 256 << 10);
    if (name == "runs")
        return make_corpus(name, 128 << 10);
    if (name == "random")
        return make_corpus(name, 64 << 10);
    if (name == "zeros")
        return std::vector<std::uint8_t>(64 << 10, 0);
    if (name == "two_letters")
        return letters("ab", 64 << 10, 3);
    if (name == "four_letters")
        return letters("ACGT", 64 << 10, 4);
    if (name == "repeat_at_16384")
        return repeated_at(16384);
    if (name == "repeat_at_2048")
        return repeated_at(2048);
    if (name == "manual.txt" || name == "decoder.cpp.txt" || name == "decoder.o")
        return kept_file(source_dir, name.c_str());
    // A segment and a quarter at every level: a join, with history across it.
    if (name == "source_segments")
        return make_corpus("source", 5 << 18);
    // 5 << 18 is 1310720 bytes, that is 1048576 and a quarter more.
    if (name == "random_segments")
        return make_corpus("random", 5 << 18);
    if (name == "zeros_segments")
        return std::vector<std::uint8_t>(5 << 18, 0);
    throw std::runtime_error("no size fixture " + name);
}

std::string block_digest(const std::vector<std::uint8_t> &block)
{
    // An empty block keeps this starting value as its digest.
    std::uint64_t h = 0xCBF29CE484222325ull;
    for (const std::uint8_t b : block)
        h = (h ^ b) * 0x100000001B3ull;
    // Sixteen digits and the terminating null; the zero padding below keeps the width fixed for
    // small values.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

std::string size_line(const std::string &fixture, int level, std::size_t input, const std::vector<std::uint8_t> &block)
{
    // The line has no newline, which size_table adds, and fields are not quoted, so a fixture name
    // must not hold a comma.
    return fixture + "," + std::to_string(level) + "," + std::to_string(input) + "," + std::to_string(block.size()) + "," +
           block_digest(block);
}
