#include "pack_run.h"

#include "file_io.h"
#include "pack_options.h"
#include "packer.h"
#include "run.h"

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

}  // namespace

int pack_run(int argc, char** argv)
{
    if (argc == 1) {
        print_pack_usage();
        return 1;
    }
    parse_pack_options(argc, argv);
    if (name_too_long || bad_level)
        return -1;

    const int input = open(input_name, O_RDONLY | O_CLOEXEC);
    if (input < 0)
        return fail(system_report("open failed on input file"));
    const std::uint64_t size = file_length(input);
    if (size > largest_input)
        return fail("input file too large");
    std::vector<std::uint8_t> data(size);
    if (!read_exactly(input, data.data(), data.size(), 0))
        return fail(read_failure_report("read failed on input file"));
    close(input);

    // Without a template: block offset 0 and a zero trailer. With one: its leading bytes, its
    // block offset and trailer bytes 2 to 63, so only the block differs.
    std::vector<std::uint8_t> lead;
    std::vector<std::uint8_t> trailer(trailer_size, 0);
    if (template_name[0] != '\0') {
        const int t = open(template_name, O_RDONLY | O_CLOEXEC);
        if (t < 0)
            return fail(system_report("open failed on template file"));
        const std::uint64_t length = file_length(t);
        if (length >= trailer_size && !read_exactly(t, trailer.data(), trailer.size(), length - trailer_size))
            return fail(read_failure_report("read failed on template file"));
        const unsigned offset = block_offset_of(trailer.data());
        if (const std::string fault = layout_fault(length, offset); !fault.empty())
            return fail("template file: " + fault);
        lead.resize(offset);
        if (!read_exactly(t, lead.data(), lead.size(), 0))
            return fail(read_failure_report("read failed on template file"));
        close(t);
    }

    const std::vector<std::uint8_t> block = pack_block(data.data(), data.size(), pack_level);

    const int out = open(output_name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0)
        return fail(system_report("open failed on output file"));
    if (!write_all(out, lead.data(), lead.size()) || !write_all(out, block.data(), block.size()) ||
        !write_all(out, trailer.data(), trailer.size()) || close(out) != 0)
        return fail(system_report("write failed on output file"));
    return 0;
}
