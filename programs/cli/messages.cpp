// SPDX-License-Identifier: MIT
#include "messages.h"

#include <trovik/trovik.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "system_calls.h"

failure failure_of(failed what)
{
    failure f;
    f.what = what;
    return f;
}

// Call it straight after the failed call, since any other library call in between may change
// errno.
failure system_failure(failed what)
{
    failure f;
    f.what = what;
    f.error = errno;
    return f;
}

failure data_failure(int result, std::uint64_t block_offset, std::uint64_t unpacked_size, std::uint64_t fault_at,
                     failed what)
{
    failure f;
    f.what = what;
    f.result = result;
    // Picks the one number that data_text will print for this result. Other results get fault_at,
    // which the text leaves out unless it names a byte.
    switch (result) {
    case TROVIK_OFFSET_PAST_END:
        f.at = block_offset;
        break;
    case TROVIK_SIZE_TOO_LARGE:
        f.at = unpacked_size;
        break;
    default:
        f.at = fault_at;
        break;
    }
    return f;
}

failure named_failure(failed what, std::string name)
{
    failure f;
    f.what = what;
    f.name = std::move(name);
    return f;
}

namespace {

// "<message>: <system text>", or "unexpected end of file" for a read that found the end.
std::string system_text(const char* message, int error)
{
    // An error of 0 stands for a read that met the end of the file, so a failed call whose errno
    // is 0 must be given another value first, as finish_standard_output does.
    return std::string(message) + ": " + (error == 0 ? "unexpected end of file" : error_text(error));
}

// The meaning of at depends on result and must match the choice made in data_failure: an offset, a
// size or a byte position. A result handled in one switch may need a case in the other.
std::string data_text(int result, std::uint64_t at)
{
    switch (result) {
    case TROVIK_OFFSET_PAST_END:
        return "block offset " + std::to_string(at) + " lies beyond the end of the packed file";
    case TROVIK_SIZE_TOO_LARGE:
        return "unpacked size " + std::to_string(at) + " is too large";
    case TROVIK_DATA_ENDS:
    case TROVIK_COPY_BEFORE_START:
        return std::string(trovik_result_text(result)) + " at byte " + std::to_string(at);
    default:
        return trovik_result_text(result);
    }
}

// Names and arguments go in raw here; message_of escapes the whole text afterwards, so print its
// result and not this one.
std::string text_of(const failure& f)
{
    switch (f.what) {
    case failed::nothing:
        return "ok";
    case failed::open_input:
        return system_text("open failed on input file", f.error);
    case failed::read_input:
        return system_text("read failed on input file", f.error);
    case failed::open_output:
        return system_text("open failed on output file", f.error);
    case failed::write_output:
        return system_text("write failed on output file", f.error);
    case failed::open_template:
        return system_text("open failed on template file", f.error);
    case failed::read_template:
        return system_text("read failed on template file", f.error);
    case failed::write_report:
        return system_text("write failed on standard output", f.error);
    case failed::open_spool:
        return system_text("open failed on temporary file", f.error);
    case failed::write_spool:
        return system_text("write failed on temporary file", f.error);
    case failed::packed_data:
        return data_text(f.result, f.at);
    case failed::template_layout:
        return "template file: " + data_text(f.result, f.at);
    case failed::out_of_memory:
        return "out of memory";
    case failed::input_too_large:
        return "input file too large";
    case failed::replaces_input:
        return "output file would replace the input file: " + f.name;
    case failed::name_too_long:
        return "file name too long: " + f.name;
    case failed::bad_level:
        return "level must be 1 to 9: " + f.name;
    case failed::bad_threads:
        return "threads must be 1 to 1024: " + f.name;
    case failed::stray_argument:
        return "not an option: " + f.name;
    case failed::unknown_option:
        return "unknown option " + f.name;
    }
    // Each enumerator returns above, so only a value outside the enumeration gets here.
    return "failed";
}

}  // namespace

// Needs i < text.size(), as the lead byte is read before any bounds check.
std::size_t utf8_length(std::string_view text, std::size_t i)
{
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte's top bits give the length: C3 >> 5 is 6, so 2 bytes; E2 >> 4 is 14, so 3. A
    // continuation byte such as 9B matches none and gives 0.
    const std::size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The size test comes before the loop reads further bytes, so a sequence cut off by the end is
    // invalid. C0 and C1 could only encode values below 80, which one byte already holds.
    bool valid = length > 0 && i + length <= text.size() && (length != 2 || c >= 0xC2);
    for (std::size_t k = 1; valid && k < length; ++k)
        valid = (static_cast<unsigned char>(text[i + k]) >> 6) == 2;
    if (valid && length == 3) {
        const auto c1 = static_cast<unsigned char>(text[i + 1]);
        valid = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);  // overlong, surrogate
    }
    if (valid && length == 4) {
        const auto c1 = static_cast<unsigned char>(text[i + 1]);
        // F0 followed by less than 90 would be an overlong form, and F4 followed by 90 or more
        // lies past U+10FFFF. F5 to F7 also pass the length test above and are turned away here.
        valid = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90) && c <= 0xF4;
    }
    return valid ? length : 0;
}

std::string printable(std::string_view text)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // Only a first guess, since an escaped byte grows to four characters.
    out.reserve(text.size());
    const auto escape = [&](unsigned char c) {
        out += "\\x";
        out += digits[c >> 4];
        out += digits[c & 15];
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t length = utf8_length(text, i);
        // A lone 9B comes out as \x9b. The same byte inside C3 9B is left alone, because the valid
        // pair is taken in one step and its second byte is never looked at as a lead.
        if (c < 0x20 || c == 0x7f || (length == 0 && c >= 0x80 && c <= 0x9f)) {
            escape(c);
            i += 1;
        } else if (length == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            escape(c);
            escape(static_cast<unsigned char>(text[i + 1]));
            i += 2;
        } else {
            // A character, or a byte outside valid UTF-8 that is no control (Latin-1 \xe9).
            const std::size_t n = length == 0 ? 1 : length;
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

// Every message goes through printable here, so a name or argument in any of them is made safe
// in this one place.
std::string message_of(const failure& f)
{
    return printable(text_of(f));
}

void write_error_text(const char* text, std::size_t length)
{
    write_text(STDERR_FILENO, text, length);
}

int report(const failure& f)
{
    // The newline is added after the escaping, or it would itself be printed as \x0a. Text and
    // newline go out in one call.
    const std::string line = message_of(f) + "\n";
    write_error_text(line.data(), line.size());
    return failed_run_status;
}

int finish_standard_output()
{
    // fflush can succeed while the stream's error flag is still set from an earlier write.
    // Clearing errno first keeps an unrelated old value from being reported as the cause.
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return 0;
    failure f = system_failure(failed::write_report);
    // Without a cause of its own the failure would read "unexpected end of file", which makes no
    // sense for a write, so EIO stands in.
    if (f.error == 0)
        f.error = EIO;
    return report(f);
}
