#include "test_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

bytes hex(const std::string& text)
{
    bytes out;
    std::string digits;
    for (char c : text)
        if (c != ' ')
            digits += c;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

token lit(std::uint8_t byte)
{
    return {false, byte};
}

token cp(std::uint16_t value)
{
    return {true, value};
}

token cp(unsigned mode, unsigned distance, unsigned length)
{
    return {true, static_cast<std::uint16_t>((length - 3) << (14 - mode) | (distance - 1))};
}

bytes make_block(std::uint32_t size, const std::vector<token>& tokens, const std::vector<unsigned>& modes)
{
    bytes out = {static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8),
                 static_cast<std::uint8_t>(size >> 16), static_cast<std::uint8_t>(size >> 24)};
    for (std::size_t first = 0, group = 0; first < tokens.size(); first += 30, ++group) {
        std::uint32_t word = modes[std::min(group, modes.size() - 1)];
        bytes body;
        for (std::size_t k = 0; k < 30 && first + k < tokens.size(); ++k) {
            const token& t = tokens[first + k];
            if (t.copy) {
                word |= 1u << (31 - k);
                body.push_back(static_cast<std::uint8_t>(t.value >> 8));
            }
            body.push_back(static_cast<std::uint8_t>(t.value));
        }
        out.insert(out.end(), {static_cast<std::uint8_t>(word >> 24), static_cast<std::uint8_t>(word >> 16),
                               static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)});
        out.insert(out.end(), body.begin(), body.end());
    }
    return out;
}

bytes make_file(const bytes& lead, const bytes& block, std::uint8_t fill)
{
    bytes out = lead;
    out.insert(out.end(), block.begin(), block.end());
    bytes trailer(64, fill);
    trailer[0] = static_cast<std::uint8_t>(lead.size());
    trailer[1] = static_cast<std::uint8_t>(lead.size() >> 8);
    out.insert(out.end(), trailer.begin(), trailer.end());
    return out;
}

namespace {
std::string drain(int fd)
{
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<std::size_t>(n));
    close(fd);
    return text;
}
}  // namespace

process_result run_process(const std::vector<std::string>& args, const std::string& dir)
{
    // Standard output and error go to files, so neither pipe can fill while the other is read.
    std::FILE* out_file = std::tmpfile();
    std::FILE* err_file = std::tmpfile();
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (chdir(dir.c_str()) != 0)
            _exit(120);
        dup2(fileno(out_file), STDOUT_FILENO);
        dup2(fileno(err_file), STDERR_FILENO);
        execv(argv[0], argv.data());
        _exit(121);
    }
    int wait_status = 0;
    waitpid(pid, &wait_status, 0);
    process_result result;
    if (WIFEXITED(wait_status))
        result.status = WEXITSTATUS(wait_status);
    std::rewind(out_file);
    std::rewind(err_file);
    result.out = drain(dup(fileno(out_file)));
    result.err = drain(dup(fileno(err_file)));
    std::fclose(out_file);
    std::fclose(err_file);
    return result;
}

temp_dir::temp_dir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "trovik-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path = pattern;
}

temp_dir::~temp_dir()
{
    std::error_code ignored;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path, ignored);
}

void write_file(const std::string& path, const bytes& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

bytes read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool file_exists(const std::string& path)
{
    return std::filesystem::exists(path);
}
