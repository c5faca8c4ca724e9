// SPDX-License-Identifier: MIT
// A packed file's block, loaded as far as its unpacked size can use it.
#pragma once

#include "big_buffer.h"
#include "file_io.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// The packed block as a program has it in memory: only the bytes its unpacked size can use.
struct loaded_block {
    std::uint64_t file_length = 0;
    unsigned offset = 0;
    const std::uint8_t* data = nullptr;
    std::size_t length = 0;
    stream_contents stream;             // for an input read to its end
    std::unique_ptr<held_buffer> held;  // for a file read where it lies
};

// Loads the block of the packed file open at fd, or returns the message for why not ("" when
// loaded): a regular file is read where its trailer and block lie, anything else to its end.
std::string load_block(int fd, loaded_block& block);
