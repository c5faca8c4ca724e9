// SPDX-License-Identifier: MIT
// Deterministic test corpora, the same bytes on every machine: prose, source code,
// executable-like binary, long runs and incompressible bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The corpus names: "prose", "source", "binary", "runs", "random".
const std::vector<std::string>& corpus_names();

// size bytes of the named corpus; empty for an unknown name.
std::vector<std::uint8_t> make_corpus(const std::string& name, std::size_t size);
