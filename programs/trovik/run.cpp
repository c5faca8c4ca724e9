// SPDX-License-Identifier: MIT
#include "run.h"

#include "big_buffer.h"
#include "decoder_state.h"
#include "command_line.h"
#include "file_io.h"
#include "messages.h"
#include "output_file.h"
#include "packed_input.h"

#include <trovik/trovik.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>


int run(int argc, char** argv)
{
    keep_standard_descriptors_open();
    prepare_signals();
    if (argc == 1) {
        print_usage();
        return 1;
    }
    parse_options(argc, argv);
    if (name_too_long)
        return -1;

    file_descriptor input(open(input_name, O_RDONLY | O_CLOEXEC));
    if (input.get() < 0)
        return fail(system_report("open failed on input file"));
    loaded_block loaded;
    const std::string load_fault = load_block(input.get(), loaded);
    input.close_now();
    if (!load_fault.empty())
        return fail(load_fault);
    const std::uint8_t* const block = loaded.data;

    int result = read_block_header(block, loaded.length);
    const auto unpacked_size = static_cast<std::uint32_t>(decoder_state.unpacked_size);
    if (result != TROVIK_OK)
        return fail(fault_message(result, loaded.offset, unpacked_size, 0));

    const held_buffer held_output(unpacked_size);
    std::uint8_t* const output = held_output.data;
    if (output == nullptr)
        return fail("out of memory");
    std::size_t written = 0;
    result = unpack_block(output, unpacked_size, &written);
    if (result != TROVIK_OK)
        return fail(fault_message(result, loaded.offset, unpacked_size,
                                  loaded.offset + static_cast<std::uint64_t>(decoder_state.cursor - block)));

    // The input is closed by now, so the output may replace it.
    output_file out;
    if (!open_output(out, output_name))
        return fail(system_report("open failed on output file"));
    if (!write_all(out.fd, output, unpacked_size)) {
        const int cause = errno;
        abandon_output(out);
        errno = cause;
        return fail(system_report("write failed on output file"));
    }
    if (!finish_output(out))
        return fail(system_report("write failed on output file"));
    return 0;
}
