// SPDX-License-Identifier: MIT
// The whole run of trovik-pack: read the input (and a template), pack, write the packed file.
#pragma once

// Returns the exit status: 0 written, 1 no arguments, -1 failed.
int pack_run(int argc, char** argv);
