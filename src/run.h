// The whole run of trovik: options, the packed file's trailer and block, decoding, the output.
#pragma once

#include <cstdint>
#include <string>

// The trailer is the last 64 bytes of a packed file; its first two bytes give the block offset.
inline constexpr std::uint64_t trailer_size = 64;

// The block offset from the trailer's first two bytes, little-endian.
unsigned block_offset_of(const std::uint8_t* trailer);

// Why a file of this length with this block offset cannot hold a packed block, or "" when it can.
std::string layout_fault(std::uint64_t file_length, unsigned block_offset);

// The most bytes of a block, header included, that decoding a block of this unpacked size can
// read; bytes behind them are never looked at.
std::uint64_t block_reach(std::uint32_t unpacked_size);

// Runs trovik on its arguments and returns the exit status: 0 done, 1 no arguments, -1 failed.
int run(int argc, char** argv);
