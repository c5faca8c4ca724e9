// SPDX-License-Identifier: MIT
#include "machine_files.h"

#include <zlib.h>

#include <algorithm>

// Turns whatever files the machine holds into byte vectors of bounded size. files_under collects
// paths in a fixed order, gather concatenates their unpacked contents through append_file, and
// machine_corpus picks the directory for a name; for "mix" it calls itself once per part and
// interleaves the results. Failures are not reported: a walk that hits an error stops with the
// paths found so far, and a file that cannot be opened adds nothing. Callers therefore have to
// accept a shorter result, even an empty one.
std::vector<std::filesystem::path> files_under(const std::string& root, const std::vector<std::string>& endings)
{
    std::vector<std::filesystem::path> found;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(
             root, std::filesystem::directory_options::skip_permission_denied, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        // is_regular_file follows links, so a link to a file passes it and needs the second test.
        // A failed query skips just this entry, since increment sets error anew before the loop
        // tests it.
        if (!it->is_regular_file(error) || it->is_symlink(error))
            continue;
        const std::string name = it->path().string();
        for (const std::string& e : endings)
            if (name.size() >= e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0) {
                found.push_back(it->path());
                break;
            }
    }
    // Directory order is unspecified, and gather stops at a size, so the order decides which files
    // get in.
    std::sort(found.begin(), found.end());
    return found;
}

namespace {

// Appends a file, gzip-compressed ones unpacked, until out holds size bytes.
void append_file(std::vector<std::uint8_t>& out, const std::filesystem::path& path, std::size_t size)
{
    gzFile f = gzopen(path.c_str(), "rb");  // reads plain files as they are
    if (f == nullptr)
        return;
    std::uint8_t buffer[65536];
    int n;
    // gzread gives 0 at the end and -1 on an error, and both end the file. The last piece is cut
    // to fit: with 1000 bytes left to fill, a full 65536-byte read adds 1000.
    while (out.size() < size && (n = gzread(f, buffer, sizeof buffer)) > 0)
        out.insert(out.end(), buffer, buffer + std::min<std::size_t>(static_cast<std::size_t>(n), size - out.size()));
    gzclose(f);
}

}  // namespace

std::vector<std::uint8_t> gather(const std::vector<std::filesystem::path>& paths, std::size_t size)
{
    std::vector<std::uint8_t> out;
    out.reserve(size);
    for (const auto& p : paths) {
        if (out.size() >= size)
            break;
        append_file(out, p, size);
    }
    return out;
}

const std::vector<std::string>& machine_corpus_names()
{
    static const std::vector<std::string> names = {"doc", "headers", "exec", "mix"};
    return names;
}

std::vector<std::uint8_t> machine_corpus(const std::string& name, std::size_t size)
{
    if (name == "doc")
        return gather(files_under("/usr/share/doc", {""}), size);
    if (name == "headers")
        return gather(files_under("/usr/include", {""}), size);
    if (name == "exec")
        return gather(files_under("/usr/bin", {""}), size);
    if (name != "mix")
        return {};
    // A third of each, in turns of 1 MiB.
    constexpr std::size_t turn = std::size_t{1} << 20;
    // The extra turn covers the uneven end: for 64 MiB a third is 21.33 MiB, but after 21 full
    // rounds (63 MiB) the first part has to give a 22nd whole turn.
    const std::vector<std::uint8_t> parts[] = {machine_corpus("doc", size / 3 + turn),
                                               machine_corpus("headers", size / 3 + turn),
                                               machine_corpus("exec", size / 3 + turn)};
    std::vector<std::uint8_t> out;
    out.reserve(size);
    for (std::size_t at = 0; out.size() < size; at += turn) {
        bool any = false;
        for (const auto& part : parts) {
            // All parts share one offset, so a part that runs out drops from the rotation while
            // the others go on.
            if (at >= part.size() || out.size() >= size)
                continue;
            const std::size_t n = std::min({turn, part.size() - at, size - out.size()});
            out.insert(out.end(), part.begin() + static_cast<long>(at), part.begin() + static_cast<long>(at + n));
            any = true;
        }
        if (!any)
            break;
    }
    return out;
}
