// SPDX-License-Identifier: MIT
#include "pack_run.h"

#include "checked_copy.h"
#include "file_io.h"
#include "messages.h"
#include "output_file.h"
#include "pack_display.h"
#include "packed_input.h"
#include "pack_options.h"
#include "signals.h"

#include <trovik/trovik.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "system_calls.h"

namespace {

std::uint64_t file_length(int fd)
{
    struct stat status {};
    return fstat(fd, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

// The input bytes a read asks for, and so the size of the run's input buffer.
constexpr std::size_t input_piece = std::size_t{1} << 20;

// Where the packed bytes go as the stream hands them out: the output itself when it is a new
// file (a name the run made, or the file beside the old one that replaces it at the end), else
// an unnamed file in TMPDIR, copied into the output once the whole file is packed, so that a
// run that fails leaves a file written straight as it was. Both can seek, for the header.
struct packed_sink {
    int fd;
    failed what;  // write_output or write_spool
    failure error;
    file_descriptor* spool = nullptr;   // the spool while it is in TMPDIR, which may fill up
    output_file* out = nullptr;         // whose folder takes the spool then
    std::uint64_t written = 0;          // bytes in the spool, or in the new file
    file_descriptor* spool_room = nullptr;  // where a spool goes for the new file that fills up
    // A FIFO, pipe or device, which keeps no old content, and the header known from the start:
    // where no spool can hold the bytes, they may go into it as they come.
    bool may_go_direct = false;
    // A regular output written straight, from a regular input of known size that is not the
    // output: where no spool can hold the bytes, the pass goes on only counting them, and the
    // input is packed a second time, into the output (see pack_named_files).
    bool may_count = false;
    failure spool_failure = {};  // why the pass went on counting: the run's failure if it cannot pack twice
};

// The first written bytes of from into the file open at to, from its start.
bool copy_start(int from, std::uint64_t written, int to)
{
    std::vector<std::uint8_t> piece(std::size_t{1} << 16);
    for (std::uint64_t done = 0; done < written;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), written - done));
        if (read_exactly(from, piece.data(), n, done, failed::write_spool) ||
            write_all(to, piece.data(), n, failed::write_spool))
            return false;
        done += n;
    }
    return true;
}

// The new file beside the old one fills the disk, which the unknown size of a pipe could not
// tell at the open: as where the disk holds one copy only, the output is written straight, its
// bytes so far moved to a spool in TMPDIR, which takes the rest. False where the spool cannot
// be had; the output is then as it was.
bool straight_after_all(packed_sink& sink)
{
    file_descriptor spool(-1);
    if (make_spool(spool) || !copy_start(sink.fd, sink.written, spool.get()))
        return false;
    write_straight_instead(*sink.out);
    sink.spool_room->reset(spool.release());
    sink.fd = sink.spool_room->get();
    sink.what = failed::write_spool;
    return true;
}

// A TMPDIR that fills up part-way is no reason to fail where `>` would work: the spool's bytes
// so far move to an unnamed file in the output's own folder, which takes the rest. False where
// that cannot be made or filled either.
bool spool_moved_beside(packed_sink& sink)
{
    file_descriptor beside(-1);
    if (spool_beside(beside, *sink.out) || !copy_start(sink.fd, sink.written, beside.get()))
        return false;
    sink.spool->reset(beside.release());
    sink.fd = sink.spool->get();
    sink.spool = nullptr;
    return true;
}

// No spool can hold the rest (TMPDIR and the output's folder full, a file-size limit, which a
// pipe does not have): where the output keeps no old content, what the spool holds goes into it,
// and the rest as it comes, as `>` would send it. False where that output cannot be so written.
bool direct_after_all(packed_sink& sink)
{
    if (!sink.may_go_direct || !copy_start(sink.fd, sink.written, sink.out->fd))
        return false;
    sink.spool_room->reset(-1);
    sink.fd = sink.out->fd;
    sink.what = failed::write_output;
    sink.spool = nullptr;
    sink.may_go_direct = false;
    return true;
}

// No spool can hold the rest, and the output keeps old content: the spool is given up, which
// frees its room on a disk it may share with the output, and the pass only counts the bytes.
bool count_after_all(packed_sink& sink)
{
    if (!sink.may_count)
        return false;
    sink.spool_failure = sink.error;
    sink.spool_room->reset(-1);
    sink.spool = nullptr;
    sink.fd = -1;
    sink.error = {};
    return true;
}

int write_packed(void* context, const void* bytes, std::size_t size)
{
    auto& sink = *static_cast<packed_sink*>(context);
    if (sink.fd < 0) {
        // A pass that only counts the bytes (see pack_named_files).
        sink.written += size;
        return 0;
    }
    sink.error = write_all(sink.fd, bytes, size, sink.what);
    const bool full = sink.error && (sink.error.error == ENOSPC || sink.error.error == EDQUOT);
    const bool spool_full = sink.error && sink.what == failed::write_spool && (full || sink.error.error == EFBIG);
    if ((full && ((sink.spool != nullptr && spool_moved_beside(sink)) ||
                  (sink.what == failed::write_output && !sink.out->temp_name.empty() && straight_after_all(sink)))) ||
        (spool_full && direct_after_all(sink)))
        sink.error = write_all(sink.fd, bytes, size, sink.what);
    else if (spool_full && count_after_all(sink))
        return write_packed(context, bytes, size);
    if (!sink.error)
        sink.written += size;
    // The file-size limit that stops the spool holds for the output as well: the output is what
    // cannot be written, and the message says so, as it does where the output is written at once.
    if (sink.error && sink.error.what == failed::write_spool && sink.error.error == EFBIG)
        sink.error.what = failed::write_output;
    return sink.error ? 1 : 0;
}

// Puts the 4 header bytes at offset: the unpacked size, known only once the input has ended.
failure patch_header(const packed_sink& sink, const std::uint8_t* header, std::uint64_t offset)
{
    for (std::size_t done = 0; done < 4;) {
        const ssize_t n = pwrite(sink.fd, header + done, 4 - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return system_failure(sink.what);
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// The spool's size bytes into the output, which start_output has prepared.
failure copy_spool(int spool, std::uint64_t size, int output, std::uint8_t* piece)
{
    for (std::uint64_t done = 0; done < size;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(input_piece, size - done));
        if (failure f = read_exactly(spool, piece, n, done, failed::write_spool))
            return f;
        if (failure f = write_all(output, piece, n))
            return f;
        done += n;
    }
    return {};
}

// A template's layout is its leading bytes and its trailer: only those are read, and they make
// a small packed file of the same layout for the library to follow.
failure read_template_layout(std::vector<std::uint8_t>& layout)
{
    file_descriptor template_fd(open_input(template_name));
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
    return {};
}

// A library result as the run's failure: what the sink or the reads failed on comes back
// through them, the rest through the library's codes.
failure stream_failure(int result, const packed_sink& sink)
{
    if (result == TROVIK_CANCELLED && sink.error)
        return sink.error;
    if (result == TROVIK_OUT_OF_MEMORY)
        return failure_of(failed::out_of_memory);
    if (result == TROVIK_INPUT_TOO_LARGE)
        return failure_of(failed::input_too_large);
    return data_failure(result, 0, 0, 0);
}

struct stream_deleter {
    void operator()(trovik_pack_stream* s) const { trovik_pack_stream_free(s); }
};

// One pass over the input from where it stands: packs it through sink, and gives the input
// bytes read and the packed size.
failure pack_pass(int input, std::uint64_t size, const trovik_pack_params& params, packed_sink& sink,
                  std::uint8_t* piece, std::uint64_t& read_in, std::uint64_t& packed_size)
{
    trovik_pack_stream* made = nullptr;
    if (const int r = trovik_pack_stream_create(&params, size, write_packed, &sink, &made); r != TROVIK_OK)
        return stream_failure(r, sink);
    const std::unique_ptr<trovik_pack_stream, stream_deleter> stream(made);
    read_in = 0;
    for (;;) {
        const std::size_t want = size == TROVIK_SIZE_UNKNOWN
                                     ? input_piece
                                     : static_cast<std::size_t>(std::min<std::uint64_t>(input_piece, size - read_in));
        std::size_t got = 0;
        if (want > 0)
            if (failure f = read_some(input, piece, want, got))
                return f;
        if (got == 0)
            break;
        read_in += got;
        if (const int r = trovik_pack_stream_write(stream.get(), piece, got); r != TROVIK_OK)
            return stream_failure(r, sink);
    }
    if (size != TROVIK_SIZE_UNKNOWN && read_in < size) {
        errno = 0;  // "unexpected end of file": the file was cut during the run
        return system_failure(failed::read_input);
    }
    std::uint64_t header_offset = 0;
    std::uint8_t header[4];
    if (const int r = trovik_pack_stream_finish(stream.get(), &packed_size, &header_offset, header); r != TROVIK_OK)
        return stream_failure(r, sink);
    if (size == TROVIK_SIZE_UNKNOWN)
        if (failure f = patch_header(sink, header, header_offset))
            return f;
    return {};
}

// The run after the command line: every failure comes back here as one value.
failure pack_named_files(output_file& out, pack_display& display)
{
    file_descriptor input_fd(open_input(input_name));
    const int input = input_fd.get();
    if (input < 0)
        return system_failure(failed::open_input);
    struct stat input_status {};
    if (fstat(input, &input_status) != 0)
        return system_failure(failed::read_input);
    // The default name can be the input's own (x.pak packs to x.pak): only /o: may ask for that.
    if (!output_named && name_is_file(output_name, input))
        return named_failure(failed::replaces_input, output_name);
    if (S_ISREG(input_status.st_mode) && static_cast<std::uint64_t>(input_status.st_size) > TROVIK_LARGEST_SIZE)
        return failure_of(failed::input_too_large);
    // A regular file is packed as far as its size when the run began; anything else (a pipe, a
    // device, a /proc file that shows no size) to its end, the header written last.
    const std::uint64_t size = S_ISREG(input_status.st_mode) && input_status.st_size > 0
                                   ? static_cast<std::uint64_t>(input_status.st_size)
                                   : TROVIK_SIZE_UNKNOWN;

    std::vector<std::uint8_t> layout;
    if (template_name[0] != '\0')
        if (failure f = read_template_layout(layout))
            return f;

    // The output is opened before the input is read; a new file is written as the segments are
    // packed, every other output (one written straight) only once the whole file is in the spool.
    const std::uint64_t bound =
        size == TROVIK_SIZE_UNKNOWN ? 0 : trovik_pack_file_bound(static_cast<std::size_t>(size), layout.size());
    if (failure f = open_output(out, output_name, bound))
        return f;
    file_descriptor spool(-1);
    packed_sink sink{out.fd, failed::write_output, {}, nullptr, &out, 0, &spool};
    bool two_passes = false;
    failure no_spool;
    const bool input_is_output = is_output_file(out, input);
    if (writes_straight(out)) {
        // TMPDIR missing, not a folder or not writable: the output's own folder serves instead.
        // Where neither can, a FIFO, pipe or device gets the bytes as they come, and a regular
        // input other than the output is packed twice: once to count the bytes, whose room is
        // then reserved, and once into the output.
        const bool direct = !out.regular && size != TROVIK_SIZE_UNKNOWN;
        no_spool = make_spool(spool);
        const bool in_tmpdir = !no_spool;
        if (!in_tmpdir && spool_beside(spool, out)) {
            two_passes = !direct && size != TROVIK_SIZE_UNKNOWN && !input_is_output;
            if (!direct && !two_passes)
                return no_spool;
            if (two_passes)
                sink = {-1, failed::write_output, {}, nullptr, &out, 0, &spool};
        }
        if (spool.get() >= 0) {
            sink = {spool.get(), failed::write_spool, {}, in_tmpdir ? &spool : nullptr, &out, 0, &spool, direct};
            sink.may_count = out.regular && size != TROVIK_SIZE_UNKNOWN && !input_is_output;
        }
    }

    trovik_pack_params params = TROVIK_PACK_PARAMS_INIT;
    params.level = pack_level;
    params.threads = pack_threads;
    params.template_file = layout.empty() ? nullptr : layout.data();
    params.template_size = layout.size();
    params.progress = display.progress ? pack_display::on_progress : nullptr;
    params.context = &display;
    const std::unique_ptr<std::uint8_t[]> piece(new std::uint8_t[input_piece]);
    std::uint64_t read_in = 0, packed_size = 0;
    if (failure f = pack_pass(input, size, params, sink, piece.get(), read_in, packed_size))
        return f;
    if (sink.spool_failure) {
        two_passes = true;
        no_spool = sink.spool_failure;
    }
    if (two_passes) {
        // Packing gives the same bytes for the same input: the room for packed_size of them is
        // reserved before the first old byte is overwritten, from an input unchanged since.
        struct stat now {};
        if (fstat(input, &now) != 0 || !unchanged(input_status, now) || lseek(input, 0, SEEK_SET) != 0)
            return no_spool;
        display.clear();
        if (failure f = start_output(out, packed_size))
            return f;
        sink = {out.fd, failed::write_output, {}, nullptr, &out, 0, &spool};
        std::uint64_t again = 0;
        if (failure f = pack_pass(input, size, params, sink, piece.get(), read_in, again))
            return f;
        if (again != packed_size) {
            errno = ESTALE;  // the input changed during the writing pass
            return system_failure(failed::read_input);
        }
    }
    input_fd.close_now();
    display.clear();

    if (spool.get() >= 0) {
        if (failure f = start_output(out, packed_size))
            return f;
        if (failure f = copy_spool(spool.get(), packed_size, out.fd, piece.get()))
            return f;
    } else if (!writes_straight(out) && bound > packed_size && ftruncate(out.fd, static_cast<off_t>(packed_size)) != 0) {
        // The room reserved for the new file, past what it holds, is given back by cutting it
        // at its own length.
        return system_failure(failed::write_output);
    }
    if (failure f = finish_output(out, packed_size))
        return f;
    display.finish(input_name, read_in, packed_size);
    return {};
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
    pack_display display(pack_verbosity);
    if (failure f = pack_named_files(out, display)) {
        display.clear();
        return report(f);
    }
    return 0;
}
