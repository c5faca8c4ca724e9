// SPDX-License-Identifier: MIT
#include "decompress/x86/cpu_level.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace {

#if defined(__x86_64__)
// AVX2 with the OS saving its registers (which __builtin_cpu_supports checks), BMI1, BMI2,
// POPCNT and MOVBE; but not on AMD processors before family 19h (Zen 3), where PDEP and PEXT
// are microcoded and take tens of cycles, which the check's group loop could not afford.
bool has_avx2_level()
{
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("bmi") || !__builtin_cpu_supports("bmi2") ||
        !__builtin_cpu_supports("popcnt"))
        return false;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) == 0)
        return false;
    // "AuthenticAMD" and "HygonGenuine" (whose processors are Zen 1): ebx holds the first four letters.
    const bool amd = ebx == 0x68747541u || ebx == 0x6F677948u;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & bit_MOVBE) == 0)
        return false;
    const unsigned base_family = eax >> 8 & 0xF;
    const unsigned family = base_family == 0xF ? base_family + (eax >> 20 & 0xFF) : base_family;
    return !amd || family >= 0x19;
}
#endif

}  // namespace

bool level_runs_here(cpu_level level)
{
    switch (level) {
    case cpu_level::portable:
        return true;
#if defined(__x86_64__)
    case cpu_level::sse2:
        return true;
    case cpu_level::avx2: {
        static const bool avx2 = has_avx2_level();
        return avx2;
    }
#endif
    default:
        return false;
    }
}

cpu_level chosen_level()
{
    // A function-local static: set once, by whichever thread comes first, with the others waiting.
    static const cpu_level level = level_runs_here(cpu_level::avx2)  ? cpu_level::avx2
                                   : level_runs_here(cpu_level::sse2) ? cpu_level::sse2
                                                                      : cpu_level::portable;
    return level;
}

const char* level_name(cpu_level level)
{
    switch (level) {
    case cpu_level::portable:
        return "portable";
    case cpu_level::sse2:
        return "sse2";
    case cpu_level::avx2:
        return "avx2";
    }
    return "unknown";
}
