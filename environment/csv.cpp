// The CSV codec's routines: the reader's and the writer's hot paths beside csv.kel.
//
// `_csv-load data delimiter quote header? records? flat? trim? ignore-empty? strict?` reads the
// text the way `load-csv`'s grammar reads it, in one forward pass, and builds the same values:
// rows as blocks of new strings, or the fields one after another (flat), or a map per row from the
// column names to its fields (records), with the names extended as `next-column-name` extends
// them. It answers the block [output names longest] that the grammar's run leaves behind, and
// `load-csv` finishes from there as it does after the grammar (columns are made there). It keeps no
// error state: text the grammar would refuse (a field not followed by a delimiter, a line end or
// the end), rows of unequal length under `strict?`, a header line with nothing after it, anything
// raised while it builds, and settings it does not read (a delimiter or quote character that is a
// letter, a line end or outside ASCII, an empty delimiter, a delimiter holding the quote) all
// answer none, and `load-csv` runs its grammar, which gives that text's error value or error.
//
// The grammar matches without /case, so a letter as delimiter or quote would match either case;
// keeping to ASCII punctuation, digits and controls makes every match an exact comparison here.
//
// `_csv-encode out data kind delimiter quote quotable` appends CSV lines to out as `to-csv-line`
// and `escape-value` write them: each value formed (a float molded), put between quotes with its
// quotes doubled when it holds a character of `quotable`, the values joined by the delimiter, a
// line feed after each record. kind 0: data is one record; n > 0: data is a flat run of records of
// n values (its length a multiple of n); none: data is a block of blocks of one length. It
// answers none, having written nothing, for anything else, and the Kel function writes it.
#include "environment/csv.h"

#include "core/context.h"
#include "core/errors.h"
#include "core/roots.h"
#include "core/series-memory.h"
#include "core/stack.h"
#include "core/symbol.h"
#include "core/unicode.h"
#include "datatypes/bitset.h"
#include "datatypes/block.h"
#include "datatypes/datatype.h"
#include "datatypes/dispatch.h"
#include "datatypes/function.h"
#include "datatypes/map.h"
#include "datatypes/string.h"

#include <charconv>
#include <string>
#include <vector>

namespace kel {

namespace {

constexpr uint32_t NO_CHAR = 0xFFFFFFFF;

bool truthy(const Cell* c) { return !(c->is(T_NONE) || (c->is(T_LOGIC) && !logic_get(c))); }

// A delimiter or quote character the fast paths take: ASCII, not a letter (whose other case the
// grammar would match too), not a line end.
bool plain_char(uint32_t c) {
    return c < 128 && c != '\n' && c != '\r' && !((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}

// The delimiter's characters (a char!, or a string! from its index) into d; false when the fast
// paths do not take it.
bool delimiter_chars(const Cell* delimiter, uint32_t quote, std::vector<uint32_t>& d) {
    if (!plain_char(quote)) return false;
    if (delimiter->is(T_CHAR)) {
        d.push_back(char_get(delimiter));
    } else {
        int32_t n = string_rs_length(delimiter);
        for (int32_t k = 0; k < n; ++k) d.push_back(string_rs_abs_char(delimiter, series_index(delimiter) + uint32_t(k)));
    }
    if (d.empty()) return false;
    for (uint32_t c : d)
        if (!plain_char(c) || c == quote) return false;
    return true;
}

// Runs fn with errors caught; false when it raised (the data stack is put back).
template <class Fn>
bool without_errors(const char* owner, Fn fn) {
    Cell word = *context_global_word(symbol_make(owner));
    Cell* base = g_stack.top;
    bool raised = true;
    stack_try(&word, false, [&] {
        fn();
        raised = false;
    });
    g_stack.top = base;
    return !raised;
}

// ---- The reader ---------------------------------------------------------------------------------

class Reader {
public:
    Reader(const Cell* data, std::vector<uint32_t> delimiter, uint32_t quote)
        : node_(series_node(data)), from_(series_index(data)), delim_(std::move(delimiter)), q_(quote) {
        for (uint32_t c : delim_) stop_[c] = true;
        stop_['\n'] = stop_['\r'] = true;
        refresh();
        end_ = std::max(from_, node_series(node_)->length());
    }

    bool header = false, records = false, flat = false, trim = false, ignore_empty = false,
         strict = false;

    // Reads the whole text; *result gets [output names longest], or false is answered.
    bool run(Cell* result) {
        Cell* output = stack_push(make_none());
        block_make_at(output, int32_t((end_ - from_) / 80 + 1));
        output_ = stack_index(output);
        Cell* names = stack_push(make_none());
        names_ = stack_index(names);
        Cell* line = stack_push(make_none());
        block_make_at(line, 20);
        line_ = stack_index(line);
        refresh();
        uint32_t pos = from_, next = 0;
        if (header) {
            uint32_t e = values(pos);
            if (e == end_ || !line_end(e, &next)) return false;
            *stack_at_index(names_) = *stack_at_index(line_);
            block_make_at(stack_at_index(line_), 20);
            pos = next;
            if (pos == end_) return false;   // the grammar raises: nothing after the header
        } else {
            Cell* n = stack_at_index(names_);
            block_make_at(n, 4);
            Cell* a = stack_push(make_none());
            string_make_at(a, 1);
            string_append_char(value_series(a), 'A');
            block_append(series_node(stack_at_index(names_)), *a);
            stack_pop();
        }
        refresh();
        while (pos < end_) {
            uint32_t e = values(pos);
            if (e == end_) next = e;
            else if (!line_end(e, &next)) return false;
            if (!add_line()) return false;
            pos = next;
        }
        Cell* r = stack_push(make_none());
        block_make_at(r, 3);
        block_append(series_node(r), *stack_at_index(output_));
        block_append(series_node(r), *stack_at_index(names_));
        block_append(series_node(r), make_integer(longest_));
        *result = *r;
        return true;
    }

private:
    Node node_;
    uint32_t from_, end_ = 0;
    std::vector<uint32_t> delim_;
    uint32_t q_;
    bool stop_[128] = {};        // line ends and the delimiter's characters: a plain field stops there
    const uint8_t* p_ = nullptr;
    uint32_t unit_ = 1;
    uint32_t output_ = 0, names_ = 0, line_ = 0;   // data-stack indexes
    int64_t expected_ = -1;
    int32_t longest_ = 0;

    // Buffers move when anything is allocated: every read goes through a fresh pointer.
    void refresh() {
        Series* s = node_series(node_);
        p_ = s->head_ptr();
        unit_ = s->unit();
    }
    uint32_t at(uint32_t i) const { return i < end_ ? unit_get(p_ + uint64_t(i) * unit_, unit_) : NO_CHAR; }
    bool stops(uint32_t c) const { return c < 128 && stop_[c]; }

    bool delimiter_at(uint32_t i) const {
        if (end_ - i < delim_.size()) return false;
        for (size_t k = 0; k < delim_.size(); ++k)
            if (at(i + uint32_t(k)) != delim_[k]) return false;
        return true;
    }
    bool line_end(uint32_t i, uint32_t* next) const {
        uint32_t c = at(i);
        if (c == '\r') {
            *next = at(i + 1) == '\n' ? i + 2 : i + 1;
            return true;
        }
        if (c == '\n') {
            *next = i + 1;
            return true;
        }
        return false;
    }

    // The fields from i up to the first one not followed by the delimiter, appended to the line;
    // the position after the last field.
    uint32_t values(uint32_t i) {
        for (;;) {
            uint32_t e = field(i);
            if (!delimiter_at(e)) return e;
            i = e + uint32_t(delim_.size());
        }
    }

    // One field at i, appended to the line: a quoted value when its closing quote is followed by
    // the delimiter, a line end or the end, else the run of characters up to a line end or a
    // character of the delimiter. The position after it.
    uint32_t field(uint32_t i) {
        if (at(i) == q_) {
            uint32_t k = i + 1;
            bool doubled = false;
            for (;;) {
                uint32_t c = at(k);
                if (c == q_) {
                    if (at(k + 1) != q_) break;
                    k += 2;
                    doubled = true;
                } else if (c == NO_CHAR) {
                    break;
                } else {
                    while (k < end_ && at(k) != q_) ++k;
                }
            }
            uint32_t next = 0;
            if (at(k) == q_ && (k + 1 == end_ || delimiter_at(k + 1) || line_end(k + 1, &next))) {
                add_value(i + 1, k, doubled);
                return k + 1;
            }
        }
        uint32_t k = i;
        while (k < end_ && !stops(at(k))) ++k;
        add_value(i, k, false);
        return k;
    }

    // A new string of the text [a, b) (each doubled quote as one when doubled), trimmed with
    // /trim, appended to the line.
    void add_value(uint32_t a, uint32_t b, bool doubled) {
        Cell* v = stack_push(make_none());
        if (!doubled) {
            *v = make_series(T_STRING, copy_series_part(node_, a, b - a), 0);
        } else {
            string_make_at(v, b - a);
            Series* s = value_series(v);
            refresh();
            for (uint32_t k = a; k < b; ++k) {
                uint32_t c = at(k);
                if (c == q_) ++k;   // the first of a pair; the pair stands for one quote
                s = string_append_char(s, c);
                refresh();
            }
        }
        if (trim) {
            trim_typed(v, TrimOpts{});
            int32_t n = string_rs_length(v);
            uint32_t h = series_index(v);
            if (n > 1 && string_rs_abs_char(v, h) == q_ && string_rs_abs_char(v, h + uint32_t(n) - 1) == q_)
                *v = make_series(T_STRING, copy_series_part(series_node(v), h + 1, uint32_t(n) - 2), 0);
        }
        block_append(series_node(stack_at_index(line_)), *v);
        stack_pop();
        refresh();
    }

    // The line's values as a row: false when the grammar would report the rows unaligned.
    bool add_line() {
        Cell* line = stack_at_index(line_);
        Series* l = value_series(line);
        uint32_t n = l->length();
        if (ignore_empty && n > 0 && string_rs_length(l->cell_at(n - 1)) == 0) {
            l->tail -= uint32_t(sizeof(Cell));
            --n;
        }
        if (expected_ < 0) expected_ = n;
        else if (strict && expected_ != int64_t(n)) return false;
        longest_ = std::max(longest_, int32_t(n));
        if (records) {
            while (uint32_t(longest_) > value_series(stack_at_index(names_))->length()) next_name();
            Cell* pairs = stack_push(make_none());
            block_make_at(pairs, int32_t(2 * n));
            for (uint32_t k = 0; k < n; ++k) {
                block_append(series_node(pairs), *value_series(stack_at_index(names_))->cell_at(k));
                block_append(series_node(pairs), *value_series(stack_at_index(line_))->cell_at(k));
            }
            Cell* m = stack_push(make_none());
            map_from_block(m, series_node(pairs), nullptr);
            block_append(series_node(stack_at_index(output_)), *m);
            stack_pop(2);
            block_rs_clear(stack_at_index(line_));
        } else if (flat) {
            for (uint32_t k = 0; k < n; ++k)
                block_append(series_node(stack_at_index(output_)), *value_series(stack_at_index(line_))->cell_at(k));
            block_rs_clear(stack_at_index(line_));
        } else {
            block_append(series_node(stack_at_index(output_)), *line);
            block_make_at(stack_at_index(line_), int32_t(std::max<int64_t>(expected_, 1)));
        }
        refresh();
        return true;
    }

    // Appends to the names the one after the last, as `next-column-name` makes it: from the last
    // character back, a "Z" (either case, as chars compare) becomes "A" and carries; any other
    // character goes up by one; a carry out of the first character puts an "A" in front.
    void next_name() {
        Series* ns = value_series(stack_at_index(names_));
        Cell* last = stack_push(*ns->cell_at(ns->length() - 1));
        std::u32string t;
        int32_t n = string_rs_length(last);
        for (int32_t k = 0; k < n; ++k) t.push_back(string_rs_abs_char(last, series_index(last) + uint32_t(k)));
        size_t k = t.size();
        for (;;) {
            if (k == 0) {
                t.insert(t.begin(), U'A');
                break;
            }
            --k;
            if (t[k] == U'Z' || t[k] == U'z') {
                t[k] = U'A';
                continue;
            }
            if (t[k] >= 0x10FFFF) fire_error(Err::InvalidData, last);   // left to the Kel function
            t[k] += 1;
            break;
        }
        Cell* s = stack_push(make_none());
        string_make_at(s, uint32_t(t.size()));
        Series* ss = value_series(s);
        for (char32_t c : t) ss = string_append_char(ss, uint32_t(c));
        block_append(series_node(stack_at_index(names_)), *s);
        stack_pop(2);
    }
};

void routine_csv_load(bool, const int32_t*) {
    Rooted data(*stack_arg(0));
    uint32_t quote = char_get(stack_arg(2));
    std::vector<uint32_t> delimiter;
    Rooted result(make_none());
    if (delimiter_chars(stack_arg(1), quote, delimiter)) {
        Reader r(data.get(), std::move(delimiter), quote);
        r.header = truthy(stack_arg(3));
        r.records = truthy(stack_arg(4));
        r.flat = truthy(stack_arg(5));
        r.trim = truthy(stack_arg(6));
        r.ignore_empty = truthy(stack_arg(7));
        r.strict = truthy(stack_arg(8));
        bool read = false;
        if (!without_errors("load-csv", [&] { read = r.run(result.get()); }) || !read) result.value = make_none();
    }
    stack_set_result(result.get());
}

// ---- The writer ---------------------------------------------------------------------------------

class Writer {
public:
    Writer(std::vector<uint32_t> delimiter, uint32_t quote, const Cell* quotable)
        : delim_(std::move(delimiter)), q_(quote), quotable_(quotable) {}

    Cell* scratch = nullptr;   // a string on the data stack that values are formed into

    // Appends the line of the values [from, from + n) of the block.
    void record(const Cell* block, uint32_t from, uint32_t n) {
        for (uint32_t k = 0; k < n; ++k) {
            if (k) for (uint32_t c : delim_) put(c);
            Cell* v = stack_push(*value_series(block)->cell_at(from + k));
            value(v);
            stack_pop();
        }
        put('\n');
    }

    // The text written, appended to out.
    void finish(Cell* out) {
        if (!wide_) {
            string_append_bytes(out, reinterpret_cast<const uint8_t*>(bytes_.data()), bytes_.size());
            return;
        }
        Series* s = string_reserve(value_series(out), wide_text_.size());
        for (char32_t c : wide_text_) s = string_append_char(s, uint32_t(c));
    }

private:
    std::vector<uint32_t> delim_;
    uint32_t q_;
    const Cell* quotable_;
    bool wide_ = false;           // a character above 255 was written: the text is in wide_text_
    std::string bytes_;           // Latin-1 until then
    std::u32string wide_text_;
    std::u32string field_;

    void put(uint32_t c) {
        if (!wide_ && c > 255) {
            wide_text_.assign(bytes_.begin(), bytes_.end());
            for (char32_t& w : wide_text_) w = char32_t(uint8_t(w));
            bytes_.clear();
            wide_ = true;
        }
        if (wide_) wide_text_.push_back(char32_t(c));
        else bytes_.push_back(char(uint8_t(c)));
    }

    // The value formed (a float molded), between quotes with its quotes doubled when it holds a
    // quotable character.
    void value(Cell* v) {
        field_.clear();
        if (v->is(T_INTEGER)) {
            char buf[16];
            auto r = std::to_chars(buf, buf + sizeof buf, cell_integer(v));
            for (char* c = buf; c < r.ptr; ++c) field_.push_back(char32_t(*c));
        } else {
            const Cell* text = v;
            if (!v->is(T_STRING)) {
                string_truncate_buffer(value_series(scratch), 0);
                if (v->is(T_FLOAT)) mold_typed(v, scratch, false, false, false, false, INT32_MAX, 0);
                else form_typed(v, scratch, false, INT32_MAX);
                text = scratch;
            }
            int32_t n = string_rs_length(text);
            uint32_t h = series_index(text);
            Series* s = value_series(text);
            const uint8_t* p = s->head_ptr();
            uint32_t u = s->unit();
            for (int32_t k = 0; k < n; ++k) field_.push_back(char32_t(unit_get(p + uint64_t(h + uint32_t(k)) * u, u)));
        }
        bool quoted = false;
        for (char32_t c : field_)
            if (bitset_has(quotable_, uint32_t(c))) {
                quoted = true;
                break;
            }
        if (!quoted) {
            for (char32_t c : field_) put(uint32_t(c));
            return;
        }
        put(q_);
        for (char32_t c : field_) {
            if (c == q_) put(q_);
            put(uint32_t(c));
        }
        put(q_);
    }
};

void routine_csv_encode(bool, const int32_t*) {
    Rooted out(*stack_arg(0));
    Rooted data(*stack_arg(1));
    Rooted kind(*stack_arg(2));
    uint32_t quote = char_get(stack_arg(4));
    Rooted quotable(*stack_arg(5));
    std::vector<uint32_t> delimiter;
    Rooted result(make_none());
    if (!delimiter_chars(stack_arg(3), quote, delimiter)) {
        stack_set_result(result.get());
        return;
    }
    Writer w(std::move(delimiter), quote, quotable.get());
    uint32_t from = series_index(data.get());
    uint32_t len = value_series(data.get())->length();
    uint32_t n = from < len ? len - from : 0;
    bool written = without_errors("to-csv", [&] {
        w.scratch = string_push_new(16);
        if (kind->is(T_INTEGER)) {
            int32_t size = cell_integer(kind.get());
            if (size == 0) {
                w.record(data.get(), from, n);
            } else {
                if (size < 0 || n % uint32_t(size) != 0) fire_error(Err::InvalidArg, kind.get());
                for (uint32_t k = 0; k < n; k += uint32_t(size)) w.record(data.get(), from + k, uint32_t(size));
            }
            return;
        }
        // a block of records: each a block!, all as long as the first
        if (n == 0) fire_error(Err::InvalidArg, data.get());
        int32_t length = -1;
        for (uint32_t k = 0; k < n; ++k) {
            const Cell* r = value_series(data.get())->cell_at(from + k);
            if (!r->is(T_BLOCK)) fire_error(Err::InvalidArg, data.get());
            int32_t l = block_rs_length(const_cast<Cell*>(r));
            if (length >= 0 && l != length) fire_error(Err::InvalidArg, data.get());
            length = l;
        }
        for (uint32_t k = 0; k < n; ++k) {
            Cell* r = stack_push(*value_series(data.get())->cell_at(from + k));
            w.record(r, series_index(r), uint32_t(block_rs_length(r)));
            stack_pop();
        }
    });
    if (written) {
        w.finish(out.get());
        result.value = out.value;
    }
    stack_set_result(result.get());
}

} // namespace

void csv_routines_init() {
    define_routine("_csv-load", routine_csv_load,
                   R"("Reads CSV text as load-csv's grammar does; none for what the grammar is to read" data [string!] delimiter [char! string!] quote [char!] header? records? flat? trim? ignore-empty? strict?)",
                   -1);
    define_routine("_csv-encode", routine_csv_encode,
                   R"("Appends CSV lines as to-csv-line writes them; none for what the Kel functions are to write" out [string!] data [block!] kind [integer! none!] delimiter [char! string!] quote [char!] quotable [bitset!])",
                   -1);
}

} // namespace kel
