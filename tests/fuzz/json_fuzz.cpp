// Fuzz target: load-json on the input's text. Accepted: a value, the error value of unreadable
// text, or the invalid-data error of a broken escape, and the same outcome as the grammar alone
// gives (the C++ decoder set aside): the same value, or the same error; text nested deeper than
// 400 levels the grammar may refuse as nested too deeply, and the checks end there. A decoded
// value that
// to-json can write (NaN and infinities it refuses with invalid-arg) must read back strict-equal,
// and to-json (plain, or /ascii/pretty by the first byte) must give the text the encoder's Kel
// functions give alone (the C++ encoder set aside). Each decoded object's keys are the texts of
// its keys: the same text with a blank after each key's opening quote decodes to maps of the same
// shape whose keys are all strings, and each key there is the blank and the text of the key in
// the first decoding (a word formed), as to-json writes it.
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
; the text with a blank put after the opening quote of each key
blank-keys: func [text /local keys s q] [
    keys: copy []
    q: [#"^"" any [#"\" skip | not #"^"" skip] #"^""]
    parse text [any [s: q [ahead [any [#" " | #"^-" | #"^/" | #"^M"] #":"] (append keys index? s) | none] | skip]]
    text: copy text
    foreach i reverse keys [insert at text i + 1 #" "]
    text
]
; the deepest nesting of arrays and objects in the text
nesting: func [text /local q depth deepest] [
    q: [#"^"" any [#"\" skip | not #"^"" skip] #"^""]
    depth: deepest: 0
    parse text [
        any [q | [#"[" | #"{"] (depth: depth + 1 deepest: max depth deepest) | [#"]" | #"}"] (depth: depth - 1) | skip]
    ]
    deepest
]
; the keys of each map of value, a word formed, are those of blanked's maps after their blank
same-keys?: func [value blanked /local a b] [
    case [
        map? :value [
            a: collect [foreach [k v] value [keep/only k keep/only :v]]
            b: collect [foreach [k v] blanked [keep/only k keep/only :v]]
            unless all [map? :blanked (length? a) = length? b] [return false]
            foreach [k v] a [
                unless all [
                    string? first b
                    strict-equal? next first b either word? k [form k] [k]
                    same-keys? :v second b
                ] [return false]
                b: skip b 2
            ]
            true
        ]
        block? :value [
            unless all [block? :blanked (length? value) = length? blanked] [return false]
            foreach v value [
                unless same-keys? :v first blanked [return false]
                blanked: next blanked
            ]
            true
        ]
        true [true]
    ]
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
        ; the grammar's rule stack ends some hundreds of levels deep, before the C++ decoder's
        ; 1000, and deeper text it refuses as nested too deeply; values that deep are also past
        ; what the runtime's comparison and molding walks take
        if 400 < nesting text [
            return any [
                all [error? :ref find/match ref/arg1 "JSON text nested too deeply." true]
                all [not error? :ref strict-equal? mold/flat :value mold/flat :ref]
            ]
        ]
        if any [error? :ref not strict-equal? :value :ref] [return false]
        set/any 'ref try [load-json blank-keys text]
        if any [error? :ref not same-keys? :value :ref] [return false]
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
