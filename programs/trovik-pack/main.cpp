// SPDX-License-Identifier: MIT
#include "messages.h"
#include "pack_run.h"
#include "program_main.h"

#include <new>

namespace {

int guarded_run(int argc, char** argv)
{
    // Whatever allocation fails, the run ends with the message; the files are left as they were.
    try {
        return pack_run(argc, argv);
    } catch (const std::bad_alloc&) {
        return report(failure_of(failed::out_of_memory));
    }
}

}  // namespace

TROVIK_MAIN(guarded_run)
