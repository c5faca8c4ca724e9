// SPDX-License-Identifier: MIT
#include "info.h"

#include "file_io.h"
#include "messages.h"
#include "options.h"
#include "packed_input.h"

#include <trovik/trovik.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "system_calls.h"

namespace {

constexpr char usage_text[] = "usage: trovik-info [--json] FILE...\n";
constexpr char help_text[] =
    "  FILE        a packed file; - for standard input\n"
    "  --json      one JSON object per line and file instead of the table\n"
    "  --          what follows is a file name, even if it starts with -\n"
    "  -h, --help  this text;  -V, --version  the version\n";

struct file_report {
    bool loaded = false;      // the block offset and block size are known
    bool size_known = false;  // the unpacked size is known: the block's header was read
    std::uint64_t block_offset = 0, block_size = 0, unpacked_size = 0;
    failure fault;  // what trovik would report; nothing for a whole file
};

// Checks the whole block as it is read in pieces, without producing a byte of it. A read that
// fails is reported before a fault of the data, as trovik reports it.
failure check_block(int fd, const block_layout& layout, file_report& report)
{
    block_reader reader(fd, layout.offset, layout.length);
    trovik_decoder d;
    trovik_stream_begin(&d);
    int r = TROVIK_OK;
    block_reader::piece p;
    std::uint64_t fed = 0;
    while (r == TROVIK_OK) {
        if (failure f = reader.next(p))
            return f;
        std::size_t used = 0;
        r = trovik_check_stream(&d, p.data, p.size, p.last, &used);
        // The block's first 4 bytes are its header, which the decoder takes as soon as it has
        // them: from then on the unpacked size is known (also one that is too large). A read
        // that failed before them, or a block shorter than them, leaves it unknown, never 0.
        fed += p.size;
        if (fed >= 4) {
            report.size_known = true;
            report.unpacked_size = d.unpacked_size;
        }
    }
    if (r == TROVIK_STREAM_END)
        return {};
    if (failure f = reader.drain())
        return f;
    return data_failure(r, layout.offset, d.unpacked_size, layout.offset + d.consumed);
}

file_report inspect(const char* name)
{
    file_report report;
    // "-" is standard input, which stays open for the rest of the run.
    const bool standard_input = std::strcmp(name, "-") == 0;
    file_descriptor input(standard_input ? duplicate_descriptor(STDIN_FILENO) : open_input(name));
    if (input.get() < 0) {
        report.fault = system_failure(failed::open_input);
        return report;
    }
    int fd = input.get();
    file_descriptor spool(-1);
    block_layout layout;
    report.fault = find_block(fd, spool, layout);
    if (report.fault)
        return report;
    report.loaded = true;
    report.block_offset = layout.offset;
    report.block_size = layout.file_length - layout.offset;
    report.fault = check_block(fd, layout, report);
    return report;
}

std::string ratio(std::uint64_t packed, std::uint64_t unpacked)
{
    if (packed == 0)
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(unpacked) / static_cast<double>(packed));
    return text;
}

// The name as messages give it (printable), so that one file is one line, whatever its name holds.
void print_line(const char* offset, const std::string& packed, const std::string& unpacked, const std::string& r,
                const std::string& status, const char* name)
{
    std::printf("%8s %12s %12s %8s  %s  %s\n", offset, packed.c_str(), unpacked.c_str(), r.c_str(), status.c_str(),
                printable(name).c_str());
}

bool is_utf8(const std::string& text)
{
    for (std::size_t i = 0, length = 0; i < text.size(); i += length)
        if ((length = utf8_length(text, i)) == 0)
            return false;
    return true;
}

// text as a JSON string. A file name is bytes: a byte that is not part of valid UTF-8 is given
// as the code point of the same number, so the output is always valid JSON (and name_bytes
// gives the bytes themselves, since that code point can also be a character of the name).
std::string json_string(const std::string& text)
{
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t length = utf8_length(text, i);
        const unsigned code = length == 2 ? (c & 0x1fu) << 6 | (static_cast<unsigned char>(text[i + 1]) & 0x3fu) : c;
        // Control characters, U+0080 to U+009F among them, are escaped too, so that a line
        // that reaches a terminal gives it nothing to act on.
        if (length == 0 || code < 0x20 || (length == 2 && code <= 0x9f)) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", code);
            out += escaped;
            i += length == 0 ? 1 : length;
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            i += 1;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out + "\"";
}

// The bytes of text as lowercase hex digits, two a byte.
std::string hex_of(const std::string& text)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string json_number(bool known, std::uint64_t value)
{
    return known ? std::to_string(value) : "null";
}

// One line: name, name_bytes (its bytes in hex, only for a name that is not UTF-8), status
// ("ok", "damaged": the packed data is at fault, "unreadable": the file could not be opened or
// read), message, block_offset, packed_size, unpacked_size, fault_at (the byte of the file at
// fault, or null).
void print_json(const char* name, const file_report& f)
{
    const bool data_fault = f.fault.what == failed::packed_data;
    const char* status = !f.fault ? "ok" : data_fault ? "damaged" : "unreadable";
    const bool fault_at = data_fault && (f.fault.result == TROVIK_DATA_ENDS || f.fault.result == TROVIK_COPY_BEFORE_START);
    const std::string name_bytes = is_utf8(name) ? "" : ",\"name_bytes\":\"" + hex_of(name) + "\"";
    const std::string line = "{\"name\":" + json_string(name) + name_bytes + ",\"status\":\"" + status +
                             "\",\"message\":" + json_string(f.fault ? message_of(f.fault) : "ok") +
                             ",\"block_offset\":" + json_number(f.loaded, f.block_offset) +
                             ",\"packed_size\":" + json_number(f.loaded, f.block_size) +
                             ",\"unpacked_size\":" + json_number(f.size_known, f.unpacked_size) +
                             ",\"fault_at\":" + json_number(fault_at, f.fault.at) + "}\n";
    std::fputs(line.c_str(), stdout);
}

}  // namespace

int info_run(int argc, char** argv)
{
    keep_standard_descriptors_open();
    // A reader that went away makes the report's write fail, which is reported, not fatal.
    ignore_broken_pipes();
    switch (help_or_version(argc, argv)) {
    case request::help:
        std::fputs(usage_text, stdout);
        std::fputs(help_text, stdout);
        return finish_standard_output();
    case request::version:
        print_version("trovik-info");
        return finish_standard_output();
    case request::run:
        break;
    }
    bool json = false;
    std::vector<const char*> names;
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (options_end || arg[0] != '-' || std::strcmp(arg, "-") == 0) {
            names.push_back(arg);
        } else if (std::strcmp(arg, "--") == 0) {
            options_end = true;
        } else if (std::strcmp(arg, "--json") == 0) {
            json = true;
        } else {
            print_unknown_option(arg);
            write_error_text(usage_text, sizeof usage_text - 1);
            return 2;
        }
    }
    if (names.empty()) {
        write_error_text(usage_text, sizeof usage_text - 1);
        return 2;
    }
    if (!json)
        print_line("offset", "packed", "unpacked", "ratio", "status", "file");
    std::uint64_t total_packed = 0, total_unpacked = 0;
    std::size_t damaged = 0;
    for (const char* name : names) {
        file_report f;
        try {
            f = inspect(name);
        } catch (const std::bad_alloc&) {
            f.fault = failure_of(failed::out_of_memory);
        }
        if (f.fault) {
            ++damaged;
        } else {
            total_packed += f.block_size;
            total_unpacked += f.unpacked_size;
        }
        const std::string status = f.fault ? message_of(f.fault) : "ok";
        if (json)
            print_json(name, f);
        else if (f.loaded)
            print_line(std::to_string(f.block_offset).c_str(), std::to_string(f.block_size),
                       f.size_known ? std::to_string(f.unpacked_size) : "-",
                       f.fault ? "-" : ratio(f.block_size, f.unpacked_size), status, name);
        else
            print_line("-", "-", "-", "-", status, name);
    }
    if (!json && names.size() > 1) {
        // The totals count the whole files only.
        const std::string summary = std::to_string(names.size() - damaged) + " ok, " + std::to_string(damaged) + " not";
        print_line("", std::to_string(total_packed), std::to_string(total_unpacked),
                   ratio(total_packed, total_unpacked), summary, "total");
    }
    // A report that did not get out is a failure of the run, whatever the files hold.
    if (const int status = finish_standard_output(); status != 0)
        return status;
    return damaged == 0 ? 0 : 1;
}
