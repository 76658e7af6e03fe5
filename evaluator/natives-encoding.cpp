// Natives that turn data into other data: the text encodings (dehex, enhex, debase, enbase). The
// checksums and compression are natives of their services (services/codec-natives.cpp), which
// share the gathering of input bytes kept here.
//
// Each native gathers its input bytes first: a binary from its index as it is, any text as its
// UTF-8 bytes, made into a binary on the data stack so that the bytes stay reachable while the
// result is allocated. The codecs and digests themselves never allocate from the memory manager,
// so a buffer address fetched just before one of them is called stays valid through it; the
// result is allocated afterwards from the codec's own output.
//
// Method words are compared through their canonical symbols, so 'CRC32 is crc32.
#include "evaluator/natives-encoding.h"

#include "core/errors.h"
#include "core/stack.h"
#include "core/symbol.h"
#include "datatypes/binary.h"
#include "datatypes/file.h"
#include "datatypes/scalars.h"
#include "datatypes/series.h"
#include "datatypes/string.h"
#include "evaluator/natives.h"

#include <algorithm>
#include <array>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace kel {

namespace {

using namespace native_frame;

int32_t base_argument(const int32_t* r) {
    Cell* base = ref(r, 0);
    return base ? integer_get_cell(base) : 64;
}

[[noreturn]] void invalid_arg(const Cell* v) { fire_error(Err::InvalidArg, v); }

// ---- dehex, enhex, debase, enbase ------------------------------------------------------------------

void native_dehex(bool, const int32_t*) {
    Cell* out = string_make_at(stack_push_slot(), uint32_t(std::max(series_length_in_units(arg(0)), 0)));
    url_percent_decode(arg(0), out);
    stack_set_result(out);
}

void native_enhex(bool, const int32_t*) {
    int32_t mode = arg(0)->is(T_STRING) ? PERCENT_UNRESERVED : PERCENT_URL;
    Cell* out = string_make_at(stack_push_slot(), uint32_t(std::max(series_length_in_units(arg(0)), 0)));
    url_percent_encode(arg(0), out, mode);
    stack_set_result(out);
}

void native_debase(bool, const int32_t* r) {
    int32_t base = base_argument(r);
    Cell* result = stack_push_slot();
    *result = make_none();
    binary_debase(result, arg(0), base);
    stack_set_result(result);
}

void native_enbase(bool, const int32_t* r) {
    int32_t base = base_argument(r);
    int64_t capacity = enbase_capacity(base, 0);
    if (capacity < 0) {
        Cell b = make_integer(base);
        invalid_arg(&b);
    }
    Cell* bin = push_bytes(arg(0));
    if (uint64_t(enbase_capacity(base, uint64_t(binary_rs_length(bin)))) > ENBASE_MAX_CAPACITY)
        fire_error(Err::TooLong);
    binary_enbase(bin, bin, base);
    stack_set_result(bin);
}

} // namespace

Bytes bytes_of(Cell* bin) { return Bytes{binary_rs_head(bin), size_t(binary_rs_length(bin))}; }

Cell* push_bytes(const Cell* value, bool read_file) {
    Cell* b = stack_push(value);
    if (b->is(T_BINARY)) return b;
    if (read_file && b->is(T_FILE)) {
        PortOpts opts;
        opts.binary = true;
        action_impl<A_READ>(T_FILE)(b, nullptr, opts);
        if (!b->is(T_BINARY)) fire_error(Err::InvalidData, value);
        return b;
    }
    binary_to(b, b, T_BINARY);
    return b;
}

int64_t enbase_capacity(int32_t base, uint64_t n) {
    switch (base) {
    case 2: return int64_t(n * 8 + (n / 8) * 2 + 4);
    case 16: return int64_t(n * 2 + n / 32 + 32);
    case 58: return int64_t(n * 2 + 1);
    case 64: return int64_t((n / 3) * 4 + ((n % 3) * 4) / 3 + (n / 32) * 2 + 5);
    default: return -1;
    }
}

void natives_encoding_register() {
    KEL_NATIVE_SLOT("dehex", native_dehex);
    KEL_NATIVE_SLOT("enhex", native_enhex);
    KEL_NATIVE_SLOT("debase", native_debase);
    KEL_NATIVE_SLOT("enbase", native_enbase);
}

} // namespace kel
