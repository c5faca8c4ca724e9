#include "pack_run.h"

#include "big_buffer.h"
#include "file_io.h"
#include "output_file.h"
#include "pack_options.h"
#include "packer.h"
#include "run.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <new>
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

void show_progress(void* context, std::size_t done, std::size_t size)
{
    auto& line = *static_cast<progress_line*>(context);
    const auto now = progress_line::clock::now();
    if (now - line.start < std::chrono::seconds(1) || now - line.last < std::chrono::milliseconds(200))
        return;
    line.last = now;
    line.shown = true;
    const double seconds = std::chrono::duration<double>(now - line.start).count();
    std::fprintf(stderr, "\r%3u%% %7.1f MB/s", static_cast<unsigned>(100.0 * static_cast<double>(done) / static_cast<double>(size)),
                 static_cast<double>(done) / seconds / 1e6);
}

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

int pack_run(int argc, char** argv)
{
    keep_standard_descriptors_open();
    prepare_signals();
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
    struct stat input_status {};
    if (fstat(input, &input_status) != 0)
        return fail(system_report("read failed on input file"));
    // The default name can be the input's own (x.pak packs to x.pak): only /o: may ask for that.
    struct stat output_status {};
    if (!output_named && stat(output_name, &output_status) == 0 && output_status.st_dev == input_status.st_dev &&
        output_status.st_ino == input_status.st_ino)
        return fail(std::string("output file would replace the input file: ") + output_name);
    if (S_ISREG(input_status.st_mode) && static_cast<std::uint64_t>(input_status.st_size) > largest_input)
        return fail("input file too large");
    // Read to the end whatever the input is: a pipe or a /proc file shows no size beforehand.
    stream_contents data;
    const stream_result read = read_stream(input, largest_input, true,
                                           S_ISREG(input_status.st_mode) ? static_cast<std::uint64_t>(input_status.st_size) : 0, data);
    if (read == stream_result::too_long)
        return fail("input file too large");
    if (read == stream_result::out_of_memory)
        return fail("out of memory");
    if (read != stream_result::ok)
        return fail(system_report("read failed on input file"));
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

    // Room for the all-literal block, touched only as far as the block is written.
    const held_buffer block(literal_block_size(data.kept));
    if (block.data == nullptr)
        return fail("out of memory");
    progress_line line;
    std::size_t block_length = 0;
    try {
        block_length = pack_block_into(data.data, data.kept, pack_level, block.data,
                                       isatty(STDERR_FILENO) ? show_progress : nullptr, &line);
    } catch (const std::bad_alloc&) {
        return fail("out of memory");
    }
    if (line.shown)
        std::fputs("\r\033[K", stderr);

    output_file out;
    if (!open_output(out, output_name))
        return fail(system_report("open failed on output file"));
    if (!write_all(out.fd, lead.data(), lead.size()) || !write_all(out.fd, block.data, block_length) ||
        !write_all(out.fd, trailer.data(), trailer.size())) {
        const int cause = errno;
        abandon_output(out);
        errno = cause;
        return fail(system_report("write failed on output file"));
    }
    if (!finish_output(out))
        return fail(system_report("write failed on output file"));
    return 0;
}
