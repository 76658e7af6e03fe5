// The natives of the checksum, digest and compression services: checksum (CRC-32, Adler-32, the
// internet checksum, MD5 and the SHA digests, HMAC), compress and decompress (zlib, deflate,
// gzip). codec_natives_init makes their method words and puts them in the natives table.
//
// Each native gathers its input bytes first (push_bytes, evaluator/natives-encoding.h): a binary
// from its index as it is, any text as its UTF-8 bytes, made into a binary on the data stack so
// that the bytes stay reachable while the result is allocated. The codecs and digests never
// allocate from the memory manager, so a buffer address fetched just before one of them is
// called stays valid through it; the result is allocated afterwards from the codec's own output.
//
// Method words are compared through their canonical symbols, so 'CRC32 is crc32.
#include "services/codec-natives.h"

#include "core/errors.h"
#include "core/stack.h"
#include "core/symbol.h"
#include "datatypes/binary.h"
#include "datatypes/scalars.h"
#include "datatypes/string.h"
#include "evaluator/natives-encoding.h"
#include "evaluator/natives.h"
#include "services/checksum.h"
#include "services/compress.h"
#include "services/digest.h"

#include <algorithm>
#include <array>
#include <new>
#include <stdexcept>
#include <vector>

namespace kel {

namespace {

using namespace native_frame;

[[noreturn]] void invalid_arg(const Cell* v) { fire_error(Err::InvalidArg, v); }

// ---- checksum ------------------------------------------------------------------------------------

enum Method { M_TCP, M_MD5, M_SHA1, M_CRC32, M_ADLER32, M_SHA256, M_SHA384, M_SHA512, M_HASH, M_COUNT };
constexpr std::array<const char*, M_COUNT> k_method_names = {
    "tcp", "md5", "sha1", "crc32", "adler32", "sha256", "sha384", "sha512", "hash"};
std::array<uint32_t, M_COUNT> g_method_symbols{};
uint32_t g_zlib_symbol, g_deflate_symbol, g_gzip_symbol;

// The method a word names, or M_COUNT.
int method_of(const Cell* word) {
    uint32_t s = symbol_resolve(word_symbol(word));
    for (int i = 0; i < M_COUNT; ++i)
        if (g_method_symbols[i] && symbol_resolve(g_method_symbols[i]) == s) return i;
    return M_COUNT;
}

int32_t digest_algorithm(int method) {
    switch (method) {
    case M_MD5: return ALG_MD5;
    case M_SHA1: return ALG_SHA1;
    case M_SHA256: return ALG_SHA256;
    case M_SHA384: return ALG_SHA384;
    case M_SHA512: return ALG_SHA512;
    default: return -1;
    }
}

void native_checksum(bool, const int32_t* r) {
    Cell* method_word = arg(1);
    int method = method_of(method_word);
    if (method == M_COUNT) invalid_arg(method_word);
    if (method == M_HASH) fire_error(Err::NotDone);
    Cell* key = ref(r, 0);
    int32_t algorithm = digest_algorithm(method);
    // keys only go with digests, and a digest's key is text or bytes
    if (key && (algorithm < 0 || key->is(T_INTEGER))) invalid_arg(method_word);

    Cell* data = push_bytes(arg(0), true);
    Cell* key_bytes = key ? push_bytes(key) : nullptr;
    Bytes d = bytes_of(data);
    Cell result;
    if (algorithm < 0) {
        uint32_t sum = method == M_TCP     ? tcp_checksum(d.p, d.n)
                       : method == M_CRC32 ? crc32(d.p, d.n)
                                           : adler32(d.p, d.n);
        result = make_integer(int32_t(sum));
        stack_set_result(&result);
        return;
    }
    uint8_t out[DIGEST_MAX];
    size_t length;
    if (key_bytes) {
        Bytes k = bytes_of(key_bytes);
        d = bytes_of(data);
        length = hmac(d.p, d.n, k.p, k.n, algorithm, out);
    } else {
        length = crypto_hash(d.p, d.n, algorithm, out);
    }
    if (length == 0) fire_error(Err::CannotOpen, method_word);   // libcrypto is missing
    stack_set_result(binary_load(out, uint32_t(length)));
}

// ---- compress, decompress -------------------------------------------------------------------------

// The codec a method word names; anything but zlib, deflate and gzip raises invalid-arg.
CodecMethod codec_of(const Cell* word) {
    uint32_t s = symbol_resolve(word_symbol(word));
    if (s == symbol_resolve(g_zlib_symbol)) return CodecMethod::Zlib;
    if (s == symbol_resolve(g_deflate_symbol)) return CodecMethod::Deflate;
    if (s == symbol_resolve(g_gzip_symbol)) return CodecMethod::Gzip;
    invalid_arg(word);
}

// Runs a codec whose output grows in C++ memory; memory that cannot be had is the runtime's
// no-memory error, not a C++ exception through the interpreter.
template <class F>
int no_memory_guard(F run) {
    try {
        return run();
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    fire_error(Err::NoMemory);
}

// The largest binary the series code makes.
constexpr size_t MAX_OUTPUT = 0x7FFFFFF0u;

template <class Output>
void set_output(const Output& out) {
    stack_set_result(binary_load(out.data(), uint32_t(out.size())));
}

void native_compress(bool, const int32_t*) {
    CodecMethod method = codec_of(arg(1));
    Cell* data = push_bytes(arg(0));
    Bytes d = bytes_of(data);
    std::vector<uint8_t> out;
    int status = no_memory_guard([&] { return codec_compress(method, d.p, d.n, out, MAX_OUTPUT); });
    if (status == CODEC_SHORT) fire_error(Err::TooLong);
    if (status != CODEC_OK) fire_error(Err::InvalidData, arg(0));
    set_output(out);
}

// Deflate cannot expand data by more than this factor, so a /size above it is no use as a
// first capacity.
constexpr size_t INFLATE_MAX_RATIO = 1032;

void native_decompress(bool, const int32_t* r) {
    CodecMethod method = codec_of(arg(1));
    Cell* size_cell = ref(r, 0);
    int32_t expected = size_cell ? integer_get_cell(size_cell) : -1;
    if (size_cell && expected < 0) invalid_arg(size_cell);
    Bytes d = bytes_of(arg(0));
    // the expected size is the output's first capacity (a wrong one only costs its growth)
    size_t first = 0;
    if (size_cell && method != CodecMethod::Gzip)
        first = std::max<size_t>(1, std::min(size_t(expected), std::max<size_t>(d.n, 1) * INFLATE_MAX_RATIO));
    CodecOutput out;   // grown as the decoder produces, never filled first
    int status = no_memory_guard([&] { return codec_decompress(method, d.p, d.n, out, MAX_OUTPUT, nullptr, first); });
    if (status == CODEC_SHORT) fire_error(Err::TooLong);
    if (status != CODEC_OK) fire_error(Err::InvalidData, arg(0));
    set_output(out);
}

} // namespace

void codec_natives_init() {
    for (int i = 0; i < M_COUNT; ++i) g_method_symbols[i] = symbol_make(k_method_names[i]);
    g_zlib_symbol = symbol_make("zlib");
    g_deflate_symbol = symbol_make("deflate");
    g_gzip_symbol = symbol_make("gzip");
    KEL_NATIVE_SLOT("checksum", native_checksum);
    KEL_NATIVE_SLOT("compress", native_compress);
    KEL_NATIVE_SLOT("decompress", native_decompress);
}

} // namespace kel
