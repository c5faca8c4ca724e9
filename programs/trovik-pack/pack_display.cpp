// SPDX-License-Identifier: MIT
#include "pack_display.h"

#include "messages.h"

#include <trovik/trovik.h>

#include <cstdio>
#include <unistd.h>

// Builds the progress and summary lines and writes them to standard error. The text functions only
// format; pack_display decides what is shown, and its clock starts when it is constructed. While
// packing runs, on_progress redraws one line and sets shown; clear erases that line, and finish
// clears before it prints the summary. Sizes are divided by 1024 up to GiB, so 67108864 bytes
// become 64.0 MiB.
std::string size_text(std::uint64_t bytes)
{
    char text[32];
    if (bytes < 1024) {
        std::snprintf(text, sizeof text, "%u B", static_cast<unsigned>(bytes));
        return text;
    }
    const char* const units[] = {"KiB", "MiB", "GiB"};
    double value = static_cast<double>(bytes) / 1024.0;
    unsigned unit = 0;
    for (; unit < 2 && value >= 1024.0; ++unit)
        value /= 1024.0;
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

namespace {

// The number of bytes in the unit that the total (or, with none, the bytes) is shown in.
std::string in_unit_of(std::uint64_t bytes, std::uint64_t total)
{
    // The unit is read back from the formatted total, so both numbers share it: 524288 of 67108864
    // bytes gives 0.5 beside 64.0 MiB.
    const std::string unit = size_text(total);
    const std::size_t space = unit.rfind(' ');
    const std::string name = unit.substr(space + 1);
    double scale = 1.0;
    if (name == "KiB")
        scale = 1024.0;
    else if (name == "MiB")
        scale = 1024.0 * 1024.0;
    else if (name == "GiB")
        scale = 1024.0 * 1024.0 * 1024.0;
    char text[32];
    if (name == "B")
        std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(bytes));
    else
        std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / scale);
    return text;
}

}  // namespace

std::string progress_text(std::uint64_t done, std::uint64_t total, double seconds)
{
    char speed[32];
    // Speed counts 1000000 bytes to the MB, unlike the sizes; a time of zero gives 0.0 instead of
    // a division by zero.
    std::snprintf(speed, sizeof speed, "%.1f MB/s", seconds > 0 ? static_cast<double>(done) / seconds / 1e6 : 0.0);
    if (total == TROVIK_SIZE_UNKNOWN)
        return size_text(done) + "  " + speed;
    char percent[8];
    // The cast drops the fraction, so 99.9 shows as 99; a total of 0 counts as 100 and is not
    // divided by.
    std::snprintf(percent, sizeof percent, "%3u%%",
                  total == 0 ? 100u : static_cast<unsigned>(100.0 * static_cast<double>(done) / static_cast<double>(total)));
    return std::string(percent) + "  " + in_unit_of(done, total) + " of " + size_text(total) + "  " + speed;
}

std::string summary_text(const char* name, std::uint64_t in, std::uint64_t out, double seconds)
{
    std::string line = printable(name) + ": " + size_text(in) + " => " + size_text(out);
    char text[64];
    if (in > 0) {
        std::snprintf(text, sizeof text, " (%.1f %%)", 100.0 * static_cast<double>(out) / static_cast<double>(in));
        line += text;
    }
    std::snprintf(text, sizeof text, " in %.2f s", seconds);
    return line + text;
}

pack_display::pack_display(int verbosity)
{
    const bool terminal = isatty(STDERR_FILENO) == 1;
    // Verbosity 2 into a log file still gives the summary but no progress line, whose carriage
    // return and erase code need a terminal.
    progress = verbosity >= 1 && terminal;
    summary = verbosity >= 2 || (verbosity == 1 && terminal);
}

int pack_display::on_progress(void* context, std::uint64_t done, std::uint64_t total)
{
    auto& d = *static_cast<pack_display*>(context);
    if (!d.progress)
        return 0;
    const auto now = clock::now();
    // Nothing is drawn in the first second, then at most five lines a second, however often the
    // callback runs.
    if (now - d.start < std::chrono::seconds(1) || now - d.last < std::chrono::milliseconds(200))
        return 0;
    d.last = now;
    d.shown = true;
    // The line is rewritten whole; what a longer line left behind is cleared.
    std::string line(1, '\r');
    line += progress_text(done, total, std::chrono::duration<double>(now - d.start).count());
    line += "\033[K";
    write_error_text(line.data(), line.size());
    return 0;
}

void pack_display::clear()
{
    if (shown)
        write_error_text("\r\033[K", 4);
    // Reset so that a second clear writes nothing unless on_progress has drawn again, as it may in
    // the second pass of pack_named_files.
    shown = false;
}

void pack_display::finish(const char* name, std::uint64_t in, std::uint64_t out)
{
    clear();
    if (!summary)
        return;
    const std::string line =
        summary_text(name, in, out, std::chrono::duration<double>(clock::now() - start).count()) + "\n";
    write_error_text(line.data(), line.size());
}
