// Any bytes as a packed block, and as a whole packed file through the trailer and header checks:
// the fast decoder and the reference must agree on the verdict, where decoding ended and every
// byte produced, and neither may touch memory outside the buffers it is given.
#include "block_decoder.h"
#include "reference_decoder.h"
#include "run.h"

#include <cstring>
#include <memory>

namespace {

// Larger sizes take the same paths; they are left out so each input runs quickly.
constexpr std::size_t largest_size = std::size_t{1} << 22;

void check_block(const std::uint8_t* bytes, std::size_t length)
{
    // Exact-size copies, so that the sanitizer sees a read one byte past the end.
    const auto block = std::make_unique<std::uint8_t[]>(length);
    if (length != 0)
        std::memcpy(block.get(), bytes, length);

    const decode_verdict header = read_block_header(block.get(), length);
    const std::size_t size = static_cast<std::uint32_t>(decoder_state.unpacked_size);
    if (header != decode_verdict::ok || size > largest_size)
        return;
    const auto fast_out = std::make_unique<std::uint8_t[]>(size + output_slop);
    const decode_verdict fast = unpack_block(fast_out.get());
    const std::uint8_t* fast_cursor = decoder_state.cursor;

    read_block_header(block.get(), length);
    const auto reference_out = std::make_unique<std::uint8_t[]>(size + output_slop);
    std::size_t produced = 0;
    const decode_verdict reference = reference_unpack_block(reference_out.get(), &produced);

    if (fast != reference || fast_cursor != decoder_state.cursor)
        __builtin_trap();
    const std::size_t compared = reference == decode_verdict::ok ? size : produced;
    if (std::memcmp(fast_out.get(), reference_out.get(), compared) != 0)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    check_block(data, size);
    if (size >= trailer_size) {
        const unsigned offset = block_offset_of(data + size - trailer_size);
        if (layout_fault(size, offset).empty())
            check_block(data + offset, size - offset);
    }
    return 0;
}
