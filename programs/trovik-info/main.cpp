// SPDX-License-Identifier: MIT
#include "info.h"
#include "program_main.h"

TROVIK_MAIN(info_run)
