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
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <unistd.h>

namespace {

constexpr char usage_text[] = "usage: trovik-info FILE...\n";

struct file_report {
    bool loaded = false;  // the block offset, block size and unpacked size are known
    std::uint64_t block_offset = 0, block_size = 0, unpacked_size = 0;
    failure fault;  // what trovik would report; nothing for a whole file
};

// Decodes the whole block into a window that keeps only the history the next chunk needs.
int check_block(const loaded_block& block, trovik_decoder& d, std::uint64_t& fault_at)
{
    constexpr std::size_t chunk = std::size_t{1} << 20;
    const std::unique_ptr<std::uint8_t[]> window(new std::uint8_t[TROVIK_HISTORY_SIZE + chunk]);
    std::uint8_t* const out = window.get() + TROVIK_HISTORY_SIZE;
    while (d.produced < d.unpacked_size) {
        std::size_t written = 0;
        if (const int r = trovik_decode_chunk(&d, out, chunk, &written); r != TROVIK_OK) {
            fault_at = block.offset + static_cast<std::uint64_t>(d.cursor - block.data);
            return r;
        }
        std::memmove(window.get(), out + written - TROVIK_HISTORY_SIZE, TROVIK_HISTORY_SIZE);
    }
    return TROVIK_OK;
}

file_report inspect(const char* name)
{
    file_report report;
    file_descriptor fd(open(name, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        report.fault = system_failure(failed::open_input);
        return report;
    }
    loaded_block block;
    report.fault = load_block(fd.get(), block);
    fd.close_now();
    if (report.fault)
        return report;
    report.loaded = true;
    report.block_offset = block.offset;
    report.block_size = block.file_length - block.offset;
    trovik_decoder d;
    int r = trovik_decode_begin(&d, block.data, block.length);
    report.unpacked_size = d.unpacked_size;
    std::uint64_t fault_at = 0;
    if (r == TROVIK_OK)
        r = check_block(block, d, fault_at);
    if (r != TROVIK_OK)
        report.fault = data_failure(r, block.offset, d.unpacked_size, fault_at);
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

void print_line(const char* offset, const std::string& packed, const std::string& unpacked, const std::string& r,
                const std::string& status, const char* name)
{
    std::printf("%8s %12s %12s %8s  %s  %s\n", offset, packed.c_str(), unpacked.c_str(), r.c_str(), status.c_str(), name);
}

}  // namespace

int info_run(int argc, char** argv)
{
    keep_standard_descriptors_open();
    // A reader that went away makes the report's write fail, which is reported, not fatal.
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 2) {
        write_error_text(usage_text, sizeof usage_text - 1);
        return 2;
    }
    print_line("offset", "packed", "unpacked", "ratio", "status", "file");
    std::uint64_t total_packed = 0, total_unpacked = 0;
    int damaged = 0;
    for (int i = 1; i < argc; ++i) {
        file_report f;
        try {
            f = inspect(argv[i]);
        } catch (const std::bad_alloc&) {
            f.fault = failure_of(failed::out_of_memory);
        }
        const std::string status = f.fault ? message_of(f.fault) : "ok";
        if (f.fault) {
            ++damaged;
        } else {
            total_packed += f.block_size;
            total_unpacked += f.unpacked_size;
        }
        if (f.loaded) {
            print_line(std::to_string(f.block_offset).c_str(), std::to_string(f.block_size), std::to_string(f.unpacked_size),
                       f.fault ? "-" : ratio(f.block_size, f.unpacked_size), status, argv[i]);
        } else {
            print_line("-", "-", "-", "-", status, argv[i]);
        }
    }
    if (argc > 2) {
        // The totals count the whole files only.
        const std::string summary = std::to_string(argc - 1 - damaged) + " ok, " + std::to_string(damaged) + " not";
        print_line("", std::to_string(total_packed), std::to_string(total_unpacked),
                   ratio(total_packed, total_unpacked), summary, "total");
    }
    // A report that did not get out is a failure of the run, whatever the files hold.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        failure f = system_failure(failed::write_report);
        if (f.error == 0)
            f.error = EIO;
        return report(f);
    }
    return damaged == 0 ? 0 : 1;
}
