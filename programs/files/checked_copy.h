// SPDX-License-Identifier: MIT
// The copy of the checked bytes that a straight write reads, so that an input changed or cut
// between the check and the write cannot be half written over the old content.
#pragma once

#include "file_io.h"
#include "messages.h"
#include "output_file.h"

#include <functional>

// Whether two fstat results show the same file with the same size and times: a file that
// nothing changed in between.
bool unchanged(const struct stat& a, const struct stat& b);

// Makes copy an unnamed file in the folder of the output, for a copy that TMPDIR cannot hold.
failure spool_beside(file_descriptor& copy, const output_file& out);

// Runs check(to) with to the descriptor of an unnamed file the checking pass copies the block
// into: in TMPDIR (else /tmp), or where that cannot be made or filled (missing, not a folder,
// not writable, full, a file-size limit), in the output's own folder. Where neither can hold
// it, check(-1) reads the input alone, which the writing pass then reads again: only an input
// that cannot change in between, a regular file other than the output whose size and times
// fstat shows unchanged across the check. On success copy holds the copy, or -1 where the
// input is to be read again. The failure of check itself (a fault of the data, a failed read)
// is returned as it is; where no place serves, the first place's failure.
failure check_with_copy(file_descriptor& copy, const output_file& out, int input,
                        const std::function<failure(int)>& check);
