#include "run.h"

#include "big_buffer.h"
#include "block_decoder.h"
#include "command_line.h"
#include "file_io.h"

#include <cstdio>
#include <fcntl.h>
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

}  // namespace

int run(int argc, char** argv)
{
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
    struct stat status {};
    if (fstat(input, &status) != 0)
        return fail(system_report("read failed on input file"));
    const std::uint64_t file_length = static_cast<std::uint64_t>(status.st_size);

    std::uint8_t trailer[2] = {};
    if (file_length >= trailer_size && !read_exactly(input, trailer, 2, file_length - trailer_size))
        return fail(read_failure_report("read failed on input file"));
    const unsigned block_offset = block_offset_of(trailer);
    if (const std::string fault = layout_fault(file_length, block_offset); !fault.empty())
        return fail(fault);

    const std::size_t block_length = file_length - block_offset;
    const held_buffer held_block(block_length);
    std::uint8_t* const block = held_block.data;
    if (block == nullptr)
        return fail("out of memory");
    if (!read_exactly(input, block, block_length, block_offset))
        return fail(read_failure_report("read failed on input file"));
    close(input);

    decode_verdict verdict = read_block_header(block, block_length);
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
        const std::uint64_t at = block_offset + static_cast<std::uint64_t>(decoder_state.cursor - block);
        return fail(std::string(verdict_message(verdict)) + " at byte " + std::to_string(at));
    }

    // The input is closed by now, so the output may replace it.
    const int out = open(output_name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0)
        return fail(system_report("open failed on output file"));
    if (!write_all(out, output, unpacked_size) || close(out) != 0)
        return fail(system_report("write failed on output file"));
    return 0;
}
