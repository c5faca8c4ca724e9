// SPDX-License-Identifier: MIT
#include "run.h"

#include "big_buffer.h"
#include "checked_copy.h"
#include "chunk_writer.h"
#include "decoder_state.h"
#include "command_line.h"
#include "file_io.h"
#include "messages.h"
#include "output_file.h"
#include "packed_input.h"
#include "platform.h"
#include "signals.h"
#include "threads.h"

#include <trovik/trovik.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sys/stat.h>

#include "system_calls.h"

namespace {

// Each output chunk sits behind the last history bytes of the output before it, which its
// copies may reach. A chunk of 512 KiB stays in the processor's second-level cache from its
// decoding to its write: against 4 MiB chunks the run to a new file on one core fell from 1.45
// to 1.04 times cp's time (1 MiB: 1.36, 256 KiB: 1.04, 128 KiB: 1.13). Each chunk's end costs
// the decoder its careful loop over the last group's room, and the threads a handover: with
// the threads, 512 KiB took 0.7 ms less than 256 KiB for 64 MiB of executables (19.2 against
// 19.9 ms, the same on one core; 1 MiB no better). With a writer thread, four windows let it
// fall three chunks behind; together they pass 2 MiB and so are held in huge pages (held_buffer),
// which saves the decoder misses of the address cache: 18.2 ms, against 19.0 for four windows of
// 480 KiB chunks, under 2 MiB, and 18.8 for three of 512 KiB (a peak of 6.5 MiB against 4.4 and
// 4.0). An output that fits one chunk gets one window of its own size.
constexpr std::size_t chunk_room = std::size_t{512} << 10;
constexpr std::size_t threaded_windows = 4;

// The windows a run decodes into, in turn: each the history, then a chunk. Every write but the
// last is of exactly one chunk and so ends on a multiple of the chunk's size: the page cache
// then keeps a new file in large pieces (64 MiB to a new file on ext4 in 256 KiB writes: 7.6 ms
// where each ends on that boundary, 10.2 ms where each ends a few bytes short of it). The
// decoder stops before a token that does not fit, so a chunk is decoded with the longest copy's
// room beyond it, and the bytes past its end (fewer than the longest copy, so within the
// history) go out with the next chunk.
struct windows {
    std::unique_ptr<held_buffer> buffer;
    std::size_t chunk = 0;
    std::size_t count = 0;
    static constexpr std::size_t beyond = TROVIK_LONGEST_COPY;
    std::uint8_t* window(std::size_t i) const { return buffer->data + i * (TROVIK_HISTORY_SIZE + chunk + beyond); }
};
static_assert(windows::beyond <= TROVIK_HISTORY_SIZE, "the bytes carried to the next chunk lie within its history");

failure make_windows(windows& w, std::uint64_t unpacked_size, bool threaded)
{
    w.chunk = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_room, std::max<std::uint64_t>(unpacked_size, 1)));
    w.count = threaded ? threaded_windows : 1;
    w.buffer = std::make_unique<held_buffer>(w.count * (TROVIK_HISTORY_SIZE + w.chunk + windows::beyond));
    if (w.buffer->data == nullptr)
        return failure_of(failed::out_of_memory);
    return {};
}

// Makes the chunk's cache lines this processor's own before the decoder stores into them,
// where the writer thread does not give them back (chunk_writer::gives_back_lines): it read
// them last, from another processor, which keeps copies, and each of the decoder's stores into
// such a line, token by token, would wait for the copies to be given up. One store a line, in
// a row, asks for them all at once.
void claim(std::uint8_t* chunk, std::size_t size)
{
    for (std::size_t i = 0; i < size; i += 64)
        static_cast<volatile std::uint8_t*>(chunk)[i] = 0;
}

// A fault of the data, reported as the byte of the file at fault, unless a read further on
// fails: that is reported first, as when the block is read before it is decoded.
failure data_fault(int result, block_reader& reader, const block_layout& layout)
{
    if (failure f = reader.drain())
        return f;
    const trovik_decoder& d = decoder_state.stream;
    return data_failure(result, layout.offset, d.unpacked_size, layout.offset + d.consumed);
}

// One pass over the block from its first byte: decodes it a chunk at a time into the windows
// in turn, handing each chunk to writer; or, with no windows, only checks it, and writes each
// piece checked to copy_to when that is a file. After a failed write the decoding goes on
// without writing, so that a fault of the data further on is still found.
failure decode_pass(block_reader& reader, const block_layout& layout, windows* w, chunk_writer* writer,
                    int copy_to = -1)
{
    reader.rewind();
    block_reader::piece p;
    if (failure f = reader.next(p))
        return f;
    if (copy_to >= 0)
        if (failure f = write_all(copy_to, p.data, p.size, failed::write_spool))
            return f;
    int r = read_block_header(p.data, p.size, p.last);
    std::size_t current = 0;
    std::size_t filled = 0;
    std::size_t carried = 0;  // bytes decoded before this window's chunk and not yet written
    bool writing = writer != nullptr;
    while (r == TROVIK_OK || r == TROVIK_OUTPUT_TOO_SMALL) {
        if (decoder_state.cursor == p.data + p.size && !p.last) {
            if (failure f = reader.next(p))
                return f;
            if (copy_to >= 0)
                if (failure f = write_all(copy_to, p.data, p.size, failed::write_spool))
                    return f;
            decoder_state.cursor = p.data;
        }
        if (w == nullptr) {
            r = check_block(p.data + p.size, p.last);
            continue;
        }
        std::uint8_t* const out = w->window(current) + TROVIK_HISTORY_SIZE;
        const std::size_t room = w->chunk + windows::beyond - carried;
        std::size_t written = 0;
        r = unpack_block(p.data + p.size, p.last, out + filled, room - filled, &written);
        filled += written;
        // A chunk goes out when it is full (the decoder stopped short of the piece's end, or
        // had no room) or the block is done.
        const bool stopped = r == TROVIK_OUTPUT_TOO_SMALL || (r == TROVIK_OK && decoder_state.cursor != p.data + p.size);
        if (r != TROVIK_STREAM_END && !stopped && filled < room)
            continue;
        if (r != TROVIK_OK && r != TROVIK_STREAM_END && r != TROVIK_OUTPUT_TOO_SMALL)
            break;
        // The decoder stops fewer than the longest copy's bytes short of the room, so all but
        // the last chunk reach their size.
        const std::size_t ready = carried + filled;
        const std::size_t sent = r == TROVIK_STREAM_END ? ready : std::min(ready, w->chunk);
        if (writing)
            writing = writer->submit(out - carried, sent);
        if (r == TROVIK_STREAM_END)
            break;
        // The writer is done with the next window once submit returned (with one window, the
        // chunk is written): it takes the history, the bytes that end this chunk, whose last
        // ready - sent are still to be written.
        const std::size_t next = (current + 1) % w->count;
        std::memmove(w->window(next), w->window(current) + filled, TROVIK_HISTORY_SIZE);
        current = next;
        carried = ready - sent;
        filled = 0;
        if (w->count > 1 && !chunk_writer::gives_back_lines)
            claim(w->window(current) + TROVIK_HISTORY_SIZE, w->chunk + windows::beyond);
    }
    if (r != TROVIK_STREAM_END)
        return data_fault(r, reader, layout);
    return {};
}

// A name the run created has no old content to keep: its room is reserved at once, which
// spares the file system a reservation at every page written (on disk, 64 MiB written in
// 256 KiB chunks: 16 ms without, 12 ms with). Not on tmpfs, where a reservation allocates and
// clears every page first (34 ms without, 42 with). Only a hint: a full disk is left to the writes
// to find, so that a fault of the data further on is still reported first.
void reserve_new_file(const output_file& out, std::uint64_t size)
{
    if (out.created && S_ISREG(out.opened.st_mode) && size > 0 && reservation_pays(out.fd))
        reserve_room(out.fd, 0, size);
}

// The run after the command line: every failure comes back here as one value.
failure unpack_named_files(output_file& out)
{
    file_descriptor input(open_input(input_name));
    if (input.get() < 0)
        return system_failure(failed::open_input);
    int fd = input.get();
    file_descriptor spool(-1);
    block_layout layout;
    if (failure f = find_block(fd, spool, layout))
        return f;
    auto reader = std::make_unique<block_reader>(fd, layout.offset, layout.length);

    block_reader::piece first;
    if (failure f = reader->next(first))
        return f;
    if (const int r = read_block_header(first.data, first.size, first.last); r != TROVIK_OK && r != TROVIK_STREAM_END)
        return data_fault(r, *reader, layout);
    const std::uint64_t unpacked_size = decoder_state.stream.unpacked_size;
    // A size that the block cannot reach is a fault of the data, found by the check before the
    // output is opened: no room is reserved, and no file made, for a size that is a lie.
    if (unpacked_size > trovik_unpack_bound(static_cast<std::size_t>(layout.file_length - layout.offset)))
        if (failure f = decode_pass(*reader, layout, nullptr, nullptr))
            return f;

    // The output is opened before decoding so that chunks go out as they are decoded; a fault
    // of the data still comes first: an open that failed is reported once the data is known
    // good, and a damaged stream removes the new file.
    const failure opened = open_output(out, output_name, unpacked_size);
    // A writer thread is worth it for more than one chunk, beside the decoding on another
    // processor.
    const bool threaded = unpacked_size > chunk_room && more_than_one_processor();
    windows w;
    if (failure f = make_windows(w, unpacked_size, threaded))
        return f;

    // Where the bytes go straight into a file that a failure cannot give back, none may go out
    // before all are known good: a first pass checks the stream without producing it. The
    // writing pass must then read the very bytes that were checked, though the input may change
    // meanwhile (or be the output itself, under a second name): the first pass keeps them in an
    // unnamed file of its own, which the second reads (where no such file can be had, an input
    // that cannot change is read again: check_with_copy). Only a file or a disk has old content to
    // lose; a stream already read into an unnamed file needs no copy either.
    file_descriptor checked(-1);
    if (opened || writes_straight(out)) {
        const bool copy = !opened && spool.get() < 0 && (S_ISREG(out.opened.st_mode) || S_ISBLK(out.opened.st_mode));
        const auto check = [&](int copy_to) { return decode_pass(*reader, layout, nullptr, nullptr, copy_to); };
        if (failure f = copy ? check_with_copy(checked, out, fd, check) : check(-1))
            return f;
        if (opened)
            return opened;
        if (is_null_output(out))
            return finish_output(out, unpacked_size);
        if (checked.get() >= 0)
            reader = std::make_unique<block_reader>(checked.get(), 0, layout.length);
    }
    if (failure f = start_output(out, unpacked_size))
        return f;
    reserve_new_file(out, unpacked_size);
    failure outcome, written;
    {
        chunk_writer writer(out.fd, threaded, w.count - 1);
        outcome = decode_pass(*reader, layout, &w, &writer);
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
    prepare_signals();
    if (argc == 1) {
        keep_standard_descriptors_open();
        print_usage();
        return 1;
    }
    if (failure f = parse_options(argc, argv))
        return report(f);
    // What the output name means is settled before any file is opened: /dev/fd/3 is the
    // caller's descriptor 3, never the input this run opens.
    output_file out;
    claim_output(out, output_name);
    keep_standard_descriptors_open();
    if (failure f = unpack_named_files(out))
        return report(f);
    return 0;
}
