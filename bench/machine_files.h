// SPDX-License-Identifier: MIT
// Inputs gathered from the files of the machine the benchmark runs on, as a user's files would
// be: documentation text, C headers, executables and the three interleaved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// The regular files (not links) under root whose names end in one of the endings ("" for any),
// in path order.
std::vector<std::filesystem::path> files_under(const std::string& root, const std::vector<std::string>& endings);

// The files' bytes one after another, gzip-compressed ones unpacked, up to size bytes.
std::vector<std::uint8_t> gather(const std::vector<std::filesystem::path>& paths, std::size_t size);

// The names of the machine's inputs: "doc" (/usr/share/doc, compressed documents unpacked),
// "headers" (/usr/include), "exec" (/usr/bin) and "mix" (the three in turns of 1 MiB).
const std::vector<std::string>& machine_corpus_names();

// size bytes of the named input, or fewer when the machine has fewer.
std::vector<std::uint8_t> machine_corpus(const std::string& name, std::size_t size);
