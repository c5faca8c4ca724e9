// SPDX-License-Identifier: MIT
#include "corpus.h"

#include <array>

namespace {

// xorshift64*: small, fast and fixed, so a corpus never changes between runs or machines.
struct generator {
    // Shifts and xors turn 0 into 0 and no other value into 0, so a generator started from a
    // nonzero seed cannot fall into a run of zeros.
    std::uint64_t state;
    std::uint64_t next()
    {
        // The order and widths of the three shifts fix the sequence; the multiplication below
        // scrambles only the value handed out, not the state kept for the next call.
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 2685821657736338717ull;
    }
    // Skewed towards small values, like word and symbol frequencies.
    std::size_t skewed(std::size_t n)
    {
        // The smaller of two draws favours low indexes: with n = 64, index 0 comes up 127 times in
        // 4096 and index 63 once. n must not be 0, and each call uses up two numbers of the
        // sequence.
        const std::size_t a = next() % n, b = next() % n;
        return a < b ? a : b;
    }
};

// Position is frequency here, as skewed picks early entries more often, so reordering or replacing
// a word changes the corpora drawn from it. The words must start with a lowercase letter, which
// prose relies on to make capitals.
const std::array<const char*, 64> words = {
    "the",    "of",     "and",     "to",      "a",      "in",     "that",    "is",     "was",     "he",
    "for",    "it",     "with",    "as",      "his",    "on",     "be",      "at",     "by",      "had",
    "not",    "are",    "but",     "from",    "or",     "have",   "an",      "they",   "which",   "one",
    "you",    "were",   "her",     "all",     "she",    "there",  "would",   "their",  "we",      "him",
    "been",   "has",    "when",    "who",     "will",   "more",   "no",      "if",     "out",     "so",
    "said",   "what",   "up",      "its",     "about",  "into",   "than",    "them",   "can",     "only",
    "river",  "morning", "lantern", "harbour"};

// Appends words until at least size characters are there. The last step may overshoot by up to 10
// (a 7-letter word, a full stop, a space and two newlines), which make_corpus cuts off.
void prose(generator& g, std::string& out, std::size_t size)
{
    bool start = true;
    while (out.size() < size) {
        std::string w = words[g.skewed(words.size())];
        if (start)
            w[0] = static_cast<char>(w[0] - 'a' + 'A');
        out += w;
        start = false;
        // One draw settles the whole separator: 0 and 1 end a paragraph, 2 to 7 a sentence, 8 to
        // 13 give a comma and the other 86 values a plain space.
        const std::uint64_t r = g.next() % 100;
        if (r < 8) {
            out += ". ";
            start = true;
            if (r < 2)
                out += "\n\n";
        } else if (r < 14) {
            out += ", ";
        } else {
            out += ' ';
        }
    }
}

// The length is checked only between functions, so the text ends with a complete function and can
// run well past size; make_corpus does the cutting.
void source(generator& g, std::string& out, std::size_t size)
{
    const std::array<const char*, 12> names = {"count", "buffer", "length", "index", "cursor", "state",
                                               "value", "offset", "result", "limit", "table", "next"};
    const std::array<const char*, 6> types = {"int", "unsigned", "std::size_t", "char*", "bool", "double"};
    int function = 0;
    while (out.size() < size) {
        out += "static ";
        // One statement for each draw keeps the order of the draws fixed, and with it the text.
        out += types[g.skewed(types.size())];
        out += " function_" + std::to_string(function++) + "(";
        out += types[g.skewed(types.size())];
        out += " ";
        out += names[g.skewed(names.size())];
        out += ")\n{\n";
        // Gives 3 to 14 statements in a body.
        const std::size_t lines = 3 + g.next() % 12;
        for (std::size_t i = 0; i < lines; ++i) {
            // Both names are drawn before the kind of statement is known, even for kinds that use
            // only one or neither. Drawing them inside the cases would shift the sequence and
            // change the text from there on.
            const char* a = names[g.skewed(names.size())];
            const char* b = names[g.skewed(names.size())];
            switch (g.next() % 5) {
            case 0:
                out += std::string("    if (") + a + " < " + b + ")\n        " + a + " = " + b + ";\n";
                break;
            case 1:
                out += std::string("    for (int i = 0; i < ") + a + "; ++i)\n        " + b + "[i] = 0;\n";
                break;
            case 2:
                out += std::string("    ") + a + " += " + std::to_string(g.next() % 64) + ";\n";
                break;
            case 3: {
                // The words drawn one statement at a time, since the order in which one
                // expression's operands are evaluated is each compiler's own; the second is drawn
                // first, as the corpus has always been made by g++.
                const char* second = words[g.skewed(words.size())];
                const char* first = words[g.skewed(words.size())];
                out += std::string("    // ") + first + " " + second + "\n";
                break;
            }
            default:
                out += std::string("    return ") + a + ";\n";
                break;
            }
        }
        out += "}\n\n";
    }
}

// The address lives across records and moves only in case 2, so the tables and address operands
// written near each other share their upper bytes.
void binary(generator& g, std::vector<std::uint8_t>& out, std::size_t size)
{
    // Instruction-like records: a few frequent opcodes, register bytes, small immediates and
    // addresses that repeat nearby, and now and then a table of 32-bit words.
    const std::array<std::uint8_t, 16> opcodes = {0x48, 0x89, 0x8B, 0xE8, 0x83, 0xC7, 0x0F, 0x85,
                                                  0x74, 0x31, 0xC3, 0x55, 0x41, 0x5D, 0x90, 0xFF};
    std::uint32_t address = 0x401000;
    while (out.size() < size) {
        if (g.next() % 50 == 0) {
            for (int i = 0; i < 16; ++i) {
                // Entries lie 0 to 1008 bytes above the current address in steps of 16, the near
                // ones being more frequent.
                const std::uint32_t word = address + static_cast<std::uint32_t>(g.skewed(64)) * 16;
                for (int b = 0; b < 4; ++b)
                    out.push_back(static_cast<std::uint8_t>(word >> (8 * b)));
            }
            continue;
        }
        out.push_back(opcodes[g.skewed(opcodes.size())]);
        out.push_back(opcodes[g.skewed(opcodes.size())]);
        switch (g.next() % 4) {
        case 0:
            // The two top bits are set, so the byte falls in 0xC0 to 0xFF.
            out.push_back(static_cast<std::uint8_t>(0xC0 | g.skewed(64)));
            break;
        case 1:
            out.push_back(static_cast<std::uint8_t>(g.skewed(16) * 8));
            out.push_back(0);
            break;
        case 2:
            // A step of at most 255 mostly leaves the upper bytes as they were. They are stored
            // low byte first: 0x401000 becomes 00 10 40 00.
            address += static_cast<std::uint32_t>(g.skewed(256));
            for (int b = 0; b < 4; ++b)
                out.push_back(static_cast<std::uint8_t>(address >> (8 * b)));
            break;
        default:
            break;
        }
    }
    // The last record may pass size, by 63 bytes at most when it is a table, so the surplus is
    // dropped here.
    out.resize(size);
}

void runs(generator& g, std::vector<std::uint8_t>& out, std::size_t size)
{
    // Long runs of one byte and of two alternating bytes.
    while (out.size() < size) {
        // Lengths run from 200 to 4199; the inner loop also stops at size, so this corpus needs no
        // trimming.
        const std::size_t length = 200 + g.next() % 4000;
        const auto a = static_cast<std::uint8_t>(g.next()), b = static_cast<std::uint8_t>(g.next());
        const bool pair = g.next() % 2 == 0;
        for (std::size_t i = 0; i < length && out.size() < size; ++i)
            out.push_back(pair && i % 2 == 1 ? b : a);
    }
}

}  // namespace

const std::vector<std::string>& corpus_names()
{
    static const std::vector<std::string> names = {"prose", "source", "binary", "runs", "random"};
    return names;
}

// The seed depends on the name alone, not on size, so a shorter corpus is a prefix of a longer one
// of the same name.
std::vector<std::uint8_t> make_corpus(const std::string& name, std::size_t size)
{
    std::uint64_t seed = 0x9E3779B97F4A7C15ull;
    // The cast to an unsigned byte gives the same seed whether char is signed or not.
    for (char c : name)
        seed = (seed ^ static_cast<std::uint8_t>(c)) * 0x100000001B3ull;
    generator g{seed};
    std::vector<std::uint8_t> out;
    out.reserve(size + 256);
    if (name == "prose" || name == "source") {
        std::string text;
        text.reserve(size + 256);
        if (name == "prose")
            prose(g, text, size);
        else
            source(g, text, size);
        // Both text generators return only once size characters are there, so this range lies
        // inside the text.
        out.assign(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(size));
    } else if (name == "binary") {
        binary(g, out, size);
    } else if (name == "runs") {
        runs(g, out, size);
    } else if (name == "random") {
        while (out.size() < size)
            out.push_back(static_cast<std::uint8_t>(g.next() >> 56));
    }
    return out;
}
