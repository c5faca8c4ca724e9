// SPDX-License-Identifier: MIT
// Prints the table of packed sizes and digests that tests/packed_sizes.csv records:
//   size_table SOURCE_DIR > SOURCE_DIR/tests/packed_sizes.csv
// Written on x86-64: other machines are held to the same bytes.
#include "compress/packer.h"
#include "size_fixtures.h"

#include <cstdio>
#include <exception>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: size_table SOURCE_DIR\n");
        return 2;
    }
    try {
        std::printf("fixture,level,input,packed,digest\n");
        for (const std::string &name : size_fixture_names()) {
            const auto data = size_fixture(name, argv[1]);
            for (int level = fastest_level; level <= best_level; ++level)
                std::printf("%s\n", size_line(name, level, data.size(), pack_block(data.data(), data.size(), level)).c_str());
        }
    }
    catch (const std::exception &e) {
        std::fprintf(stderr, "size_table: %s\n", e.what());
        return 1;
    }
    return 0;
}
