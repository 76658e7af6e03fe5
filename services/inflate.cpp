// The deflate decoder, the zlib and gzip unframers, and the growing-output entries.
//
// The decoder reads stored, fixed and dynamic blocks. Bits come from a 64-bit buffer that is
// refilled to at least 57 bits while input lasts, enough for any whole length/distance token
// (at most 48 bits), so each token is decoded from the buffer without refilling. Past the end
// of the input the buffer reads as zeros; the bit count going negative shows that a token used
// such bits, and the stream is then truncated (status 2), never decoded from padding.
//
// Huffman codes are canonical. A 10-bit table indexed by the next stream bits gives symbol and
// length for the short codes; longer codes (and bit patterns no code covers, which an incomplete
// code leaves) are decoded bit by bit from the per-length counts and the symbols sorted by code.
// Code lengths must form a complete code; the one exception is a code with a single 1-bit
// symbol, and a distance code may have no symbols at all (a block of literals only).
//
// Output past the capacity is counted, not stored: once a byte does not fit, later copies only
// add their length, so a null output of capacity 0 measures the full size, beyond 4 GiB too.
// The growing entry (codec_decompress) gives the decoder a growing buffer instead, which it enlarges as
// the output reaches its end, up to the caller's limit; past that limit it counts as above. So
// the stream is decoded once, whatever its expansion.
#include "services/checksum.h"
#include "services/compress.h"

#include <algorithm>
#include <cstring>

namespace kel {

namespace {

constexpr unsigned FAST_BITS = 10;
constexpr unsigned MAX_CODE_LEN = 15;

constexpr uint16_t LENGTH_BASE[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t LENGTH_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t DIST_BASE[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                    33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t DIST_EXTRA[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t CODE_LENGTH_ORDER[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                          11, 4,  12, 3, 13, 2, 14, 1, 15};

struct Huffman {
    uint16_t fast[1u << FAST_BITS];   // symbol << 4 | length; 0 where no short code applies
    uint16_t count[MAX_CODE_LEN + 1];
    uint16_t symbol[288];

    // Builds the code from n lengths. Returns false for an over-subscribed code, and for an
    // incomplete one unless it is a single 1-bit code (or empty, when allow_empty).
    bool build(const uint8_t* lengths, unsigned n, bool allow_empty) {
        std::fill(std::begin(count), std::end(count), 0);
        for (unsigned s = 0; s < n; s++) count[lengths[s]]++;
        const unsigned used = n - count[0];
        count[0] = 0;
        int left = 1;
        for (unsigned len = 1; len <= MAX_CODE_LEN; len++) {
            left = left * 2 - count[len];
            if (left < 0) return false;
        }
        if (left > 0) {
            const bool lone_bit = used == 1 && count[1] == 1;
            if (!lone_bit && !(used == 0 && allow_empty)) return false;
        }
        uint16_t offset[MAX_CODE_LEN + 2];
        offset[1] = 0;
        for (unsigned len = 1; len <= MAX_CODE_LEN; len++) offset[len + 1] = offset[len] + count[len];
        for (unsigned s = 0; s < n; s++)
            if (lengths[s]) symbol[offset[lengths[s]]++] = uint16_t(s);

        std::fill(std::begin(fast), std::end(fast), 0);
        uint32_t code = 0;
        unsigned index = 0;
        for (unsigned len = 1; len <= FAST_BITS; len++) {
            for (unsigned i = 0; i < count[len]; i++, code++, index++) {
                uint32_t rev = 0;
                for (unsigned b = 0; b < len; b++) rev |= ((code >> b) & 1) << (len - 1 - b);
                const uint16_t entry = uint16_t(symbol[index] << 4 | len);
                for (uint32_t f = rev; f < (1u << FAST_BITS); f += 1u << len) fast[f] = entry;
            }
            code <<= 1;
        }
        return true;
    }
};

struct Inflater {
    const uint8_t* in;
    size_t len;
    size_t pos = 0;
    uint64_t buf = 0;
    int cnt = 0;          // negative once bits past the input were used
    uint8_t* out = nullptr;
    size_t cap = 0;
    size_t n = 0;         // bytes produced, stored or not
    // growing output: out is grow's data from offset start (where this stream's bytes begin),
    // enlarged up to limit bytes in all; null for a fixed buffer
    CodecOutput* grow = nullptr;
    size_t start = 0;
    size_t limit = 0;

    // Makes room for `need` bytes from out when the output grows; false when it cannot.
    [[gnu::noinline]] bool enlarge(size_t need) {
        if (!grow || need > limit - start) return false;
        size_t want = std::max(need, std::min(cap * 2, limit - start));
        grow->resize(start + want);
        out = grow->data() + start;
        cap = want;
        return true;
    }

    void refill() {
        while (cnt <= 56 && pos < len) {
            buf |= uint64_t(in[pos++]) << cnt;
            cnt += 8;
        }
    }
    uint32_t get(unsigned k) {
        const uint32_t v = uint32_t(buf & ((uint64_t(1) << k) - 1));
        buf >>= k;
        cnt -= int(k);
        return v;
    }
    // The next symbol of h, or -1 for a bit pattern that is no code.
    int decode(const Huffman& h) {
        const uint16_t e = h.fast[buf & ((1u << FAST_BITS) - 1)];
        if (e) {
            const unsigned l = e & 15;
            buf >>= l;
            cnt -= int(l);
            return e >> 4;
        }
        int code = 0, first = 0, index = 0;
        uint64_t b = buf;
        for (unsigned l = 1; l <= MAX_CODE_LEN; l++) {
            code |= int(b & 1);
            b >>= 1;
            const int c = h.count[l];
            if (code - c < first) {
                buf >>= l;
                cnt -= int(l);
                return h.symbol[index + (code - first)];
            }
            index += c;
            first = (first + c) << 1;
            code <<= 1;
        }
        return -1;
    }
    void put(uint8_t byte) {
        if (n < cap || enlarge(n + 1)) out[n] = byte;
        n++;
    }
    void copy(size_t dist, size_t length) {
        if (dist >= 8 && n <= cap && cap - n >= length + 16) {
            // whole steps of 16 (or 8) bytes, the last one writing past the match (inside the
            // capacity; later output overwrites it); a step no longer than the distance reads
            // only bytes already written
            uint8_t* to = out + n;
            const uint8_t* from = to - dist;
            size_t i = 0;
            if (dist >= 16) {
                do {
                    std::memcpy(to + i, from + i, 16);
                    i += 16;
                } while (i < length);
            } else {
                do {
                    std::memcpy(to + i, from + i, 8);
                    i += 8;
                } while (i < length);
            }
        } else if (n + length <= cap || enlarge(n + length)) {
            uint8_t* to = out + n;
            const uint8_t* from = to - dist;
            if (dist >= length) std::memcpy(to, from, length);
            else if (dist == 1) std::memset(to, *from, length);
            else {
                // overlapping: each 8-byte step reads only bytes already written when dist >= 8
                size_t i = 0;
                if (dist >= 8)
                    for (; i + 8 <= length; i += 8) std::memcpy(to + i, from + i, 8);
                for (; i < length; i++) to[i] = from[i];
            }
        } else {
            for (size_t i = 0; i < length && n + i < cap; i++) out[n + i] = out[n + i - dist];
        }
        n += length;
    }
    // Byte position just after the bits consumed so far.
    size_t byte_pos() const { return pos - size_t(cnt / 8); }

    int stored();
    int codes(const Huffman& lit, const Huffman& dist);
    int dynamic(Huffman& lit, Huffman& dist);
};

int Inflater::stored() {
    // drop to the byte boundary; whole buffered bytes go back to the input
    get(unsigned(cnt & 7));
    pos -= size_t(cnt / 8);
    buf = 0;
    cnt = 0;
    if (len - pos < 4) return CODEC_BAD_DATA;
    const uint32_t length = uint32_t(in[pos]) | uint32_t(in[pos + 1]) << 8;
    const uint32_t nlength = uint32_t(in[pos + 2]) | uint32_t(in[pos + 3]) << 8;
    pos += 4;
    if ((length ^ 0xFFFF) != nlength) return CODEC_BAD_DATA;
    if (len - pos < length) return CODEC_STORED_PAST_END;
    if (n + length > cap) enlarge(n + length);
    if (n < cap) std::memcpy(out + n, in + pos, std::min<size_t>(length, cap - n));
    n += length;
    pos += length;
    return CODEC_OK;
}

int Inflater::codes(const Huffman& lit, const Huffman& dist) {
    for (;;) {
        refill();
        const int sym = decode(lit);
        if (sym < 256) {
            if (sym < 0 || cnt < 0) return CODEC_BAD_DATA;
            put(uint8_t(sym));
            continue;
        }
        if (sym == 256) return cnt < 0 ? CODEC_BAD_DATA : CODEC_OK;
        if (sym > 285) return CODEC_BAD_DATA;
        const size_t length = LENGTH_BASE[sym - 257] + get(LENGTH_EXTRA[sym - 257]);
        const int dsym = decode(dist);
        if (dsym < 0 || dsym > 29) return CODEC_BAD_DATA;
        const size_t d = DIST_BASE[dsym] + get(DIST_EXTRA[dsym]);
        if (cnt < 0) return CODEC_BAD_DATA;
        if (d > n) return CODEC_FAR_DISTANCE;
        copy(d, length);
    }
}

int Inflater::dynamic(Huffman& lit, Huffman& dist) {
    refill();
    const unsigned nlit = get(5) + 257, ndist = get(5) + 1, nclen = get(4) + 4;
    uint8_t lengths[288 + 32] = {};
    for (unsigned i = 0; i < nclen; i++) {
        refill();
        lengths[CODE_LENGTH_ORDER[i]] = uint8_t(get(3));
    }
    if (cnt < 0) return CODEC_BAD_DATA;
    Huffman& clen = lit;   // the code-length code is done before the literal code is built
    if (!clen.build(lengths, 19, false)) return CODEC_BAD_DATA;
    std::fill(std::begin(lengths), std::end(lengths), 0);
    const unsigned total = nlit + ndist;
    unsigned i = 0;
    while (i < total) {
        refill();
        const int sym = decode(clen);
        if (sym < 0) return CODEC_BAD_DATA;
        if (sym < 16) {
            lengths[i++] = uint8_t(sym);
        } else {
            uint8_t value = 0;
            unsigned repeat;
            if (sym == 16) {
                if (i == 0) return CODEC_BAD_DATA;
                value = lengths[i - 1];
                repeat = 3 + get(2);
            } else if (sym == 17) {
                repeat = 3 + get(3);
            } else {
                repeat = 11 + get(7);
            }
            if (repeat > total - i) return CODEC_BAD_DATA;
            std::fill(lengths + i, lengths + i + repeat, value);
            i += repeat;
        }
        if (cnt < 0) return CODEC_BAD_DATA;
    }
    if (!lit.build(lengths, nlit, false) || !dist.build(lengths + nlit, ndist, true))
        return CODEC_BAD_DATA;
    return CODEC_OK;
}

struct FixedCodes {
    Huffman lit, dist;
    FixedCodes() {
        uint8_t l[288];
        for (int s = 0; s < 288; s++) l[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
        lit.build(l, 288, false);
        std::fill(l, l + 32, 5);
        dist.build(l, 32, false);
    }
};

const FixedCodes& fixed_codes() {
    static const FixedCodes codes;
    return codes;
}

// Where a stream's bytes go: a fixed buffer of cap bytes (out null: none), or, with grow, that
// vector from offset start, enlarged up to limit bytes in all (its size then is what was stored).
struct Sink {
    uint8_t* out;
    size_t cap;
    CodecOutput* grow = nullptr;
    size_t start = 0;
    size_t limit = 0;
};

// Inflates one deflate stream from in[0, len). Stores the produced count in *produced and the
// byte position after the final block in *consumed. Statuses as the codec entries give them,
// except that output past the capacity is not reported here (the caller compares).
int inflate_stream(const Sink& sink, const uint8_t* in, size_t len, size_t* produced,
                   size_t* consumed) {
    Inflater s{in, len};
    if (sink.grow) {
        s.grow = sink.grow;
        s.start = sink.start;
        s.limit = sink.limit;
        s.cap = sink.grow->size() - sink.start;
        s.out = sink.grow->data() + sink.start;
    } else {
        s.out = sink.out;
        s.cap = sink.out ? sink.cap : 0;
    }
    int status = CODEC_OK;
    Huffman* dyn = nullptr;
    for (;;) {
        s.refill();
        const uint32_t final = s.get(1);
        const uint32_t type = s.get(2);
        if (s.cnt < 0) { status = CODEC_BAD_DATA; break; }
        if (type == 0) {
            status = s.stored();
        } else if (type == 1) {
            status = s.codes(fixed_codes().lit, fixed_codes().dist);
        } else if (type == 2) {
            if (!dyn) dyn = new Huffman[2];
            status = s.dynamic(dyn[0], dyn[1]);
            if (status == CODEC_OK) status = s.codes(dyn[0], dyn[1]);
        } else {
            status = CODEC_BLOCK_TYPE3;
        }
        if (status != CODEC_OK || final) break;
    }
    delete[] dyn;
    if (s.grow) s.grow->resize(s.start + std::min(s.n, s.cap));
    *produced = s.n;
    *consumed = status == CODEC_OK ? s.byte_pos() : len;
    return status;
}

uint32_t load_be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint32_t load_le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Length of the gzip member header at in, or 0 when it is malformed.
size_t gzip_header(const uint8_t* in, size_t len) {
    if (len < GZIP_OVERHEAD || in[0] != 0x1F || in[1] != 0x8B || in[2] != 8 || in[3] >= 32) return 0;
    const uint8_t flags = in[3];
    size_t p = 10;
    if (flags & 4) {   // FEXTRA
        const size_t xlen = size_t(in[10]) | size_t(in[11]) << 8;
        if (len - 12 < xlen) return 0;
        p = 12 + xlen;
    }
    for (uint8_t bit : {uint8_t(8), uint8_t(16)}) {   // FNAME, FCOMMENT
        if (!(flags & bit)) continue;
        const void* nul = p < len ? std::memchr(in + p, 0, len - p) : nullptr;
        if (!nul) return 0;
        p = size_t(static_cast<const uint8_t*>(nul) - in) + 1;
    }
    if (flags & 2) {   // FHCRC
        if (len - p < 2) return 0;
        const uint32_t want = uint32_t(in[p]) | uint32_t(in[p + 1]) << 8;
        if ((crc32(in, p) & 0xFFFF) != want) return 0;
        p += 2;
    }
    return p;
}

} // namespace

namespace {

// The bytes a sink holds once its stream is decoded, and where they start.
size_t sink_stored(const Sink& sink) {
    return sink.grow ? sink.grow->size() - sink.start : sink.out ? sink.cap : 0;
}
uint8_t* sink_data(const Sink& sink) { return sink.grow ? sink.grow->data() + sink.start : sink.out; }

int inflate_into(const Sink& sink, size_t* size, const uint8_t* in, size_t len) {
    size_t consumed;
    const int status = inflate_stream(sink, in, len, size, &consumed);
    if (status != CODEC_OK) return status;
    return *size > sink_stored(sink) ? CODEC_SHORT : CODEC_OK;
}

int zlib_into(const Sink& sink, size_t* size, const uint8_t* in, size_t len) {
    if (len < ZLIB_OVERHEAD) { *size = 0; return CODEC_BAD_DATA; }
    const uint8_t cmf = in[0], flg = in[1];
    if ((cmf * 256u + flg) % 31 != 0 || (cmf & 15) != 8 || (cmf >> 4) >= 8 || (flg & 0x20)) {
        *size = 0;
        return CODEC_BAD_DATA;
    }
    const int status = inflate_into(sink, size, in + 2, len - ZLIB_OVERHEAD);
    if (status != CODEC_OK) return status;
    if (adler32(sink_data(sink), *size) != load_be32(in + len - 4)) return CODEC_BAD_DATA;
    return CODEC_OK;
}

int gzip_into(const Sink& sink, size_t* size, const uint8_t* in, size_t len) {
    const size_t cap = sink_stored(sink);
    size_t total = 0, p = 0;
    do {
        const size_t header = gzip_header(in + p, len - p);
        if (!header) { *size = total; return CODEC_BAD_DATA; }
        p += header;
        // each member's bytes follow the previous ones; once one did not fit, the rest is counted
        Sink member{nullptr, 0};
        if (sink.grow) {
            // (the first member has the room the vector has; each later one starts where the
            // previous one's stored bytes end, when all of them were stored)
            if (total == 0 || sink.grow->size() == sink.start + total)
                member = Sink{nullptr, 0, sink.grow, sink.start + total, sink.limit};
        } else if (total < cap) {
            member = Sink{sink.out + total, cap - total};
        }
        size_t produced, consumed;
        const int status = inflate_stream(member, in + p, len - p, &produced, &consumed);
        if (status != CODEC_OK) { *size = total + produced; return status; }
        p += consumed;
        if (len - p < 8) { *size = total + produced; return CODEC_BAD_DATA; }
        const uint32_t crc = load_le32(in + p), isize = load_le32(in + p + 4);
        p += 8;
        bool ok = isize == uint32_t(produced);
        // the check sum can be taken only over bytes that were stored
        if (ok && produced <= sink_stored(member)) ok = crc32(sink_data(member), produced) == crc;
        total += produced;
        if (!ok) { *size = total; return CODEC_BAD_DATA; }
    } while (p < len);
    *size = total;
    return total > sink_stored(sink) ? CODEC_SHORT : CODEC_OK;
}

} // namespace

int inflate_decompress(uint8_t* out, size_t* size, const uint8_t* in, size_t len) {
    return inflate_into(Sink{out, *size}, size, in, len);
}

int zlib_decompress(uint8_t* out, size_t* size, const uint8_t* in, size_t len) {
    return zlib_into(Sink{out, *size}, size, in, len);
}

int gzip_decompress(uint8_t* out, size_t* size, const uint8_t* in, size_t len) {
    return gzip_into(Sink{out, *size}, size, in, len);
}

int codec_compress(CodecMethod method, const uint8_t* in, size_t len, std::vector<uint8_t>& out,
                   size_t limit, size_t* size) {
    const size_t overhead = method == CodecMethod::Zlib   ? ZLIB_OVERHEAD
                            : method == CodecMethod::Gzip ? GZIP_OVERHEAD
                                                          : 0;
    size_t need = deflate_bound(len) + overhead;
    out.clear();
    if (need > limit) {
        // measure first: the encoder counts what it would write
        size_t n = 0;
        deflate_compress(nullptr, &n, in, len);
        n += overhead;
        if (n > limit) {
            if (size) *size = n;
            return CODEC_SHORT;
        }
        need = n;
    }
    out.resize(need);
    size_t n = need;
    const int status = method == CodecMethod::Deflate ? deflate_compress(out.data(), &n, in, len)
                       : method == CodecMethod::Zlib  ? zlib_compress(out.data(), &n, in, len)
                                                      : gzip_compress(out.data(), &n, in, len);
    if (size) *size = n;
    if (status != CODEC_OK) {
        out.clear();
        return status;
    }
    out.resize(n);
    return CODEC_OK;
}

int codec_decompress(CodecMethod method, const uint8_t* in, size_t len, CodecOutput& out,
                     size_t limit, size_t* size, size_t first) {
    // one pass: the output starts at the caller's expected size, or a size guessed from the
    // input, and grows as it is produced
    size_t guess = first             ? first
                   : len < SIZE_MAX / 4 ? std::max<size_t>(len * 4, 4096)
                                       : len;
    out.clear();
    out.resize(std::min(guess, limit));
    const Sink sink{nullptr, 0, &out, 0, limit};
    size_t n;
    const int status = method == CodecMethod::Deflate ? inflate_into(sink, &n, in, len)
                       : method == CodecMethod::Zlib  ? zlib_into(sink, &n, in, len)
                                                      : gzip_into(sink, &n, in, len);
    if (size) *size = n;
    if (status != CODEC_OK) {
        out.clear();
        return status;
    }
    out.resize(n);
    return CODEC_OK;
}

} // namespace kel
