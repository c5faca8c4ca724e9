// SPDX-License-Identifier: MIT
// The whole-group loops of one processor level, far from the ends of the input and the output,
// where no group needs a bound check: the decoder's (see decode_fast in block_decoder.h) and the
// check's, which counts what the groups would produce without storing a byte. cpu_level.h tells
// which level a process runs; each loop of a level runs only on a processor that has it.
#pragma once

#include "decompress/block_decoder.h"

#include <cstddef>
#include <cstdint>

// The input one group of the check may read: its control word and the 64 bytes behind it, in
// which its tokens lie (at most 60 of them).
inline constexpr std::size_t check_in_room = control_word_size + 64;

// Counts whole groups from in while a group's check_in_room bytes lie before in_end and more
// than group_write_max bytes are left of room: returns the bytes they produce, in at the next
// control word. No distance is checked: at least history_size bytes must be out before in.
std::uint64_t check_groups_portable(const std::uint8_t*& in, const std::uint8_t* in_end, std::uint64_t room);

#if defined(__x86_64__)
// decode_fast with AVX2, BMI1/2 and MOVBE.
bool decode_fast_avx2(const std::uint8_t*& in, const std::uint8_t* in_end, std::uint8_t*& out,
                      std::uint8_t* out_end, std::uint64_t produced);

// check_groups_portable with AVX2, BMI2 (PDEP, PEXT) and POPCNT.
std::uint64_t check_groups_avx2(const std::uint8_t*& in, const std::uint8_t* in_end, std::uint64_t room);
#endif

// The level's check loop.
std::uint64_t check_groups(const std::uint8_t*& in, const std::uint8_t* in_end, std::uint64_t room,
                           cpu_level level);
