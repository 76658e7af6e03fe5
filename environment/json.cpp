// `_json-unescape text`: decodes the escapes of a JSON string's text in place and returns it. The
// characters are read from the head and written back from the head; a written character is never
// ahead of the one read, so one pass suffices. A code point wider than the string's unit widens
// the buffer, and the walk goes on at the same character index. \uD800-\uDBFF must be followed by
// \uDC00-\uDFFF (the pair is one code point); a low surrogate alone is kept as it is.
#include "environment/json.h"

#include "core/errors.h"
#include "core/series-memory.h"
#include "core/stack.h"
#include "datatypes/function.h"
#include "datatypes/string.h"

namespace kel {

namespace {

int hex_value(uint32_t c) {
    if (c >= '0' && c <= '9') return int(c - '0');
    if (c >= 'a' && c <= 'f') return int(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return int(c - 'A' + 10);
    return -1;
}

void routine_json_unescape(bool, const int32_t*) {
    Cell* str = stack_arg(0);
    uint32_t head = series_index(str);
    uint32_t end = head + uint32_t(string_rs_length(str));
    // four hex digits at `at` into cp; false when they are cut or not hex
    auto hex4 = [&](uint32_t at, uint32_t& cp) {
        if (end - at < 4) return false;
        cp = 0;
        for (uint32_t k = 0; k < 4; ++k) {
            int v = hex_value(string_rs_abs_char(str, at + k));
            if (v < 0) return false;
            cp = cp << 4 | uint32_t(v);
        }
        return true;
    };
    uint32_t w = head;
    for (uint32_t i = head; i < end;) {
        uint32_t c = string_rs_abs_char(str, i++);
        if (c == '\\') {
            if (i == end) fire_error(Err::InvalidData, str);
            uint32_t e = string_rs_abs_char(str, i++);
            switch (e) {
            case '"': case '\\': case '/': c = e; break;
            case 'b': c = 8; break;
            case 'f': c = 12; break;
            case 'n': c = 10; break;
            case 'r': c = 13; break;
            case 't': c = 9; break;
            case 'u': {
                if (!hex4(i, c)) fire_error(Err::InvalidData, str);
                i += 4;
                if (c >= 0xD800 && c <= 0xDBFF) {
                    uint32_t low = 0;
                    if (end - i < 6 || string_rs_abs_char(str, i) != '\\' ||
                        string_rs_abs_char(str, i + 1) != 'u' || !hex4(i + 2, low) ||
                        low < 0xDC00 || low > 0xDFFF)
                        fire_error(Err::InvalidData, str);
                    i += 6;
                    c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                }
                break;
            }
            default: fire_error(Err::InvalidData, str);
            }
        }
        string_put_char_at(value_series(str), w++, c);
    }
    string_truncate_buffer(value_series(str), w);
    stack_set_result(str);
}

} // namespace

void json_routines_init() {
    define_routine("_json-unescape", routine_json_unescape,
                   R"("Decodes the escapes of a JSON string's text in place" text [string!] return: [string!])",
                   T_STRING);
}

} // namespace kel
