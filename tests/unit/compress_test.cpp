// The compression codecs and checksums: CRC-32 and Adler-32 vectors; the LZ77 format's exact
// output, block layout, round trips and refusal of malformed input; deflate, zlib and gzip against
// zlib (the system library, used here only as an oracle) in both directions, hand-made streams
// for every decoder error, truncation, concatenated gzip members, output counted past the
// capacity (beyond 4 GiB too) and the growing-output entries.
#include "services/checksum.h"
#include "services/compress.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace kel;

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the characters only, with no terminating NUL.
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Writes two uppercase hex digits per byte, high nibble first, so {0x1F, 0x8B} becomes "1F8B".
std::string to_hex(const uint8_t* p, size_t n) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}
std::string to_hex(const Bytes& b) { return to_hex(b.data(), b.size()); }

// Keeps the low 8 bits of each mt19937 draw; the same seed always gives the same bytes, so
// failures reproduce.
Bytes random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out) b = uint8_t(rng());
    return out;
}

// Words from a small vocabulary with punctuation and line breaks: compressible like prose.
Bytes text_corpus(size_t n, uint32_t seed) {
    static const char* words[] = {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog",
                                  "compression", "stream", "block", "window", "of", "a", "and",
                                  "value", "series", "context", "binding", "Kel", "runtime", "42"};
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) {
        // About one word in 13 is followed by ".\n" instead of a space.
        s += words[rng() % (sizeof words / sizeof *words)];
        s += rng() % 13 == 0 ? ".\n" : " ";
    }
    // Cuts to exactly n bytes, possibly in the middle of a word.
    s.resize(n);
    return bytes_of(s);
}

// Records of little-endian counters, small floats and sparse noise: typical binary data.
Bytes binary_corpus(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out;
    // Each 12-byte record is a counter i * 7, the float (i % 100) / 8 and a noise word that is
    // nonzero in about one record in five, all copied in host byte order.
    for (uint32_t i = 0; out.size() < n; i++) {
        uint32_t v = i * 7;
        float f = float(i % 100) / 8.0f;
        uint8_t rec[12];
        std::memcpy(rec, &v, 4);
        std::memcpy(rec + 4, &f, 4);
        uint32_t noise = rng() % 5 == 0 ? rng() : 0;
        std::memcpy(rec + 8, &noise, 4);
        out.insert(out.end(), rec, rec + 12);
    }
    // Cuts the last record so the result is exactly n bytes.
    out.resize(n);
    return out;
}

struct CorpusItem {
    const char* name;
    Bytes data;
};

const std::vector<CorpusItem>& corpus() {
    // Built once on the first call and shared by every test, so the 1 MiB inputs are generated a
    // single time; the list runs from empty and tiny inputs to text, binary, random, zeros and two
    // 1 MiB inputs.
    static const std::vector<CorpusItem> items = [] {
        std::vector<CorpusItem> v;
        v.push_back({"empty", {}});
        v.push_back({"one byte", {0x5A}});
        v.push_back({"three bytes", bytes_of("aaa")});
        v.push_back({"short text", bytes_of("Hello, hello, hello world! Hello world.")});
        v.push_back({"text", text_corpus(100000, 1)});
        v.push_back({"binary", binary_corpus(70000, 2)});
        v.push_back({"random", random_bytes(70000, 3)});
        v.push_back({"zeros", Bytes(300000, 0)});
        v.push_back({"text MiB", text_corpus(1 << 20, 4)});
        v.push_back({"random MiB", random_bytes(1 << 20, 5)});
        return v;
    }();
    return items;
}

// ---- zlib as oracle ----

// window_bits: -15 raw deflate, 15 zlib, 31 gzip.
Bytes zlib_deflate(const Bytes& in, int level, int window_bits, int strategy = Z_DEFAULT_STRATEGY) {
    z_stream z{};
    // memLevel 8 with the given strategy; window_bits picks the framing as the comment above
    // lists.
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, strategy), Z_OK);
    // deflateBound sizes the output for the worst case, so one Z_FINISH call must finish the
    // stream.
    Bytes out(deflateBound(&z, uLong(in.size())));
    z.next_in = const_cast<Bytes::value_type*>(in.data());
    z.avail_in = uInt(in.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

Bytes zlib_inflate(const Bytes& in, int window_bits, size_t expected_size) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, window_bits), Z_OK);
    // One byte beyond the expected size, so output longer than expected is kept and fails the
    // caller's comparison instead of being cut to fit.
    Bytes out(expected_size + 1);
    z.next_in = const_cast<Bytes::value_type*>(in.data());
    z.avail_in = uInt(in.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    // All input must be consumed: trailing bytes after the stream count as a failure.
    EXPECT_EQ(z.avail_in, 0u);
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

// ---- running our codecs on exact-size buffers, so that a read past the input is caught ----

using Codec = int (*)(uint8_t*, size_t*, const uint8_t*, size_t);

// status is the codec's return; size is the size the codec wrote back, which can exceed the
// capacity.
struct Outcome {
    int status;
    size_t size;
    Bytes out;   // the stored bytes: min(size, capacity)
};

Outcome run(Codec codec, const Bytes& in, size_t cap) {
    // The input is copied to a heap block of exactly its size (one byte when empty, with a length
    // of 0 passed), so a read past the input lands outside the block.
    std::unique_ptr<uint8_t[]> input(new uint8_t[in.size() ? in.size() : 1]);
    if (!in.empty()) std::memcpy(input.get(), in.data(), in.size());
    // An output capacity of 0 passes a null pointer.
    std::unique_ptr<uint8_t[]> out(cap ? new uint8_t[cap] : nullptr);
    // size goes in as the capacity and comes back as the size the whole output needs.
    size_t size = cap;
    int status = codec(out.get(), &size, input.get(), in.size());
    Outcome r{status, size, {}};
    // Only min(size, cap) bytes were written, since size may report more than the buffer holds.
    r.out.assign(out.get(), out.get() + std::min(size, cap));
    return r;
}

// Pairs our encoder and decoder for one framing with the zlib window_bits that selects the same
// framing in the oracle, and the bytes that framing adds to deflate_bound.
struct Framing {
    const char* name;
    Codec compress, decompress;
    int window_bits;
    size_t overhead;
};
// Later tests pick framings by position: 0 raw deflate, 1 zlib, 2 gzip, in the same order as their
// CodecMethod arrays.
const Framing FRAMINGS[] = {
    {"deflate", deflate_compress, inflate_decompress, -15, 0},
    {"zlib", zlib_compress, zlib_decompress, 15, ZLIB_OVERHEAD},
    {"gzip", gzip_compress, gzip_decompress, 31, GZIP_OVERHEAD},
};

Bytes ours(Codec compress, const Bytes& in) {
    // One capacity, deflate_bound plus GZIP_OVERHEAD, is given for every framing; any status other
    // than CODEC_OK fails the test.
    Outcome r = run(compress, in, deflate_bound(in.size()) + GZIP_OVERHEAD);
    EXPECT_EQ(r.status, CODEC_OK);
    return r.out;
}

// ---- bit-level writer for hand-made streams (least-significant bit first) ----

struct Bits {
    Bytes bytes;
    // acc holds the pending bits not yet in a whole byte, n how many there are; n stays below 8
    // between calls.
    uint64_t acc = 0;
    unsigned n = 0;
    void put(uint32_t v, unsigned k) {
        // The mask is built in 64 bits so that k = 32, used by the code-length tests, keeps all 32
        // bits instead of shifting a 32-bit 1 by 32. With n = 3, put(5, 3) places 0b101 at bits 3
        // to 5.
        acc |= uint64_t(v & ((uint64_t(1) << k) - 1)) << n;
        n += k;
        // Whole bytes leave acc lowest first, so the first bit put is bit 0 of the first byte.
        for (; n >= 8; n -= 8, acc >>= 8) bytes.push_back(uint8_t(acc));
    }
    // A Huffman code goes most-significant bit first.
    void code(uint32_t c, unsigned len) {
        uint32_t r = 0;
        // Reverses the low len bits, so put, which sends the lowest bit first, sends the code's
        // top bit first: c = 0b110 with len 3 becomes 0b011.
        for (unsigned i = 0; i < len; i++) r |= ((c >> i) & 1) << (len - 1 - i);
        put(r, len);
    }
    // Pads with zero bits to the next byte boundary, as a stored block header needs.
    void align() { if (n) put(0, 8 - n); }
    Bytes done() { align(); return bytes; }
};

// Canonical codes for a list of code lengths.
std::vector<uint32_t> canonical(const std::vector<uint8_t>& lengths) {
    uint32_t count[16] = {}, next[16] = {};
    for (uint8_t l : lengths) count[l]++;
    // Unused symbols (length 0) must not move the first code of length 1.
    count[0] = 0;
    // Each length's first code follows the last code of the shorter lengths, doubled. Lengths {2,
    // 1, 3, 3}: next[1] = 0, next[2] = (0 + 1) << 1 = 2, next[3] = (2 + 1) << 1 = 6, giving codes
    // 2, 0, 6, 7.
    for (int l = 1, code = 0; l < 16; l++) { code = (code + count[l - 1]) << 1; next[l] = code; }
    std::vector<uint32_t> codes(lengths.size());
    for (size_t s = 0; s < lengths.size(); s++)
        if (lengths[s]) codes[s] = next[lengths[s]]++;
    return codes;
}

// The order in which a dynamic block header lists the 19 code-length code lengths, each in 3 bits.
constexpr uint8_t CLEN_ORDER[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// A dynamic block header. The lengths are sent with the code-length code clen, one symbol each,
// unless seq gives the (symbol, extra bits) to send instead.
struct Dynamic {
    // lit and dist hold a code length per symbol; their sizes set HLIT (size - 257) and HDIST
    // (size - 1), so lit needs 257 to 286 entries and dist at least one.
    std::vector<uint8_t> lit, dist;
    // Lengths of the code-length code's 19 symbols, indexed by symbol, not by CLEN_ORDER position.
    std::vector<uint8_t> clen = std::vector<uint8_t>(19, 0);
    std::vector<std::pair<int, uint32_t>> seq;
    // Filled by header; literal and distance read them, so header must be called first.
    std::vector<uint32_t> lit_codes, dist_codes;

    void header(Bits& b, bool final) {
        // BFINAL, then BTYPE 2 for a dynamic block.
        b.put(final, 1);
        b.put(2, 2);
        b.put(uint32_t(lit.size() - 257), 5);
        b.put(uint32_t(dist.size() - 1), 5);
        b.put(15, 4);   // all 19 code-length code lengths
        for (uint8_t s : CLEN_ORDER) b.put(clen[s], 3);
        std::vector<uint32_t> cc = canonical(clen);
        if (seq.empty()) {
            for (uint8_t l : lit) b.code(cc[l], clen[l]);
            for (uint8_t l : dist) b.code(cc[l], clen[l]);
        } else {
            // Repeat symbols carry their extra bits right after the code: 2 bits for 16, 3 for 17
            // and 7 for 18.
            for (auto [sym, extra] : seq) {
                b.code(cc[sym], clen[sym]);
                if (sym == 16) b.put(extra, 2);
                if (sym == 17) b.put(extra, 3);
                if (sym == 18) b.put(extra, 7);
            }
        }
        // The codes are computed from the lengths as given, even when seq sent something else, so
        // hand-made bad headers can still be built.
        lit_codes = canonical(lit);
        dist_codes = canonical(dist);
    }
    void literal(Bits& b, int sym) { b.code(lit_codes[sym], lit[sym]); }
    void distance(Bits& b, int sym) { b.code(dist_codes[sym], dist[sym]); }
};

// Fixed-code symbols.
void fixed_lit(Bits& b, int s) {
    // The fixed code's four ranges: 0 to 143 in 8 bits from 0x30, 144 to 255 in 9 bits from 0x190,
    // 256 to 279 in 7 bits from 0 and 280 to 287 in 8 bits from 0xC0; 'a' (97) is 0x91 in 8 bits.
    if (s < 144) b.code(0x30 + s, 8);
    else if (s < 256) b.code(0x190 + s - 144, 9);
    else if (s < 280) b.code(s - 256, 7);
    else b.code(0xC0 + s - 280, 8);
}

// ---- LZ77 stream reader and writer for the tests ----

struct LzToken {
    // A match has length 3 to 566 and distance 1 to 262144, the bounds lz_parse can decode.
    uint32_t length;     // 1 with distance 0: a literal
    uint32_t distance;
    bool operator==(const LzToken&) const = default;
};
struct LzBlock {
    // The number of bytes the block decodes to, read from its 4-byte header.
    uint32_t length;
    std::vector<LzToken> tokens;
};

// Splits a compressed buffer into its blocks and tokens (the decoder's view, without copying).
std::vector<LzBlock> lz_parse(const Bytes& c) {
    // Reads a little-endian 32-bit word. The buffer starts with the body's byte count and the
    // total size (skipped here); blocks start at offset 8, each a length word then its bits.
    auto le32 = [&](size_t p) { return uint32_t(c[p]) | c[p + 1] << 8 | c[p + 2] << 16 | uint32_t(c[p + 3]) << 24; };
    std::vector<LzBlock> blocks;
    size_t p = 8, end = 8 + le32(0);
    while (p < end) {
        LzBlock blk{le32(p), {}};
        p += 4;
        size_t bit = 0;
        auto get = [&](unsigned k) {
            uint32_t v = 0;
            // c.at throws on a read past the buffer, so a short stream fails the test instead of
            // reading beyond it.
            for (unsigned i = 0; i < k; i++, bit++) v |= uint32_t((c.at(p + bit / 8) >> (bit % 8)) & 1) << i;
            return v;
        };
        uint32_t made = 0;
        while (made < blk.length) {
            // Flag bit 0: a literal, whose 8 bits are skipped since only the token shape is kept.
            if (!get(1)) { get(8); blk.tokens.push_back({1, 0}); made++; continue; }
            uint32_t n;
            // The count of 0 bits before the first 1 chooses the range: 0 to 3, 4 to 7, 8 to 11,
            // 12 to 19, 20 to 51, and after five 0 bits 52 plus 9 bits, at most 563, so a length
            // of at most 566.
            if (get(1)) n = get(2);
            else if (get(1)) n = 4 + get(2);
            else if (get(1)) n = 8 + get(2);
            else if (get(1)) n = 12 + get(3);
            else if (get(1)) n = 20 + get(5);
            else n = 52 + get(9);
            // A 4-bit k of 0 gives d in 3 bits; otherwise d = 2^(k+2) plus k + 2 bits. k = 15
            // reaches d = 262143, distance 262144.
            uint32_t k = get(4), d = k == 0 ? get(3) : (1u << (k + 2)) + get(k + 2);
            blk.tokens.push_back({n + 3, d + 1});
            made += n + 3;
        }
        // Each block's bits are padded to a whole byte before the next block.
        p += (bit + 7) / 8;
        blocks.push_back(std::move(blk));
    }
    return blocks;
}

void lz_put_literal(Bits& b, uint8_t byte) { b.put(0, 1); b.put(byte, 8); }
void lz_put_match(Bits& b, uint32_t length, uint32_t distance) {
    b.put(1, 1);
    uint32_t n = length - 3;
    // Writes the prefixes lz_parse reads: put(2, 2) sends 0 then 1, put(16, 5) four 0s then 1,
    // put(0, 5) five 0s.
    if (n < 4) { b.put(1, 1); b.put(n, 2); }
    else if (n < 8) { b.put(2, 2); b.put(n - 4, 2); }
    else if (n < 12) { b.put(4, 3); b.put(n - 8, 2); }
    else if (n < 20) { b.put(8, 4); b.put(n - 12, 3); }
    else if (n < 52) { b.put(16, 5); b.put(n - 20, 5); }
    else { b.put(0, 5); b.put(n - 52, 9); }
    uint32_t d = distance - 1;
    if (d < 8) { b.put(0, 4); b.put(d, 3); return; }
    // j is the position of d's top bit, at least 3 here. Distance 3000: d = 2999, j = 11, k = 9
    // and extra 2999 - 2048 = 951 in 11 bits.
    unsigned j = 31 - unsigned(__builtin_clz(d));
    b.put(j - 2, 4);
    b.put(d - (1u << j), j);
}

void put_le32(Bytes& b, uint32_t v) {
    // Little-endian, lowest byte first.
    for (int i = 0; i < 4; i++) b.push_back(uint8_t(v >> (8 * i)));
}

// A compressed buffer from blocks given as (length, bit stream); header words as given or summed.
Bytes lz_buffer(const std::vector<std::pair<uint32_t, Bytes>>& blocks, int64_t body = -1,
                int64_t total = -1) {
    // body is the byte count of the block area (block headers and bits) and total the sum of block
    // lengths; -1 computes them, other values forge a header.
    Bytes b;
    uint32_t sum_len = 0;
    for (auto& [len, bits] : blocks) {
        put_le32(b, len);
        b.insert(b.end(), bits.begin(), bits.end());
        sum_len += len;
    }
    Bytes out;
    put_le32(out, body < 0 ? uint32_t(b.size()) : uint32_t(body));
    put_le32(out, total < 0 ? sum_len : uint32_t(total));
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

struct LzResult {
    bool ok;
    Bytes data;
};

LzResult lz_roundtrip_decode(const Bytes& c) {
    std::unique_ptr<uint8_t[]> in(new uint8_t[c.size() ? c.size() : 1]);
    if (!c.empty()) std::memcpy(in.get(), c.data(), c.size());
    // An arbitrary start value: the bytes compared are out[0, size) as the call leaves it.
    size_t size = 12345;
    uint8_t* out = lz_decompress(in.get(), c.size(), &size);
    if (!out) return {false, {}};
    LzResult r{true, Bytes(out, out + size)};
    // The decoder hands over a buffer that the caller releases with std::free.
    std::free(out);
    return r;
}

Bytes lz_compress_bytes(const Bytes& in) {
    // The output capacity is the input size: when the stream would not be smaller, lz_compress
    // returns -1 and this returns an empty vector, which the tests treat as failure.
    Bytes out(in.size());
    int64_t n = lz_compress(in.data(), in.size(), out.data());
    if (n < 0) return {};
    out.resize(size_t(n));
    return out;
}

} // namespace

// ================================ checksums ================================

TEST(Checksum, KnownVectors) {
    // Empty input gives each checksum's start value: 0 for CRC-32, 1 for Adler-32.
    struct Case {
        std::string data;
        uint32_t crc, adler;
    } cases[] = {
        {"", 0x00000000, 0x00000001},
        {"a", 0xE8B7BE43, 0x00620062},
        {"abc", 0x352441C2, 0x024D0127},
        {"123456789", 0xCBF43926, 0x091E01DE},
        {"Wikipedia", 0xADAAC02E, 0x11E60398},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339, 0x5BDC0FDA},
    };
    for (const auto& c : cases) {
        Bytes b = bytes_of(c.data);
        EXPECT_EQ(crc32(b.data(), b.size()), c.crc) << c.data;
        EXPECT_EQ(adler32(b.data(), b.size()), c.adler) << c.data;
    }
}

// Long inputs cross the sums' reduction runs and the CRC's eight-byte steps at every alignment;
// the same checksum must come out of one call, of pieces, and of zlib.
TEST(Checksum, LongInputsInPiecesAgainstZlib) {
    Bytes inputs[] = {random_bytes(1 << 20, 9), Bytes(100000, 0xFF), text_corpus(77777, 8)};
    for (const Bytes& in : inputs) {
        // 5551 and 5553 fall on each side of 5552 bytes, 7 is shorter than the eight-byte steps,
        // and size - 1 leaves an odd tail.
        for (size_t len : {in.size(), in.size() - 1, size_t(5551), size_t(5553), size_t(7)}) {
            uLong want_crc = ::crc32(0, in.data(), uInt(len));
            uLong want_adler = ::adler32(1, in.data(), uInt(len));
            EXPECT_EQ(kel::crc32(in.data(), len), want_crc) << len;
            EXPECT_EQ(kel::adler32(in.data(), len), want_adler) << len;
            // For len 7, cut is 3: 3 bytes in the first call and 4 continued by the update; the
            // guard keeps cut within len.
            size_t cut = len / 3 + 1;
            if (cut > len) cut = len;
            // Continuing from the first piece's result must equal one call over the whole length.
            EXPECT_EQ(crc32_update(kel::crc32(in.data(), cut), in.data() + cut, len - cut), want_crc);
            EXPECT_EQ(adler32_update(kel::adler32(in.data(), cut), in.data() + cut, len - cut),
                      want_adler);
        }
    }
}

// Every length around the 64-byte folding of the CRC (and its 16-byte steps and table tail), at
// every alignment, continued from a register that is not the initial one.
TEST(Checksum, CrcAtEveryLengthAndAlignment) {
    // 16 spare bytes let every offset 0 to 15 read 512 bytes.
    Bytes in = random_bytes(512 + 16, 21);
    for (size_t offset = 0; offset < 16; ++offset)
        for (size_t len = 0; len <= 512; ++len) {
            const uint8_t* p = in.data() + offset;
            ASSERT_EQ(kel::crc32(p, len), ::crc32(0, p, uInt(len))) << offset << " " << len;
            // An arbitrary non-initial register, so the update must not assume it starts from 0.
            ASSERT_EQ(crc32_update(0x12345678, p, len), ::crc32(0x12345678, p, uInt(len))) << offset << " " << len;
        }
}

// Adler-32's 16-byte steps at every length and alignment, and full runs of the largest bytes
// from the largest sums, where b comes closest to 2^32 before its reduction.
TEST(Checksum, AdlerAtEveryLengthAndAlignment) {
    Bytes in = random_bytes(512 + 16, 23), ones(3 * 5552 + 40, 0xFF);
    for (size_t offset = 0; offset < 16; ++offset)
        for (size_t len = 0; len <= 512; ++len) {
            const uint8_t* p = in.data() + offset;
            ASSERT_EQ(kel::adler32(p, len), ::adler32(1, p, uInt(len))) << offset << " " << len;
            // Each 16-bit half of 0xFFF0FFF0 is 65520, one below Adler-32's modulus 65521: the
            // largest sums a register can hold.
            ASSERT_EQ(adler32_update(0xFFF0FFF0, p, len), ::adler32(0xFFF0FFF0, p, uInt(len)))
                << offset << " " << len;
        }
    // All-0xFF runs at 5552, one past it, three runs plus 17 and the whole buffer, starting from
    // those largest sums.
    for (size_t len : {size_t(5552), size_t(5553), size_t(5552 * 3 + 17), ones.size()})
        EXPECT_EQ(adler32_update(0xFFF0FFF0, ones.data(), len), ::adler32(0xFFF0FFF0, ones.data(), uInt(len)))
            << len;
}

// ================================ LZ77 ================================

TEST(Lz77, ShortInputIsNotCompressed) {
    // 127 bytes are refused outright even though they repeat; 128 are the first size compressed.
    Bytes in(127, 'a');
    Bytes out(127);
    EXPECT_EQ(lz_compress(in.data(), in.size(), out.data()), -1);
    in.push_back('a');
    out.resize(128);
    EXPECT_GT(lz_compress(in.data(), in.size(), out.data()), 0);
}

TEST(Lz77, ExactBytesOfARun) {
    Bytes c = lz_compress_bytes(Bytes(128, 'a'));
    // Laid out as lz_parse reads it: body byte count, total size, the single block's length, then
    // that block's bits.
    EXPECT_EQ(to_hex(c), "08000000" "80000000" "80000000" "C2022400");
    LzResult d = lz_roundtrip_decode(c);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.data, Bytes(128, 'a'));
}

TEST(Lz77, RunIsALiteralThenLongestMatches) {
    Bytes c = lz_compress_bytes(Bytes(600, 'a'));
    auto blocks = lz_parse(c);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].length, 600u);
    // 600 = 1 literal + 566 + 33: after one literal, matches at distance 1 take the longest length
    // first.
    std::vector<LzToken> want = {{1, 0}, {566, 1}, {33, 1}};
    EXPECT_EQ(blocks[0].tokens, want);
    EXPECT_EQ(lz_roundtrip_decode(c).data, Bytes(600, 'a'));
}

TEST(Lz77, BlocksOfOneMebibyte) {
    // LZ_BLOCK is the largest block: one byte more starts a second block.
    Bytes one = text_corpus(LZ_BLOCK, 11);
    Bytes two = one;
    two.push_back('!');
    Bytes c1 = lz_compress_bytes(one), c2 = lz_compress_bytes(two);
    ASSERT_FALSE(c1.empty());
    ASSERT_FALSE(c2.empty());
    auto b1 = lz_parse(c1), b2 = lz_parse(c2);
    ASSERT_EQ(b1.size(), 1u);
    EXPECT_EQ(b1[0].length, LZ_BLOCK);
    ASSERT_EQ(b2.size(), 2u);
    EXPECT_EQ(b2[0].length, LZ_BLOCK);
    EXPECT_EQ(b2[1].length, 1u);
    // The lone byte of the second block is a literal even though it could match text in the first
    // block.
    EXPECT_EQ(b2[1].tokens, (std::vector<LzToken>{{1, 0}}));   // no match into the first block
    EXPECT_EQ(lz_roundtrip_decode(c1).data, one);
    EXPECT_EQ(lz_roundtrip_decode(c2).data, two);
}

// Matches of every length code and distances across the window, over several blocks.
TEST(Lz77, RoundTrips) {
    std::vector<Bytes> inputs = {Bytes(128, 0), text_corpus(200, 1), binary_corpus(300000, 2),
                                 text_corpus(3 * LZ_BLOCK + 1000, 3), Bytes(LZ_BLOCK + 5, 7)};
    // Far repeats: random blocks repeated at distances up to the window size.
    Bytes far = random_bytes(20000, 4);
    Bytes filler = text_corpus(262144 - 20000, 5);
    far.insert(far.end(), filler.begin(), filler.end());
    far.insert(far.end(), far.begin(), far.begin() + 20000);
    inputs.push_back(far);
    for (const Bytes& in : inputs) {
        Bytes c = lz_compress_bytes(in);
        ASSERT_FALSE(c.empty()) << in.size();
        // Each input must shrink; a return of -1 would already have failed above.
        EXPECT_LT(c.size(), in.size());
        LzResult d = lz_roundtrip_decode(c);
        ASSERT_TRUE(d.ok) << in.size();
        EXPECT_EQ(d.data, in) << in.size();
    }
    // the far copy was found, at the largest distance
    bool farthest = false;
    for (const auto& blk : lz_parse(lz_compress_bytes(far)))
        for (const auto& t : blk.tokens) farthest |= t.distance == 262144 && t.length == 566;
    EXPECT_TRUE(farthest);
}

TEST(Lz77, IncompressibleInputDoesNotFit) {
    Bytes in = random_bytes(5000, 6);
    Bytes out(in.size());
    // With capacity equal to the input size, random data cannot fit and is refused.
    EXPECT_EQ(lz_compress(in.data(), in.size(), out.data()), -1);
}

TEST(Lz77, MalformedInputIsRefused) {
    Bits lit_a;
    lz_put_literal(lit_a, 'a');
    Bits lit_match;   // "a" then 4 more: 5 bytes
    lz_put_literal(lit_match, 'a');
    lz_put_match(lit_match, 4, 1);
    Bits match_first;   // a match with nothing produced yet
    lz_put_match(match_first, 3, 1);
    // Block length 4, while the stream makes 1 + 5 = 6 bytes.
    Bits too_long;   // "a" then a match of 5: passes the block of 4
    lz_put_literal(too_long, 'a');
    lz_put_match(too_long, 5, 1);
    // After "ab" only two bytes exist, so distance 3 reaches before the output.
    Bits far;   // "ab" then distance 3
    lz_put_literal(far, 'a');
    lz_put_literal(far, 'b');
    lz_put_match(far, 3, 3);

    Bytes good = lz_buffer({{5, lit_match.done()}});
    // The control case: the same pieces well formed decode to "aaaaa".
    ASSERT_TRUE(lz_roundtrip_decode(good).ok);
    EXPECT_EQ(lz_roundtrip_decode(good).data, bytes_of("aaaaa"));

    Bytes two_blocks = lz_buffer({{1, lit_a.done()}, {5, lit_match.done()}});
    // Two blocks read back-to-back are accepted, so cross_block differs only in its match reaching
    // into the previous block.
    ASSERT_TRUE(lz_roundtrip_decode(two_blocks).ok);
    Bytes cross_block = lz_buffer({{1, lit_a.done()}, {3, match_first.done()}});

    Bytes big_block = lz_buffer({{5, lit_match.done()}});
    // Bytes 8 to 10 are the block length's low three bytes, byte 11 stays 0: 0x00100001 = 1048577,
    // one past 2^20.
    big_block[8] = 0x01; big_block[9] = 0x00; big_block[10] = 0x10;   // 1048577
    struct Case {
        const char* name;
        Bytes data;
    } cases[] = {
        {"shorter than the header", Bytes(7, 0)},
        {"block length 0", lz_buffer({{0, lit_a.done()}})},
        {"block length 1048577", big_block},
        {"match before the block start", lz_buffer({{3, match_first.done()}})},
        {"match into the previous block", cross_block},
        {"match past the block end", lz_buffer({{4, too_long.done()}})},
        {"distance past the output", lz_buffer({{5, far.done()}})},
        {"byte count beyond the input", lz_buffer({{5, lit_match.done()}}, 20)},
        {"byte count short of the blocks", lz_buffer({{1, lit_a.done()}, {5, lit_match.done()}}, 6)},
        {"total size above the blocks", lz_buffer({{5, lit_match.done()}}, -1, 6)},
        {"total size below the blocks", lz_buffer({{5, lit_match.done()}}, -1, 4)},
        {"total size beyond what the input can encode", lz_buffer({{5, lit_match.done()}}, -1, 0xFFFFFFF0)},
        {"block header cut", Bytes{6, 0, 0, 0, 5, 0, 0, 0, 5, 0}},
    };
    // Every case must fail; lz_roundtrip_decode reports failure as a null buffer from
    // lz_decompress.
    for (const auto& c : cases) EXPECT_FALSE(lz_roundtrip_decode(c.data).ok) << c.name;

    // Every proper prefix of a real stream (its header still claiming the whole) is refused.
    Bytes real = lz_compress_bytes(text_corpus(3000, 12));
    ASSERT_FALSE(real.empty());
    // Prefixes 0 to 7 cut even the 8-byte header; longer ones keep a header that claims bytes no
    // longer there.
    for (size_t n = 0; n < real.size(); n++)
        EXPECT_FALSE(lz_roundtrip_decode(Bytes(real.begin(), real.begin() + n)).ok) << n;
    // Bytes after the declared body are not part of the data.
    Bytes padded = real;
    // The body size in the header bounds the read, so one trailing byte changes nothing.
    padded.push_back(0xEE);
    EXPECT_EQ(lz_roundtrip_decode(padded).data, text_corpus(3000, 12));
}

// ================================ deflate ================================

TEST(Deflate, EmptyInput) {
    EXPECT_EQ(to_hex(ours(deflate_compress, {})), "0300");
    // The zlib frame is 78 01, the raw body, then the Adler-32 of empty input, 1, big-endian.
    EXPECT_EQ(to_hex(ours(zlib_compress, {})), "7801030000000001");
    // The gzip frame's trailer is a CRC-32 of 0 and a size of 0, as empty input gives.
    EXPECT_EQ(to_hex(ours(gzip_compress, {})), "1F8B08000000000004040300" "0000000000000000");
    for (const Framing& f : FRAMINGS) {
        // 16 bytes of room, and nothing may be written: size must come back 0.
        Outcome r = run(f.decompress, ours(f.compress, {}), 16);
        EXPECT_EQ(r.status, CODEC_OK) << f.name;
        EXPECT_EQ(r.size, 0u) << f.name;
    }
}

// Three identical bytes are all literals (no match starts before three bytes precede it): the
// block header, three 8-bit codes and the end code, exactly.
TEST(Deflate, ShortInputsAreLiterals) {
    Bytes in = bytes_of("aaa");
    Bits b;
    // BFINAL 1, then BTYPE 1 for fixed codes.
    b.put(1, 1);
    b.put(1, 2);
    for (int i = 0; i < 3; i++) fixed_lit(b, 'a');
    fixed_lit(b, 256);
    EXPECT_EQ(ours(deflate_compress, in), b.done());
}

// Our encoder's output read back by zlib, in all three framings.
TEST(Deflate, OursDecodedByZlib) {
    for (const auto& item : corpus()) {
        for (const Framing& f : FRAMINGS) {
            Bytes c = ours(f.compress, item.data);
            // No framing may exceed deflate_bound plus its overhead, the room ours gives every
            // framing.
            EXPECT_LE(c.size(), deflate_bound(item.data.size()) + f.overhead);
            EXPECT_EQ(zlib_inflate(c, f.window_bits, item.data.size()), item.data)
                << item.name << " " << f.name;
        }
    }
}

// zlib's output at every level and strategy read back by our decoders: stored, fixed and
// dynamic blocks.
TEST(Deflate, ZlibDecodedByOurs) {
    auto check = [](const Framing& f, const Bytes& c, const Bytes& want, const std::string& what) {
        // The capacity is exactly the expected size, so any extra output turns the status into
        // CODEC_SHORT.
        Outcome r = run(f.decompress, c, want.size());
        EXPECT_EQ(r.status, CODEC_OK) << what;
        EXPECT_EQ(r.size, want.size()) << what;
        EXPECT_TRUE(r.out == want) << what;
    };
    for (const auto& item : corpus()) {
        // Level 0 makes stored blocks, higher levels fixed or dynamic ones.
        for (int level = 0; level <= 9; level++)
            check(FRAMINGS[1], zlib_deflate(item.data, level, 15), item.data,
                  std::string(item.name) + " level " + std::to_string(level));
        for (int strategy : {Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED}) {
            check(FRAMINGS[0], zlib_deflate(item.data, 6, -15, strategy), item.data,
                  std::string(item.name) + " raw strategy " + std::to_string(strategy));
            check(FRAMINGS[2], zlib_deflate(item.data, 6, 31, strategy), item.data,
                  std::string(item.name) + " gzip strategy " + std::to_string(strategy));
        }
    }
    // The usual zlib header 78 9C.
    Bytes c = zlib_deflate(bytes_of("hello hello hello"), Z_DEFAULT_COMPRESSION, 15);
    EXPECT_EQ(c[0], 0x78);
    EXPECT_EQ(c[1], 0x9C);
    check(FRAMINGS[1], c, bytes_of("hello hello hello"), "78 9C");
}

// A stream with stored, fixed and dynamic blocks, cut anywhere before its end, never decodes.
TEST(Deflate, EveryProperPrefixFails) {
    Bytes text = text_corpus(800, 21), noise = random_bytes(150, 22);
    // Builds one stream from four segments with different settings: level 0 for stored blocks,
    // Z_FIXED for fixed codes, then noise and level 9 for dynamic ones; Z_FULL_FLUSH closes each
    // segment's blocks before the settings change.
    auto mixed = [&](int window_bits) {
        z_stream z{};
        deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
        Bytes out(20000);
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        auto feed = [&](const Bytes& in, int level, int strategy, int flush) {
            deflateParams(&z, level, strategy);
            z.next_in = const_cast<uint8_t*>(in.data());
            z.avail_in = uInt(in.size());
            deflate(&z, flush);
        };
        feed(text, 0, Z_DEFAULT_STRATEGY, Z_FULL_FLUSH);
        feed(text, 6, Z_FIXED, Z_FULL_FLUSH);
        feed(noise, 6, Z_DEFAULT_STRATEGY, Z_FULL_FLUSH);
        feed(text, 9, Z_DEFAULT_STRATEGY, Z_FINISH);
        out.resize(z.total_out);
        deflateEnd(&z);
        return out;
    };
    Bytes whole = text;
    whole.insert(whole.end(), text.begin(), text.end());
    whole.insert(whole.end(), noise.begin(), noise.end());
    whole.insert(whole.end(), text.begin(), text.end());
    // By hand, surely one block of each type: stored "abc", fixed "ab" and a match of 3 at
    // distance 3, dynamic "aa".
    Bits b;
    // BFINAL 0, BTYPE 0: a stored block, whose length words start at the next byte.
    b.put(0, 3);
    b.align();
    b.put(3, 16);
    // NLEN must be the complement of LEN: 0xFFFC for 3.
    b.put(0xFFFC, 16);
    for (char ch : std::string("abc")) b.put(uint8_t(ch), 8);
    // BFINAL 0, BTYPE 1: fixed codes.
    b.put(2, 3);
    fixed_lit(b, 'a');
    fixed_lit(b, 'b');
    fixed_lit(b, 257);
    // Length 3 (symbol 257) then distance code 2, distance 3, copying "cab" after "abcab".
    b.code(2, 5);
    fixed_lit(b, 256);
    Dynamic d;
    // HLIT 0; only 'a' and the end code get 1-bit codes, a complete code.
    d.lit.assign(257, 0);
    d.lit['a'] = 1;
    d.lit[256] = 1;
    d.dist = {1};
    // Only code-length symbols 0 and 1 are used, each with a 1-bit code.
    d.clen[0] = 1;
    d.clen[1] = 1;
    d.header(b, true);
    d.literal(b, 'a');
    d.literal(b, 'a');
    d.literal(b, 256);
    const Bytes hand_raw = b.done(), hand_out = bytes_of("abcabcabaa");
    auto framed = [&](const Framing& f) {
        Bytes s = hand_raw;
        const uint32_t adler = kel::adler32(hand_out.data(), hand_out.size());
        const uint32_t crc = kel::crc32(hand_out.data(), hand_out.size());
        // zlib: header 78 01, Adler-32 big-endian; gzip: a 10-byte header, then CRC-32 and length
        // little-endian; raw deflate stays bare.
        if (f.window_bits == 15) {
            s.insert(s.begin(), {0x78, 0x01});
            for (int i = 3; i >= 0; i--) s.push_back(uint8_t(adler >> (8 * i)));
        } else if (f.window_bits == 31) {
            s.insert(s.begin(), {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3});
            put_le32(s, crc);
            put_le32(s, uint32_t(hand_out.size()));
        }
        return s;
    };
    for (const Framing& f : FRAMINGS) {
        Outcome h = run(f.decompress, framed(f), 64);
        ASSERT_EQ(h.status, CODEC_OK) << f.name;
        ASSERT_EQ(h.out, hand_out) << f.name;
        for (const Bytes& stream : {mixed(f.window_bits), ours(f.compress, whole), framed(f)}) {
            // Only the hand-made stream decodes to hand_out; the other two hold whole.
            const Bytes& want = stream == framed(f) ? hand_out : whole;
            Outcome r = run(f.decompress, stream, want.size());
            ASSERT_EQ(r.status, CODEC_OK) << f.name;
            ASSERT_EQ(r.out, want) << f.name;
            // Every cut must report an error, neither success nor CODEC_SHORT, even with room for
            // the whole output.
            for (size_t n = 0; n < stream.size(); n++) {
                Outcome p = run(f.decompress, Bytes(stream.begin(), stream.begin() + n), whole.size());
                EXPECT_NE(p.status, CODEC_OK) << f.name << " prefix " << n;
                EXPECT_NE(p.status, CODEC_SHORT) << f.name << " prefix " << n;
            }
        }
    }
}

TEST(Deflate, DecoderErrors) {
    // a stored block "abc" (final), optionally damaged
    auto stored = [](uint16_t len, uint16_t nlen, const std::string& body) {
        // 0x01 is BFINAL 1 and BTYPE 0; LEN and NLEN follow, little-endian.
        Bytes b{0x01, uint8_t(len), uint8_t(len >> 8), uint8_t(nlen), uint8_t(nlen >> 8)};
        b.insert(b.end(), body.begin(), body.end());
        return b;
    };
    // A negative entry s sends distance code -s - 1 in 5 bits: -1 is code 0 (distance 1), -2 code
    // 1 (distance 2), -31 code 30. The second member is not used.
    auto fixed = [](std::initializer_list<std::pair<int, int>> syms) {   // (symbol, extra bits count) pairs
        Bits b;
        b.put(1, 1);
        b.put(1, 2);
        for (auto [s, dist] : syms) {
            if (s >= 0) fixed_lit(b, s);
            else { b.code(uint32_t(-s - 1), 5); (void)dist; }
        }
        return b.done();
    };
    // Dynamic blocks: the code-length code gives 0, 1, 2 and 16/17/18 2- or 3-bit codes.
    auto dyn_base = [] {
        Dynamic d;
        d.lit.assign(257, 0);
        d.lit['a'] = 1;
        d.lit[256] = 1;
        d.dist.assign(1, 1);
        // Lengths 2, 2, 3, 3 and 2 for symbols 0, 1, 16, 17 and 18 form a complete code: 3/4 + 2/8
        // = 1.
        d.clen[0] = 2; d.clen[1] = 2; d.clen[16] = 3; d.clen[17] = 3; d.clen[18] = 2;
        return d;
    };
    // Only the header is written, so each case fails inside the header or at the missing block
    // data.
    auto dyn_seq = [&](std::vector<std::pair<int, uint32_t>> seq) {
        Dynamic d = dyn_base();
        d.seq = std::move(seq);
        Bits b;
        d.header(b, true);
        return b.done();
    };
    auto dyn_lengths = [&](std::vector<uint8_t> lit, std::vector<uint8_t> dist, bool end_block) {
        Dynamic d = dyn_base();
        d.lit = std::move(lit);
        d.dist = std::move(dist);
        d.clen.assign(19, 0);
        // Four 2-bit codes for symbols 0 to 3, a complete code, so each literal or distance length
        // is sent as one symbol.
        d.clen[0] = 2; d.clen[1] = 2; d.clen[2] = 2; d.clen[3] = 2;
        Bits b;
        d.header(b, true);
        if (end_block) d.literal(b, 256);
        return b.done();
    };
    // 257 zero lengths: HLIT 0, with 'a' at 97 and the end code at 256.
    std::vector<uint8_t> lit257(257, 0);
    auto with = [&](std::initializer_list<std::pair<int, uint8_t>> set) {
        std::vector<uint8_t> v = lit257;
        for (auto [s, l] : set) v[size_t(s)] = l;
        return v;
    };
    struct Case {
        const char* name;
        Bytes data;
        int status;
        Bytes out;
    } cases[] = {
        {"stored", stored(3, 0xFFFC, "abc"), CODEC_OK, bytes_of("abc")},
        {"stored past the input", stored(4, 0xFFFB, "abc"), CODEC_STORED_PAST_END, {}},
        {"stored NLEN not the complement", stored(3, 0xFFFD, "abc"), CODEC_BAD_DATA, {}},
        {"stored header cut", Bytes{0x01, 3, 0, 0xFC}, CODEC_BAD_DATA, {}},
        {"block type 3", Bytes{0x07, 0}, CODEC_BLOCK_TYPE3, {}},
        {"empty input", Bytes{}, CODEC_BAD_DATA, {}},
        {"fixed literals", fixed({{'h', 0}, {'i', 0}, {256, 0}}), CODEC_OK, bytes_of("hi")},
        {"fixed without the end code", fixed({{'h', 0}, {'i', 0}}), CODEC_BAD_DATA, {}},
        {"fixed literal/length 286", fixed({{'h', 0}, {286, 0}}), CODEC_BAD_DATA, {}},
        {"fixed literal/length 287", fixed({{'h', 0}, {287, 0}}), CODEC_BAD_DATA, {}},
        {"fixed distance 30", fixed({{'h', 0}, {257, 0}, {-31, 0}, {256, 0}}), CODEC_BAD_DATA, {}},
        {"fixed distance 31", fixed({{'h', 0}, {257, 0}, {-32, 0}, {256, 0}}), CODEC_BAD_DATA, {}},
        {"distance before the output", fixed({{'h', 0}, {257, 0}, {-2, 0}, {256, 0}}), CODEC_FAR_DISTANCE, {}},
        {"match at distance 1", fixed({{'h', 0}, {257, 0}, {-1, 0}, {256, 0}}), CODEC_OK, bytes_of("hhhh")},
        {"repeat 16 first", dyn_seq({{16, 0}}), CODEC_BAD_DATA, {}},
        {"lengths past HLIT+HDIST", dyn_seq({{18, 127}, {18, 127}, {18, 127}}), CODEC_BAD_DATA, {}},
        {"literal code over-subscribed",
         dyn_lengths(with({{'a', 1}, {'b', 1}, {256, 1}}), {1}, true), CODEC_BAD_DATA, {}},
        {"literal code incomplete", dyn_lengths(with({{'a', 2}, {256, 2}}), {1}, true), CODEC_BAD_DATA, {}},
        {"literal code a lone 1-bit code", dyn_lengths(with({{256, 1}}), {0}, true), CODEC_OK, {}},
        {"distance code incomplete", dyn_lengths(with({{'a', 1}, {256, 1}}), {2, 2, 2}, true),
         CODEC_BAD_DATA, {}},
        {"distance code over-subscribed", dyn_lengths(with({{'a', 1}, {256, 1}}), {1, 1, 1}, true),
         CODEC_BAD_DATA, {}},
        {"dynamic header cut", Bytes{0x05, 0x00}, CODEC_BAD_DATA, {}},
    };
    for (const auto& c : cases) {
        Outcome r = run(inflate_decompress, c.data, 64);
        EXPECT_EQ(r.status, c.status) << c.name;
        if (c.status == CODEC_OK) {
            EXPECT_EQ(r.out, c.out) << c.name;
        }
    }
    // Code-length codes: over-subscribed and incomplete are refused.
    for (auto [name, lens] : {std::pair{"over-subscribed", std::vector<uint8_t>{1, 1, 1}},
                              std::pair{"incomplete", std::vector<uint8_t>{2, 2, 0}}}) {
        Bits b;
        b.put(1, 1);
        b.put(2, 2);
        b.put(0, 5);
        b.put(0, 5);
        b.put(15, 4);
        // s is the symbol in transmission order, so only symbols 0 to 2 get lengths.
        for (uint8_t s : CLEN_ORDER) b.put(s < 3 ? lens[s] : 0, 3);
        // 64 zero bits so the header is not simply cut short before the code-length code is
        // checked.
        b.put(0, 32);
        b.put(0, 32);
        EXPECT_EQ(run(inflate_decompress, b.done(), 64).status, CODEC_BAD_DATA) << name;
    }
}

TEST(Deflate, ZlibFrameErrors) {
    Bytes good = ours(zlib_compress, bytes_of("framed data"));
    auto changed = [&](size_t at, uint8_t v) { Bytes b = good; b[at] = v; return b; };
    Bytes bad_adler = good;
    // Flips the last byte of the big-endian Adler-32 trailer.
    bad_adler.back() ^= 1;
    // 78 01 with FDICT set: 0x78 0x20 | check bits
    Bytes fdict = good;
    fdict[1] = 0x20;
    // Sets FCHECK so that CMF * 256 + FLG is a multiple of 31: 0x78 * 256 + 0x20 = 30752 = 31 *
    // 992, so FLG stays 0x20.
    fdict[1] = uint8_t(fdict[1] + (31 - (0x78 * 256 + fdict[1]) % 31) % 31);
    struct Case {
        const char* name;
        Bytes data;
    } cases[] = {
        {"under 6 bytes", Bytes{0x78, 0x01, 0x03, 0x00, 0x00}},
        {"header check", changed(1, 0x02)},
        {"method not 8", changed(0, 0x77)},
        {"window above 32 KiB", Bytes{0x88, 0x1C, 0x03, 0x00, 0, 0, 0, 1}},
        {"preset dictionary", fdict},
        {"Adler-32 mismatch", bad_adler},
    };
    ASSERT_EQ(run(zlib_decompress, good, 64).status, CODEC_OK);
    for (const auto& c : cases) EXPECT_EQ(run(zlib_decompress, c.data, 64).status, CODEC_BAD_DATA) << c.name;
}

TEST(Deflate, GzipHeaderFields) {
    Bytes body = ours(deflate_compress, bytes_of("gzip body"));
    uint32_t crc = kel::crc32(reinterpret_cast<const uint8_t*>("gzip body"), 9);
    auto member = [&](uint8_t flags, bool good_hcrc) {
        // ID1, ID2, method 8, flags, four MTIME bytes, XFL 0 and OS 3; the flag bits used are
        // FTEXT 1, FHCRC 2, FEXTRA 4, FNAME 8 and FCOMMENT 16.
        Bytes b{0x1F, 0x8B, 0x08, flags, 1, 2, 3, 4, 0, 3};
        // FEXTRA: a little-endian XLEN of 3, then 3 bytes.
        if (flags & 4) { b.push_back(3); b.push_back(0); b.push_back('x'); b.push_back('y'); b.push_back('z'); }
        if (flags & 8) { for (char ch : std::string("name.txt")) b.push_back(uint8_t(ch)); b.push_back(0); }
        if (flags & 16) { for (char ch : std::string("a comment")) b.push_back(uint8_t(ch)); b.push_back(0); }
        if (flags & 2) {
            // FHCRC: the low 16 bits of the CRC-32 of the header so far, with bit 0 flipped when a
            // wrong one is asked for.
            uint32_t h = kel::crc32(b.data(), b.size()) ^ (good_hcrc ? 0 : 1);
            b.push_back(uint8_t(h));
            b.push_back(uint8_t(h >> 8));
        }
        b.insert(b.end(), body.begin(), body.end());
        put_le32(b, crc);
        put_le32(b, 9);
        return b;
    };
    // Each optional field alone, two and four together, and FTEXT, which only marks the content.
    for (uint8_t flags : {0, 2, 4, 8, 16, 8 | 2, 4 | 8 | 16 | 2, 1}) {
        Outcome r = run(gzip_decompress, member(flags, true), 64);
        EXPECT_EQ(r.status, CODEC_OK) << int(flags);
        EXPECT_EQ(r.out, bytes_of("gzip body")) << int(flags);
    }
    Bytes no_nul = member(8, true);
    // The 10-byte header plus "na", with no NUL before the end.
    no_nul.resize(12);   // the name runs to the end
    Bytes short_extra = member(4, true);
    // XLEN's low byte 0xFF asks for 255 extra bytes, far more than follow.
    short_extra[10] = 0xFF;
    Bytes wrong_crc = member(0, true);
    // The trailer's last 8 bytes are the CRC-32 then the size, so this flips the CRC's first byte.
    wrong_crc[wrong_crc.size() - 8] ^= 1;
    struct Case {
        const char* name;
        Bytes data;
    } cases[] = {
        {"wrong header CRC", member(8 | 2, false)},
        {"reserved flag", member(32, true)},
        {"ID1", [&] { Bytes b = member(0, true); b[0] = 0x1E; return b; }()},
        {"ID2", [&] { Bytes b = member(0, true); b[1] = 0x8C; return b; }()},
        {"method", [&] { Bytes b = member(0, true); b[2] = 7; return b; }()},
        {"under 18 bytes", Bytes{0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 3, 3, 0, 0, 0, 0, 0, 0}},
        {"name without its NUL", no_nul},
        {"extra field past the end", short_extra},
        {"CRC-32 mismatch", wrong_crc},
    };
    for (const auto& c : cases) EXPECT_EQ(run(gzip_decompress, c.data, 64).status, CODEC_BAD_DATA) << c.name;
}

TEST(Deflate, GzipMembersConcatenate) {
    Bytes a = text_corpus(5000, 31), b = binary_corpus(7000, 32);
    Bytes stream = ours(gzip_compress, a);
    // A second member from zlib at level 9 and a third with nothing in it; the output is the
    // members' data in order.
    Bytes second = zlib_deflate(b, 9, 31);
    stream.insert(stream.end(), second.begin(), second.end());
    Bytes empty_member = ours(gzip_compress, {});
    stream.insert(stream.end(), empty_member.begin(), empty_member.end());
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    Outcome r = run(gzip_decompress, stream, both.size());
    EXPECT_EQ(r.status, CODEC_OK);
    EXPECT_EQ(r.out, both);
    // counted without storing, and with only the first member stored
    Outcome counted = run(gzip_decompress, stream, 0);
    // With no room, the size still counts every member: a.size() + b.size().
    EXPECT_EQ(counted.status, CODEC_SHORT);
    EXPECT_EQ(counted.size, both.size());
    // Room for the first member plus 10 bytes: those bytes are stored, and the size still counts
    // all of the output.
    Outcome partial = run(gzip_decompress, stream, a.size() + 10);
    EXPECT_EQ(partial.status, CODEC_SHORT);
    EXPECT_EQ(partial.size, both.size());
    EXPECT_TRUE(std::equal(partial.out.begin(), partial.out.end(), both.begin()));

    // A zero byte, eight zeros, a lone gzip magic and raw deflate data each follow the last member
    // without forming one, and each makes the stream bad data.
    for (Bytes tail : {Bytes{0}, Bytes(8, 0), Bytes{0x1F, 0x8B}, ours(deflate_compress, a)}) {
        Bytes s = stream;
        s.insert(s.end(), tail.begin(), tail.end());
        EXPECT_EQ(run(gzip_decompress, s, both.size()).status, CODEC_BAD_DATA) << tail.size();
    }
}

// ISIZE must be the member's length exactly (mod 2^32), and never decides the size reported.
TEST(Deflate, ForgedIsize) {
    Bytes data = text_corpus(1000, 41);
    Bytes good = ours(gzip_compress, data);
    // 999 and 1001 are off by one, 0xFFFFFFFF is far off and 1000 + 65536 matches only the low 16
    // bits.
    for (uint32_t forged : {999u, 1001u, 0xFFFFFFFFu, 1000u + 0x10000u}) {
        Bytes b = good;
        for (int i = 0; i < 4; i++) b[b.size() - 4 + i] = uint8_t(forged >> (8 * i));
        EXPECT_EQ(run(gzip_decompress, b, 4096).status, CODEC_BAD_DATA) << forged;
        // A capacity of 10 would otherwise give CODEC_SHORT; the bad ISIZE must win over the short
        // output.
        EXPECT_EQ(run(gzip_decompress, b, 10).status, CODEC_BAD_DATA) << forged;
    }
    Outcome r = run(gzip_decompress, good, 10);
    EXPECT_EQ(r.status, CODEC_SHORT);
    EXPECT_EQ(r.size, 1000u);
}

// Too small an output: the status is 1, the size is what the whole output needs, and the bytes
// that fit are the right ones. The encoders likewise.
TEST(Deflate, OutputPastTheCapacity) {
    Bytes data = text_corpus(50000, 51);
    for (const Framing& f : FRAMINGS) {
        Bytes c = ours(f.compress, data);
        // From no room at all up to one byte short: each reports the full size, and the bytes
        // stored are the output's start.
        for (size_t cap : {size_t(0), size_t(1), size_t(777), data.size() - 1}) {
            Outcome r = run(f.decompress, c, cap);
            EXPECT_EQ(r.status, CODEC_SHORT) << f.name << " " << cap;
            EXPECT_EQ(r.size, data.size()) << f.name << " " << cap;
            EXPECT_TRUE(std::equal(r.out.begin(), r.out.end(), data.begin())) << f.name << " " << cap;
        }
        // The encoders with room for the frame's overhead alone, or one byte short of the stream,
        // report the stream's full size; deflate's overhead of 0 is skipped.
        for (size_t cap : {f.overhead, c.size() - 1}) {
            if (cap == 0) continue;
            Outcome r = run(f.compress, data, cap);
            EXPECT_EQ(r.status, CODEC_SHORT) << f.name << " " << cap;
            EXPECT_EQ(r.size, c.size()) << f.name << " " << cap;
            // Only the first two bytes are compared, since the encoder may stop early.
            EXPECT_TRUE(std::equal(r.out.begin(), r.out.begin() + 2, c.begin())) << f.name;
        }
        if (f.overhead) {
            // Less room than the frame's overhead is bad data, and size reports the input size
            // plus that overhead rather than the stream's size.
            Outcome r = run(f.compress, data, f.overhead - 1);
            EXPECT_EQ(r.status, CODEC_BAD_DATA) << f.name;
            EXPECT_EQ(r.size, data.size() + f.overhead) << f.name;
        }
    }
    // Raw deflate with no room still reports the exact compressed size.
    Outcome d = run(deflate_compress, data, 0);
    EXPECT_EQ(d.status, CODEC_SHORT);
    EXPECT_EQ(d.size, ours(deflate_compress, data).size());
}

// A null output holds nothing, whatever capacity the size word claims.
TEST(Deflate, NullOutputOnlyCounts) {
    Bytes data = text_corpus(5000, 81);
    for (const Framing& f : FRAMINGS) {
        Bytes c = ours(f.compress, data);
        // A claimed capacity of 1 MiB, larger than either size, with nothing to write into.
        size_t size = 1 << 20;
        EXPECT_EQ(f.decompress(nullptr, &size, c.data(), c.size()), CODEC_SHORT) << f.name;
        EXPECT_EQ(size, data.size()) << f.name;
    }
    size_t size = 1 << 20;
    // The encoder likewise counts the exact size with no output.
    EXPECT_EQ(deflate_compress(nullptr, &size, data.data(), data.size()), CODEC_SHORT);
    EXPECT_EQ(size, ours(deflate_compress, data).size());
    // the framers, holding less than their overhead, say what the frame would need at most
    for (const Framing& f : FRAMINGS) {
        if (!f.overhead) continue;
        size = 1 << 20;
        EXPECT_EQ(f.compress(nullptr, &size, data.data(), data.size()), CODEC_BAD_DATA) << f.name;
        EXPECT_EQ(size, data.size() + f.overhead) << f.name;
    }
}

// Gzip data given to the gzip encoder is compressed like any other: its decompression gives
// back the gzip data itself, not what that data holds.
TEST(Deflate, GzipInputIsCompressedToo) {
    Bytes g = ours(gzip_compress, text_corpus(2000, 61));
    Bytes twice = ours(gzip_compress, g);
    // The gzip encoder must not pass gzip input through as it is.
    EXPECT_NE(twice, g);
    Outcome r = run(gzip_decompress, twice, g.size());
    EXPECT_EQ(r.status, CODEC_OK);
    EXPECT_EQ(r.out, g);
    // the growing entry under a limit below the worst case measures such input as it compresses it
    Bytes looks{0x1F, 0x8B, 0x08};
    looks.resize(10000, 0);
    Bytes c;
    size_t size = 0;
    // The data starts with a gzip magic and method byte, then 9997 zeros. The limit of 1000 is
    // below the worst case but above what the zeros compress to, and the status must be CODEC_OK.
    ASSERT_EQ(codec_compress(CodecMethod::Gzip, looks.data(), looks.size(), c, 1000, &size), CODEC_OK);
    EXPECT_EQ(size, c.size());
    EXPECT_EQ(run(gzip_decompress, c, looks.size()).out, looks);
}

// The encoder reads only its input: inputs of every small length, in exact-size buffers (a
// sanitized build reports any read past them), and their round trips.
TEST(Deflate, SmallInputsRoundTrip) {
    Bytes pool = bytes_of("abcabcabcaaaaaaaaaaaaxyzxyzxyz");
    for (size_t n = 0; n <= pool.size(); n++) {
        Bytes in(pool.begin(), pool.begin() + n);
        for (const Framing& f : FRAMINGS) {
            Outcome r = run(f.decompress, ours(f.compress, in), 64);
            EXPECT_EQ(r.status, CODEC_OK) << f.name << n;
            EXPECT_EQ(r.out, in) << f.name << n;
        }
    }
}

// A dynamic block whose length code 285 and distance code 0 take one bit each: 2 bits per
// 258 bytes. 16.7 million matches make more than 4 GiB, counted without being stored.
TEST(Deflate, OutputBeyondFourGibibytesIsCounted) {
    Dynamic d;
    // 286 entries: HLIT 29, up to length code 285, which means 258 bytes.
    d.lit.assign(286, 0);
    d.lit['a'] = 2;
    d.lit[256] = 2;
    // Lengths 2, 2 and 1 for 'a', the end code and 285 form a complete code, and 285's code is 1
    // bit.
    d.lit[285] = 1;
    // Two 1-bit distance codes; code 0 is distance 1.
    d.dist = {1, 1};
    d.clen[0] = 1;
    // Code-length symbols 0, 1 and 2 with lengths 1, 2 and 2, a complete code.
    d.clen[1] = 2;
    d.clen[2] = 2;
    Bits b;
    d.header(b, true);
    d.literal(b, 'a');
    const size_t matches = 16700000;
    // 16 matches per pass; 16700000 is a multiple of 16, so exactly that many are sent.
    for (size_t i = 0; i < matches; i += 16) {
        for (int k = 0; k < 16; k++) { d.literal(b, 285); d.distance(b, 0); }
    }
    d.literal(b, 256);
    Bytes raw = b.done();
    // One literal plus 258 bytes per match: 1 + 258 * 16700000 = 4308600001, past 2^32 =
    // 4294967296.
    const size_t want = 1 + 258 * ((matches + 15) / 16 * 16);
    ASSERT_GT(want, size_t(1) << 32);

    // No room: only counted, and the count must not wrap at 32 bits.
    Outcome r = run(inflate_decompress, raw, 0);
    EXPECT_EQ(r.status, CODEC_SHORT);
    EXPECT_EQ(r.size, want);
    r = run(inflate_decompress, raw, 1000);
    EXPECT_EQ(r.status, CODEC_SHORT);
    EXPECT_EQ(r.size, want);
    // With room for 1000 bytes, those are the literal 'a' and copies of it.
    EXPECT_EQ(r.out, Bytes(1000, 'a'));

    // 78 01 passes the zlib header check, 0x7801 = 30721 = 31 * 991; the Adler-32 trailer is four
    // zero bytes.
    Bytes z{0x78, 0x01};
    z.insert(z.end(), raw.begin(), raw.end());
    z.insert(z.end(), {0, 0, 0, 0});
    r = run(zlib_decompress, z, 0);
    EXPECT_EQ(r.status, CODEC_SHORT);
    EXPECT_EQ(r.size, want);
}

TEST(Deflate, GrowingOutput) {
    // 1 MiB of 'z' then 300000 bytes of text.
    Bytes data = Bytes(1 << 20, 'z');   // compresses far below a quarter: the first guess is short
    Bytes text = text_corpus(300000, 71);
    data.insert(data.end(), text.begin(), text.end());
    const CodecMethod methods[] = {CodecMethod::Deflate, CodecMethod::Zlib, CodecMethod::Gzip};
    for (CodecMethod m : methods) {
        Bytes c;
        CodecOutput d;
        size_t size = 0;
        // SIZE_MAX as the limit, so the output may grow as far as needed; size reports the bytes
        // written.
        ASSERT_EQ(codec_compress(m, data.data(), data.size(), c, SIZE_MAX, &size), CODEC_OK);
        EXPECT_EQ(size, c.size());
        ASSERT_EQ(codec_decompress(m, c.data(), c.size(), d, SIZE_MAX, &size), CODEC_OK);
        EXPECT_EQ(size, data.size());
        EXPECT_EQ(Bytes(d.data(), d.data() + d.size()), data);
        // a limit below the output: nothing allocated beyond it, the full size reported
        EXPECT_EQ(codec_decompress(m, c.data(), c.size(), d, 1000, &size), CODEC_SHORT);
        EXPECT_TRUE(d.empty());
        EXPECT_EQ(size, data.size());
        size_t full = size;
        ASSERT_EQ(codec_compress(m, data.data(), data.size(), c, SIZE_MAX, &full), CODEC_OK);
        // The same rule for the encoder: a limit of 10 leaves c empty and reports the full
        // compressed size.
        EXPECT_EQ(codec_compress(m, data.data(), data.size(), c, 10, &size), CODEC_SHORT);
        EXPECT_TRUE(c.empty());
        EXPECT_EQ(size, full);
        // a limit below the worst case but above the output is enough
        EXPECT_EQ(codec_compress(m, data.data(), data.size(), c, full, &size), CODEC_OK);
        EXPECT_EQ(c.size(), full);
        // bad data keeps its status
        Bytes junk = {1, 2, 3, 4, 5, 6, 7, 8, 9};
        // With the default limit, junk must not decode, and it leaves the output empty.
        EXPECT_NE(codec_decompress(m, junk.data(), junk.size(), d), CODEC_OK);
        EXPECT_TRUE(d.empty());
    }
    // gzip members each grow the output past the first guess, the second after the first's bytes;
    // a limit that the first member fits and the second passes stops the growth
    Bytes one, two;
    CodecOutput d;
    ASSERT_EQ(codec_compress(CodecMethod::Gzip, data.data(), data.size(), one), CODEC_OK);
    two = one;
    // Two copies of the same member, so the output is data twice.
    two.insert(two.end(), one.begin(), one.end());
    size_t size = 0;
    ASSERT_EQ(codec_decompress(CodecMethod::Gzip, two.data(), two.size(), d, SIZE_MAX, &size), CODEC_OK);
    ASSERT_EQ(size, 2 * data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), d.data()));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), d.data() + data.size()));
    // The first member fits in data.size() + 10 and the second goes past it: CODEC_SHORT, nothing
    // kept, and size still counts both.
    EXPECT_EQ(codec_decompress(CodecMethod::Gzip, two.data(), two.size(), d, data.size() + 10, &size),
              CODEC_SHORT);
    EXPECT_TRUE(d.empty());
    EXPECT_EQ(size, 2 * data.size());
}

// zlib's best compression of very repetitive data (long matches at short and long distances,
// overlapping copies) read by the growing entry through many growth steps, from its own guess
// and from first capacities too small, exact and too large; the same streams cut short or
// damaged give the status the fixed-buffer entry gives.
TEST(Deflate, GrowingOutputOfLongMatches) {
    Bytes data;
    Bytes text = text_corpus(3000, 91);
    // Each pass adds 3000 bytes of text, repeated from the previous pass; a run of 500 + i equal
    // bytes; and 40 short pieces, 2 to 12 bytes long, taken from the same place in the text.
    for (int i = 0; i < 400; i++) {
        data.insert(data.end(), text.begin(), text.end());       // distance 3000+
        data.insert(data.end(), 500 + i, uint8_t('a' + i % 26));  // distance 1
        for (int j = 0; j < 40; j++)                              // distances 2 to 12
            data.insert(data.end(), text.begin() + i % 50, text.begin() + i % 50 + 2 + j % 11);
    }
    const CodecMethod methods[] = {CodecMethod::Deflate, CodecMethod::Zlib, CodecMethod::Gzip};
    for (int k = 0; k < 3; k++) {
        const Framing& f = FRAMINGS[k];
        const Bytes c = zlib_deflate(data, 9, f.window_bits);
        // A stream 64 times smaller than its output makes the growing entry grow several times
        // past its first guess.
        ASSERT_GT(data.size(), c.size() * 64) << f.name;   // several doublings past the first guess
        // First capacities of 0, 1, 100, exactly the output size and three times it; the last two
        // need no growth.
        for (size_t first : {size_t(0), size_t(1), size_t(100), data.size(), data.size() * 3}) {
            CodecOutput d;
            size_t size = 0;
            ASSERT_EQ(codec_decompress(methods[k], c.data(), c.size(), d, SIZE_MAX, &size, first), CODEC_OK)
                << f.name << " " << first;
            EXPECT_EQ(size, data.size()) << f.name << " " << first;
            EXPECT_TRUE(d.size() == data.size() && std::equal(data.begin(), data.end(), d.data()))
                << f.name << " " << first;
        }
        std::vector<Bytes> bad;
        // Cuts at 0, 2, a third, 5 and 1 bytes short of the end, then single bit flips in the
        // middle and two bytes from the end.
        for (size_t n : {size_t(0), size_t(2), c.size() / 3, c.size() - 5, c.size() - 1})
            bad.emplace_back(c.begin(), c.begin() + n);
        for (size_t at : {c.size() / 2, c.size() - 2}) {
            bad.push_back(c);
            bad.back()[at] ^= 0x10;
        }
        for (const Bytes& b : bad) {
            // The fixed-buffer decoder, given twice the output size, sets the status the growing
            // entry must match.
            const Outcome fixed = run(f.decompress, b, data.size() * 2);
            CodecOutput d;
            size_t size = 0;
            EXPECT_EQ(codec_decompress(methods[k], b.data(), b.size(), d, SIZE_MAX, &size), fixed.status)
                << f.name << " " << b.size();
            if (fixed.status == CODEC_OK)   // a raw stream may decode to other bytes, alike
                EXPECT_TRUE(Bytes(d.data(), d.data() + d.size()) == fixed.out) << f.name;
            else
                EXPECT_TRUE(d.empty()) << f.name << " " << b.size();
        }
    }
}
