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
#include "signals.h"

#include <trovik/trovik.h>

#include <algorithm>
#include <cerrno>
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

// Decodes the rest of the block that read_block_header began, a chunk at a time into the two
// windows in turn, handing each chunk to writer when there is one. After a failed write the
// decoding goes on without writing, so that a fault of the data further on is still found. A
// read that fails is reported before a fault of the data, as when the block is read first.
failure decode_stream(const loaded_block& loaded, std::uint8_t* const windows[2], chunk_writer* writer)
{
    trovik_decoder& d = decoder_state.stream;
    bool writing = writer != nullptr;
    for (int current = 0; d.produced < d.unpacked_size; current = 1 - current) {
        std::uint8_t* const out = windows[current] + TROVIK_HISTORY_SIZE;
        // A chunk can read no further than this: wait until the block's bytes are there.
        const auto read = static_cast<std::size_t>(decoder_state.cursor - loaded.data);
        if (failure f = loaded.wait_for(read + static_cast<std::size_t>(trovik_block_reach(chunk_size))))
            return f;
        std::size_t written = 0;
        if (const int r = unpack_block(out, chunk_size, &written); r != TROVIK_OK) {
            if (failure f = loaded.wait_for(loaded.length))
                return f;
            return data_failure(r, loaded.offset, d.unpacked_size,
                                loaded.offset + static_cast<std::uint64_t>(decoder_state.cursor - loaded.data));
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

// The run after the command line: every failure comes back here as one value.
failure unpack_named_files()
{
    file_descriptor input(open(input_name, O_RDONLY | O_CLOEXEC));
    if (input.get() < 0)
        return system_failure(failed::open_input);
    loaded_block loaded;
    if (failure f = load_block(input.get(), loaded, true))
        return f;
    input.close_now();
    const std::uint8_t* const block = loaded.data;

    if (failure f = loaded.wait_for(4))
        return f;
    if (const int r = read_block_header(block, loaded.length); r != TROVIK_OK)
        return data_failure(r, loaded.offset, decoder_state.stream.unpacked_size, 0);
    const std::uint64_t unpacked_size = decoder_state.stream.unpacked_size;

    // The output is opened before decoding so that chunks go out as they are decoded; a fault
    // of the data still comes first: an open that failed is reported once the data is known
    // good, and a damaged stream removes the new file.
    output_file out;
    const failure opened = open_output(out, output_name);
    const held_buffer first(chunk_room), second(chunk_room);
    if (first.data == nullptr || second.data == nullptr)
        return failure_of(failed::out_of_memory);
    std::uint8_t* const windows[2] = {first.data, second.data};

    // Where the bytes go straight into a file that a failure cannot give back, none may go out
    // before all are known good: a first pass decodes the stream without keeping it.
    if (opened || writes_straight(out)) {
        if (failure f = decode_stream(loaded, windows, nullptr))
            return f;
        if (opened)
            return opened;
        // The whole block is in before the final file is written: it may be the input itself.
        if (failure f = loaded.wait_for(loaded.length))
            return f;
        read_block_header(block, loaded.length);
    }
    if (failure f = start_output(out, unpacked_size))
        return f;
    failure outcome, written;
    {
        chunk_writer writer(out.fd);
        outcome = decode_stream(loaded, windows, &writer);
        written = writer.finish();
    }
    if (outcome)
        return outcome;
    if (written)
        return written;
    return finish_output(out, unpacked_size);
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
    if (failure f = parse_options(argc, argv))
        return report(f);
    if (failure f = unpack_named_files())
        return report(f);
    return 0;
}
