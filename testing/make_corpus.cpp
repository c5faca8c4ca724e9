// SPDX-License-Identifier: MIT
// Writes a corpus to a file: make_corpus NAME SIZE_MIB FILE
#include "corpus.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: make_corpus prose|source|binary|runs|random SIZE_MIB FILE\n");
        return 2;
    }
    const auto data = make_corpus(argv[1], std::strtoull(argv[2], nullptr, 10) << 20);
    std::FILE* f = std::fopen(argv[3], "wb");
    if (f == nullptr || data.empty() || std::fwrite(data.data(), 1, data.size(), f) != data.size() || std::fclose(f) != 0) {
        std::perror(argv[3]);
        return 1;
    }
    return 0;
}
