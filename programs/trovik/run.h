// SPDX-License-Identifier: MIT
// The whole run of trovik: options, the packed file's trailer and block, decoding, the output.
#pragma once

// Runs trovik on its arguments and returns the exit status: 0 done, 1 no arguments, -1 failed.
int run(int argc, char** argv);
