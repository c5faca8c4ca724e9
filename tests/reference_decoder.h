// The block decoder written the plain way, one token at a time and copies byte by byte, with
// the same bound checks and verdicts as unpack_block: the oracle it is checked against.
#pragma once

#include "block_decoder.h"

// Decodes from decoder_state's cursor like unpack_block. produced receives the bytes written
// before decoding ended (on a fault, before the token or control word at fault).
decode_verdict reference_unpack_block(std::uint8_t* output, std::size_t* produced);
