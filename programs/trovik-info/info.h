// SPDX-License-Identifier: MIT
// trovik-info: what is in each packed file named, and whether it is whole.
#pragma once

// Prints a header line, one line per file and, for several files, a total line on standard
// output. Returns 0 when every file is whole, 1 when any is damaged or unreadable, 2 on a usage
// error (no file named). It never writes a file.
int info_run(int argc, char** argv);
