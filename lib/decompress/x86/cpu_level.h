// SPDX-License-Identifier: MIT
// The decoder's and the check's whole-group loops come in one version per kind of processor;
// which one a process runs is chosen once, on its first use, from what the processor has.
#pragma once

#include <cstdint>

enum class cpu_level : std::uint8_t {
    portable,  // plain C++, for any processor
    sse2,      // every x86-64 (byte shuffles used where SSSE3 is there)
    avx2,      // AVX2, BMI1, BMI2, POPCNT and MOVBE, on a processor where PDEP and PEXT are fast
};

inline constexpr cpu_level every_level[] = {cpu_level::portable, cpu_level::sse2, cpu_level::avx2};

// Whether this processor can run a level's loops.
bool level_runs_here(cpu_level level);

// The fastest level this processor runs, asked of the processor once per process.
cpu_level chosen_level();

// "portable", "sse2", "avx2".
const char* level_name(cpu_level level);
