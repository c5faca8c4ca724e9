// SPDX-License-Identifier: MIT
// Argument vectors cut from the fuzz data at each zero byte go through parse_options; the names
// must stay inside their buffers and follow the option rules, checked against a plain model.
// Run it with -close_fd_mask=2: the parser's messages are not what is checked.
#include "command_line.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

struct expected_names {
    std::string input, output;
    bool too_long = false;
};

expected_names model(const std::vector<std::string>& args)
{
    expected_names e;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.empty() || (a[0] != '/' && a[0] != '-'))
            break;
        const char letter = a.size() > 1 ? a[1] : '\0';
        if (letter != 'i' && letter != 'I' && letter != 'o' && letter != 'O')
            continue;
        const std::string value = a.size() > 3 ? a.substr(3) : "";
        if (value.size() > 255) {
            e.too_long = true;
            return e;
        }
        (letter == 'i' || letter == 'I' ? e.input : e.output) = value;
    }
    if (e.output.empty()) {
        e.output = e.input.substr(0, e.input.find('.')) + ".bin";
        e.too_long = e.output.size() > 255;
    }
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> args = {"trovik"};
    std::string current;
    for (std::size_t i = 0; i < size && args.size() < 32; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    args.push_back(current);
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::memset(input_name, 0, sizeof input_name);
    std::memset(output_name, 0, sizeof output_name);
    const bool too_long = parse_options(static_cast<int>(args.size()), argv.data()).what == failed::name_too_long;

    if (std::memchr(input_name, 0, sizeof input_name) == nullptr || std::memchr(output_name, 0, sizeof output_name) == nullptr)
        __builtin_trap();
    const expected_names e = model(args);
    if (e.too_long != too_long)
        __builtin_trap();
    if (!e.too_long && (e.input != input_name || e.output != output_name))
        __builtin_trap();
    return 0;
}
