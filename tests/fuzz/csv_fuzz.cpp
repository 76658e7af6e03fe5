// Fuzz target: load-csv on the input's text, with refinements chosen by the bits of the first
// byte (a ";" or "::" delimiter, /trim, a "'" quote, /flat, /header, /as-records, /as-columns).
// Accepted: a block or map, an error value, or the error of a header with no data. Rows read with
// the default form are written by to-csv (same delimiter and quote) and must read back equal.
#include "tests/fuzz/text_codec_fuzz.h"

namespace {

const char* const k_setup = R"(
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
