// SPDX-License-Identifier: MIT
#pragma once

#include "packer.h"

#include <cstddef>

namespace packing {

// Reports progress about once a MiB; the last report, of the whole size, comes from the caller.
struct progress_report {
    static constexpr std::size_t step = std::size_t{1} << 20;
    pack_progress call;
    void* context;
    std::size_t size;
    std::size_t next = step;
    void operator()(std::size_t done)
    {
        if (call != nullptr && done >= next && done < size) {
            call(context, done, size);
            next = done + step;
        }
    }
};

}  // namespace packing
