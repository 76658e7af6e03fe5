// event! (see datatypes/event.h for the cell).
//
// make walks its spec block by set-word/value pairs (a bound word or get-word stands for its
// value): `type:` a word names the type, `key:` a char or a word (a scroller's `page-up`, a
// wheel's `wheel`), `flags:` a block of flag words, `face:` and `window:` objects, `offset:` a pair
// or point, `picked:` an integer or a float (a wheel's notches). Values of other types and other
// keys are skipped. face, window, offset, picked and a key word go into a 5-cell block the event
// refers to (made only when one of them was given).
//
// Every event equals every other for all the equality kinds and has no order; form and mold give
// "event". Paths read the fields (an unknown one is invalid-path) and set only `type` with a word
// (anything else is bad-path-set); pick takes a field number 1-15 or a field word (else
// out-of-range).
//
// `flags` gives one shared block, emptied and refilled at each read, of the flag words in the order
// away, down, mid-down, alt-down, aux-down, control, shift, alt.
#include "datatypes/event.h"

#include "core/context.h"
#include "core/errors.h"
#include "core/gc.h"
#include "core/memory.h"
#include "core/roots.h"
#include "core/series-memory.h"
#include "core/stack.h"
#include "core/symbol.h"
#include "datatypes/block.h"
#include "datatypes/compound.h"
#include "datatypes/datatype.h"
#include "datatypes/scalars.h"
#include "datatypes/string.h"
#include "datatypes/words.h"

#include <cstring>
#include <iterator>

namespace kel {

LiveEventReader g_live_event_reader = nullptr;

namespace {

constexpr const char* k_type_names[ET_COUNT] = {
    "down", "up", "mid-down", "mid-up", "alt-down", "alt-up", "aux-down", "aux-up", "click",
    "dbl-click", "wheel", "over", "key", "key-down", "key-up", "ime", "focus", "unfocus", "enter",
    "zoom", "pan", "rotate", "two-tap", "press-tap", "select", "change", "menu", "close", "move",
    "resize", "moving", "resizing", "time", "drawing", "scroll", "minimize", "maximize", "restore",
};
constexpr const char* k_field_names[EF_COUNT] = {
    "type", "face", "window", "offset", "key", "picked", "flags", "away?", "down?", "mid-down?",
    "alt-down?", "aux-down?", "ctrl?", "shift?", "orientation",
};
// The flag words in the order the flags block lists them, and the make-only `command`.
struct FlagName {
    const char* name;
    uint32_t bit;
};
constexpr FlagName k_flags[] = {
    {"away", EVT_AWAY}, {"down", EVT_DOWN}, {"mid-down", EVT_MID_DOWN}, {"alt-down", EVT_ALT_DOWN},
    {"aux-down", EVT_AUX_DOWN}, {"control", EVT_CONTROL}, {"shift", EVT_SHIFT}, {"alt", EVT_ALT},
    {"command", EVT_COMMAND},
};
constexpr size_t FLAGS_LISTED = 8;   // `command` is never listed
// The flag bit of each logic field, away? to shift?.
constexpr uint32_t k_logic_field_bits[] = {EVT_AWAY, EVT_DOWN, EVT_MID_DOWN, EVT_ALT_DOWN,
                                           EVT_AUX_DOWN, EVT_CONTROL, EVT_SHIFT};

uint32_t g_type_symbols[ET_COUNT + 1];
uint32_t g_field_symbols[EF_COUNT + 1];
uint32_t g_flag_symbols[std::size(k_flags)];
uint32_t g_sym_type, g_sym_key, g_sym_flags, g_sym_face, g_sym_window, g_sym_offset, g_sym_picked;
Node g_flags_block = 0;   // the shared block of the flags field

void mark_flags_block() {
    if (g_flags_block) collector_mark_block_node(&g_flags_block);
}

bool same_symbol(uint32_t a, uint32_t b) { return symbol_resolve(a) == symbol_resolve(b); }

uint32_t field_of_symbol(uint32_t symbol) {
    for (uint32_t f = 1; f <= EF_COUNT; ++f)
        if (same_symbol(symbol, g_field_symbols[f])) return f;
    return 0;
}

// The type id named by a word, or not-event-type.
uint32_t type_of_word(const Cell* word) {
    uint32_t id = event_type_of_symbol(word_symbol(word));
    if (!id) {
        Cell w = *word;
        set_cell_type(&w, T_WORD);
        fire_error(Err::NotEventType, &w);
    }
    return id;
}

// ---- make -------------------------------------------------------------------------------------

void event_make(Cell* proto, Cell* spec, TypeId type) {
    if (!spec->is(T_BLOCK)) {
        Cell dt = make_datatype(type);
        fire_error(Err::BadMakeArg, &dt, spec);
    }
    Rooted block(*spec);
    uint32_t id = 0, bits = 0;
    Rooted kept[5] = {Rooted(make_none()), Rooted(make_none()), Rooted(make_pair(0, 0)),
                      Rooted(make_integer(0)), Rooted(make_none())};
    bool any_kept = false;
    uint32_t n = value_series(block.get())->length();
    for (uint32_t i = series_index(block.get()); i + 1 < n; i += 2) {
        Cell key = *value_series(block.get())->cell_at(i);
        Cell value = *value_series(block.get())->cell_at(i + 1);
        if (!key.is(T_SET_WORD)) continue;
        if ((value.is(T_WORD) || value.is(T_GET_WORD)) && word_context(&value) && int32_t(word_index(&value)) >= 0)
            value = *word_get(&value);
        uint32_t k = word_symbol(&key);
        if (same_symbol(k, g_sym_type)) {
            if (value.is(T_WORD) || value.is(T_LIT_WORD)) id = type_of_word(&value);
        } else if (same_symbol(k, g_sym_key)) {
            if (value.is(T_CHAR)) {
                bits |= char_get(&value) & EVT_CODE_MASK;
            } else if (value.is(T_WORD) || value.is(T_LIT_WORD)) {
                kept[4].value = value;
                set_cell_type(&kept[4].value, T_WORD);
                any_kept = true;
            }
        } else if (same_symbol(k, g_sym_flags)) {
            if (!value.is(T_BLOCK)) continue;
            Series* s = value_series(&value);
            for (uint32_t j = series_index(&value); j < s->length(); ++j) {
                const Cell* w = s->cell_at(j);
                if (w->is(T_WORD)) bits |= event_flag_of_symbol(word_symbol(w));
            }
        } else if (same_symbol(k, g_sym_face) || same_symbol(k, g_sym_window)) {
            if (!value.is(T_OBJECT)) continue;
            kept[same_symbol(k, g_sym_face) ? 0 : 1].value = value;
            any_kept = true;
        } else if (same_symbol(k, g_sym_offset)) {
            if (!value.is(T_PAIR) && !value.is(T_POINT2D)) continue;
            kept[2].value = value;
            any_kept = true;
        } else if (same_symbol(k, g_sym_picked)) {
            if (!value.is(T_INTEGER) && !value.is(T_FLOAT)) continue;
            kept[3].value = value;
            any_kept = true;
        }
    }
    Node node = 0;
    if (any_kept) {
        node = alloc_cells(5);
        for (Rooted& c : kept) block_append(node, c.value);
    }
    init_cell(proto, T_EVENT, id, node, bits);
    proto->header |= CELL_EVENT_FACE;
}

// ---- form, mold, compare ------------------------------------------------------------------------

int32_t event_form(const Cell*, Cell* buffer, bool, int32_t budget) {
    string_concatenate_literal(buffer, "event");
    return budget - 5;
}

int32_t event_mold(const Cell* v, Cell* buffer, bool, bool, bool, bool part, int32_t budget, int32_t) {
    return event_form(v, buffer, part, budget);
}

int32_t event_compare(const Cell*, const Cell* b, int32_t op) {
    if (!b->is(T_EVENT)) return CMP_NOT_COMPARABLE;
    if (compare_op_is_equality(op) || op == CMP_SORT || op == CMP_CASE_SORT) return 0;
    return CMP_NOT_COMPARABLE;
}

// ---- fields -------------------------------------------------------------------------------------

void read_flags_block(uint32_t bits, Cell* out) {
    if (!g_flags_block) g_flags_block = alloc_cells(FLAGS_LISTED);
    Rooted block(make_series(T_BLOCK, g_flags_block));
    Series* s = value_series(block.get());
    s->tail = s->head;
    for (size_t i = 0; i < FLAGS_LISTED; ++i)
        if (bits & k_flags[i].bit) word_make_in(g_flag_symbols[i], block.get());
    *out = block.value;
}

void read_made_field(const Cell* e, EventField field, Cell* out) {
    Node block = event_record(e);
    switch (field) {
    case EF_FACE: case EF_WINDOW: case EF_OFFSET: case EF_PICKED:
        if (block) *out = *node_series(block)->cell_at(field == EF_PICKED ? 3 : field - EF_FACE);
        else *out = field == EF_OFFSET ? make_pair(0, 0) : field == EF_PICKED ? make_integer(0) : make_none();
        return;
    case EF_KEY: {
        uint32_t cp = event_code_and_flags(e) & EVT_CODE_MASK;
        *out = cp ? make_char(cp) : make_none();
        if (!cp && block && node_series(block)->length() > 4) *out = *node_series(block)->cell_at(4);
        return;
    }
    default:
        *out = make_none();
        return;
    }
}

// ---- path and pick ------------------------------------------------------------------------------

void event_eval_path(Cell* parent, const PathStep& step) {
    const Cell* el = step.element;
    uint32_t field = is_any_word(el->type()) ? field_of_symbol(word_symbol(el)) : 0;
    if (!step.value) {
        if (!field) {
            Cell path = step.path ? *step.path : make_none();
            fire_error(Err::InvalidPath, &path, el);
        }
        Rooted result(make_none());
        event_read_field(parent, EventField(field), result.get());
        *parent = result.value;
        return;
    }
    if (field != EF_TYPE || !step.value->is(T_WORD)) {
        Cell path = step.path ? *step.path : make_none();
        fire_error(Err::BadPathSet, &path, el);
    }
    Cell changed = *parent;
    event_set_type_id(&changed, type_of_word(step.value));
    scalar_path_write_back(parent, step, changed);
}

void event_pick(Cell* value, int32_t index, const Cell* index_value) {
    uint32_t field = 0;
    if (index_value && is_any_word(index_value->type())) field = field_of_symbol(word_symbol(index_value));
    else if (index >= 1 && index <= int32_t(EF_COUNT)) field = uint32_t(index);
    if (!field) {
        Cell i = make_integer(index);
        fire_error(Err::OutOfRange, index_value ? index_value : &i);
    }
    Rooted result(make_none());
    event_read_field(value, EventField(field), result.get());
    *value = result.value;
}

} // namespace

uint32_t event_type_symbol(uint32_t id) { return id >= 1 && id <= ET_COUNT ? g_type_symbols[id] : 0; }

uint32_t event_type_of_symbol(uint32_t symbol) {
    for (uint32_t id = 1; id <= ET_COUNT; ++id)
        if (same_symbol(symbol, g_type_symbols[id])) return id;
    return 0;
}

uint32_t event_flag_of_symbol(uint32_t symbol) {
    for (size_t i = 0; i < std::size(k_flags); ++i)
        if (same_symbol(symbol, g_flag_symbols[i])) return k_flags[i].bit;
    return 0;
}

void event_word(uint32_t symbol, Cell* out) {
    Rooted w(make_none());
    word_make_at(symbol, w.get());
    *out = w.value;
}

void event_read_field(const Cell* event, EventField field, Cell* out) {
    Cell e = *event;   // the event's own cell may move while words are made
    switch (field) {
    case EF_TYPE:
        if (event_type_id(&e) >= 1 && event_type_id(&e) <= ET_COUNT) event_word(g_type_symbols[event_type_id(&e)], out);
        else *out = make_none();
        return;
    case EF_FLAGS:
        read_flags_block(event_code_and_flags(&e) & EVT_FLAG_MASK, out);
        return;
    case EF_AWAY_Q: case EF_DOWN_Q: case EF_MID_DOWN_Q: case EF_ALT_DOWN_Q: case EF_AUX_DOWN_Q:
    case EF_CTRL_Q: case EF_SHIFT_Q:
        *out = make_logic(event_code_and_flags(&e) & k_logic_field_bits[field - EF_AWAY_Q]);
        return;
    default:
        break;
    }
    if (event_is_made(&e)) {
        if (field == EF_ORIENTATION) *out = make_none();
        else read_made_field(&e, field, out);
        return;
    }
    *out = make_none();
    if (g_live_event_reader) g_live_event_reader(&e, field, out);
}

void event_init() {
    ActionEntries e = action_entries(UNSUPPORTED);
    set_entry<A_MAKE>(e, event_make);
    set_entry<A_FORM>(e, event_form);
    set_entry<A_MOLD>(e, event_mold);
    set_entry<A_EVAL_PATH>(e, event_eval_path);
    set_entry<A_COMPARE>(e, event_compare);
    set_entry<A_PICK>(e, event_pick);
    register_datatype(T_EVENT, T_NONE_ID, "event!", e);
}

void register_event_type() {
    g_flags_block = 0;
    for (uint32_t id = 1; id <= ET_COUNT; ++id) g_type_symbols[id] = symbol_make(k_type_names[id - 1]);
    for (uint32_t f = 1; f <= EF_COUNT; ++f) g_field_symbols[f] = symbol_make(k_field_names[f - 1]);
    for (size_t i = 0; i < std::size(k_flags); ++i) g_flag_symbols[i] = symbol_make(k_flags[i].name);
    g_sym_type = g_field_symbols[EF_TYPE];
    g_sym_key = g_field_symbols[EF_KEY];
    g_sym_flags = g_field_symbols[EF_FLAGS];
    g_sym_face = g_field_symbols[EF_FACE];
    g_sym_window = g_field_symbols[EF_WINDOW];
    g_sym_offset = g_field_symbols[EF_OFFSET];
    g_sym_picked = g_field_symbols[EF_PICKED];
    collector_register(mark_flags_block);
}

} // namespace kel
