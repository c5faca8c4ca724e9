// SPDX-License-Identifier: MIT
// The messages the programs print for the library's result codes.
#pragma once

#include <cstdint>
#include <string>

// What trovik prints for a fault of a packed file: the library's text, with the number that
// some messages name (the block offset, the unpacked size, or the byte at fault).
std::string fault_message(int result, std::uint64_t block_offset, std::uint64_t unpacked_size, std::uint64_t fault_at);
