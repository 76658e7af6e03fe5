// Fuzz target: load-csv on the input's text, with refinements chosen by the bits of the first
// byte (a ";" or "::" delimiter, /trim, a "'" quote, /flat, /header, /as-records, /as-columns).
// Accepted: a block or map, an error value, or the error of a header with no data, and the same
// outcome as the grammar alone gives (the C++ reader set aside). Rows read with the default form
// are written by to-csv and must read back equal; to-csv of whatever was read must give the text
// (or error) the Kel functions give alone (the C++ writer set aside).
#include "tests/fuzz/text_codec_fuzz.h"

namespace {

const char* const k_setup = R"(
outcome: func [code /local r] [
    either error? set/any 'r try code [reduce [r/type r/id r/arg1]] [mold/all :r]
]
kel-only: func [code /local load encode r] [
    load: :_csv-load
    encode: :_csv-encode
    set '_csv-load func [d l q h r f t i s] [none]
    set '_csv-encode func [o d k l q b] [none]
    r: outcome code
    set '_csv-load :load
    set '_csv-encode :encode
    r
]
fuzz-csv: func [text [string!] bits [integer!] /local refs args path result out back delim qt] [
    refs: make block! 8
    args: make block! 2
    delim: qt: none
    if 0 <> (bits and 1) [append refs 'with delim: either 0 <> (bits and 128) ["::"] [#";"] append args delim]
    if 0 <> (bits and 2) [append refs 'trim]
    if 0 <> (bits and 4) [append refs 'quote qt: #"'" append args qt]
    if 0 <> (bits and 8) [append refs 'flat]
    if 0 <> (bits and 16) [append refs 'header]
    if 0 <> (bits and 32) [append refs 'as-records]
    if 0 <> (bits and 64) [append refs 'as-columns]
    path: to path! head insert copy refs 'load-csv
    set/any 'result try compose [(path) text (args)]
    if (outcome compose [(path) text (args)]) <> kel-only compose [(path) text (args)] [return false]
    if all [any [block? :result map? :result] not empty? result] [
        args: compose [result (any [delim #","])]
        if (outcome compose [to-csv/with (args)]) <> kel-only compose [to-csv/with (args)] [return false]
    ]
    case [
        error? :result [
            all [result/type = 'user result/id = 'message]
        ]
        map? :result [true]
        not block? :result [false]
        any [not empty? refs empty? result] [true]
        true [
            out: to-csv result
            back: load-csv out
            result = back
        ]
    ]
]
)";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return 0;
    kel_text_fuzz::run_input("fuzz-csv", k_setup, data, size);
    return 0;
}
