// Chat pose tables that strain the table text, shared by the unit tests and the tests of the
// binary.
#pragma once

#include <string>

namespace qetpack::testing {

// Every stored encoding, with the texts that strain a line-based format: empty, spaces, tab,
// newline, " => ", NUL, invalid bytes, lone surrogates, repeated keys, both ignored words.
std::string awkward_table();

// 65,535 tokens and poses (the most a table holds), in three encodings, with repeated keys close
// by and far back.
std::string full_table();

}  // namespace qetpack::testing
