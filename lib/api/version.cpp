// SPDX-License-Identifier: MIT
// The C API's answers about itself: its version and the text of each result code.
#include "trovik/trovik.h"

extern "C" {

// Maps a result code to fixed English text through one switch. Each return is a string literal, so
// the caller never frees it and it stays valid while the library is loaded.
const char* trovik_result_text(int result)
{
    switch (result) {
    case TROVIK_OK:
        return "ok";
    case TROVIK_FILE_TOO_SHORT:
        // The 64 is spelled out in the text and does not follow TROVIK_TRAILER_SIZE.
        return "packed file too short for its 64-byte trailer";
    case TROVIK_OFFSET_PAST_END:
        return "block offset lies beyond the end of the packed file";
    case TROVIK_BLOCK_TOO_SHORT:
        return "packed block too short for its header";
    case TROVIK_SIZE_TOO_LARGE:
        return "unpacked size is too large";
    case TROVIK_DATA_ENDS:
        return "packed data ends before the unpacked size is reached";
    case TROVIK_COPY_BEFORE_START:
        return "copy reaches before the start of the unpacked data";
    case TROVIK_OUTPUT_TOO_SMALL:
        return "output buffer too small";
    case TROVIK_BAD_LEVEL:
        return "level must be 1 to 9";
    case TROVIK_INPUT_TOO_LARGE:
        return "input file too large";
    case TROVIK_OUT_OF_MEMORY:
        return "out of memory";
    case TROVIK_BAD_ARGUMENT:
        return "invalid argument";
    case TROVIK_STREAM_END:
        return "end of the packed stream";
    case TROVIK_CANCELLED:
        return "cancelled";
    default:
        // The parameter is a plain int, so any value can arrive; unlisted ones end here and the
        // result is never null.
        return "unknown result";
    }
}

unsigned trovik_version_number(void)
{
    // Expanded when the library is built, so a caller can compare it with the macro in its own
    // header.
    return TROVIK_VERSION_NUMBER;
}

const char* trovik_version_string(void)
{
    return TROVIK_VERSION_STRING;
}

}  // extern "C"
