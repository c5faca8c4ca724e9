// SPDX-License-Identifier: MIT
#include "run.h"

#include "big_buffer.h"
#include "chunk_writer.h"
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
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Each output chunk sits behind the last history bytes of the output before it, which its
// copies may reach: 4 MiB in all, which measured best against 1 and 2 MiB.
constexpr std::size_t chunk_room = std::size_t{4} << 20;
constexpr std::size_t chunk_size = chunk_room - TROVIK_HISTORY_SIZE;

struct stream_outcome {
    int result = TROVIK_OK;
    std::uint64_t fault_at = 0;  // the byte of the file at fault
    int read_error = -1;         // when the block could not be read: errno, 0 for an early end
};

// Decodes the rest of the block that read_block_header began, a chunk at a time into the two
// windows in turn, handing each chunk to writer when there is one. After a failed write the
// decoding goes on without writing, so that a fault of the data further on is still found.
stream_outcome decode_stream(const loaded_block& loaded, std::uint8_t* const windows[2], chunk_writer* writer)
{
    trovik_decoder& d = decoder_state.stream;
    bool writing = writer != nullptr;
    for (int current = 0; d.produced < d.unpacked_size; current = 1 - current) {
        std::uint8_t* const out = windows[current] + TROVIK_HISTORY_SIZE;
        // A chunk can read no further than this: wait until the block's bytes are there.
        const auto read = static_cast<std::size_t>(decoder_state.cursor - loaded.data);
        if (!loaded.wait_for(read + static_cast<std::size_t>(trovik_block_reach(chunk_size))))
            return {TROVIK_OK, 0, errno};
        std::size_t written = 0;
        if (const int r = unpack_block(out, chunk_size, &written); r != TROVIK_OK) {
            // A read that fails is reported before a fault of the data, as when reading first.
            if (!loaded.wait_for(loaded.length))
                return {TROVIK_OK, 0, errno};
            return {r, loaded.offset + static_cast<std::uint64_t>(decoder_state.cursor - loaded.data)};
        }
        if (writing)
            writing = writer->submit(out, written);
        // The writer is done with the other window once submit returned: it takes the history.
        // Every chunk but the last holds far more than the history.
        if (written >= TROVIK_HISTORY_SIZE)
            std::memcpy(windows[1 - current], out + written - TROVIK_HISTORY_SIZE, TROVIK_HISTORY_SIZE);
    }
    return {};
}

// The message for an outcome that failed, or "" when the stream decoded whole.
std::string outcome_fault(const stream_outcome& outcome, const loaded_block& loaded, std::uint32_t unpacked_size)
{
    if (outcome.read_error >= 0) {
        errno = outcome.read_error;
        return read_failure_report("read failed on input file");
    }
    if (outcome.result != TROVIK_OK)
        return fault_message(outcome.result, loaded.offset, unpacked_size, outcome.fault_at);
    return "";
}

}  // namespace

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
    const std::string load_fault = load_block(input.get(), loaded, true);
    input.close_now();
    if (!load_fault.empty())
        return fail(load_fault);
    const std::uint8_t* const block = loaded.data;

    if (!loaded.wait_for(4))
        return fail(read_failure_report("read failed on input file"));
    int result = read_block_header(block, loaded.length);
    const auto unpacked_size = static_cast<std::uint32_t>(decoder_state.unpacked_size);
    if (result != TROVIK_OK)
        return fail(fault_message(result, loaded.offset, unpacked_size, 0));

    // The output is opened before decoding so that chunks go out as they are decoded; a fault
    // of the data still comes first: an open that failed is reported once the data is known
    // good, and a damaged stream removes the new file.
    output_file out;
    const bool opened = open_output(out, output_name);
    const int open_error = errno;
    const held_buffer first(chunk_room), second(chunk_room);
    if (first.data == nullptr || second.data == nullptr)
        return fail("out of memory");
    std::uint8_t* const windows[2] = {first.data, second.data};

    // Where the bytes go straight into the final file, none may go out before all are known
    // good: a first pass decodes the stream without keeping it.
    if (!opened || writes_straight(out)) {
        if (const std::string fault = outcome_fault(decode_stream(loaded, windows, nullptr), loaded, unpacked_size);
            !fault.empty())
            return fail(fault);
        if (!opened) {
            errno = open_error;
            return fail(system_report("open failed on output file"));
        }
        // The whole block is in before the final file is emptied: it may be the input itself.
        if (!loaded.wait_for(loaded.length))
            return fail(read_failure_report("read failed on input file"));
        if (!start_output(out))
            return fail(system_report("write failed on output file"));
        read_block_header(block, loaded.length);
    }
    stream_outcome outcome;
    int write_error = 0;
    {
        chunk_writer writer(out.fd);
        outcome = decode_stream(loaded, windows, &writer);
        write_error = writer.finish();
    }
    if (const std::string fault = outcome_fault(outcome, loaded, unpacked_size); !fault.empty())
        return fail(fault);
    if (write_error != 0) {
        errno = write_error;
        return fail(system_report("write failed on output file"));
    }
    if (!finish_output(out))
        return fail(system_report("write failed on output file"));
    return 0;
}
