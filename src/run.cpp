#include "run.h"

#include "big_buffer.h"
#include "block_decoder.h"
#include "command_line.h"
#include "file_io.h"
#include "output_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

unsigned block_offset_of(const std::uint8_t* trailer)
{
    return trailer[0] | trailer[1] << 8;
}

std::string layout_fault(std::uint64_t file_length, unsigned block_offset)
{
    if (file_length < trailer_size)
        return "packed file too short for its 64-byte trailer";
    if (block_offset > file_length)
        return "block offset " + std::to_string(block_offset) + " lies beyond the end of the packed file";
    return "";
}

std::uint64_t block_reach(std::uint32_t unpacked_size)
{
    // Every token before the last produces at least one byte for at most one byte read (a copy
    // produces three for two), so at most n - 1 bytes of tokens come before the last token,
    // which takes at most 2; at most n tokens need ceil(n / 30) control words.
    if (unpacked_size > 0x7FFFFFFF)
        return 4;
    const std::uint64_t n = unpacked_size;
    return 4 + n + 1 + 4 * ((n + 29) / 30);
}

namespace {

// A buffer from allocate_buffer, given back however the run ends.
struct held_buffer {
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    explicit held_buffer(std::size_t n) : data(allocate_buffer(n)), size(n) {}
    ~held_buffer() { release_buffer(data, size); }
    held_buffer(const held_buffer&) = delete;
    held_buffer& operator=(const held_buffer&) = delete;
};

std::uint32_t load_le32(const std::uint8_t* p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24;
}

// A read stream is kept up to here: the block starts within the first 65,536 bytes and reads at
// most block_reach of the largest size. Past it only the trailer is kept.
const std::uint64_t stream_keep = 65535 + block_reach(0x7FFFFFFF);

// The packed block as the run has it in memory: only the bytes its unpacked size can use.
struct loaded_block {
    unsigned offset = 0;
    const std::uint8_t* data = nullptr;
    std::size_t length = 0;
    stream_contents stream;             // for an input read to its end
    std::unique_ptr<held_buffer> held;  // for a file read where it lies
};

// How much of the block to use, given the bytes from the block offset to the end of the file
// and, when there are 4, its header.
std::size_t usable_length(std::uint64_t available, const std::uint8_t* header)
{
    if (available < 4)
        return static_cast<std::size_t>(available);
    return static_cast<std::size_t>(std::min(available, block_reach(load_le32(header))));
}

// Loads the block of the packed file at fd, or returns why not ("" when loaded).
std::string load_block(int fd, loaded_block& block)
{
    struct stat status {};
    if (fstat(fd, &status) != 0)
        return system_report("read failed on input file");
    // A regular file is read where the trailer and the block lie, so a long or sparse file
    // costs no more than its block; anything else (a pipe, a device, a file that shows no
    // size) is read to its end.
    if (S_ISREG(status.st_mode) && status.st_size > 0) {
        const auto file_length = static_cast<std::uint64_t>(status.st_size);
        std::uint8_t trailer[2] = {};
        if (file_length >= trailer_size && !read_exactly(fd, trailer, 2, file_length - trailer_size))
            return read_failure_report("read failed on input file");
        block.offset = block_offset_of(trailer);
        if (std::string fault = layout_fault(file_length, block.offset); !fault.empty())
            return fault;
        const std::uint64_t available = file_length - block.offset;
        std::uint8_t header[4] = {};
        if (available >= 4 && !read_exactly(fd, header, 4, block.offset))
            return read_failure_report("read failed on input file");
        block.length = usable_length(available, header);
        block.held = std::make_unique<held_buffer>(block.length);
        if (block.held->data == nullptr)
            return "out of memory";
        if (!read_exactly(fd, block.held->data, block.length, block.offset))
            return read_failure_report("read failed on input file");
        block.data = block.held->data;
        return "";
    }
    stream_contents& s = block.stream;
    switch (read_stream(fd, static_cast<std::size_t>(stream_keep), false, 0, s)) {
    case stream_result::ok:
        break;
    case stream_result::out_of_memory:
        return "out of memory";
    default:
        return system_report("read failed on input file");
    }
    block.offset = block_offset_of(s.tail);
    if (std::string fault = layout_fault(s.length, block.offset); !fault.empty())
        return fault;
    block.data = s.data + block.offset;
    block.length = usable_length(std::min<std::uint64_t>(s.length, s.kept) - block.offset, block.data);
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

    const int input = open(input_name, O_RDONLY | O_CLOEXEC);
    if (input < 0)
        return fail(system_report("open failed on input file"));
    loaded_block loaded;
    const std::string load_fault = load_block(input, loaded);
    close(input);
    if (!load_fault.empty())
        return fail(load_fault);
    const std::uint8_t* const block = loaded.data;

    decode_verdict verdict = read_block_header(block, loaded.length);
    const auto unpacked_size = static_cast<std::uint32_t>(decoder_state.unpacked_size);
    if (verdict == decode_verdict::size_too_large)
        return fail("unpacked size " + std::to_string(unpacked_size) + " is too large");
    if (verdict != decode_verdict::ok)
        return fail(verdict_message(verdict));

    const held_buffer held_output(unpacked_size + output_slop);
    std::uint8_t* const output = held_output.data;
    if (output == nullptr)
        return fail("out of memory");
    verdict = unpack_block(output);
    if (verdict != decode_verdict::ok) {
        const std::uint64_t at = loaded.offset + static_cast<std::uint64_t>(decoder_state.cursor - block);
        return fail(std::string(verdict_message(verdict)) + " at byte " + std::to_string(at));
    }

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
