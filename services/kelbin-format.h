// The KELBIN records as the encoder (services/kelbin-encode.cpp) and the decoder
// (services/kelbin-decode.cpp) both spell them: the file header's magic, version and flags, the
// bits of the standard form's header word, the compact form's prefix bytes, and the type classes
// that share one record layout. The format itself is outlined in services/kelbin.h; nothing outside
// the two codec files includes this header.
#pragma once

#include "core/cell.h"
#include "core/errors.h"
#include "datatypes/datatype.h"

#include <cstdint>

namespace kel::kelbin {

constexpr uint8_t kMagic[6] = {'K', 'E', 'L', 'B', 'I', 'N'};
constexpr uint8_t kVersion = 2;
constexpr uint8_t FLAG_COMPACT = 1, FLAG_LZ = 2, FLAG_SYMBOLS = 4;

// standard-form header word bits
constexpr uint32_t H_REF = 1u << 19;
constexpr uint32_t H_MONEY_NEG = 1u << 22;
constexpr uint32_t H_COMPLEMENT = 1u << 23;
constexpr uint32_t H_HANDLERS = 1u << 24;
constexpr uint32_t H_GLOBAL = 1u << 25;
constexpr uint32_t H_CTX_KIND_SHIFT = 26;
constexpr uint32_t H_CTX_SELF = 1u << 28;
constexpr uint32_t H_CTX_STACK = 1u << 29;
constexpr uint32_t H_CTX_VALUES = 1u << 30;
constexpr uint32_t H_NEWLINE = 1u << 31;
constexpr uint32_t REF_RECORD = 255;

// compact-form bytes
constexpr uint8_t C_NEWLINE = 0xC0, C_REF = 0xC1, C_TRUE = 0xC2, C_FALSE = 0xC3, C_DEFINE = 0xC4,
                  C_COPY = 0xFF, C_F = 0x40;
constexpr uint32_t MAX_PATH = 65536;

inline bool block_type(TypeId t) {
    return t == T_BLOCK || t == T_PAREN || (t >= T_PATH && t <= T_GET_PATH) || t == T_HASH;
}
inline bool text_type(TypeId t) {
    return t == T_STRING || t == T_FILE || t == T_URL || t == T_TAG || t == T_EMAIL || t == T_REF;
}
inline bool word_type(TypeId t) { return t >= T_WORD && t <= T_REFINEMENT; }

[[noreturn]] inline void not_supported(TypeId t) {
    Cell dt = make_datatype(t);
    fire_error(Err::NotSupported, &dt);
}

} // namespace kel::kelbin
