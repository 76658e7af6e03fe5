// Fuzz target: load-json on the input's text. Accepted: a value, the error value of unreadable
// text, or the invalid-data error of a broken escape, and the same outcome as the grammar alone
// gives (the C++ decoder set aside): the same value, or the same error. A decoded value that
// to-json can write (NaN and infinities it refuses with invalid-arg) must read back strict-equal,
// and to-json (plain, or /ascii/pretty by the first byte) must give the text the encoder's Kel
// functions give alone (the C++ encoder set aside).
#include "tests/fuzz/text_codec_fuzz.h"

namespace {

const char* const k_setup = R"(
grammar-json: func [text /local saved value] [
    saved: :_json-decode
    set '_json-decode func [text] []
    set/any 'value try [load-json text]
    set '_json-decode :saved
    :value
]
encode: func [value pretty? [logic!]] [
    either pretty? [to-json/ascii/pretty :value "  "] [to-json :value]
]
kel-encode: func [value pretty? /local saved out] [
    saved: :_json-encode
    set '_json-encode func [o v i l a s] [false]
    set/any 'out try [encode :value pretty?]
    set '_json-encode :saved
    :out
]
fuzz-json: func [text [string!] first-byte [integer!] /local value out back ref pretty?] [
    set/any 'value try [load-json text]
    set/any 'ref grammar-json text
    either error? :value [
        all [
            error? :ref
            value/id = ref/id
            value/arg1 = ref/arg1
            any [
                all [value/type = 'user value/id = 'message]
                all [value/type = 'script value/id = 'invalid-data]
            ]
        ]
    ] [
        if any [error? :ref not strict-equal? :value :ref] [return false]
        pretty?: odd? first-byte
        set/any 'out try [encode :value pretty?]
        set/any 'ref kel-encode :value pretty?
        unless either error? :out [
            all [error? :ref out/id = ref/id equal? mold :out/arg1 mold :ref/arg1]
        ] [
            all [string? :ref out == ref]
        ] [return false]
        either error? set/any 'out try [to-json :value] [
            all [out/type = 'script out/id = 'invalid-arg]
        ] [
            back: load-json out
            strict-equal? :value :back
        ]
    ]
]
)";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return 0;
    kel_text_fuzz::run_input("fuzz-json", k_setup, data, size);
    return 0;
}
