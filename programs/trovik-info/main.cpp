// SPDX-License-Identifier: MIT
#include "info.h"

// Passes the command line to info_run, whose result becomes the exit status.
int main(int argc, char** argv)
{
    return info_run(argc, argv);
}
