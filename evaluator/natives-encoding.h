// Shared pieces of the encoding natives (evaluator/natives-encoding.cpp) that the checksum and
// compression natives of the services and the unit tests reach.
#pragma once

#include "core/cell.h"

#include <cstddef>
#include <cstdint>

namespace kel {

// The characters enbase sets aside for n input bytes in base 2, 16, 58 or 64, computed in 64 bits
// so that nothing wraps: -1 for any other base. A result above 0xFFFFFFFF does not fit a string,
// and enbase raises too-long for it.
int64_t enbase_capacity(int32_t base, uint64_t n);
constexpr uint64_t ENBASE_MAX_CAPACITY = 0xFFFFFFFFull;

// The bytes of a binary from its index (its address is good until the next allocation).
struct Bytes {
    const uint8_t* p;
    size_t n;
};
Bytes bytes_of(Cell* bin);

// Pushes the value's bytes as a binary: a binary as it is, a text as its UTF-8 bytes. With
// read_file a file! is read whole instead.
Cell* push_bytes(const Cell* value, bool read_file = false);

} // namespace kel
