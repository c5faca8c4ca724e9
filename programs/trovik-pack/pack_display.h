// SPDX-License-Identifier: MIT
// What trovik-pack shows on standard error while it packs: a line of progress on a terminal,
// rewritten in place once packing has taken a second, and at the end one summary line. Nothing
// goes to standard output.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// "521 B", "20.9 KiB", "64.0 MiB", "2.0 GiB": bytes in the unit that keeps the number short.
std::string size_text(std::uint64_t bytes);

// The progress line without its leading "\r": "43%  27.5 of 64.0 MiB  86.7 MB/s", or, with the
// total unknown (TROVIK_SIZE_UNKNOWN), "27.5 MiB  86.7 MB/s".
std::string progress_text(std::uint64_t done, std::uint64_t total, double seconds);

// "a.txt: 64.0 MiB => 20.9 MiB (32.7 %) in 0.74 s" (no ratio for an empty input).
std::string summary_text(const char* name, std::uint64_t in, std::uint64_t out, double seconds);

struct pack_display {
    using clock = std::chrono::steady_clock;
    bool progress = false;      // a progress line is to be shown
    bool summary = false;       // a summary line is to be printed at the end
    clock::time_point start = clock::now();
    clock::time_point last{};
    bool shown = false;         // a progress line stands on the terminal

    // From -q / -v (pack_verbosity) and whether standard error is a terminal.
    explicit pack_display(int verbosity);

    // The progress callback of trovik_pack_params (context: the display); never cancels.
    static int on_progress(void* context, std::uint64_t done, std::uint64_t total);

    // Clears the progress line, if one is shown.
    void clear();

    // Clears the progress line and prints the summary line, where asked for.
    void finish(const char* name, std::uint64_t in, std::uint64_t out);
};
