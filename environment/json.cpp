// The JSON codec's routines: the string escapes, and the decoder's and the encoder's hot paths.
//
// `_json-unescape text`: decodes the escapes of a JSON string's text in place and returns it. The
// characters are read from the head and written back from the head; a written character is never
// ahead of the one read, so one pass suffices. A code point wider than the string's unit widens
// the buffer, and the walk goes on at the same character index. \uD800-\uDBFF must be followed by
// \uDC00-\uDFFF (the pair is one code point); a low surrogate alone is kept as it is.
//
// `_json-decode text`: the decoder's fast path. It reads the same grammar as `load-json`'s PARSE
// rules in one forward pass and builds the same values: a block per array, a map per object
// (made from its key/value block, as `make map!` makes it), a new string per string, `load`'s
// value per number, and a key that is a word by the same test. It keeps no error state: on text
// the grammar would refuse, on anything raised while it builds (a number the lexer refuses, a
// broken escape), and past 1000 levels of nesting, it answers unset, and `load-json` runs the
// grammar, which gives that text's error value or raises its error. So it only ever has to be
// right about text that decodes.
//
// The values of the open arrays and objects are gathered in one block on the data stack, each
// container's after its parent's; a container that closes takes its values off that block's tail
// into a block of their exact count (so that a decoded value keeps no room it was grown by, and
// growing it leaves nothing behind to collect). Key decisions are kept per call, by the key's raw
// text, since keys repeat; the words live in a block on the data stack where the collector sees
// them.
//
// `_json-encode output value indent level ascii? seen`: the encoder's `kel-to-json-value` in C++
// (see the Encoder class).
#include "environment/json.h"

#include "core/context.h"
#include "core/errors.h"
#include "core/hashing.h"
#include "core/roots.h"
#include "core/series-memory.h"
#include "core/stack.h"
#include "core/symbol.h"
#include "core/unicode.h"
#include "core/words.h"
#include "datatypes/block.h"
#include "datatypes/datatype.h"
#include "datatypes/function.h"
#include "datatypes/dispatch.h"
#include "datatypes/map.h"
#include "datatypes/object.h"
#include "datatypes/scalars.h"
#include "datatypes/string.h"
#include "datatypes/words.h"
#include "evaluator/lexer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

namespace kel {

namespace {

int hex_value(uint32_t c) {
    if (c >= '0' && c <= '9') return int(c - '0');
    if (c >= 'a' && c <= 'f') return int(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return int(c - 'A' + 10);
    return -1;
}

// Decodes the escapes of str from its index to its tail, in place; raises invalid-data.
void unescape_in_place(Cell* str) {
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
}

void routine_json_unescape(bool, const int32_t*) {
    Cell* str = stack_arg(0);
    unescape_in_place(str);
    stack_set_result(str);
}

// ---- The decoder ------------------------------------------------------------------------------

constexpr uint32_t MAX_DEPTH = 256;   // the encoder's: deeper values go to its Kel functions
// Text nested deeper than this goes to the grammar, whose rule stack ends before: load-json then
// answers that the text is nested too deeply.
constexpr uint32_t MAX_DECODE_DEPTH = 1000;
constexpr uint32_t NO_CHAR = 0xFFFFFFFF;

// The characters a word may not hold: / \ ^ , [ ] ( ) { } " # % $ @ : ; newline, no-break space,
// space, tab, carriage return, < and >.
bool not_word_char(uint32_t c) {
    switch (c) {
    case '/': case '\\': case '^': case ',': case '[': case ']': case '(': case ')': case '{':
    case '}': case '"': case '#': case '%': case '$': case '@': case ':': case ';': case '\n':
    case 0xA0: case ' ': case '\t': case '\r': case '<': case '>': case 0x7F:
        return true;
    default:
        return false;
    }
}
bool digit(uint32_t c) { return c >= '0' && c <= '9'; }
bool json_ws(uint32_t c) {
    constexpr uint64_t blanks = 1ull << ' ' | 1ull << '\t' | 1ull << '\r' | 1ull << '\n';
    return c <= ' ' && (blanks >> c & 1);
}

class Decoder {
public:
    explicit Decoder(const Cell* input)
        : node_(series_node(input)), from_(series_index(input)) {
        refresh();
        uint32_t len = value_series(input)->length();
        end_ = from_ < len ? len : from_;
    }

    // Decodes the whole text into *result; false when the grammar is to read it instead.
    bool run(Cell* result) {
        Cell* words = stack_push(make_none());
        block_make_at(words, 8);
        words_ = stack_index(words);
        Cell* items = stack_push(make_none());
        block_make_at(items, 64);
        items_ = stack_index(items);
        refresh();
        uint32_t i = skip_ws(from_);
        Rooted held;   // the value just read, until its container holds it
        Cell* value = held.get();
        for (;;) {
            // a value starts at i
            uint32_t c = at(i);
            if (c == '[' || c == '{') {
                if (open_.size() == MAX_DECODE_DEPTH) return false;
                open_.push_back(c == '{');
                starts_.push_back(value_series(stack_at_index(items_))->length());
                i = skip_ws(i + 1);
                if (at(i) == (c == '{' ? '}' : ']')) {
                    i = close(i, value);
                } else if (c == '[') {
                    continue;
                } else {
                    i = key(i);
                    if (i == NO_CHAR) return false;
                    continue;
                }
            } else {
                i = scalar(i, value);
                if (i == NO_CHAR) return false;
            }
            // a value ends before i: put it in its container, then close the containers it ends
            for (;;) {
                i = skip_ws(i);
                if (open_.empty()) {
                    if (i != end_) return false;
                    *result = *value;
                    return true;
                }
                add(*value);
                uint32_t c2 = at(i);
                bool object = open_.back();
                if (c2 == ',') {
                    i = skip_ws(i + 1);
                    if (object) {
                        i = key(i);
                        if (i == NO_CHAR) return false;
                    }
                    break;
                }
                if (c2 != (object ? '}' : ']')) return false;
                i = close(i, value);
            }
        }
    }

private:
    Node node_;
    uint32_t from_, end_;
    const uint8_t* p_ = nullptr;
    uint32_t unit_ = 1;
    uint32_t words_ = 0;                        // data-stack index of the block of key words
    uint32_t items_ = 0;                        // data-stack index of the open containers' values
    std::vector<uint8_t> open_;                 // the open containers: 1 for an object
    std::vector<uint32_t> starts_;              // where each open container's values begin
    // The keys met so far, by their raw text (the input's units between the quotes): open
    // addressing over a power-of-two table, the texts end to end in keys_text_.
    struct KeySeen {
        uint64_t hash;
        uint32_t at, bytes;   // the text in keys_text_; bytes is NO_CHAR on a free entry
        int32_t index;        // the key's word in the words block, or -1: the key stays a string
    };
    std::vector<KeySeen> keys_ = std::vector<KeySeen>(64, KeySeen{0, 0, NO_CHAR, -1});
    uint32_t keys_count_ = 0;
    std::string keys_text_;
    std::string text_;

    // Buffers move when anything is allocated: every read goes through a fresh pointer.
    void refresh() {
        Series* s = node_series(node_);
        p_ = s->head_ptr();
        unit_ = s->unit();
    }
    static constexpr uint64_t ONES = 0x0101010101010101ull;
    // the eight bytes from i (unit 1), the first in the lowest byte
    uint64_t word_at(uint32_t i) const {
        uint64_t v;
        std::memcpy(&v, p_ + i, 8);
        if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
        return v;
    }
    // the index of the lowest non-zero byte of x (not 0)
    static uint32_t first_byte_set(uint64_t x) { return uint32_t(__builtin_ctzll(x)) >> 3; }

    uint32_t at(uint32_t i) const {
        if (i >= end_) return NO_CHAR;
        return unit_ == 1 ? p_[i] : unit_get(p_ + uint64_t(i) * unit_, unit_);
    }

    uint32_t skip_ws(uint32_t i) const {
        if (unit_ == 1) {
            for (;;) {
                // the spaces of an indent, eight at a time
                if (i + 8 <= end_) {
                    uint64_t x = word_at(i) ^ (ONES * ' ');
                    if (x == 0) {
                        i += 8;
                        continue;
                    }
                    i += first_byte_set(x);
                }
                if (i < end_ && json_ws(p_[i])) {
                    ++i;
                    continue;
                }
                return i;
            }
        }
        while (json_ws(at(i))) ++i;
        return i;
    }

    // Appends a value (a key or an element) to the innermost open container.
    void add(const Cell& v) {
        block_append(series_node(stack_at_index(items_)), v);
        refresh();
    }

    // The "]" or "}" at i ends the innermost container: its values become a block, and that
    // *value (a map for an object). Returns the position after it.
    uint32_t close(uint32_t i, Cell* value) {
        uint32_t start = starts_.back();
        Cell* b = stack_push(make_none());
        uint32_t count = value_series(stack_at_index(items_))->length() - start;
        block_make_at(b, int32_t(count));
        Series* from = value_series(stack_at_index(items_));
        Series* to = value_series(b);
        std::memcpy(to->cells(), from->cell_at(start), uint64_t(count) * sizeof(Cell));
        to->tail = to->head + count * uint32_t(sizeof(Cell));
        from->tail = from->head + start * uint32_t(sizeof(Cell));
        if (open_.back()) {
            Cell* m = stack_push(make_none());
            map_from_block(m, series_node(b), nullptr);
            *value = *m;
            stack_pop(2);
        } else {
            *value = *b;
            stack_pop();
        }
        open_.pop_back();
        starts_.pop_back();
        refresh();
        return i + 1;
    }

    // A string at i: its end (the position of its closing quote), or NO_CHAR; *escaped tells
    // whether it holds a backslash.
    uint32_t string_end(uint32_t i, bool* escaped) const {
        *escaped = false;
        ++i;
        if (unit_ == 1) {
            // the plain bytes, eight at a time up to the first quote, backslash or byte below 32:
            // the lowest byte a zero-byte test marks is exact (its borrows only mark bytes above)
            for (; i + 8 <= end_; i += 8) {
                uint64_t v = word_at(i), q = v ^ (ONES * '"'), b = v ^ (ONES * '\\');
                uint64_t stop = ((q - ONES) & ~q) | ((b - ONES) & ~b) | ((v - ONES * 32) & ~v);
                if (stop & (ONES * 0x80)) {
                    i += first_byte_set(stop & (ONES * 0x80));
                    break;
                }
            }
            while (i < end_ && p_[i] != '"' && p_[i] != '\\' && p_[i] >= 32) ++i;
        }
        for (;;) {
            uint32_t c = at(i);
            if (c == '"') return i;
            if (c == NO_CHAR || c < 32) return NO_CHAR;
            if (c != '\\') {
                ++i;
                continue;
            }
            *escaped = true;
            uint32_t e = at(i + 1);
            if (e == 'u') {
                for (uint32_t k = 2; k < 6; ++k)
                    if (at(i + k) == NO_CHAR || hex_value(at(i + k)) < 0) return NO_CHAR;
                i += 6;
            } else if (e == '"' || e == 't' || e == '\\' || e == '/' || e == 'n' || e == 'r' ||
                       e == 'b' || e == 'f') {
                i += 2;
            } else {
                return NO_CHAR;
            }
        }
    }

    // The closing quote of a string at i of at most fifteen plain bytes (unit 1), found in the two
    // words after its opening quote; NO_CHAR for any other string (string_end reads it).
    uint32_t short_string_end(uint32_t i) const {
        if (unit_ != 1 || i + 17 > end_) return NO_CHAR;
        for (uint32_t at = i + 1; at < i + 17; at += 8) {
            uint64_t v = word_at(at), q = v ^ (ONES * '"'), b = v ^ (ONES * '\\');
            uint64_t stop = (((q - ONES) & ~q) | ((b - ONES) & ~b) | ((v - ONES * 32) & ~v)) & (ONES * 0x80);
            if (!stop) continue;
            uint32_t e = at + first_byte_set(stop);
            return p_[e] == '"' ? e : NO_CHAR;
        }
        return NO_CHAR;
    }

    // A new string of the text between the quotes at i and e, escapes decoded.
    void make_text(uint32_t i, uint32_t e, bool escaped, Cell* out) {
        Cell* s = stack_push(make_none());
        if (e == i + 1) {
            string_make_at(s, 0);
        } else {
            Node copy = copy_series_part(node_, i + 1, e - i - 1);
            *s = make_series(T_STRING, copy, 0);
            if (escaped) unescape_in_place(s);
        }
        *out = *s;
        stack_pop();
        refresh();
    }

    // true, false, null, a string or a number at i into *value; the position after it, or NO_CHAR.
    uint32_t scalar(uint32_t i, Cell* value) {
        uint32_t c = at(i);
        auto word_at = [&](const char* w) {
            for (uint32_t k = 0; w[k]; ++k)
                if (at(i + k) != uint8_t(w[k])) return false;
            return true;
        };
        if (c == 't' && word_at("true")) {
            *value = make_logic(true);
            return i + 4;
        }
        if (c == 'f' && word_at("false")) {
            *value = make_logic(false);
            return i + 5;
        }
        if (c == 'n' && word_at("null")) {
            *value = make_none();
            return i + 4;
        }
        if (c == '"') {
            bool escaped = false;
            uint32_t e = short_string_end(i);
            if (e == NO_CHAR) e = string_end(i, &escaped);
            if (e == NO_CHAR) return NO_CHAR;
            make_text(i, e, escaped, value);
            return e + 1;
        }
        return number(i, value);
    }

    // A number at i: optional "-", "0" or a non-zero digit and more digits, an optional fraction
    // of one or more digits, an optional exponent; the longest such text is the number.
    uint32_t number(uint32_t i, Cell* value) {
        uint32_t s = i;
        if (at(i) == '-') ++i;
        if (!digit(at(i))) return NO_CHAR;
        if (at(i++) != '0')
            while (digit(at(i))) ++i;
        uint32_t int_end = i;
        if (at(i) == '.' && digit(at(i + 1)))
            for (i += 2; digit(at(i)); ++i) {}
        if (at(i) == 'e' || at(i) == 'E') {
            uint32_t j = i + 1;
            if (at(j) == '+' || at(j) == '-') ++j;
            if (digit(at(j))) {
                for (++j; digit(at(j)); ++j) {}
                i = j;
            }
        }
        uint32_t digits = int_end - s - (at(s) == '-');
        if (i == int_end && digits <= 9) {
            // fits 32 bits: the integer the lexer reads
            int32_t n = 0;
            for (uint32_t k = int_end - digits; k < int_end; ++k) n = n * 10 + int32_t(at(k) - '0');
            *value = make_integer(at(s) == '-' ? -n : n);
            return i;
        }
        text_.clear();
        for (uint32_t k = s; k < i; ++k) text_.push_back(char(at(k)));
        Cell* v = stack_push(make_none());
        LexerCall call;
        call.flags = LEX_ONE;
        lexer_scan(v, reinterpret_cast<const uint8_t*>(text_.data()), uint32_t(text_.size()), call);
        *value = *v;
        stack_pop();
        refresh();
        return i;
    }

    // An object's key at i (a string, then ":"), put in the object's block; the position of its
    // value, or NO_CHAR.
    uint32_t key(uint32_t i) {
        if (at(i) != '"') return NO_CHAR;
        bool escaped = false;
        uint32_t e = short_string_end(i);
        if (e == NO_CHAR) e = string_end(i, &escaped);
        if (e == NO_CHAR) return NO_CHAR;
        uint32_t colon = skip_ws(e + 1);
        if (at(colon) != ':') return NO_CHAR;
        const uint8_t* raw = p_ + uint64_t(i + 1) * unit_;
        uint32_t bytes = (e - i - 1) * unit_;
        uint64_t hash = raw_hash(raw, bytes, uint64_t(end_ - i - 1) * unit_);
        KeySeen* seen = seen_key(raw, bytes, hash);
        Rooted held;
        Cell& k = held.value;
        if (seen->bytes != NO_CHAR && seen->index >= 0) {
            k = *value_series(stack_at_index(words_))->cell_at(uint32_t(seen->index));
        } else if (seen->bytes != NO_CHAR) {
            make_text(i, e, escaped, &k);
        } else {
            // the text is kept before anything allocates (the input may move)
            uint32_t at = uint32_t(keys_text_.size());
            keys_text_.append(reinterpret_cast<const char*>(raw), bytes);
            make_text(i, e, escaped, &k);
            Cell* s = stack_push(k);
            int32_t index = -1;
            Cell* w = stack_push(make_none());
            if (key_word(s, w)) {
                Cell* words = stack_at_index(words_);
                index = int32_t(value_series(words)->length());
                block_append(series_node(words), *w);
                k = *w;
            }
            stack_pop(2);
            *seen = KeySeen{hash, at, bytes, index};
            if (2 * ++keys_count_ > keys_.size()) grow_keys();
        }
        add(k);
        return skip_ws(colon + 1);
    }

    // The hash of the n bytes at p, of which `readable` may be read (the input's bytes from p).
    static uint64_t raw_hash(const uint8_t* p, uint32_t n, uint64_t readable) {
        uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
        uint32_t k = 0;
        for (; k + 8 <= n; k += 8) {
            uint64_t v;
            std::memcpy(&v, p + k, 8);
            h = (h ^ v) * 0xFF51AFD7ED558CCDull;
            h ^= h >> 32;
        }
        // the last bytes, the first of them lowest: read as one word where the input goes on
        uint64_t v = 0;
        uint32_t rest = n - k;
        if (rest && readable >= uint64_t(k) + 8) {
            std::memcpy(&v, p + k, 8);
            if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
            v &= (uint64_t(1) << (8 * rest)) - 1;
        } else {
            for (uint32_t j = 0; j < rest; ++j) v |= uint64_t(p[k + j]) << (8 * j);
        }
        h = (h ^ v) * 0xC4CEB9FE1A85EC53ull;
        return h ^ (h >> 29);
    }

    // The entry of the key text of that hash, or the free entry where it goes.
    KeySeen* seen_key(const uint8_t* raw, uint32_t bytes, uint64_t hash) {
        size_t mask = keys_.size() - 1;
        for (size_t b = size_t(hash) & mask;; b = (b + 1) & mask) {
            KeySeen* k = &keys_[b];
            if (k->bytes == NO_CHAR) return k;
            if (k->hash != hash || k->bytes != bytes) continue;
            const uint8_t* kept = reinterpret_cast<const uint8_t*>(keys_text_.data()) + k->at;
            if (bytes <= 16 ? short_bytes_equal(kept, raw, bytes) : std::memcmp(kept, raw, bytes) == 0) return k;
        }
    }

    void grow_keys() {
        std::vector<KeySeen> old(keys_.size() * 2, KeySeen{0, 0, NO_CHAR, -1});
        old.swap(keys_);
        size_t mask = keys_.size() - 1;
        for (const KeySeen& k : old) {
            if (k.bytes == NO_CHAR) continue;
            size_t b = size_t(k.hash) & mask;
            while (keys_[b].bytes != NO_CHAR) b = (b + 1) & mask;
            keys_[b] = k;
        }
    }

    // The decoder's test for a key that becomes a word: a first character that may start a word
    // and word characters after it, and text that the lexer reads as one word! of that very
    // spelling (so that the word molds back to the key and loads as itself); the word into *w.
    // Any other key, one the lexer reads as another value (a hexadecimal integer) or cuts short
    // (at a blank or a character it skips), stays a string.
    bool key_word(Cell* str, Cell* w) {
        int32_t n = string_rs_length(str);
        if (n == 0) return false;
        uint32_t first = string_rs_abs_char(str, series_index(str));
        if (not_word_char(first) || digit(first) || first == '\'') return false;
        for (int32_t k = 1; k < n; ++k)
            if (not_word_char(string_rs_abs_char(str, series_index(str) + uint32_t(k)))) return false;
        int32_t count = -1;
        Cell text = *str;
        const char* converted = string_to_utf8(&text, &count);
        std::string utf8(converted, size_t(count));   // the lexer allocates: a copy of its own
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
        LexerCall call;
        call.flags = LEX_SCAN | LEX_ONE;
        LexerReport r = lexer_scan(w, bytes, uint32_t(utf8.size()), call);
        if (r.type != T_WORD) return false;
        call.flags = LEX_ONE;
        lexer_scan(w, bytes, uint32_t(utf8.size()), call);
        if (!w->is(T_WORD)) return false;
        uint32_t length;
        const uint8_t* name = symbol_name(word_symbol(w), &length);
        if (length != utf8.size() || std::memcmp(name, bytes, length) != 0) return false;
        w->header = T_WORD;   // as `to word!` makes it
        return true;
    }
};

void routine_json_decode(bool, const int32_t*) {
    Rooted input(*stack_arg(0));
    Rooted result(g_unset_cell);
    Cell word = *context_global_word(symbol_make("load-json"));
    Cell* base = g_stack.top;
    bool decoded = false;
    stack_try(&word, false, [&] {
        Decoder d(input.get());
        decoded = d.run(result.get());
    });
    g_stack.top = base;
    stack_set_result(decoded ? result.get() : &g_unset_cell);
}


// ---- The encoder ----------------------------------------------------------------------------------

// `_json-encode output value indent level ascii? seen` appends the JSON text of a value to output,
// as the encoder's `kel-to-json-value` does, at indent level `level`, with `seen` the blocks, maps
// and objects being written (for the cycle check). It writes in C++ what the Kel function writes,
// value by value: the same text, the same errors (invalid-arg for NaN and infinities, no-cycle for
// a value met inside itself). Past 256 levels, or at an object field that `get` would refuse, it
// puts output and seen back as they were and answers false, and the Kel function writes the value.
class Encoder {
public:
    // scratch: a rooted cell (none at first) that keeps the string formed_text writes into
    Encoder(Cell* output, const Cell* indent, int32_t level, bool ascii, Cell* seen, Cell* scratch)
        : out_(output), indent_(indent), ascii_(ascii), seen_(seen), scratch_(scratch), level_(level) {}

    // Appends the value's text; false when it is to be left to the Kel function.
    bool value(const Cell* v, uint32_t depth) {
        switch (v->type()) {
        case T_NONE: literal("null"); return true;
        case T_LOGIC: literal(logic_get(v) ? "true" : "false"); return true;
        case T_INTEGER: literal(integer_form_signed(integer_get_cell(v))); return true;
        case T_FLOAT: number(v); return true;
        case T_PERCENT: {
            Cell* f = stack_push(make_datatype(T_FLOAT));
            Cell* p = stack_push(v);
            to_typed(f, p);
            number(f);
            stack_pop(2);
            return true;
        }
        case T_STRING: text(v); return true;
        case T_BLOCK: case T_MAP: case T_OBJECT: return container(v, depth);
        default: break;
        }
        TypeId t = v->type();
        Cell* held = stack_push(v);
        bool done = true;
        if (is_any_block(t)) {
            Cell* b = stack_push(make_datatype(T_BLOCK));
            to_typed(b, held);
            done = value(b, depth);
            stack_pop();
        } else {
            formed_text(held, !is_any_string(t));
        }
        stack_pop();
        return done;
    }

private:
    Cell* out_;
    const Cell* indent_;
    bool ascii_;
    Cell* seen_;
    Cell* scratch_;
    int32_t level_;

    void literal(const char* s) { ascii(s, uint32_t(std::strlen(s))); }
    // Appends n ASCII bytes: in place when the output has room for them, else by the string's
    // append (which grows it, or raises when it would pass the longest string).
    void ascii(const char* s, uint32_t n) {
        Series* to = value_series(out_);
        uint64_t unit = to->unit();
        if (to->tail + n * unit <= to->size && to->used() + n * unit <= SERIES_MAX_UNITS * unit) [[likely]] {
            uint8_t* d = to->tail_ptr();
            if (unit == 1) {
                std::memcpy(d, s, n);
            } else {
                for (uint32_t k = 0; k < n; ++k) unit_put(d + k * unit, uint32_t(unit), uint8_t(s[k]));
            }
            to->tail += uint32_t(n * unit);
            return;
        }
        string_append_bytes(out_, reinterpret_cast<const uint8_t*>(s), n);
    }
    void put(uint32_t c) { string_append_char(value_series(out_), c); }

    void number(const Cell* v) {
        double d = v->get_float();
        if (d - d != d - d) fire_error(Err::InvalidArg, v);
        mold_typed(v, out_, false, false, false, false, INT32_MAX, 0);
    }

    bool normal(uint32_t c) const {
        if (ascii_) return c >= 32 && c <= 127 && c != 34 && c != 92;
        return c >= 32 && c != 34 && c != 92 && (c < 0xD800 || c > 0xDFFF);
    }

    // The value formed (or molded) as a string's text. One string serves every call (a key of
    // each pair of every map goes through here): forming and molding run no encoder code, so it
    // is never in use twice.
    void formed_text(const Cell* v, bool mold) {
        if (scratch_->is(T_STRING)) string_truncate_buffer(value_series(scratch_), 0);
        else string_make_at(scratch_, 16);
        if (mold) mold_typed(v, scratch_, false, false, false, false, INT32_MAX, 0);
        else form_typed(v, scratch_, false, INT32_MAX);
        text(scratch_);
    }

    void hex4(uint32_t cp) {
        static const char digits[] = "0123456789ABCDEF";
        char u[7] = {'\\', 'u', digits[cp >> 12 & 15], digits[cp >> 8 & 15], digits[cp >> 4 & 15],
                     digits[cp & 15], 0};
        literal(u);
    }

    // A string's characters from its index, between quotes, escaped.
    void text(const Cell* str) {
        uint32_t n = uint32_t(string_rs_length(str));
        uint32_t from = series_index(str);
        if (plain_run(str, from, n, true)) return;
        put('"');
        for (uint32_t k = 0; k < n;) {
            k += plain_run(str, from + k, n - k, false);
            if (k == n) break;
            uint32_t c = string_rs_abs_char(str, from + k++);
            if (normal(c)) {
                put(c);
                continue;
            }
            switch (c) {
            case '"': literal("\\\""); break;
            case '\\': literal("\\\\"); break;
            case 8: literal("\\b"); break;
            case 12: literal("\\f"); break;
            case 10: literal("\\n"); break;
            case 13: literal("\\r"); break;
            case 9: literal("\\t"); break;
            default:
                if (c <= 0xFFFF) {
                    hex4(c);
                } else {
                    hex4(0xD800 + ((c - 0x10000) >> 10));
                    hex4(0xDC00 + ((c - 0x10000) & 0x3FF));
                }
            }
        }
        put('"');
    }

    // From a string of 1-byte units: the run of printable ASCII characters that need no escape,
    // from index `at` of str (at most n), copied to the output (of any unit) at once; its length.
    // With whole, only a run of all n is copied, between quotes, and the answer is 1 when it was.
    [[gnu::always_inline]] uint32_t plain_run(const Cell* str, uint32_t at, uint32_t n, bool whole) {
        if (value_series(str)->unit() != 1) return 0;
        const uint8_t* p = value_series(str)->head_ptr() + at;
        uint32_t run = plain_bytes(p, n);
        if (whole ? run < n : run == 0) return 0;
        Series* to = string_reserve(value_series(out_), uint64_t(run) + (whole ? 2 : 0));
        put_plain(to, value_series(str)->head_ptr() + at, run, whole);   // (the reserve may move it)
        return whole ? 1 : run;
    }
    // How many of the n bytes at p are printable ASCII that needs no escape, from the first.
    static uint32_t plain_bytes(const uint8_t* p, uint32_t n) {
        constexpr uint64_t ONES = 0x0101010101010101ull;
        uint32_t run = 0;
        // eight at a time up to the first quote, backslash, byte below 32 or byte from 0x80: the
        // lowest byte a zero-byte test marks is exact (its borrows only mark bytes above)
        for (; run + 8 <= n; run += 8) {
            uint64_t v;
            std::memcpy(&v, p + run, 8);
            if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
            uint64_t q = v ^ (ONES * '"'), b = v ^ (ONES * '\\');
            uint64_t stop = (((q - ONES) & ~q) | ((b - ONES) & ~b) | ((v - ONES * 32) & ~v) | v) & (ONES * 0x80);
            if (stop) return run + (uint32_t(__builtin_ctzll(stop)) >> 3);
        }
        while (run < n && p[run] >= 32 && p[run] < 0x80 && p[run] != '"' && p[run] != '\\') ++run;
        return run;
    }
    // A word key whose spelling is plain ASCII, written between quotes as its formed text would
    // be; false, with nothing written, for any other.
    bool plain_word(const Cell* word) {
        uint32_t symbol = word_symbol(word), length;
        if (!symbol_cell(symbol)) return false;
        const uint8_t* name = symbol_name(symbol, &length);
        if (plain_bytes(name, length) < length) return false;
        Series* to = string_reserve(value_series(out_), uint64_t(length) + 2);
        put_plain(to, symbol_name(symbol, &length), length, true);   // (the reserve may move it)
        return true;
    }
    // Writes the run plain bytes at p at the output's tail (which has room), between quotes with
    // whole.
    [[gnu::always_inline]] static void put_plain(Series* to, const uint8_t* p, uint32_t run, bool whole) {
        uint32_t quotes = whole ? 2 : 0;
        uint32_t unit = to->unit();
        uint8_t* d = to->tail_ptr();
        if (unit == 1) [[likely]] {
            if (whole) *d++ = '"';
            std::memcpy(d, p, run);
            if (whole) d[run] = '"';
        } else {
            widen_run(d, unit, p, run, whole);
        }
        to->tail += (run + quotes) * unit;
    }
    // The bytes at p as units of a wider output at d, between quotes with whole.
    [[gnu::noinline]] static void widen_run(uint8_t* d, uint32_t unit, const uint8_t* p, uint32_t run,
                                            bool whole) {
        if (whole) {
            unit_put(d, unit, '"');
            d += unit;
        }
        for (uint32_t k = 0; k < run; ++k, d += unit) unit_put(d, unit, p[k]);
        if (whole) unit_put(d, unit, '"');
    }

    void indent(int32_t step) {
        level_ += step;
        for (int32_t k = 0; k < level_; ++k) string_append(out_, indent_, -1, false, 1, false);
    }

    // A block, map or object: refused when it is being written already, else its items between
    // brackets, as an array or as key/value pairs.
    bool container(const Cell* v, uint32_t depth) {
        if (depth == MAX_DEPTH) return false;
        Series* seen = value_series(seen_);
        for (uint32_t k = series_index(seen_); k < seen->length(); ++k) {
            const Cell* c = seen->cell_at(k);
            if (c->type() == v->type() && cell_same_payload(c, v))
                fire_error(Err::NoCycle);
        }
        Cell* held = stack_push(v);
        block_append(series_node(seen_), *held);
        Cell* items = stack_push(make_none());
        bool pairs = !held->is(T_BLOCK);
        bool done = true;
        if (held->is(T_BLOCK)) {
            *items = *held;
        } else if (held->is(T_MAP)) {
            // its pairs, read in place (list skips the holes)
            *items = *held;
        } else {
            // the object's words and their values
            Cell* words = stack_push(held);
            reflect_typed(words, symbol_resolve(sym(Sym::Words)));
            uint32_t fields = value_series(words)->length() - std::min(series_index(words), value_series(words)->length());
            block_make_at(items, int32_t(std::max<uint32_t>(2 * fields, 2)));
            for (uint32_t k = series_index(words); k < value_series(words)->length(); ++k) {
                Cell w = *value_series(words)->cell_at(k);
                const Cell* field = object_get_field(held, &w);
                if (!field || field->is(T_UNSET)) {
                    done = false;
                    break;
                }
                Cell val = *field;
                set_cell_type(&w, T_WORD);
                w.header &= ~CELL_NEWLINE;
                block_append(series_node(items), w);
                block_append(series_node(items), val);
            }
            stack_pop();
        }
        if (done) done = list(items, pairs, depth);
        if (done) value_series(seen_)->tail -= uint32_t(sizeof(Cell));   // written: out of seen
        stack_pop(2);
        return done;
    }

    // The items between brackets: values, or keys (a word formed, a string as it is, any other
    // key molded) and their values; with an indent string, each on its own line. Of a map, the
    // live pairs of its block (a value cell with a zero header is a hole), a set-word key as a
    // word.
    bool list(Cell* items, bool pairs, uint32_t depth) {
        literal(pairs ? "{" : "[");
        bool map = items->is(T_MAP);
        uint32_t from = map ? 0 : series_index(items);
        uint32_t n = value_series(items)->length();
        if (map ? map_count(items) == 0 : from >= n) {
            literal(pairs ? "}" : "]");
            return true;
        }
        bool pretty = indent_->is(T_STRING);
        if (pretty) {
            put('\n');
            indent(1);
        }
        bool first = true;
        for (uint32_t k = from; k < n; k += pairs ? 2 : 1) {
            if (map && (k + 1 >= n || value_series(items)->cell_at(k + 1)->header == 0)) continue;
            if (!first) {
                literal(",");
                if (pretty) {
                    put('\n');
                    indent(0);
                }
            }
            first = false;
            if (pairs) {
                Cell* key = stack_push(*value_series(items)->cell_at(k));
                key->header &= ~CELL_NEWLINE;
                if (key->is(T_SET_WORD)) set_cell_type(key, T_WORD);
                if (key->is(T_STRING)) text(key);
                else if (!key->is(T_WORD) || !plain_word(key)) formed_text(key, !key->is(T_WORD));
                stack_pop();
                literal(pretty ? ": " : ":");
                Cell* val = stack_push(*value_series(items)->cell_at(k + 1));
                if (map) val->header &= ~CELL_NEWLINE;
                bool done = value(val, depth + 1);
                stack_pop();
                if (!done) return false;
            } else {
                Cell* val = stack_push(*value_series(items)->cell_at(k));
                bool done = value(val, depth + 1);
                stack_pop();
                if (!done) return false;
            }
            n = value_series(items)->length();
        }
        if (pretty) {
            put('\n');
            indent(-1);
        }
        literal(pairs ? "}" : "]");
        return true;
    }
};

void routine_json_encode(bool, const int32_t*) {
    Rooted output(*stack_arg(0));
    Rooted value(*stack_arg(1));
    Rooted indent(*stack_arg(2));
    int32_t level = cell_integer(stack_arg(3));
    bool ascii = stack_arg(4)->is(T_LOGIC) && logic_get(stack_arg(4));
    Rooted seen(*stack_arg(5));
    Rooted scratch(make_none());
    uint32_t out_tail = uint32_t(string_rs_length(output.get())) + series_index(output.get());
    uint32_t seen_tail = value_series(seen.get())->length();
    Encoder e(output.get(), indent.get(), level, ascii, seen.get(), scratch.get());
    bool done = e.value(value.get(), 0);
    if (!done) {
        string_truncate_buffer(value_series(output.get()), out_tail);
        value_series(seen.get())->tail = value_series(seen.get())->head + seen_tail * uint32_t(sizeof(Cell));
    }
    Cell result = make_logic(done);
    stack_set_result(&result);
}
} // namespace

void json_routines_init() {
    define_routine("_json-unescape", routine_json_unescape,
                   R"("Decodes the escapes of a JSON string's text in place" text [string!] return: [string!])",
                   T_STRING);
    define_routine("_json-decode", routine_json_decode,
                   R"("Decodes JSON text that is well formed; unset for any other" text [string!])", -1);
    define_routine("_json-encode", routine_json_encode,
                   R"("Appends the JSON text of a value; false when the encoder's functions are to write it" output [string!] value indent [string! none!] level [integer!] ascii? [logic!] seen [block!] return: [logic!])",
                   T_LOGIC);
}

} // namespace kel
