// Compression codecs over plain byte buffers: the runtime's own LZ77 format, and deflate with
// its zlib and gzip frames. Nothing here touches collector memory, so input and output may be
// series buffers as long as no collector allocation happens during the call.
//
// LZ77 (lz77.cpp). A compressed buffer is an 8-byte header (little-endian: the number of bytes
// after the header, then the uncompressed size) followed by blocks; each block is a 4-byte length
// L (1 to 1048576) and a bit stream producing exactly L bytes, padded to a whole byte. Matches
// never reach into an earlier block.
//
// Deflate (deflate.cpp, inflate.cpp). The five codec entries share one call shape:
//     status = codec(output, &size, input, input_length)
// On entry size holds the output capacity, on return the number of bytes produced (or, with
// status 1, the number that would have been produced: decoders keep counting without storing
// past the capacity, so a null output with capacity 0 asks for the size; a null output counts as
// capacity 0 whatever the size word says; bytes past the produced ones, within the capacity,
// may be overwritten). The encoder writes one
// fixed-Huffman block; the decoder reads stored, fixed and dynamic blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

namespace kel {

// ---- LZ77 ----

constexpr size_t LZ_MIN_INPUT = 128;        // shorter input is not compressed
constexpr size_t LZ_BLOCK = 1048576;       // uncompressed bytes per block at most
constexpr size_t LZ_HEADER = 8;

// Compresses len bytes into dst, which holds at least len bytes. Returns the total compressed
// size (header included), or -1 when the input is shorter than LZ_MIN_INPUT bytes, longer than a
// 32-bit size, or would not compress into len bytes.
int64_t lz_compress(const uint8_t* src, size_t len, uint8_t* dst);

// Decompresses the in_len bytes at in. Returns a malloc'd buffer of (uncompressed size + 8)
// bytes holding the uncompressed data and stores the uncompressed size in *out_size (when not
// null), or returns null on malformed input: a block length outside 1..1048576, a match reaching
// before its block or past its end, blocks that do not add up to the header's byte count or
// uncompressed size, a read past the input, or an uncompressed size larger than the input could
// encode (refused before allocating).
uint8_t* lz_decompress(const uint8_t* in, size_t in_len, size_t* out_size);

// ---- deflate, zlib, gzip ----

enum CodecStatus : int {
    CODEC_OK = 0,
    CODEC_SHORT = 1,        // output too small; size tells how much was or would be produced
    CODEC_BAD_DATA = 2,      // framing, checksum, length or code-table error; truncated input
    CODEC_STORED_PAST_END = 3,// a stored block runs past the input
    CODEC_BLOCK_TYPE3 = 4,   // reserved block type
    CODEC_FAR_DISTANCE = 5,  // a distance reaches before the output start
};

int deflate_compress(uint8_t* out, size_t* size, const uint8_t* in, size_t len);
int inflate_decompress(uint8_t* out, size_t* size, const uint8_t* in, size_t len);
int zlib_compress(uint8_t* out, size_t* size, const uint8_t* in, size_t len);
int zlib_decompress(uint8_t* out, size_t* size, const uint8_t* in, size_t len);
int gzip_compress(uint8_t* out, size_t* size, const uint8_t* in, size_t len);
int gzip_decompress(uint8_t* out, size_t* size, const uint8_t* in, size_t len);

// The deflate encoder's worst-case output for len input bytes, without framing: every byte a
// 9-bit literal, plus the block header and the end-of-block code.
constexpr size_t deflate_bound(size_t len) { return len + len / 8 + 3; }
constexpr size_t ZLIB_OVERHEAD = 6;
constexpr size_t GZIP_OVERHEAD = 18;

enum class CodecMethod { Deflate, Zlib, Gzip };

// Growing-output forms: run the codec into out, sized to what it produces. A decoder starts
// from a capacity guessed from the input and enlarges out as it produces bytes, decoding the
// stream once. When the output would pass limit bytes nothing more is allocated: the status is
// 1, out is left empty and *size holds the full size. Other statuses are returned as the codec
// gave them (out empty). *size, when not null, receives the produced or needed size. first, when
// not 0, is the first capacity of a decoder's output (the size the caller expects) instead of
// the guess.
int codec_compress(CodecMethod method, const uint8_t* in, size_t len, std::vector<uint8_t>& out,
                   size_t limit = SIZE_MAX, size_t* size = nullptr);
int codec_decompress(CodecMethod method, const uint8_t* in, size_t len, class CodecOutput& out,
                     size_t limit = SIZE_MAX, size_t* size = nullptr, size_t first = 0);

// The output of codec_decompress: a malloc'd buffer enlarged with realloc as bytes are produced,
// so that a large output is remapped rather than copied as it grows, and never filled first.
class CodecOutput {
public:
    CodecOutput() = default;
    CodecOutput(const CodecOutput&) = delete;
    CodecOutput& operator=(const CodecOutput&) = delete;
    ~CodecOutput() { std::free(data_); }
    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear() { size_ = 0; }
    // n bytes, the first min(n, size()) kept, the others undefined; std::bad_alloc when memory
    // runs out.
    void resize(size_t n) {
        if (n > capacity_) {
            void* p = std::realloc(data_, n);
            if (!p) throw std::bad_alloc();
            data_ = static_cast<uint8_t*>(p);
            capacity_ = n;
        }
        size_ = n;
    }

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

} // namespace kel
