// SPDX-License-Identifier: MIT
// The decoder's verdicts as the C API's result codes. Apart from lib/api, so the tests' library
// of internals has it without a second copy of the API's symbols.
#include "decompress/block_decoder.h"

int result_of(decode_verdict verdict)
{
    switch (verdict) {
    case decode_verdict::ok:
        return TROVIK_OK;
    case decode_verdict::block_too_short:
        return TROVIK_BLOCK_TOO_SHORT;
    case decode_verdict::size_too_large:
        return TROVIK_SIZE_TOO_LARGE;
    case decode_verdict::packed_data_ends:
        return TROVIK_DATA_ENDS;
    case decode_verdict::copy_before_start:
        return TROVIK_COPY_BEFORE_START;
    case decode_verdict::output_too_small:
        return TROVIK_OUTPUT_TOO_SMALL;
    }
    return TROVIK_BAD_ARGUMENT;
}
