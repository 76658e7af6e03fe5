// Contexts: making, looking up, extending, reading, writing and binding.
//
// Word look-up goes through the context's word table (a kind-2 hash table keyed by canonical
// symbol), so finding a word never allocates; adding one appends to the word list and, for a
// context that keeps its values, one unset value cell. Binding walks blocks in place and never
// allocates either, which is why bind_block may keep raw buffer addresses for its whole walk.
//
// A fresh context's nodes (word table, values, the context itself) are referred to by nothing the
// collector sees until the caller stores the context somewhere, so every sequence here that
// allocates more than once, or keeps a fresh node that nothing refers to yet, holds the collector
// off for its duration.
#include "core/context.h"

#include "core/cycles.h"
#include "core/errors.h"
#include "core/gc.h"
#include "core/runtime.h"
#include "core/series-memory.h"
#include "core/symbol.h"

namespace kel {

Node g_global_context = 0;
uint32_t g_word_changes = 1;
ObjectOnChangeFn g_object_on_change = nullptr;

namespace {

uint32_t s_sym_self = 0;

// The blocks of a tree bind_block bound, when each is code a form was made of: a bind of the same
// tree to the same context finds every word where it would bind it as long as no block of it was
// edited since (each still in the same buffer with the same code_stamp, core/memory.h), the
// context has the same words and no collection ran (nodes are reused only after one), and then
// leaves it as it is instead of walking it again (collect binds its body on every call). A few
// trees are kept, one for each start block, so that binds of other trees in between (an object's
// spec) do not push out a body bound again and again.
struct BindMemo {
    static constexpr uint32_t MAX = 24;
    Node root = 0, ctx = 0;
    uint32_t head = 0, self_symbol = 0, words = 0, cycles = 0;
    uint32_t n = 0;   // blocks remembered; 0 when there is nothing to find
    Node nodes[MAX];
    const Series* buffers[MAX];
    uint32_t stamps[MAX];
    bool full = false;   // the walk met more blocks than fit, or one with no code mark
    uint32_t used = 0;   // s_bind_uses at its last use, for the least recently used to go
};
constexpr uint32_t BIND_MEMOS = 4;
BindMemo s_bind_memos[BIND_MEMOS];
BindMemo* s_bind_memo = s_bind_memos;   // the one the walk under way fills
uint32_t s_bind_uses = 0;

Cell* values_cell(Node values, uint32_t i) {
    return reinterpret_cast<Cell*>(node_series(values)->head_ptr()) + i;
}

// The values series of a context that keeps its values gets one more unset cell. A buffer that
// moves for it takes the value cells forms keep the addresses of along (g_word_changes).
void append_unset_value(Node ctx) {
    const Cell* cc = context_cell(ctx);
    if (cc->header & CELL_CTX_ON_STACK) return;
    Node values = context_values_node(ctx);
    const Series* before = node_series(values);
    reserve_cell(values);
    if (node_series(values) != before) ++g_word_changes;
}

// Value slot i, or script not-defined (with word i) when the values are on a stack frame that is
// not there.
Cell* slot_or_not_defined(Node ctx, uint32_t i) {
    const Cell* cc = context_cell(ctx);
    uint32_t values = context_values_node(ctx);
    if (!values) {
        Cell word = *context_word_slot(ctx, i);
        fire_error(Err::NotDefined, &word);
    }
    if (cc->header & CELL_CTX_ON_STACK) return stack_frame_cell(values) + i;
    return values_cell(values, i);
}

void mark_changed(Node ctx, uint32_t i) {
    if (context_kind(ctx) == CONTEXT_OBJECT) context_word_slot(ctx, i)->header |= CELL_OBJ_CHANGED;
}

bool is_block_like(TypeId t) {
    switch (t) {
    case T_BLOCK: case T_PAREN: case T_PATH: case T_LIT_PATH: case T_SET_PATH: case T_GET_PATH:
    case T_HASH:
        return true;
    default:
        return false;
    }
}

} // namespace

// ---- Making -------------------------------------------------------------------------------------

void global_context_init() {
    // a new start has a new symbol table: `self` is interned again on first use
    s_sym_self = 0;
    for (BindMemo& m : s_bind_memos) m.n = 0;
    g_global_context = context_make(GLOBAL_CONTEXT_WORDS, false, false, 0, CONTEXT_GLOBAL);
}

Node context_make(uint32_t n, bool on_stack, bool self, Node source, uint32_t kind) {
    if (n == 0) n = 1;
    CollectorHold hold;
    Node ctx = alloc_cells(2);
    Node table = source ? hashtable_make(n, context_word_table(source), HASH_KIND_WORDS, 2)
                        : hashtable_make(n, 0, HASH_KIND_WORDS, 1);
    Node values = on_stack ? 0 : alloc_cells_unset(n);
    Series* s = node_series(ctx);
    Cell* cc = reinterpret_cast<Cell*>(s->data());
    uint32_t header = T_CONTEXT | ((kind << CELL_CTX_KIND_SHIFT) & CELL_CTX_KIND_MASK);
    if (on_stack) header |= CELL_CTX_ON_STACK;
    if (self) header |= CELL_CTX_SELF;
    cc[0] = Cell{header, table, values, 0};
    cc[1] = Cell{T_UNSET, 0, 0, 0};
    s->head = 0;
    s->tail = 2 * sizeof(Cell);
    return ctx;
}

Node context_make_from_spec(const Cell* spec_in, bool on_stack, bool self, uint32_t kind) {
    Cell spec = *spec_in;
    CollectorHold hold;
    Node block = series_node(&spec);
    uint32_t length = node_series(block)->length();
    uint32_t head = series_index(&spec) < length ? series_index(&spec) : length;
    Node ctx = context_make(length - head, on_stack, self, 0, kind);
    Node table = context_word_table(ctx);
    for (uint32_t i = head; i < node_series(block)->length(); ++i) {
        const Cell* item = node_series(block)->cell_at(i);
        switch (item->type()) {
        case T_WORD: case T_GET_WORD: case T_LIT_WORD: case T_REFINEMENT: {
            int32_t added;
            hashtable_word_index(table, word_symbol(item), true, ctx, &added);
            break;
        }
        default:
            break;
        }
    }
    if (!on_stack) {
        Series* values = node_series(context_values_node(ctx));
        values->tail = values->head + context_word_count(ctx) * uint32_t(sizeof(Cell));
    }
    return ctx;
}

Node context_duplicate(Cell* holder, uint32_t kind) {
    Node source = owner_context(holder);
    CollectorHold hold;
    bool on_stack = context_on_stack(source);
    uint32_t count = context_word_count(source);
    Node ctx = context_make(count, on_stack, context_has_self(source), source, kind);
    Series* words = context_words(ctx);
    for (uint32_t i = 0; i < words->length(); ++i) word_set_context(words->cell_at(i), ctx);
    if (!on_stack) {
        // made with room for count, every cell unset (alloc_cells_unset)
        Series* values = node_series(context_values_node(ctx));
        values->tail = values->head + count * uint32_t(sizeof(Cell));
    }
    owner_set_context(holder, ctx);
    return ctx;
}

// ---- Look-up and addition -----------------------------------------------------------------------

// A case-insensitive look-up first tries the position where the last look-up of the same symbol
// (by a few bits of it) found its word: objects made from one prototype, and the system objects
// read by field, hold a field at one position. The word found there answers when it is spelled
// with that very symbol; its index is then what the probe gives (a case variant of the global
// context shares the slot of the first one added). Anything else probes the table.
namespace {
thread_local uint32_t t_find_hint[256];
}

int32_t context_find_word(Node ctx, uint32_t symbol, bool caseless) {
    if (!caseless) return hashtable_word_index(context_word_table(ctx), symbol, false, 0, nullptr);
    uint32_t& hint = t_find_hint[symbol & 255];
    Series* words = context_words(ctx);
    if (hint < words->length()) {
        const Cell* w = words->cell_at(hint);
        if (word_symbol(w) == symbol) return int32_t(word_index(w));
    }
    int32_t i = hashtable_word_index(context_word_table(ctx), symbol, true, 0, nullptr);
    if (i >= 0) hint = uint32_t(i);
    return i;
}

int32_t context_find_or_add_word(Node ctx, uint32_t symbol, bool caseless, int32_t* out_index) {
    return hashtable_word_index(context_word_table(ctx), symbol, caseless, ctx, out_index);
}

int32_t context_add_word(Node ctx, const Cell* word) {
    uint32_t symbol = word_symbol(word);
    CollectorHold hold;
    int32_t added = -1;
    int32_t i = context_find_or_add_word(ctx, symbol, true, &added);
    if (i >= 0) return i;
    append_unset_value(ctx);
    return added;
}

Cell* context_put_word_value(Node ctx, const Cell* word, const Cell* value_in) {
    Cell value = *value_in;
    CollectorHold hold;
    Cell* slot = slot_or_not_defined(ctx, uint32_t(context_add_word(ctx, word)));
    context_store(slot, value);
    return slot;
}

Cell* context_add_word_value(Node ctx, const Cell* word, const Cell* value_in) {
    Cell value = *value_in;
    uint32_t symbol = word_symbol(word);
    CollectorHold hold;
    int32_t added = -1;
    if (context_find_or_add_word(ctx, symbol, true, &added) >= 0) return nullptr;
    append_unset_value(ctx);
    Cell* slot = slot_or_not_defined(ctx, uint32_t(added));
    context_store(slot, value);
    return slot;
}

bool context_collect_set_words(Node ctx, Cell* block) {
    Node node = series_node(block);
    uint32_t length = node_series(node)->length();
    if (series_index(block) > length) series_set_index(block, length);
    uint32_t head = series_index(block);
    {
        // a context of a few words (an object made again from its prototype by a spec that sets
        // its fields): the set-words spelled as one of its words pass over, up to the first other
        Series* words = context_words(ctx);
        uint32_t count = words->length();
        if (count <= 8) {
            const Cell* w = words->cells();
            Series* s = node_series(node);
            const Cell* c = s->cell_at(head);
            const Cell* end = s->cell_tail();
            for (; c < end; ++c) {
                if (!c->is(T_SET_WORD)) continue;
                uint32_t k = 0;
                while (k < count && word_symbol(w + k) != word_symbol(c)) ++k;
                if (k == count) break;
            }
            if (c == end) return false;
            head = uint32_t(c - s->cells());
        }
    }
    CollectorHold hold;
    uint32_t before = context_word_count(ctx);
    for (uint32_t i = head; i < node_series(node)->length(); ++i) {
        const Cell* item = node_series(node)->cell_at(i);
        // (a word the context has, as every one of a spec made again from its prototype, is found
        // without the adding's hold and probe)
        if (item->is(T_SET_WORD) && context_find_word(ctx, word_symbol(item), true) < 0) {
            Cell word = *item;
            context_add_word(ctx, &word);
        }
    }
    return context_word_count(ctx) > before;
}

Cell* context_add_global(uint32_t symbol, bool caseless, bool copy) {
    Node ctx = g_global_context;
    CollectorHold hold;
    int32_t added = -1;
    int32_t i = context_find_or_add_word(ctx, symbol, caseless, &added);
    if (i >= 0) {
        Cell* stored = context_word_slot(ctx, uint32_t(i));
        if (!(caseless && copy) || word_symbol(stored) == symbol) return stored;
        Cell variant = *stored;
        word_set_symbol(&variant, symbol);
        return block_append(g_root_block, variant);
    }
    append_unset_value(ctx);
    // A case variant of a word already present shares its value slot (the new word is the last
    // variant on the probe sequence, so the look-up answers the slot of an older one when there
    // is one, else its own). This holds for a canonical symbol too: its alias may have been added
    // first.
    int32_t shared = context_find_word(ctx, symbol, true);
    word_set_index(context_word_slot(ctx, uint32_t(added)), uint32_t(shared));
    return context_word_slot(ctx, uint32_t(added));
}

Cell* context_global_word(uint32_t symbol) {
    Cell* word = context_add_global(symbol, false, true);
    if (!g_root_collect) return word;
    return block_append(g_root_block, *word);
}

Cell* context_word_or_global(Node ctx, uint32_t symbol) {
    int32_t i = context_find_word(ctx, symbol, false);
    if (i >= 0) return context_word_slot(ctx, uint32_t(i));
    return context_global_word(symbol);
}

Cell* context_value_by_symbol(uint32_t symbol, Node ctx) {
    if (context_on_stack(ctx)) ctx = g_global_context;
    int32_t i = context_find_word(ctx, symbol, true);
    return values_cell(context_values_node(ctx), uint32_t(i));
}

// ---- Access by index ----------------------------------------------------------------------------

Cell* context_push_word(Node ctx, uint32_t i) { return stack_push(context_word_slot(ctx, i)); }

Cell* context_value_at(Node ctx, uint32_t i) { return slot_or_not_defined(ctx, i); }

Cell* context_get(Node ctx, uint32_t i) { return stack_push(slot_or_not_defined(ctx, i)); }

Cell* context_set_from_top(Node ctx, uint32_t i) {
    Cell* slot = slot_or_not_defined(ctx, i);
    mark_changed(ctx, i);
    context_store(slot, *stack_top());
    return slot;
}

Cell* context_swap_top(Node ctx, uint32_t i) {
    Cell* slot = slot_or_not_defined(ctx, i);
    Cell value = *stack_top();
    stack_push(slot);
    mark_changed(ctx, i);
    context_store(slot, value);
    return slot;
}

// ---- Words and values ---------------------------------------------------------------------------

uint32_t context_self_symbol() {
    if (!s_sym_self) {
        CollectorHold hold;  // callers keep node handles across this one-time interning
        s_sym_self = symbol_make("self");
    }
    return s_sym_self;
}

Cell* word_value_in_slow(const Cell* word, Node ctx) {
    int32_t i = int32_t(word_index(word));
    if (i == -1) {
        Cell w = *word;
        if (word_context(&w) && word_symbol(&w) == context_self_symbol()) return context_owner(word_context(&w));
        fire_error(Err::NoValue, &w);
    }
    if (!ctx || !context_values_node(ctx)) fire_error(Err::NotInContext, word);
    return word_value_in(word, ctx);
}

Cell* context_set_in(Cell* word, const Cell* value_in, Node ctx, bool notify) {
    Cell value = *value_in;
    Cell w = *word;
    if (!ctx) fire_error(Err::NotDefined, &w);
    int32_t i = int32_t(word_index(&w));
    if (i == -1) {
        // the exact word's own index (a case variant in the global context shares another's slot)
        i = context_find_word(ctx, word_symbol(&w), false);
        if (i >= 0) i = int32_t(word_index(context_word_slot(ctx, uint32_t(i))));
        else i = context_find_word(ctx, word_symbol(&w), true);
        bool absent = i < 0;
        // A new word takes the next index. It is stored in `word` before the context grows,
        // because growing may move the buffer that holds `word`.
        if (absent) i = int32_t(context_word_count(ctx));
        word_set_index(word, uint32_t(i));
        word_set_index(&w, uint32_t(i));
        if (absent) context_add_word(ctx, &w);
    }
    const Cell* cc = context_cell(ctx);
    uint32_t values = context_values_node(ctx);
    if (!values) fire_error(Err::NotDefined, &w);
    if (cc->header & CELL_CTX_ON_STACK) {
        Cell* slot = stack_frame_cell(values) + i;
        *slot = value;
        return slot;
    }
    Cell* slot = values_cell(values, uint32_t(i));
    if (context_kind(ctx) != CONTEXT_OBJECT) {
        context_store(slot, value);
        return slot;
    }
    Cell* changed = context_word_slot(ctx, uint32_t(i));
    changed->header |= CELL_OBJ_CHANGED;
    const Cell* owner = context_owner(ctx);
    if (!notify || !owner_change_record(owner) || !g_object_on_change) {
        context_store(slot, value);
        return slot;
    }
    // Every cell the handler sees lies on the data stack, which neither moves nor is missed by
    // the collector; the owner copy also carries the context node across the handler's run.
    Cell* saved_top = g_stack.top;
    Cell* old_value = stack_push(slot);
    context_store(slot, value);
    Cell* owner_copy = stack_push(owner);
    Cell* word_copy = stack_push(w);
    Cell* new_copy = stack_push(value);
    g_object_on_change(owner_copy, word_copy, old_value, new_copy);
    Node after = owner_context(owner_copy);
    g_stack.top = saved_top;
    return values_cell(context_values_node(after), uint32_t(i));
}

// ---- Binding ------------------------------------------------------------------------------------

int32_t bind_word(Node ctx, Cell* word) {
    int32_t i = context_find_word(ctx, word_symbol(word), true);
    if (i >= 0) {
        word_bind(word, ctx, uint32_t(i));
    }
    return i;
}

namespace {

// The words of a small context other than the global one, for bind_cells to find a word among
// them by comparing canonical symbols instead of probing the word table: each word's canonical
// symbol and index, as hashtable_word_index finds them (n = 0: not used, the table is probed).
// Taken only when no two of the words share a canonical symbol, so that the one found is the one
// the probe finds.
struct SmallWords {
    static constexpr uint32_t MAX = 8;
    uint32_t n = 0;
    uint32_t canonical[MAX];
    int32_t index[MAX];
    explicit SmallWords(Node ctx) {
        if (ctx == g_global_context) return;
        Series* words = context_words(ctx);
        uint32_t count = words->length();
        if (count == 0 || count > MAX) return;
        for (uint32_t i = 0; i < count; ++i) {
            const Cell* w = words->cell_at(i);
            uint32_t c = symbol_resolve(word_symbol(w));
            for (uint32_t k = 0; k < i; ++k)
                if (canonical[k] == c) return;
            canonical[i] = c;
            index[i] = int32_t(word_index(w));
        }
        n = count;
    }
    int32_t find(uint32_t symbol) const {
        uint32_t c = symbol_resolve(symbol);
        for (uint32_t k = 0; k < n; ++k)
            if (canonical[k] == c) return index[k];
        return -1;
    }
};

// The memo kept for the tree at root, else the least recently used one (emptied).
BindMemo& bind_memo_for(Node root, uint32_t head) {
    BindMemo* oldest = s_bind_memos;
    for (BindMemo& m : s_bind_memos) {
        if (m.n && m.root == root && m.head == head) return m;
        if (!m.n || (oldest->n && m.used < oldest->used)) oldest = &m;
    }
    oldest->n = 0;
    return *oldest;
}

bool bind_memo_holds(const BindMemo& m, Node root, uint32_t head, Node ctx, uint32_t self_symbol) {
    if (m.n == 0 || m.root != root || m.head != head || m.ctx != ctx || m.self_symbol != self_symbol ||
        m.cycles != g_collector_cycles || cycles_depth() != 0 || m.words != context_words(ctx)->length())
        return false;
    for (uint32_t k = 0; k < m.n; ++k) {
        const Series* s = node_series(m.nodes[k]);
        if (s != m.buffers[k] || !(s->flags & SER_CODE) || s->code_stamp != m.stamps[k]) return false;
    }
    return true;
}

// A block the walk of bind_cells reached, for the memo.
void bind_memo_note(Node block) {
    BindMemo& m = *s_bind_memo;
    if (m.full) return;
    if (m.n == BindMemo::MAX || !(node_series(block)->flags & SER_CODE)) {
        m.full = true;
        return;
    }
    m.nodes[m.n++] = block;
}

void bind_cells(Node block, uint32_t head, Node ctx, Node table, uint32_t self_symbol, const SmallWords& small) {
    if (cycles_find(block)) return;
    cycles_push(block);
    bind_memo_note(block);
    Series* s = node_series(block);
    // a word bound where it was already bound leaves the code as it was: only a change of a
    // binding counts as an edit of the block (a collect body bound again on each call)
    bool changed = false;
    auto bind = [&](Cell* c, uint32_t index) {
        if (c->data1 == ctx && c->data3 == index) return;
        word_bind(c, ctx, index);
        changed = true;
    };
    Cell* end = s->cell_tail();
    for (Cell* c = s->cells() + head; c < end; ++c) {
        switch (c->type()) {
        case T_WORD:
            if (word_symbol(c) == self_symbol) {
                bind(c, uint32_t(-1));
                break;
            }
            [[fallthrough]];
        case T_SET_WORD: case T_LIT_WORD: case T_GET_WORD: case T_REFINEMENT: {
            int32_t i = small.n ? small.find(word_symbol(c)) : hashtable_word_index(table, word_symbol(c), true, 0, nullptr);
            if (i >= 0) bind(c, uint32_t(i));
            break;
        }
        default:
            if (is_block_like(c->type()) && series_node(c))
                bind_cells(series_node(c), series_index(c), ctx, table, self_symbol, small);
            break;
        }
    }
    if (changed) series_code_edited(s);
    cycles_pop();
}

} // namespace

Cell* bind_block(Cell* block, Node ctx, bool self) {
    // The block is read before `self` may be interned: interning allocates, and the cell may lie
    // in a buffer that moves.
    Node node = series_node(block);
    uint32_t head = series_index(block);
    // 0 never names a symbol, so without the self flag no word takes the -1 binding.
    uint32_t self_symbol = self ? context_self_symbol() : 0;
    if (!node) return block;
    BindMemo& m = bind_memo_for(node, head);
    m.used = ++s_bind_uses;
    if (bind_memo_holds(m, node, head, ctx, self_symbol)) return block;
    // remembered afresh when the walk starts from an empty cycle stack (a block on it is passed
    // over, which another start would not do)
    s_bind_memo = &m;
    m.n = 0;
    m.full = cycles_depth() != 0;
    bind_cells(node, head, ctx, context_word_table(ctx), self_symbol, SmallWords(ctx));
    if (m.full) {
        m.n = 0;
        return block;
    }
    // (the stamps after the walk: its own rebinding counted as an edit)
    for (uint32_t k = 0; k < m.n; ++k) {
        m.buffers[k] = node_series(m.nodes[k]);
        m.stamps[k] = m.buffers[k]->code_stamp;
    }
    m.root = node;
    m.head = head;
    m.ctx = ctx;
    m.self_symbol = self_symbol;
    m.words = context_words(ctx)->length();
    m.cycles = g_collector_cycles;
    return block;
}

} // namespace kel
