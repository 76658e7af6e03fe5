// KELBIN encoder, both forms (services/kelbin.h outlines the format; services/kelbin-format.h holds
// the record constants the decoder reads back).
//
// Encoding walks the value recursively and writes into C++ vectors: the records, the symbol ids
// met (in order of first use) and their NUL-terminated names. Nothing is allocated from the memory
// manager during the walk, so no collection can run and the node handles used as keys of the
// reference store stay valid and alive (the value being encoded is rooted by the caller). The
// reference store maps each series or context node met to its path: the list of value positions
// (one per nesting level) from the root. The file is assembled at the end: header, symbol table,
// records.
//
// The boot image is written the same way (kelbin_encode_boot): definitions first, each a compact
// 0xC4 prefix, a set-word and its value, then the root values.
#include "services/kelbin.h"

#include "core/context.h"
#include "core/errors.h"
#include "core/hashing.h"
#include "core/series-memory.h"
#include "core/symbol.h"
#include "datatypes/bitset.h"
#include "datatypes/block.h"
#include "datatypes/compound.h"
#include "datatypes/datatype.h"
#include "datatypes/date.h"
#include "datatypes/error.h"
#include "datatypes/function.h"
#include "datatypes/hash.h"
#include "datatypes/image-store.h"
#include "datatypes/image.h"
#include "datatypes/map.h"
#include "datatypes/money.h"
#include "datatypes/object.h"
#include "datatypes/scalars.h"
#include "datatypes/vector.h"
#include "datatypes/words.h"
#include "evaluator/callbacks.h"
#include "services/kelbin-format.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace kel {

using namespace kelbin;

namespace {

// Words bound to the global context, to no context, or to a context whose owner is not an
// object or a function are written as global words.
bool global_binding(Node ctx) {
    if (ctx == 0 || ctx == g_global_context) return true;
    TypeId owner = context_owner(ctx)->type();
    return owner != T_OBJECT && owner != T_FUNCTION;
}

// ---- Encoder ------------------------------------------------------------------------------------

// The reference store: each series or context node met, with its path. The paths lie back to
// back in one array (a length, then the positions), found by the node: a large encode meets a
// node per string or block, and a vector of its own for each spent most of its time allocating.
class NodePaths {
public:
    // The path stored for n (its length, then its positions), or null; valid until the next put.
    const uint32_t* find(Node n) const {
        auto it = offsets_.find(n);
        return it == offsets_.end() ? nullptr : paths_.data() + it->second;
    }
    // Stores the path of n; one already stored stays unless replace.
    void put(Node n, const std::vector<uint32_t>& path, bool replace) {
        auto [it, fresh] = offsets_.try_emplace(n, uint32_t(paths_.size()));
        if (!fresh) {
            if (!replace) return;
            it->second = uint32_t(paths_.size());
        }
        paths_.push_back(uint32_t(path.size()));
        paths_.insert(paths_.end(), path.begin(), path.end());
    }

private:
    std::unordered_map<Node, uint32_t> offsets_;
    std::vector<uint32_t> paths_;
};

struct Encoder {
    bool compact;
    std::vector<uint8_t> rec;
    std::vector<uint32_t> syms;
    std::vector<uint8_t> names;
    std::unordered_map<uint32_t, uint32_t> sym_index;
    NodePaths refs;
    std::vector<uint32_t> levels{0};
    std::vector<Node> open_errors;  // the errors being written, outermost first
    size_t limit = KELBIN_ENCODE_LIMIT;  // the most record bytes this encode may write

    void byte(uint8_t b) { rec.push_back(b); }
    // n more record bytes, to be written at the address returned
    uint8_t* room(size_t n) {
        size_t at = rec.size();
        rec.resize(at + n);
        return rec.data() + at;
    }
    void raw(const void* p, size_t n) { if (n) std::memcpy(room(n), p, n); }
    void u32(uint32_t v) {
        uint8_t* b = room(4);
        b[0] = uint8_t(v); b[1] = uint8_t(v >> 8); b[2] = uint8_t(v >> 16); b[3] = uint8_t(v >> 24);
    }
    void leb(uint32_t v) {
        while (v >= 0x80) { byte(uint8_t(v | 0x80)); v >>= 7; }
        byte(uint8_t(v));
    }
    void zz(int32_t n) { leb((uint32_t(n) << 1) ^ uint32_t(n >> 31)); }
    void pad(size_t to) { while (rec.size() % to) byte(0); }
    void dbl(double d) {  // high word first (standard form)
        uint64_t b; std::memcpy(&b, &d, 8);
        u32(uint32_t(b >> 32)); u32(uint32_t(b));
    }
    void dbl_low_first(double d) {
        uint64_t b; std::memcpy(&b, &d, 8);
        u32(uint32_t(b)); u32(uint32_t(b >> 32));
    }

    uint32_t symbol(uint32_t id) {
        auto it = sym_index.find(id);
        if (it != sym_index.end()) return it->second;
        uint32_t len = 0;
        const uint8_t* name = symbol_name(id, &len);
        // names are stored NUL-terminated: one holding a NUL (an issue made from such text)
        // would end early and shift every name after it onto the wrong symbol
        if (std::memchr(name, 0, len)) {
            Cell named = issue_make(id);
            fire_error(Err::InvalidArg, &named);
        }
        uint32_t index = uint32_t(syms.size());
        syms.push_back(id);
        names.insert(names.end(), name, name + len);
        names.push_back(0);
        if (!compact) while (names.size() % 8) names.push_back(0);
        sym_index.emplace(id, index);
        return index;
    }

    const uint32_t* lookup(Node n) { return refs.find(n); }
    void enter(Node n) { refs.put(n, levels, false); levels.push_back(0); }
    void leave() { levels.pop_back(); }

    // A stored path: its length, then its positions.
    void path(const uint32_t* p) {
        uint32_t n = p[0];
        if (compact) {
            leb(n);
            for (uint32_t i = 1; i <= n; ++i) leb(p[i]);
        } else {
            u32(REF_RECORD);
            u32(n);
            for (uint32_t i = 1; i <= n; ++i) u32(p[i]);
        }
    }

    // Standard header word / compact prefix and tag.
    void head_std(uint32_t type, uint32_t bits, bool nl) { u32(type | bits | (nl ? H_NEWLINE : 0)); }
    void tag(uint32_t type, bool f, bool ref) {
        if (ref) byte(C_REF);
        byte(uint8_t(type | (f ? C_F : 0)));
    }

    void value(const Cell* v);
    void series_value(const Cell* v, bool nl, bool count_it);
    void block_body(Node node);
    void word(const Cell* v, bool nl);
    void owner_record(Node ctx);
    void object_record(const Cell* obj, bool nl);
    void context_record(Node ctx);
    void function_record(const Cell* fn, bool nl);
    void spec_block(Node spec);
};

void Encoder::block_body(Node node) {
    Series* s = node_series(node);
    uint32_t n = s->length();
    if (compact) leb(n); else u32(n);
    for (uint32_t i = 0; i < n; ++i) value(node_series(node)->cell_at(i));
}

// A block written in full without registering its node (the spec of a native!/action!).
void Encoder::spec_block(Node spec) {
    uint32_t saved = levels.back();
    levels.push_back(0);
    if (compact) tag(T_BLOCK, false, false); else { head_std(T_BLOCK, 0, false); u32(0); }
    block_body(spec);
    levels.pop_back();
    levels.back() = saved;
}

void Encoder::series_value(const Cell* v, bool nl, bool /*count_it*/) {
    TypeId t = v->type();
    Node node = series_node(v);
    uint32_t head = series_index(v);
    const uint32_t* found = lookup(node);
    if (compact && nl) byte(C_NEWLINE);
    if (block_type(t)) {
        if (compact) { tag(t, head != 0, found); if (head) leb(head); }
        else { head_std(t, found ? H_REF : 0, nl); u32(head); }
        if (found) { path(found); return; }
        enter(node);
        block_body(node);
        leave();
        return;
    }
    if (text_type(t) || t == T_BINARY) {
        Series* s = node_series(node);
        uint32_t unit = s->unit();
        if (compact) { tag(t, head != 0, found); if (head) leb(head); }
        else { head_std(t, (found ? H_REF : 0) | (unit << 8), nl); u32(head); }
        if (found) { path(found); return; }
        refs.put(node, levels, false);
        uint32_t n = s->length();
        if (compact) {
            if (t == T_BINARY) leb(n);
            else leb((n << 2) | (unit == 1 ? 0 : unit == 2 ? 1 : 2));
        } else {
            u32(n);
        }
        raw(node_series(node)->head_ptr(), size_t(n) * unit);
        if (!compact) pad(4);
        return;
    }
    if (t == T_VECTOR) {
        Series* s = node_series(node);
        uint32_t unit = s->unit();
        if (compact) { tag(t, head != 0, found); if (head) leb(head); }
        else { head_std(t, (found ? H_REF : 0) | (unit << 8), nl); u32(head); }
        if (found) { path(found); return; }
        refs.put(node, levels, false);
        uint32_t n = s->length();
        uint32_t log2 = unit == 1 ? 0 : unit == 2 ? 1 : unit == 4 ? 2 : 3;
        if (compact) { byte(uint8_t((uint32_t(vector_type(v)) << 2) | log2)); leb(n); }
        else { u32(n); u32(uint32_t(vector_type(v))); }
        raw(node_series(node)->head_ptr(), size_t(n) * unit);
        if (!compact) pad(4);
        return;
    }
    if (t == T_BITSET) {
        bool comp = bitset_complemented(v);
        if (compact) { tag(t, !found && comp, found); }
        else head_std(t, (found ? H_REF : 0) | (comp ? H_COMPLEMENT : 0), nl);
        if (found) { path(found); return; }
        refs.put(node, levels, false);
        uint32_t n = bitset_byte_length(v);
        if (compact) leb(n); else u32(n);
        raw(bitset_bits(v), n);
        if (!compact) pad(4);
        return;
    }
    if (t == T_MAP) {
        if (compact) tag(t, false, found); else head_std(t, found ? H_REF : 0, nl);
        if (found) { path(found); return; }
        enter(node);
        Series* s = node_series(node);
        uint32_t cells = s->length(), live = 0;
        for (uint32_t i = 0; i + 1 < cells; i += 2)
            if (s->cell_at(i + 1)->header != 0) ++live;
        if (compact) leb(live * 2); else u32(live * 2);
        for (uint32_t i = 0; i + 1 < cells; i += 2) {
            if (node_series(node)->cell_at(i + 1)->header == 0) continue;
            value(node_series(node)->cell_at(i));
            value(node_series(node)->cell_at(i + 1));
        }
        leave();
        return;
    }
    if (t == T_IMAGE) {
        if (compact) { tag(t, head != 0, found); if (head) leb(head); }
        else { head_std(t, found ? H_REF : 0, nl); u32(head); }
        if (found) { path(found); return; }
        if (node) refs.put(node, levels, false);
        uint32_t w = image_width(v), h = image_height(v);
        if (!node) w = h = 0;
        if (compact) { leb(w); leb(h); } else u32(image_size_word(w, h));
        if (uint64_t(w) * h != 0) raw(platform_image_pixels(node), size_t(w) * h * 4);
        return;
    }
}

void Encoder::context_record(Node ctx) {
    uint32_t n = context_word_count(ctx);
    uint32_t kind = context_kind(ctx);
    bool stack = context_on_stack(ctx), self = context_has_self(ctx);
    bool has_values = false;
    if (!stack && context_values_node(ctx)) {
        Series* vals = node_series(context_values_node(ctx));
        for (uint32_t i = 0; i < n && i < vals->length(); ++i)
            if (!vals->cell_at(i)->is(T_UNSET)) { has_values = true; break; }
    }
    std::vector<uint32_t> ids(n);
    for (uint32_t i = 0; i < n; ++i) ids[i] = symbol(word_symbol(context_word_slot(ctx, i)));
    if (compact) {
        byte(T_CONTEXT);
        byte(uint8_t(kind | (stack ? 4 : 0) | (self ? 8 : 0) | (has_values ? 16 : 0)));
        leb(n);
        for (uint32_t id : ids) leb(id);
    } else {
        u32(T_CONTEXT | (kind << H_CTX_KIND_SHIFT) | (self ? H_CTX_SELF : 0) | (stack ? H_CTX_STACK : 0) |
            (has_values ? H_CTX_VALUES : 0));
        u32(n);
        for (uint32_t id : ids) u32(id);
    }
    if (stack || !has_values) return;
    Node vals = context_values_node(ctx);
    for (uint32_t i = 0; i < n; ++i) value(node_series(vals)->cell_at(i));
}

// object! record after its type: the found case is handled by the caller.
void Encoder::object_record(const Cell* obj, bool nl) {
    Node ctx = object_context(obj);
    Node record = kel::object_record(obj);
    int32_t on_change = -1, on_deep = -1;
    if (record) {
        on_change = object_record_field_index(record, 0);
        on_deep = object_record_field_index(record, 1);
    }
    if (compact) {
        tag(T_OBJECT, record != 0, false);
        zz(object_class_id(obj));
        if (record) { zz(on_change); zz(on_deep); }
    } else {
        head_std(T_OBJECT, record ? H_HANDLERS : 0, nl);
        u32(uint32_t(object_class_id(obj)));
        if (record) { u32(uint32_t(on_change)); u32(uint32_t(on_deep)); }
    }
    enter(ctx);
    context_record(ctx);
    leave();
}

void Encoder::function_record(const Cell* fn, bool nl) {
    Node ctx = function_context(fn);
    Node spec = function_spec_node(fn);
    Cell body = *function_more_cell(fn, MORE_BODY);
    uint32_t spec_n = node_series(spec)->length();
    uint32_t body_n = body.is(T_BLOCK) ? node_series(series_node(&body))->length() : 0;
    if (compact) { tag(T_FUNCTION, false, false); leb(spec_n); leb(body_n); }
    else { head_std(T_FUNCTION, 0, nl); u32(spec_n); u32(body_n); }
    enter(ctx);
    context_record(ctx);
    levels.back() = 0;
    Cell spec_block = make_series(T_BLOCK, spec, 0);
    value(&spec_block);
    levels.back() = 1;
    if (body.is(T_BLOCK)) {
        series_set_index(&body, 0);
        body.header = T_BLOCK;
        value(&body);
    } else {
        // a function without a body comes back with an empty one
        if (compact) { tag(T_BLOCK, false, false); leb(0); }
        else { head_std(T_BLOCK, 0, false); u32(0); u32(0); }
    }
    leave();
}

// The owner record that follows a word bound to a context not written before.
void Encoder::owner_record(Node ctx) {
    const Cell owner = *context_owner(ctx);
    if (owner.is(T_OBJECT)) object_record(&owner, false);
    else function_record(&owner, false);
}

void Encoder::word(const Cell* v, bool nl) {
    TypeId t = v->type();
    Node ctx = word_context(v);
    uint32_t sym = symbol(word_symbol(v));
    bool global = global_binding(ctx);
    const uint32_t* found = nullptr;
    // an error has no owner record of its own: a word of its context keeps its binding only as
    // a reference to an error written before
    if (global && ctx && ctx != g_global_context && context_owner(ctx)->is(T_ERROR)) {
        found = lookup(ctx);
        global = !found;
    }
    if (global) {
        if (compact) { if (nl) byte(C_NEWLINE); tag(t, false, false); leb(sym); }
        else { head_std(t, H_GLOBAL, nl); u32(sym); u32(word_index(v)); }
        return;
    }
    if (!found) found = lookup(ctx);
    if (compact) {
        if (nl) byte(C_NEWLINE);
        tag(t, true, false);
        leb(sym);
        zz(int32_t(word_index(v)));
        if (found) { byte(C_REF); path(found); return; }
    } else {
        head_std(t, found ? H_REF : 0, nl);
        u32(sym);
        u32(word_index(v));
        if (found) { path(found); return; }
    }
    owner_record(ctx);
}

void Encoder::value(const Cell* v) {
    interp_check_native_stack();
    // Errors are written in full at each occurrence, so errors that hold the same errors twice
    // or more, level under level, write records exponential in their number: the encode stops
    // once it passes its limit, before the time and memory it would take.
    if (rec.size() > limit) fire_error(Err::NoMemory);
    TypeId t = v->type();
    bool nl = (v->header & CELL_NEWLINE) != 0;
    switch (t) {
        case T_DATATYPE:
            if (compact) { if (nl) byte(C_NEWLINE); tag(t, false, false); leb(datatype_get(v)); }
            else { head_std(t, 0, nl); u32(datatype_get(v)); }
            break;
        case T_UNSET: case T_NONE:
            if (compact) { if (nl) byte(C_NEWLINE); tag(t, false, false); }
            else head_std(t, 0, nl);
            break;
        case T_LOGIC:
            if (compact) { if (nl) byte(C_NEWLINE); byte(logic_get(v) ? C_TRUE : C_FALSE); }
            else { head_std(t, 0, nl); u32(logic_get(v) ? 1 : 0); }
            break;
        case T_CHAR:
            if (compact) { if (nl) byte(C_NEWLINE); tag(t, false, false); leb(char_get(v)); }
            else { head_std(t, 0, nl); u32(char_get(v)); }
            break;
        case T_INTEGER: {
            int32_t n = cell_integer(v);
            if (compact) {
                if (nl) byte(C_NEWLINE);
                if (n >= 0 && n <= 63) byte(uint8_t(0x80 + n));
                else { tag(t, false, false); zz(n); }
            } else { head_std(t, 0, nl); u32(uint32_t(n)); }
            break;
        }
        case T_FLOAT: case T_PERCENT: case T_TIME: {
            double d = v->get_float();
            if (!compact) { pad(8); head_std(t, 0, nl); dbl(d); break; }
            if (nl) byte(C_NEWLINE);
            bool is_percent = t == T_PERCENT;
            double limit = is_percent ? 21474836.0 : 2147483000.0;
            bool short_form = false;
            int32_t n = 0;
            if (d >= -limit && d <= limit) {
                if (is_percent) {
                    double x = d * 100.0;
                    n = int32_t(d >= 0 ? x + 0.5 : x - 0.5);
                    short_form = double(n) / 100.0 == d;
                } else {
                    n = int32_t(d);
                    short_form = double(n) == d;
                }
                if (short_form && n == 0 && std::signbit(d)) short_form = false;
            }
            tag(t, short_form, false);
            if (short_form) zz(n); else dbl_low_first(d);
            break;
        }
        case T_PAIR:
            if (compact) { if (nl) byte(C_NEWLINE); tag(t, false, false); zz(pair_x(v)); zz(pair_y(v)); }
            else { head_std(t, 0, nl); u32(uint32_t(pair_x(v))); u32(uint32_t(pair_y(v))); }
            break;
        case T_POINT2D: case T_POINT3D:
            if (compact) { if (nl) byte(C_NEWLINE); tag(t, false, false); }
            else head_std(t, 0, nl);
            u32(point_bits(v)[0]); u32(point_bits(v)[1]);
            if (t == T_POINT3D) u32(point_bits(v)[2]);
            break;
        case T_TYPESET: {
            if (compact) {
                if (nl) byte(C_NEWLINE);
                tag(t, false, false);
                const uint8_t* b = typeset_bytes(v);
                uint8_t n = 12;
                while (n > 0 && b[n - 1] == 0) --n;
                byte(n);
                raw(b, n);
            } else { head_std(t, 0, nl); for (int i = 0; i < 3; ++i) u32(typeset_words(v)[i]); }
            break;
        }
        case T_TUPLE: {
            uint32_t len = tuple_length(v);
            const uint8_t* b = tuple_bytes(v);
            if (compact) {
                if (nl) byte(C_NEWLINE);
                tag(t, len != 3, false);
                if (len != 3) byte(uint8_t(len));
                raw(b, len);
            } else { head_std(t, len << 8, nl); raw(b, 12); }
            break;
        }
        case T_MONEY: {   // currency byte and 11 packed digit bytes, as the cell holds them
            bool negative = money_sign(v);
            if (compact) { if (nl) byte(C_NEWLINE); tag(t, negative, false); }
            else head_std(t, negative ? H_MONEY_NEG : 0, nl);
            raw(reinterpret_cast<const uint8_t*>(v) + 4, 12);
            break;
        }
        case T_DATE: {
            uint32_t w = date_word(v);
            bool has_time = date_has_time(w);
            if (compact) {
                if (nl) byte(C_NEWLINE);
                tag(t, has_time, false);
                u32(w);
                if (has_time) dbl_low_first(date_time(v));
            } else { head_std(t, 0, nl); u32(w); dbl(date_time(v)); }
            break;
        }
        case T_ISSUE:
            if (compact) { if (nl) byte(C_NEWLINE); tag(t, false, false); leb(symbol(word_symbol(v))); }
            else { head_std(t, 0, nl); u32(symbol(word_symbol(v))); }
            break;
        case T_WORD: case T_SET_WORD: case T_LIT_WORD: case T_GET_WORD: case T_REFINEMENT:
            word(v, nl);
            break;
        case T_BLOCK: case T_PAREN: case T_PATH: case T_LIT_PATH: case T_SET_PATH: case T_GET_PATH:
        case T_HASH: case T_STRING: case T_FILE: case T_URL: case T_TAG: case T_EMAIL: case T_REF:
        case T_BINARY: case T_VECTOR: case T_BITSET: case T_MAP: case T_IMAGE:
            series_value(v, nl, true);
            break;
        case T_OBJECT: case T_FUNCTION: {
            const uint32_t* found = lookup(t == T_OBJECT ? object_context(v) : function_context(v));
            if (found) {
                if (compact) { if (nl) byte(C_NEWLINE); tag(t, false, true); }
                else head_std(t, H_REF, nl);
                path(found);
            } else {
                if (compact && nl) byte(C_NEWLINE);
                if (t == T_OBJECT) object_record(v, nl);
                else function_record(v, nl);
            }
            break;
        }
        case T_ERROR: {
            Node ctx = object_context(v);
            if (std::find(open_errors.begin(), open_errors.end(), ctx) != open_errors.end())
                fire_error(Err::NoCycle);
            open_errors.push_back(ctx);
            if (compact) { if (nl) byte(C_NEWLINE); tag(t, false, false); leb(uint32_t(cell_integer(error_field(v, ERR_CODE)))); }
            else { head_std(t, 0, nl); u32(uint32_t(cell_integer(error_field(v, ERR_CODE)))); }
            refs.put(ctx, levels, true);
            levels.push_back(0);
            for (uint32_t f = ERR_ARG1; f <= ERR_STACK; ++f) value(error_field(v, ErrorField(f)));
            levels.pop_back();
            open_errors.pop_back();
            break;
        }
        case T_NATIVE: case T_ACTION:
            if (compact) { if (nl) byte(C_NEWLINE); tag(t, false, false); leb(function_table_index(v)); }
            else { head_std(t, 0, nl); u32(function_table_index(v)); }
            spec_block(function_spec_node(v));
            break;
        case T_OP: {
            TypeId src = op_source_type(v);
            if (src != T_NATIVE && src != T_ACTION && src != T_FUNCTION) not_supported(T_ROUTINE);
            if (compact) { if (nl) byte(C_NEWLINE); tag(t, false, false); }
            else head_std(t, uint32_t(src) << 16, nl);
            Cell under = *v;
            under.header = (v->header & ~(CELL_TYPE_MASK | CELL_OP_TYPE_MASK | CELL_NEWLINE)) | src;
            value(&under);
            --levels.back();  // the underlying value and the op! count once
            break;
        }
        default:
            not_supported(t);
    }
    ++levels.back();
}

// About the record bytes of a value: its elements and theirs, at a typical size per value in
// each form. Reserved up front, it spares a large encode most of the buffer's regrowth (copies
// into fresh pages that cost more than the encoding itself); a wrong guess costs only that.
size_t record_estimate(const Cell* v, bool compact) {
    if (!block_type(v->type())) return 0;
    Series* s = node_series(series_node(v));
    uint32_t n = s->length();
    size_t values = n;
    for (uint32_t i = 0; i < n && i < 65536; ++i) {
        const Cell* c = s->cell_at(i);
        if (block_type(c->type())) values += node_series(series_node(c))->length();
    }
    return std::min<size_t>(values * (compact ? 6 : 20), KELBIN_ENCODE_LIMIT);
}

std::vector<uint8_t> assemble(Encoder& e) {
    std::vector<uint8_t> out(kMagic, kMagic + 6);
    bool symbols = !e.syms.empty();
    out.push_back(kVersion);
    auto put32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i))); };
    auto putleb = [&](uint32_t v) {
        while (v >= 0x80) { out.push_back(uint8_t(v | 0x80)); v >>= 7; }
        out.push_back(uint8_t(v));
    };
    // name offsets, from the NUL-terminated names (and, in the standard form, their padding)
    std::vector<uint32_t> offsets;
    for (size_t i = 0; i < e.names.size();) {
        offsets.push_back(uint32_t(i));
        while (e.names[i]) ++i;
        ++i;
        if (!e.compact) while (i % 8) ++i;
    }
    if (e.compact) {
        out.push_back(symbols ? FLAG_COMPACT | FLAG_SYMBOLS : FLAG_COMPACT);
        putleb(1);
        putleb(uint32_t(e.rec.size()));
        if (symbols) { putleb(uint32_t(offsets.size())); putleb(uint32_t(e.names.size())); }
    } else {
        out.push_back(symbols ? FLAG_SYMBOLS : 0);
        put32(1);
        put32(uint32_t(e.rec.size()));
        if (symbols) { put32(uint32_t(offsets.size())); put32(uint32_t(e.names.size())); }
    }
    if (symbols) {
        for (uint32_t o : offsets) put32(o);
        out.insert(out.end(), e.names.begin(), e.names.end());
    }
    // the records stay where they are when their buffer has room for the rest in front: moved
    // within pages already written rather than copied into fresh ones
    if (e.rec.capacity() - e.rec.size() >= out.size()) {
        e.rec.insert(e.rec.begin(), out.begin(), out.end());
        return std::move(e.rec);
    }
    out.insert(out.end(), e.rec.begin(), e.rec.end());
    return out;
}

} // namespace

// ---- Entry points ---------------------------------------------------------------------------------

std::vector<uint8_t> kelbin_encode_bytes(const Cell* value, KelbinForm form, size_t limit) {
    Encoder e;
    e.compact = form == KelbinForm::Compact;
    e.limit = limit;
    e.rec.reserve(record_estimate(value, e.compact));
    e.value(value);
    return assemble(e);
}

void kelbin_encode(const Cell* value, Cell* result, KelbinForm form) {
    std::vector<uint8_t> bytes = kelbin_encode_bytes(value, form);
    if (bytes.size() > KELBIN_ENCODE_LIMIT) fire_error(Err::NoMemory);
    Node node = alloc_bytes(bytes.size());
    Series* s = node_series(node);
    std::memcpy(s->head_ptr(), bytes.data(), bytes.size());
    s->tail = s->head + uint32_t(bytes.size());
    *result = make_series(T_BINARY, node, 0);
}

std::vector<uint8_t> kelbin_encode_boot(const std::vector<std::pair<uint32_t, Cell>>& definitions,
                                        const Cell* roots) {
    Encoder e;
    e.compact = true;
    for (const auto& def : definitions) {
        e.byte(C_DEFINE);
        e.tag(T_SET_WORD, false, false);
        e.leb(e.symbol(def.first));
        e.value(&def.second);
        --e.levels.back();  // a definition leaves no root value
    }
    Series* s = node_series(series_node(roots));
    uint32_t n = s->length();
    for (uint32_t i = 0; i < n; ++i) e.value(node_series(series_node(roots))->cell_at(i));
    std::vector<uint8_t> out = assemble(e);
    out[6] = 1;  // the boot image's version
    out[7] = FLAG_COMPACT | FLAG_SYMBOLS;
    return out;
}

} // namespace kel
