// SPDX-License-Identifier: MIT
// The inputs whose packed sizes at every level are recorded in tests/packed_sizes.csv, so that
// a change that costs ratio is seen: generated corpora, small files kept in testing/fixtures,
// and one input longer than a segment. The table records a digest of each packed block too, so
// that a machine that packs other bytes of the same size (another byte order) is seen as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The fixtures' names, in the table's order.
const std::vector<std::string> &size_fixture_names();

// The named fixture's bytes; source_dir is the project's top directory (for the kept files).
// Throws std::runtime_error for an unknown name or a kept file that cannot be read.
std::vector<std::uint8_t> size_fixture(const std::string &name, const std::string &source_dir);

// A digest of a packed block (64-bit FNV-1a, 16 hex digits): blocks that differ in any byte
// have different digests but for a chance of about 2^-64.
std::string block_digest(const std::vector<std::uint8_t> &block);

// One line of the table: "fixture,level,input bytes,packed bytes,digest".
std::string size_line(const std::string &fixture, int level, std::size_t input, const std::vector<std::uint8_t> &block);
