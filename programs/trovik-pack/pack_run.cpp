// SPDX-License-Identifier: MIT
#include "pack_run.h"

#include "big_buffer.h"
#include "file_io.h"
#include "messages.h"
#include "output_file.h"
#include "pack_options.h"
#include "signals.h"

#include <trovik/trovik.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::uint64_t file_length(int fd)
{
    struct stat status {};
    return fstat(fd, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

// One line on a terminal's standard error, rewritten in place, once packing has taken a second.
struct progress_line {
    using clock = std::chrono::steady_clock;
    clock::time_point start = clock::now();
    clock::time_point last{};
    bool shown = false;
};

int show_progress(void* context, std::uint64_t done, std::uint64_t size)
{
    auto& line = *static_cast<progress_line*>(context);
    const auto now = progress_line::clock::now();
    if (now - line.start < std::chrono::seconds(1) || now - line.last < std::chrono::milliseconds(200))
        return 0;
    line.last = now;
    line.shown = true;
    const double seconds = std::chrono::duration<double>(now - line.start).count();
    std::fprintf(stderr, "\r%3u%% %7.1f MB/s", static_cast<unsigned>(100.0 * static_cast<double>(done) / static_cast<double>(size)),
                 static_cast<double>(done) / seconds / 1e6);
    return 0;
}

// The run after the command line: every failure comes back here as one value.
failure pack_named_files(output_file& out)
{
    file_descriptor input_fd(open(input_name, O_RDONLY | O_CLOEXEC));
    const int input = input_fd.get();
    if (input < 0)
        return system_failure(failed::open_input);
    struct stat input_status {};
    if (fstat(input, &input_status) != 0)
        return system_failure(failed::read_input);
    // The default name can be the input's own (x.pak packs to x.pak): only /o: may ask for that.
    struct stat output_status {};
    if (!output_named && stat(output_name, &output_status) == 0 && output_status.st_dev == input_status.st_dev &&
        output_status.st_ino == input_status.st_ino)
        return named_failure(failed::replaces_input, output_name);
    if (S_ISREG(input_status.st_mode) && static_cast<std::uint64_t>(input_status.st_size) > TROVIK_LARGEST_SIZE)
        return failure_of(failed::input_too_large);
    // Read to the end whatever the input is: a pipe or a /proc file shows no size beforehand.
    stream_contents data;
    if (failure f = read_stream(input, TROVIK_LARGEST_SIZE,
                                S_ISREG(input_status.st_mode) ? static_cast<std::uint64_t>(input_status.st_size) : 0, data))
        return f;
    input_fd.close_now();

    // A template's layout is its leading bytes and its trailer: only those are read, and they
    // make a small packed file of the same layout for the library to follow.
    std::vector<std::uint8_t> layout;
    if (template_name[0] != '\0') {
        file_descriptor template_fd(open(template_name, O_RDONLY | O_CLOEXEC));
        const int t = template_fd.get();
        if (t < 0)
            return system_failure(failed::open_template);
        const std::uint64_t length = file_length(t);
        std::uint8_t trailer[TROVIK_TRAILER_SIZE] = {};
        if (length >= sizeof trailer)
            if (failure f = read_exactly(t, trailer, sizeof trailer, length - sizeof trailer, failed::read_template))
                return f;
        const unsigned offset = trovik_block_offset(trailer);
        if (const int r = trovik_check_layout(length, offset); r != TROVIK_OK)
            return data_failure(r, offset, 0, 0, failed::template_layout);
        layout.resize(offset + sizeof trailer);
        if (failure f = read_exactly(t, layout.data(), offset, 0, failed::read_template))
            return f;
        std::copy(trailer, trailer + sizeof trailer, layout.begin() + offset);
    }

    // Room for the all-literal block, touched only as far as the file is written.
    const std::size_t bound = trovik_pack_file_bound(data.kept, layout.size());
    const held_buffer packed(bound);
    if (packed.data == nullptr)
        return failure_of(failed::out_of_memory);
    progress_line line;
    std::size_t packed_size = 0;
    trovik_pack_params params = TROVIK_PACK_PARAMS_INIT;
    params.level = pack_level;
    params.threads = pack_threads;
    params.template_file = layout.empty() ? nullptr : layout.data();
    params.template_size = layout.size();
    params.progress = isatty(STDERR_FILENO) ? show_progress : nullptr;
    params.context = &line;
    const int result = trovik_pack(data.data, data.kept, &params, packed.data, bound, &packed_size);
    if (line.shown)
        std::fputs("\r\033[K", stderr);
    if (result == TROVIK_OUT_OF_MEMORY)
        return failure_of(failed::out_of_memory);
    if (result != TROVIK_OK)
        return data_failure(result, 0, 0, 0);

    if (failure f = open_output(out, output_name, packed_size))
        return f;
    if (failure f = start_output(out, packed_size))
        return f;
    if (failure f = write_all(out.fd, packed.data, packed_size))
        return f;
    return finish_output(out, packed_size);
}

}  // namespace

int pack_run(int argc, char** argv)
{
    prepare_signals();
    if (argc == 1) {
        keep_standard_descriptors_open();
        print_pack_usage();
        return 1;
    }
    switch (help_or_version(argc, argv)) {
    case request::help:
        print_pack_help();
        return finish_standard_output();
    case request::version:
        print_version("trovik-pack");
        return finish_standard_output();
    case request::run:
        break;
    }
    if (failure f = parse_pack_options(argc, argv)) {
        // An unknown option ends the run as a call without arguments does: with the usage.
        if (f.what == failed::unknown_option) {
            report(f);
            print_pack_usage();
            return 1;
        }
        return report(f);
    }
    // What the output name means is settled before any file is opened: /dev/fd/3 is the
    // caller's descriptor 3, never the input this run opens.
    output_file out;
    claim_output(out, output_name);
    keep_standard_descriptors_open();
    if (failure f = pack_named_files(out))
        return report(f);
    return 0;
}
