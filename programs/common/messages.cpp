// SPDX-License-Identifier: MIT
#include "messages.h"

#include <trovik/trovik.h>

// The result code decides which of the three numbers appears in the text, and the others are
// ignored: TROVIK_DATA_ENDS with fault_at 12 ends in " at byte 12". Other codes give the library's
// text alone.
std::string fault_message(int result, std::uint64_t block_offset, std::uint64_t unpacked_size, std::uint64_t fault_at)
{
    switch (result) {
    case TROVIK_OFFSET_PAST_END:
        return "block offset " + std::to_string(block_offset) + " lies beyond the end of the packed file";
    case TROVIK_SIZE_TOO_LARGE:
        return "unpacked size " + std::to_string(unpacked_size) + " is too large";
    case TROVIK_DATA_ENDS:
    case TROVIK_COPY_BEFORE_START:
        return std::string(trovik_result_text(result)) + " at byte " + std::to_string(fault_at);
    default:
        return trovik_result_text(result);
    }
}
