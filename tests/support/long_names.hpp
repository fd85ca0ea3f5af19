// Certificate names of a chosen length that the domain rules take, for the tests of folder names
// at the edge of the 255-byte limit of a file name.
#pragma once

#include <cstddef>
#include <string>

namespace ombri::test {

// A name of `length` bytes (at most 253): labels of 62 letters and a last one of at most 63, under the
// test top-level domain "test". Names of one length are the same; `letter` sets them apart.
std::string name_of_length(std::size_t length, char letter = 'a');

}  // namespace ombri::test
