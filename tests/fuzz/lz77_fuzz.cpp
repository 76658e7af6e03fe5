// Fuzz target: any bytes as an LZ77 compressed buffer. Decoding must refuse or succeed without
// touching memory outside its buffers; what decodes is compressed again (when long enough and
// compressible) and must come back the same. Some inputs are also compressed themselves and must
// round-trip.
#include "services/checksum.h"
#include "services/compress.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void round_trip(const uint8_t* data, size_t size) {
    if (size < kel::LZ_MIN_INPUT) return;
    std::vector<uint8_t> packed(size);
    const int64_t n = kel::lz_compress(data, size, packed.data());
    if (n < 0) return;
    if (size_t(n) > size) __builtin_trap();
    size_t out_size = 0;
    uint8_t* back = kel::lz_decompress(packed.data(), size_t(n), &out_size);
    if (!back || out_size != size || std::memcmp(back, data, size) != 0) __builtin_trap();
    std::free(back);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 16)) return 0;
    std::vector<uint8_t> in(data, data + size);
    size_t out_size = 0;
    uint8_t* out = kel::lz_decompress(in.data(), in.size(), &out_size);
    if (out) {
        round_trip(out, out_size);
        std::free(out);
    }
    // The encoder's tables take milliseconds to set up under the sanitizers: the input itself is
    // compressed for one input in eight, chosen by its contents so that a crash reproduces.
    if (kel::crc32(in.data(), in.size()) % 8 == 0) round_trip(in.data(), in.size());
    return 0;
}
