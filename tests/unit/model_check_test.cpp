// The randomized model check of the runtime core (see tests/unit/model_check.h): the checks, the
// operation table of the core's editing actions, and the test that runs it.
//
//   KEL_MODEL_SEED=n    replay the run of that seed (otherwise a seed from the clock, printed)
//   KEL_MODEL_STEPS=n   steps to run (otherwise a brief run, shorter under KEL_GC_STRESS=1)
//   KEL_MODEL_RUNS=n    run n seeds in a row (seed, seed + 1, ...)
//
// The check runs with the core's own key comparison and no map! key normalisation, whatever the
// datatypes install: it checks the core tables, whose answers it compares with scans that use the
// same comparison.
#include "tests/unit/model_check.h"
#include "tests/unit/test_env.h"

#include "core/sort.h"
#include "core/words.h"
#include "datatypes/bitset.h"
#include "datatypes/map.h"
#include "datatypes/datatype.h"
#include "datatypes/object.h"
#include "datatypes/vector.h"

#include "tests/unit/runtime_fixture.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace kel;
using kel::test::env_number;
using namespace kel::model;

namespace {

// ---- Random values ---------------------------------------------------------------------------------

constexpr uint32_t MAX_ROOTED = 40;
constexpr uint32_t MAX_CELLS = 48;

// ---- Floats near hash class boundaries ---------------------------------------------------------------

// Numbers hash by class (core/hashing.cpp), and equal? compares floats with a tolerance: equal
// floats on either side of a class boundary, and chains of them across it (a = b, b = c, a <> c),
// are where a table's look-up may part from a scan. These values lie within a few tolerances of
// one of a handful of boundaries, so that a table gets several around the same one.
double boundary_float(World& w, uint32_t boundary) {
    double x;
    if (boundary < 6) {
        // at and above 1 in magnitude a class is 256 units in the last place, its edges where the
        // low byte of the bits is 128; the tolerance is 10 units
        static const double bases[] = {2.0, -3.0, 1.0, 1.0e6};
        double base = bases[boundary % std::size(bases)];
        uint64_t bits;
        std::memcpy(&bits, &base, 8);
        bits = (bits & ~uint64_t(0xFF)) + 128 + (uint64_t(boundary / 4) << 8);
        bits += uint64_t(int64_t(w.below(49)) - 24);
        std::memcpy(&x, &bits, 8);
    } else {
        // below 1 a class is 2^-32 wide, its edges at (n + 1/2) / 2^32; the tolerance 2.2e-16
        x = std::ldexp(double(boundary - 6) + 0.5, -32) + double(int64_t(w.below(9)) - 4) * 1.0e-16;
        if (w.chance(30)) x = -x;
    }
    return x;
}
constexpr uint32_t FLOAT_BOUNDARIES = 8;

MValue scalar(World& w) {
    MValue v;
    switch (w.below(9)) {
    case 0: v.kind = VK::None; v.type = T_NONE; break;
    case 1: v.kind = VK::Logic; v.type = T_LOGIC; v.i = int64_t(w.below(2)); break;
    case 2: case 3:
        v.kind = VK::Integer; v.type = T_INTEGER;
        v.i = w.chance(80) ? int64_t(w.below(11)) - 5 : int64_t(int32_t(uint32_t(w.rng())));
        break;
    case 4: {
        v.kind = VK::Float; v.type = T_FLOAT;
        // integral values (equal to integers), -0.0, halves, and values at hash class edges
        static const double edges[] = {0.0, -0.0, 1.0, -1.0, 2.0, 0.5, 1e300, 2147483648.0,
                                       std::ldexp(3.0, -32), 1.0 + std::ldexp(256.0, -52)};
        double x = edges[w.below(std::size(edges))];
        if (w.chance(30)) x = std::nextafter(x, w.chance(50) ? INFINITY : -INFINITY);
        if (w.chance(20)) x = double(int64_t(w.below(11)) - 5);
        if (w.chance(25)) x = boundary_float(w, uint32_t(w.below(FLOAT_BOUNDARIES)));
        v.f = x;
        break;
    }
    case 5: v.kind = VK::Percent; v.type = T_PERCENT; v.f = double(w.below(5)) * 0.5; break;
    case 6: v.kind = VK::Char; v.type = T_CHAR; v.i = w.chance(70) ? 'A' + int64_t(w.below(3)) : int64_t(w.below(0x10FFFF)); break;
    default: {
        static const TypeId types[] = {T_WORD, T_SET_WORD, T_LIT_WORD, T_GET_WORD, T_REFINEMENT, T_ISSUE};
        v.kind = VK::Word;
        v.type = types[w.below(std::size(types))];
        v.i = w.pick(w.symbols);
        break;
    }
    }
    return v;
}

// A value for a block: a scalar, or a reference to a rooted block or string, or a function whose
// body is a rooted block.
MValue any_value(World& w) {
    if (w.chance(60)) return scalar(w);
    std::vector<uint32_t> slots = w.slots_of({Kind::Block, Kind::String}, false);
    if (slots.empty()) return scalar(w);
    int id = w.slots[w.pick(slots)];
    MObject& o = w.obj(id);
    if (o.frozen) return scalar(w);
    MValue v;
    if (o.kind == Kind::String) {
        v.kind = VK::String; v.type = T_STRING;
    } else if (w.chance(30)) {
        v.kind = VK::Function; v.type = T_FUNCTION;
    } else {
        v.kind = VK::Block; v.type = T_BLOCK;
    }
    v.ref = id;
    return v;
}

// ---- Strings and blocks ------------------------------------------------------------------------------

uint32_t max_code(uint32_t unit) { return unit == 1 ? 0xFF : unit == 2 ? 0xFFFF : 0x10FFFF; }

uint32_t random_code(World& w, uint32_t unit) {
    static const uint32_t common[] = {'a', 'b', 'A', 'B', 0xE9, 0xC9, 0x3B1, 0x391, 0x1F600};
    uint32_t c = common[w.below(std::size(common))];
    if (c > max_code(unit) || w.chance(20)) c = uint32_t(w.below(max_code(unit) + 1));
    if (c >= 0xD800 && c < 0xE000) c = 'z';
    return c;
}

// A new string object (not rooted): its id.
int make_string(World& w, uint32_t unit, const std::u32string& text) {
    Node n = alloc_units(text.size() ? text.size() : 1, unit);
    Series* s = node_series(n);
    for (size_t i = 0; i < text.size(); ++i) unit_put(s->data() + i * unit, unit, text[i]);
    s->tail = uint32_t(text.size() * unit);
    int id = w.new_object(Kind::String);
    MObject& o = w.obj(id);
    o.node = n;
    o.unit = unit;
    o.text = text;
    return id;
}

void write_cells(World& w, Node block, const std::vector<MValue>& cells) {
    for (const MValue& v : cells) block_append(block, w.encode(v));
}

// A new block holding the values (not rooted): its id. Its cells are encoded before anything
// allocates (the values refer to rooted objects, which stay put as nodes).
int make_block(World& w, const std::vector<MValue>& cells, Kind kind = Kind::Block) {
    Node n = alloc_cells(cells.size() + 2);
    Rooted hold(make_series(T_BLOCK, n));
    write_cells(w, n, cells);
    int id = w.new_object(kind);
    w.obj(id).node = n;
    w.obj(id).cells = cells;
    return id;
}

// A key for a hash! or map!: a scalar, a frozen string or block (hashed by content), or a
// function (hashed by its body's node). A new string or block waits on the data stack (*held
// counts them) until the caller has stored the key and pops them.
MValue table_key(World& w, uint32_t* held) {
    uint64_t r = w.below(10);
    MValue v;
    if (r < 6) return scalar(w);
    if (r < 8) {
        static const char32_t* texts[] = {U"ab", U"AB", U"Ab", U"abc", U"\u00e9t\u00e9", U"\u00c9T\u00c9",
                                          U"\u03b1\u03b2", U"\u0391\u0392", U"", U"\U0001F600x"};
        std::u32string t = texts[w.below(std::size(texts))];
        uint32_t unit = 4;
        uint32_t widest = 0;
        for (char32_t c : t) widest = std::max<uint32_t>(widest, uint32_t(c));
        uint32_t choices[3] = {1, 2, 4};
        do unit = choices[w.below(3)]; while (widest > max_code(unit));
        int id = make_string(w, unit, t);
        w.obj(id).frozen = true;
        stack_push(make_series(T_STRING, w.obj(id).node));
        ++*held;
        v.kind = VK::String; v.type = T_STRING; v.ref = id;
        return v;
    }
    if (r < 9) {
        std::vector<MValue> cells;
        for (uint64_t i = 0, n = w.below(3); i < n; ++i) {
            MValue e = scalar(w);
            cells.push_back(e);
        }
        int id = make_block(w, cells);
        w.obj(id).frozen = true;
        stack_push(make_series(T_BLOCK, w.obj(id).node));
        ++*held;
        v.kind = VK::Block; v.type = T_BLOCK; v.ref = id;
        return v;
    }
    std::vector<uint32_t> bodies = w.slots_of({Kind::Block});
    if (bodies.empty()) return scalar(w);
    v.kind = VK::Function; v.type = T_FUNCTION; v.ref = w.slots[w.pick(bodies)];
    return v;
}

// ---- Model comparisons -------------------------------------------------------------------------------

inline bool is_word_type(TypeId t) { return t >= T_WORD && t <= T_GET_WORD; }

// strict-equal? of two model values as a map! compares keys: word kinds as set-words.
bool strict_equal(World& w, const MValue& a, const MValue& b, bool map_keys) {
    TypeId ta = a.type, tb = b.type;
    if (map_keys) {
        if (is_word_type(ta)) ta = T_SET_WORD;
        if (is_word_type(tb)) tb = T_SET_WORD;
    }
    if (ta != tb) return false;
    switch (a.kind) {
    case VK::None: return true;
    case VK::Logic: case VK::Integer: case VK::Char: return a.i == b.i;
    case VK::Float: case VK::Percent: return a.f == b.f;
    case VK::Word: return a.i == b.i;
    case VK::String: return w.obj(a.ref).text == w.obj(b.ref).text;
    case VK::Function: return a.ref == b.ref;
    case VK::Block: {
        const auto& x = w.obj(a.ref).cells;
        const auto& y = w.obj(b.ref).cells;
        if (x.size() != y.size()) return false;
        for (size_t i = 0; i < x.size(); ++i) {
            // a word and another word kind are comparable in a block, then differ strictly
            if (!strict_equal(w, x[i], y[i], false)) return false;
        }
        return true;
    }
    }
    return false;
}

// ---- Checks ------------------------------------------------------------------------------------------

struct CheckPass {
    World& w;
    std::map<int, Node> seen;   // objects whose node this pass has established
    std::vector<int> queue;

    // The object's node as this cell says: the first cell to name it fixes it, the others agree.
    void identity(int id, Node n, const char* where) {
        auto [it, fresh] = seen.emplace(id, n);
        if (fresh) {
            w.expect(n && node_slot_used(n), std::string("dead node for a live object in ") + where);
            w.expect(node_series(n)->node == n, std::string("buffer does not lead back to its node in ") + where);
            w.obj(id).node = n;
            queue.push_back(id);
        } else {
            w.expect(it->second == n, std::string("two nodes for one object in ") + where);
        }
    }

    void value(const Cell* c, const MValue& v, const std::string& where) {
        std::string at = where + " type " + std::to_string(int(c->type())) + " vs " + std::to_string(int(v.type));
        w.expect(c->type() == v.type, "type differs at " + at);
        switch (v.kind) {
        case VK::None: break;
        case VK::Logic: w.expect(c->data1 == uint32_t(v.i), "logic differs at " + where); break;
        case VK::Integer: w.expect(cell_integer(c) == int32_t(v.i), "integer differs at " + where); break;
        case VK::Float: case VK::Percent: {
            double d = c->get_float();
            w.expect(std::memcmp(&d, &v.f, 8) == 0, "float differs at " + where);
            break;
        }
        case VK::Char: w.expect(c->data2 == uint32_t(v.i), "char differs at " + where); break;
        case VK::Word:
            w.expect(c->data2 == uint32_t(v.i), "word symbol differs at " + where);
            if (v.ref >= 0) {
                w.expect(c->data3 == v.index, "word index differs at " + where);
                identity(v.ref, c->data1, where.c_str());
            } else {
                w.expect(c->data1 == 0, "word bound unexpectedly at " + where);
            }
            break;
        case VK::String: case VK::Block:
            w.expect(series_index(c) == 0, "series index differs at " + where);
            identity(v.ref, series_node(c), where.c_str());
            break;
        case VK::Function: identity(v.ref, c->data2, where.c_str()); break;
        }
    }

    void cells(Node block, const std::vector<MValue>& model, const std::string& where,
               const std::vector<bool>* removed = nullptr) {
        Series* s = node_series(block);
        w.expect(s->unit() == 16, "not a block of cells: " + where);
        w.expect(s->length() == model.size(),
                 where + ": length " + std::to_string(s->length()) + " vs " + std::to_string(model.size()));
        for (uint32_t i = 0; i < model.size(); ++i) {
            const Cell* c = node_series(block)->cell_at(i);
            if (removed && (i & 1) && (*removed)[i / 2]) {
                w.expect(c->header == 0, where + ": removed entry has a value");
                continue;
            }
            value(c, model[i], where + " cell " + std::to_string(i));
        }
    }

    void object(int id) {
        MObject& o = w.obj(id);
        std::string where = "object " + std::to_string(id);
        Series* s = node_series(o.node);
        switch (o.kind) {
        case Kind::Block:
            cells(o.node, o.cells, where);
            break;
        case Kind::String: {
            w.expect(s->unit() == o.unit, where + ": unit differs");
            w.expect(s->length() == o.text.size(), where + ": length differs");
            // the message is made only for a code point that differs: strings run to many thousands
            for (uint32_t i = 0; i < o.text.size(); ++i)
                if (unit_get(s->head_ptr() + i * o.unit, o.unit) != uint32_t(o.text[i]))
                    w.expect(false, where + ": code point " + std::to_string(i) + " differs");
            break;
        }
        case Kind::Hash: case Kind::Map: {
            HashTable* t = hashtable_record(o.node);
            w.expect(t->kind == (o.kind == Kind::Hash ? HASH_KIND_HASH : HASH_KIND_MAP), where + ": table kind");
            cells(t->values, o.cells, where, o.kind == Kind::Map ? &o.removed : nullptr);
            break;
        }
        case Kind::Context: {
            w.expect(context_word_count(o.node) == o.fields.size(), where + ": word count differs");
            for (uint32_t i = 0; i < o.fields.size(); ++i) {
                w.expect(context_word_slot(o.node, i)->data2 == o.fields[i].symbol, where + ": word differs");
                value(context_value_at(o.node, i), o.fields[i].value, where + " field " + std::to_string(i));
            }
            break;
        }
        case Kind::Records: {
            // the record buffer names each key's node beside the key object's id
            HashTable* t = hashtable_record(o.node);
            Series* r = node_series(t->values);
            uint32_t live = 0;
            for (uint32_t off = 0; off + t->positions <= r->used(); off += t->positions) {
                const Cell* h = reinterpret_cast<const Cell*>(r->head_ptr() + off);
                if (h->header != T_UNSET) continue;
                ++live;
                int key = cell_integer(h + 2);
                w.expect(o.recs.count(key) == 1, where + ": a record the model does not hold");
                identity(key, h->data1, where.c_str());
                r = node_series(hashtable_record(o.node)->values);
            }
            w.expect(live == o.recs.size(), where + ": record count differs");
            w.expect(t->size == o.recs.size(), where + ": size differs");
            break;
        }
        case Kind::Array: {
            w.expect(array_length(o.node) == o.arr.size(), where + ": array length differs");
            for (uint32_t i = 0; i < o.arr.size(); ++i)
                w.expect(array_pick(o.node, i + 1) == o.arr[i], where + ": array element differs");
            break;
        }
        }
        // the owned mark
        if (o.kind == Kind::Block || o.kind == Kind::String)
            w.expect(bool(node_series(o.node)->flags & SER_OWNED) == bool(w.owned_flag.count(id)),
                     where + ": owned mark differs");
    }

    void run() {
        // roots first: they name the nodes of every rooted object
        for (uint32_t slot = 0; slot < w.slots.size(); ++slot) {
            int id = w.slots[slot];
            const Cell* c = w.root_cell(slot);
            if (id < 0) {
                w.expect(c->is(T_NONE), "a free root slot holds a value");
                continue;
            }
            MObject& o = w.obj(id);
            std::string where = "root " + std::to_string(slot);
            switch (o.kind) {
            case Kind::Block: w.expect(c->is(T_BLOCK), where); identity(id, c->data2, where.c_str()); break;
            case Kind::String: w.expect(c->is(T_STRING), where); identity(id, c->data2, where.c_str()); break;
            case Kind::Hash: case Kind::Map:
                w.expect(c->is(o.kind == Kind::Hash ? T_HASH : T_MAP), where);
                identity(id, c->data3, where.c_str());
                w.expect(hashtable_record(c->data3)->values == c->data2, where + ": table and block disagree");
                break;
            case Kind::Context: w.expect(c->is(T_OBJECT), where); identity(id, c->data1, where.c_str()); break;
            case Kind::Records: w.expect(c->is(T_CONTEXT), where); identity(id, c->data1, where.c_str()); break;
            case Kind::Array: w.expect(c->is(T_BINARY), where); identity(id, c->data2, where.c_str()); break;
            }
        }
        for (size_t i = 0; i < queue.size(); ++i) object(queue[i]);
        w.expect(seen.size() == w.reachable().size(),
                 "the check reached " + std::to_string(seen.size()) + " objects, the model " +
                     std::to_string(w.reachable().size()));
    }
};

// Every used node leads to a buffer that leads back to it; every buffer in use in a series frame
// is the one its node leads to; the frames' counts are right.
void check_frames(World& w) {
    for (NodeFrame* f = g_memory.node_first; f; f = f->next) {
        uint32_t used = 0;
        for (Node n = f->first; n < f->first + f->count; ++n) {
            if (!node_slot_used(n)) continue;
            ++used;
            Series* s = node_series(n);
            w.expect(s->node == n, "a used node's buffer leads elsewhere");
            w.expect(s->flags & SER_IN_USE, "a used node leads to an abandoned buffer");
            w.expect(s->head <= s->tail && s->tail <= s->size, "head, tail and size out of order");
        }
        w.expect(used == f->used, "node frame used count differs");
    }
    for (SeriesFrame* f = g_memory.series_first; f; f = f->next) {
        uint8_t* p = f->data_start();
        uint32_t buffers = 0;
        while (p < f->alloc) {
            Series* s = reinterpret_cast<Series*>(p);
            if ((s->flags & SER_IN_USE) && s->node)
                w.expect(node_slot_used(s->node) && node_series(s->node) == s, "a buffer's node leads elsewhere");
            p += sizeof(Series) + s->size;
            ++buffers;
        }
        w.expect(p == f->alloc, "series frame walk overruns its allocation pointer");
        w.expect(buffers == f->buffers, "series frame buffer count differs");
    }
}

// hash!: hashtable_find against a scan of the block with the same comparison and position rules.
int32_t scan_hash(Node block, const Cell& key, int32_t start, int32_t skip, int op, bool last, bool reverse) {
    Series* s = node_series(block);
    int64_t n = s->length(), st = skip == 0 ? 1 : std::abs(skip), best = -1;
    for (int64_t l = 0; l < n; ++l) {
        if (!hash_compare(s->cell_at(uint32_t(l)), &key, op)) continue;
        if (!last && !reverse) {
            if (l >= start && (l - start) % st == 0 && best < 0) best = l;
        } else {
            // backward, records are aligned from the cell before the start (reverse) or from
            // the last cell (last), as a plain block's scan steps
            int64_t from = reverse ? start - 1 : n - 1;
            int64_t r = ((from - l) % st + st) % st;
            bool side = reverse ? l < start : l >= start;
            if (side && r == 0) best = l;
        }
    }
    return int32_t(best);
}

Cell map_key_of(const Cell* c) {
    Cell k = *c;
    if (is_word_type(k.type())) set_cell_type(&k, T_SET_WORD);
    return k;
}

int32_t scan_map(Node block, const Cell& key_in, int op, bool walk_set, std::set<int32_t>* all) {
    Cell key = map_key_of(&key_in);
    Series* s = node_series(block);
    int32_t first = -1;
    for (uint32_t i = 0; i < s->length(); i += 2) {
        Cell stored = map_key_of(s->cell_at(i));
        if (stored.type() != key.type() || !hash_compare(&stored, &key, op)) continue;
        if (first < 0) first = int32_t(i);
        if (walk_set) all->insert(int32_t(i));
    }
    return first;
}

// A record table re-indexed after a collection keeps only its live records: the model's bound on
// the buffer starts again from them at the first use after a cycle, and grows by each new key put.
void records_room(MObject& o) {
    if (o.rec_cycle == g_collector_cycles) return;
    o.rec_cycle = g_collector_cycles;
    o.rec_room = uint32_t(o.recs.size());
}

// Each live bucket of a hash! or map! table holds the hash of its key (of its group's first cell)
// beside its key entry, as of the table's next use.
void check_bucket_hashes(World& w, Node t, const std::string& where) {
    hashtable_check_stale(t);
    HashTable* r = hashtable_record(t);
    const uint32_t* flags = hash_table_flags(r);
    const TableEntries entries = table_entries(r);
    uint64_t arrays = uint64_t(r->buckets) * table_entry_bytes(r->kind, r->buckets) +
                      (r->flags == r->keys ? (r->buckets < 16 ? 1 : r->buckets / 16) * 4 : 0);
    // arrays of their own, or (a small map!) both after the record in its series
    w.expect(r->keys ? node_series(r->keys)->tail >= arrays
                     : r->kind == HASH_KIND_MAP && !r->flags && node_series(t)->tail >= sizeof(HashTable) + arrays,
             where + ": key array shorter than its buckets");
    Series* block = node_series(r->values);
    for (uint32_t b = 0; b < r->buckets; ++b) {
        if (r->kind == HASH_KIND_MAP) {
            w.expect(hash_flag(flags, b) != HASH_FLAG_DELETED, where + ": map! bucket " + std::to_string(b) + " deleted");
        }
        if (table_keeps_text(r->kind, r->buckets)) {
            // a text look-up probes map! buckets by their state alone
            w.expect((entries.map(b).state == MAP_BUCKET_EMPTY) == (hash_flag(flags, b) == HASH_FLAG_EMPTY),
                     where + ": map! bucket " + std::to_string(b) + " is empty by its flags but not its state, or the reverse");
        }
        if (hash_flag(flags, b) != HASH_FLAG_LIVE) continue;
        int32_t key = int32_t(entries[b].key);
        uint32_t index = key >= 0 ? uint32_t(key) : array_pick(array_pick(r->chains, uint32_t(-key)), 1);
        Cell c = *block->cell_at(index);
        if (r->kind == HASH_KIND_MAP && c.type() >= T_WORD && c.type() <= T_GET_WORD) set_cell_type(&c, T_SET_WORD);
        w.expect(entries[b].hash == hash_value(&c, false), where + ": bucket " + std::to_string(b) +
                                                               " keeps another hash than its key's");
        if (!table_keeps_text(r->kind, r->buckets)) continue;
        // a map! bucket keeps the characters of a short byte-wide text key, and nothing else
        const MapEntry& m = entries.map(b);
        std::string text;
        bool short_text = false;
        if (c.type() == T_STRING || c.type() == T_FILE || c.type() == T_URL || c.type() == T_TAG ||
            c.type() == T_EMAIL || c.type() == T_REF) {
            Series* s = value_series(&c);
            uint32_t at = std::min(series_index(&c) * s->unit(), s->used());
            text.assign(reinterpret_cast<const char*>(s->head_ptr() + at), s->used() - at);
            short_text = s->unit() == 1 && text.size() <= MAP_INLINE_BYTES;
        }
        bool kept_right = short_text ? m.state == map_text_state(uint32_t(text.size()), c.type()) &&
                                           std::memcmp(m.text, text.data(), text.size()) == 0
                                     : m.state == MAP_NO_TEXT;
        w.expect(kept_right, where + ": bucket " + std::to_string(b) + " keeps another text than its key's");
        // and, beside a text, the entry's integer value as its value cell holds it, or none
        if (m.value_header == 0) {
            w.expect(m.value == 0, where + ": bucket " + std::to_string(b) + " keeps a value without its header");
            continue;
        }
        const Cell* value = index + 1 < block->length() ? block->cell_at(index + 1) : nullptr;
        Cell kept{m.value_header, 0, m.value, 0};
        w.expect(m.state != MAP_NO_TEXT && value && std::memcmp(value, &kept, sizeof kept) == 0,
                 where + ": bucket " + std::to_string(b) + " keeps another value than its entry's");
    }
}

void check_tables(World& w) {
    for (auto& [id, o] : w.objects) {
        if (o.kind != Kind::Hash && o.kind != Kind::Map) continue;
        Node t = o.node;
        check_bucket_hashes(w, t, "table " + std::to_string(id));
        Node block = hashtable_record(t)->values;
        // keys: cells of the block and fresh scalars
        std::vector<Cell> keys;
        uint32_t n = node_series(block)->length();
        for (int k = 0; k < 6 && n; ++k) {
            uint32_t i = uint32_t(w.below(n));
            if (o.kind == Kind::Map) i &= ~1u;
            keys.push_back(*node_series(block)->cell_at(i));
        }
        for (int k = 0; k < 3; ++k) keys.push_back(w.encode(scalar(w)));
        std::string where = "table " + std::to_string(id);
        for (const Cell& key : keys) {
            for (int op : {0, 2}) {
                if (o.kind == Kind::Hash) {
                    int32_t start = int32_t(w.below(n + 2));
                    int32_t skip = w.chance(70) ? 1 : int32_t(w.below(4)) + 1;
                    bool last = w.chance(25), reverse = !last && w.chance(25);
                    const Cell* c = hashtable_find(t, &key, start, skip, op, last, reverse);
                    block = hashtable_record(t)->values;
                    int32_t got = c ? int32_t(c - node_series(block)->cells()) : -1;
                    int32_t want = scan_hash(block, key, start, skip, op, last, reverse);
                    w.expect(got == want, where + ": hash! find answers " + std::to_string(got) +
                                              ", a scan " + std::to_string(want) + " (op " +
                                              std::to_string(op) + ", type " + std::to_string(int(key.type())) + ")");
                } else {
                    const Cell* c = hashtable_find(t, &key, 0, 1, op, false, false);
                    block = hashtable_record(t)->values;
                    int32_t got = c ? int32_t(c - node_series(block)->cells()) : -1;
                    int32_t want = scan_map(block, key, op, false, nullptr);
                    w.expect(got == want, where + ": map! find answers " + std::to_string(got) +
                                              ", a scan " + std::to_string(want));
                }
            }
            if (o.kind == Kind::Map) {
                std::set<int32_t> walked, scanned;
                int32_t position = -1;
                uint32_t start = 0, step = 0;
                while (const Cell* c = hashtable_find_next(t, &key, &position, &start, &step)) {
                    int32_t at = int32_t(c - node_series(hashtable_record(t)->values)->cells());
                    w.expect(walked.insert(at).second, where + ": the walk met a key twice");
                    w.expect(walked.size() <= n, where + ": the walk does not end");
                }
                scan_map(hashtable_record(t)->values, key, 0, true, &scanned);
                w.expect(walked == scanned, where + ": the walk differs from a scan");
            }
        }
        if (o.kind == Kind::Map) {
            uint32_t live = 0;
            for (bool r : o.removed) live += !r;
            w.expect(hashtable_record(t)->size == live, where + ": map! size " +
                     std::to_string(hashtable_record(t)->size) + " vs " + std::to_string(live) + " live entries");
        }
    }
    // record tables answer every key the model holds, and no other live object; once re-indexed
    // after a collection (any look-up does it), the buffer holds no record beyond the live ones and
    // those put since
    for (auto& [id, o] : w.objects) {
        if (o.kind != Kind::Records) continue;
        hashtable_get_int(o.node, 0);
        records_room(o);
        HashTable* t = hashtable_record(o.node);
        w.expect(node_series(t->values)->used() <= o.rec_room * t->positions,
                 "record buffer holds " + std::to_string(node_series(t->values)->used() / t->positions) +
                     " records, above the " + std::to_string(o.rec_room) + " live or put since the last collection");
        for (const auto& [key, v] : o.recs) {
            const Cell* r = hashtable_get_int(o.node, w.obj(key).node);
            w.expect(r && cell_integer(r) == v && cell_integer(r + 1) == key, "record table answer differs");
        }
        for (int probe = 0; probe < 3; ++probe) {
            auto it = w.objects.begin();
            std::advance(it, w.below(w.objects.size()));
            if (o.recs.count(it->first)) continue;
            w.expect(hashtable_get_int(o.node, it->second.node) == nullptr, "record table answers an absent key");
        }
    }
}

void check_ownership(World& w) {
    for (const auto& [series, owner] : w.owner_of) {
        if (owner < 0 || !w.objects.count(series)) continue;
        const Cell* found = owner_find(w.obj(series).node);
        w.expect(found && found->data1 == w.obj(owner).node, "owner of a series differs");
    }
    for (const auto& [id, o] : w.objects) {
        if ((o.kind != Kind::Block && o.kind != Kind::String) || w.owner_of.count(id)) continue;
        w.expect(owner_find(o.node) == nullptr, "a series the model says nobody owns has an owner");
    }
}

void check_all(World& w) {
    w.checks++;
    w.forget_unreachable();
    check_frames(w);
    CheckPass pass{w, {}, {}};
    pass.run();
    check_tables(w);
    check_ownership(w);
    w.expect(stack_depth() == 0, "the data stack was left with values");
}

// Every node of a live object and of the structures behind it (tables' arrays, contexts' word
// tables and values, the ownership table).
void add_table_nodes(Node t, std::unordered_set<Node>& out) {
    HashTable* r = hashtable_record(t);
    out.insert({t, r->flags, r->keys, r->values});
    if (r->kind == HASH_KIND_HASH) {
        out.insert({r->positions, r->chains});
        Series* list = node_series(r->chains);
        for (uint32_t i = 0; i < list->used() / 4; ++i)
            out.insert(reinterpret_cast<const Node*>(list->head_ptr())[i]);
    }
}

std::unordered_set<Node> live_nodes(World& w) {
    std::unordered_set<Node> out;
    add_table_nodes(g_ownership_table, out);
    for (const auto& [id, o] : w.objects) {
        out.insert(o.node);
        switch (o.kind) {
        case Kind::Hash: case Kind::Map: case Kind::Records: add_table_nodes(o.node, out); break;
        case Kind::Context:
            add_table_nodes(context_word_table(o.node), out);
            out.insert(context_cell(o.node)->data2);
            break;
        default: break;
        }
    }
    return out;
}

// ---- Operations --------------------------------------------------------------------------------------

uint32_t rooted_count(World& w) {
    uint32_t n = 0;
    for (int id : w.slots) n += id >= 0;
    return n;
}
bool room(World& w) { return rooted_count(w) < MAX_ROOTED; }


void op_new_block(World& w) {
    if (!room(w)) return;
    std::vector<MValue> cells;
    for (uint64_t i = 0, n = w.below(8); i < n; ++i) cells.push_back(any_value(w));
    int id = make_block(w, cells);
    w.add_root(id, make_series(T_BLOCK, w.obj(id).node));
}

void op_new_string(World& w) {
    if (!room(w)) return;
    uint32_t units[3] = {1, 2, 4};
    uint32_t unit = units[w.below(3)];
    std::u32string text;
    for (uint64_t i = 0, n = w.below(10); i < n; ++i) text.push_back(char32_t(random_code(w, unit)));
    int id = make_string(w, unit, text);
    w.add_root(id, make_series(T_STRING, w.obj(id).node));
}

void op_drop_root(World& w) {
    std::vector<uint32_t> slots = w.slots_of({});
    if (slots.empty()) return;
    uint32_t slot = w.pick(slots);
    *w.root_cell(slot) = make_cell(T_NONE);
    w.slots[slot] = -1;
}

// A rooted, editable block: its id, or -1.
int editable_block(World& w) {
    std::vector<uint32_t> slots = w.slots_of({Kind::Block}, true);
    return slots.empty() ? -1 : w.slots[w.pick(slots)];
}

void op_block_append(World& w) {
    int id = editable_block(w);
    if (id < 0 || w.obj(id).cells.size() >= MAX_CELLS) return;
    MValue v = any_value(w);
    block_append(w.obj(id).node, w.encode(v));
    w.obj(id).cells.push_back(v);
}

// A new block appended to many times in a row with nothing allocated in between: it grows where
// it lies, at the end of its frame, while the frame has room.
void op_block_grown_in_a_row(World& w) {
    if (!room(w)) return;
    Node n = alloc_cells(1);
    Rooted hold(make_series(T_BLOCK, n));
    std::vector<MValue> cells;
    for (uint64_t i = 0, k = w.below(MAX_CELLS + 1); i < k; ++i) {
        MValue v;
        v.kind = VK::Integer;
        v.type = T_INTEGER;
        v.i = int64_t(w.below(1u << 20));
        block_append(n, w.encode(v));
        cells.push_back(v);
    }
    int id = w.new_object(Kind::Block);
    w.obj(id).node = n;
    w.obj(id).cells = cells;
    w.add_root(id, make_series(T_BLOCK, n));
}

// ASCII pieces of a text appended to a block as new strings, laid in runs in the current frames
// (or one at a time the general way when they lack the room or the nodes), as a file's lines are
// read: each string is the piece's bytes, and the bytes answered are the buffers made.
void op_block_append_ascii(World& w) {
    int id = editable_block(w);
    if (id < 0 || w.obj(id).cells.size() >= MAX_CELLS) return;
    uint32_t count = uint32_t(w.below(MAX_CELLS - w.obj(id).cells.size() + 1));
    std::string text;
    std::vector<TextPiece> pieces;
    for (uint32_t k = 0; k < count; ++k) {
        if (w.chance(50)) text.push_back('\n');   // bytes of no piece between them
        uint32_t len = w.chance(3) ? uint32_t(w.below(20000)) : w.chance(10) ? uint32_t(w.below(3000)) : uint32_t(w.below(40));
        pieces.push_back({uint32_t(text.size()), len});
        for (uint32_t i = 0; i < len; ++i) text.push_back(char(w.chance(80) ? 'a' + w.below(26) : w.below(128)));
    }
    Node node = w.obj(id).node;
    uint32_t before = node_series(node)->length();
    uint64_t made = block_append_ascii(node, reinterpret_cast<const uint8_t*>(text.data()), pieces.data(), count);
    Series* b = node_series(node);
    w.expect(b->length() == before + count, "append ascii: the block's length");
    uint64_t expected = 0;
    for (uint32_t k = 0; k < count && k + before < b->length(); ++k) {
        const Cell* c = b->cell_at(before + k);
        w.expect(c->is(T_STRING) && series_index(c) == 0, "append ascii: a string at its head");
        const Series* str = node_series(series_node(c));
        w.expect(str->unit() == 1 && str->head == 0, "append ascii: a one-byte string from its start");
        expected += uint64_t(str->size) + SERIES_OVERHEAD;
        int sid = w.new_object(Kind::String);
        MObject& o = w.obj(sid);
        o.node = series_node(c);
        o.unit = 1;
        for (uint32_t i = 0; i < pieces[k].length; ++i) o.text.push_back(char32_t(uint8_t(text[pieces[k].offset + i])));
        MValue v;
        v.kind = VK::String;
        v.type = T_STRING;
        v.ref = sid;
        w.obj(id).cells.push_back(v);
    }
    w.expect(made == expected, "append ascii: the bytes answered");
}

// A series given more room and then back its pages past its tail (a big one gives back whole
// pages), or a block grown by a maker that knows it stays in use: the content stays as it was,
// and later edits grow it again from there. Any block or string the roots reach, those that only
// a block holds (strings of lines) among them.
void op_trim_or_grow_in_use(World& w) {
    std::vector<int> ids;
    for (int id : w.reachable()) {
        const MObject& o = w.obj(id);
        if ((o.kind == Kind::Block || o.kind == Kind::String) && !o.frozen) ids.push_back(id);
    }
    if (ids.empty()) return;
    // half the time the one with the most bytes: pages past a tail need data longer than a page
    int pick = ids[w.below(ids.size())];
    if (w.chance(50))
        for (int id : ids)
            if (node_series(w.obj(id).node)->used() > node_series(w.obj(pick).node)->used()) pick = id;
    MObject& o = w.obj(pick);
    Series* s = node_series(o.node);
    if (o.kind == Kind::String || w.chance(50)) {
        if (w.chance(70)) expand_series_copy(s, uint64_t(s->size) + 16 * w.below(4096));
        series_trim(o.node);
    } else {
        expand_series_in_use(s, uint64_t(s->size) + 16 * (1 + w.below(64)));
    }
}

void op_block_insert(World& w) {
    int id = editable_block(w);
    if (id < 0 || w.obj(id).cells.size() >= MAX_CELLS) return;
    MObject& o = w.obj(id);
    uint32_t at = uint32_t(w.below(o.cells.size() + 1));
    MValue v = any_value(w);
    Cell c = w.encode(v);
    reserve_cell(o.node);
    Series* s = node_series(o.node);
    std::memmove(s->cell_at(at + 1), s->cell_at(at), (s->length() - 1 - at) * 16);
    *s->cell_at(at) = c;
    o.cells.insert(o.cells.begin() + at, v);
}

void op_block_remove(World& w) {
    int id = editable_block(w);
    if (id < 0 || w.obj(id).cells.empty()) return;
    MObject& o = w.obj(id);
    uint32_t at = uint32_t(w.below(o.cells.size()));
    Series* s = node_series(o.node);
    std::memmove(s->cell_at(at), s->cell_at(at + 1), (s->length() - at - 1) * 16);
    s->tail -= 16;
    o.cells.erase(o.cells.begin() + at);
}

void op_block_poke(World& w) {
    int id = editable_block(w);
    if (id < 0 || w.obj(id).cells.empty()) return;
    MObject& o = w.obj(id);
    uint32_t at = uint32_t(w.below(o.cells.size()));
    MValue v = any_value(w);
    *node_series(o.node)->cell_at(at) = w.encode(v);
    o.cells[at] = v;
}

void op_block_copy(World& w) {
    std::vector<uint32_t> slots = w.slots_of({Kind::Block});
    if (slots.empty() || !room(w)) return;
    int src = w.slots[w.pick(slots)];
    uint32_t n = uint32_t(w.obj(src).cells.size());
    uint32_t from = uint32_t(w.below(n + 1));
    uint32_t count = uint32_t(w.below(n - from + 1));
    Node copy = copy_series_part(w.obj(src).node, from, count);
    int id = w.new_object(Kind::Block);
    w.obj(id).node = copy;
    w.obj(id).cells.assign(w.obj(src).cells.begin() + from, w.obj(src).cells.begin() + from + count);
    w.add_root(id, make_series(T_BLOCK, copy));
}

int editable_string(World& w) {
    std::vector<uint32_t> slots = w.slots_of({Kind::String}, true);
    return slots.empty() ? -1 : w.slots[w.pick(slots)];
}

void op_string_append(World& w) {
    int id = editable_string(w);
    if (id < 0 || w.obj(id).text.size() > 64) return;
    MObject& o = w.obj(id);
    uint32_t c = random_code(w, o.unit);
    uint8_t* p = reserve_tail_bytes(o.node, o.unit);
    unit_put(p, o.unit, c);
    o.text.push_back(char32_t(c));
}

void op_string_poke(World& w) {
    int id = editable_string(w);
    if (id < 0 || w.obj(id).text.empty()) return;
    MObject& o = w.obj(id);
    uint32_t at = uint32_t(w.below(o.text.size()));
    uint32_t c = random_code(w, o.unit);
    unit_put(node_series(o.node)->head_ptr() + at * o.unit, o.unit, c);
    o.text[at] = char32_t(c);
}

void op_string_remove(World& w) {
    int id = editable_string(w);
    if (id < 0 || w.obj(id).text.empty()) return;
    MObject& o = w.obj(id);
    uint32_t at = uint32_t(w.below(o.text.size()));
    Series* s = node_series(o.node);
    std::memmove(s->head_ptr() + at * o.unit, s->head_ptr() + (at + 1) * o.unit, s->used() - (at + 1) * o.unit);
    s->tail -= o.unit;
    o.text.erase(at, 1);
}

// ---- hash! ----

// A rooted table of the kind: its id, or -1.
int table_of(World& w, Kind k) {
    std::vector<uint32_t> slots = w.slots_of({k});
    return slots.empty() ? -1 : w.slots[w.pick(slots)];
}
Node table_block(World& w, int id) { return hashtable_record(w.obj(id).node)->values; }

// A new rooted hash! of the cells (the keys' own objects, `held` of them, wait on the data stack).
void new_hash_of(World& w, const std::vector<MValue>& cells, uint32_t held) {
    Node block = alloc_cells(cells.size() + 1);
    Cell value = make_cell(T_HASH, 0, block, 0);
    int id = w.new_object(Kind::Hash);
    uint32_t slot = w.add_root(id, value);
    write_cells(w, block, cells);
    stack_pop(held);
    Node t = hashtable_make(uint32_t(cells.size()), block, HASH_KIND_HASH, 0);
    w.root_cell(slot)->data3 = t;
    w.obj(id).node = t;
    w.obj(id).cells = cells;
}

void op_new_hash(World& w) {
    if (!room(w)) return;
    uint32_t held = 0;
    std::vector<MValue> cells;
    for (uint64_t i = 0, n = w.below(12); i < n; ++i) cells.push_back(table_key(w, &held));
    new_hash_of(w, cells, held);
}

// A hash! of floats around one class boundary (check_tables looks its cells up in it).
void op_new_boundary_hash(World& w) {
    if (!room(w)) return;
    uint32_t boundary = uint32_t(w.below(FLOAT_BOUNDARIES));
    std::vector<MValue> cells;
    for (uint64_t i = 0, n = 2 + w.below(10); i < n; ++i) {
        MValue v;
        v.kind = VK::Float; v.type = T_FLOAT;
        v.f = boundary_float(w, boundary);
        cells.push_back(v);
    }
    new_hash_of(w, cells, 0);
}

// Appends a key cell to the table's block (the key's own objects wait on the data stack).
uint32_t append_key(World& w, int id, const MValue& v) {
    Node block = table_block(w, id);
    block_append(block, w.encode(v));
    return node_series(table_block(w, id))->length() - 1;
}

void hash_put_key(World& w, int id, const MValue& v, uint32_t held) {
    uint32_t at = append_key(w, id, v);
    stack_pop(held);
    w.obj(id).cells.push_back(v);
    if (w.chance(50)) hashtable_put(w.obj(id).node, node_series(table_block(w, id))->cell_at(at));
    else hashtable_index_block(w.obj(id).node, at, 1);
    // as a hash!'s edit ends: the replaced block and table arrays go at once
    if (w.chance(50)) memory_release_pending();
}

void op_hash_put(World& w) {
    int id = table_of(w, Kind::Hash);
    if (id < 0 || w.obj(id).cells.size() >= MAX_CELLS) return;
    uint32_t held = 0;
    MValue v = table_key(w, &held);
    hash_put_key(w, id, v, held);
}

void op_hash_insert(World& w) {
    int id = table_of(w, Kind::Hash);
    if (id < 0 || w.obj(id).cells.size() >= MAX_CELLS) return;
    MObject& o = w.obj(id);
    uint32_t held = 0;
    MValue v = table_key(w, &held);
    uint32_t at = uint32_t(w.below(o.cells.size() + 1));
    Cell c = w.encode(v);
    Node block = table_block(w, id);
    reserve_cell(block);
    Series* s = node_series(block);
    uint32_t moved = s->length() - 1 - at;
    std::memmove(s->cell_at(at + 1), s->cell_at(at), moved * 16);
    *s->cell_at(at) = c;
    stack_pop(held);
    o.cells.insert(o.cells.begin() + at, v);
    if (hashtable_shift_indexes(o.node, 1, at, moved) != 0) hashtable_rebuild(o.node, uint32_t(o.cells.size()));
    hashtable_put(o.node, node_series(table_block(w, id))->cell_at(at));
}

void op_hash_remove(World& w) {
    int id = table_of(w, Kind::Hash);
    if (id < 0 || w.obj(id).cells.empty()) return;
    MObject& o = w.obj(id);
    uint32_t at = uint32_t(w.below(o.cells.size()));
    hashtable_remove_range(o.node, at, 1);
    Series* s = node_series(table_block(w, id));
    uint32_t moved = s->length() - at - 1;
    std::memmove(s->cell_at(at), s->cell_at(at + 1), moved * 16);
    s->tail -= 16;
    o.cells.erase(o.cells.begin() + at);
    if (hashtable_shift_indexes(o.node, -1, at + 1, moved) != 0)
        hashtable_rebuild(o.node, uint32_t(o.cells.size()));
}

void op_hash_poke(World& w) {
    int id = table_of(w, Kind::Hash);
    if (id < 0 || w.obj(id).cells.empty()) return;
    MObject& o = w.obj(id);
    uint32_t held = 0;
    MValue v = table_key(w, &held);
    uint32_t at = uint32_t(w.below(o.cells.size()));
    hashtable_remove_range(o.node, at, 1);
    *node_series(table_block(w, id))->cell_at(at) = w.encode(v);
    stack_pop(held);
    o.cells[at] = v;
    hashtable_put(o.node, node_series(table_block(w, id))->cell_at(at));
}

void op_hash_move(World& w) {
    int id = table_of(w, Kind::Hash);
    if (id < 0 || w.obj(id).cells.size() < 2) return;
    MObject& o = w.obj(id);
    uint32_t n = uint32_t(o.cells.size());
    uint32_t count = 1 + uint32_t(w.below(n / 2));
    uint32_t from = uint32_t(w.below(n - count + 1));
    uint32_t to = uint32_t(w.below(n - count + 1));
    std::vector<MValue> moved(o.cells.begin() + from, o.cells.begin() + from + count);
    o.cells.erase(o.cells.begin() + from, o.cells.begin() + from + count);
    o.cells.insert(o.cells.begin() + to, moved.begin(), moved.end());
    Series* s = node_series(table_block(w, id));
    std::vector<Cell> tmp(s->cells(), s->cells() + n);
    std::vector<Cell> part(tmp.begin() + from, tmp.begin() + from + count);
    tmp.erase(tmp.begin() + from, tmp.begin() + from + count);
    tmp.insert(tmp.begin() + to, part.begin(), part.end());
    std::memcpy(s->cells(), tmp.data(), n * 16);
    hashtable_move_indexes(o.node, from, to, count);
}

void op_hash_reindex(World& w) {
    int id = table_of(w, Kind::Hash);
    if (id < 0) return;
    MObject& o = w.obj(id);
    uint32_t n = uint32_t(o.cells.size());
    switch (w.below(3)) {
    case 0: hashtable_rebuild(o.node, n); break;
    case 1: hashtable_refresh(o.node, n); break;
    default:
        hashtable_remove_range(o.node, 0, n);
        hashtable_index_block(o.node, 0, 1);
        break;
    }
    // indexing again what is indexed adds nothing
    if (w.chance(30)) hashtable_index_block(o.node, uint32_t(w.below(n + 1)), 1);
}

// ---- map! ----

// Applies the pairs from `first` on to the model as indexing does: a key strictly equal to an
// earlier one gives that entry the later value (bringing a removed entry back) and the later pair
// goes; a key without a value stays alone at the end.
void model_index_pairs(World& w, MObject& o, size_t first) {
    size_t i = first;
    while (i < o.cells.size()) {
        int64_t present = -1;
        for (size_t k = 0; k < i; k += 2)
            if (strict_equal(w, o.cells[k], o.cells[i], true)) {
                present = int64_t(k);
                break;
            }
        if (present < 0) {
            if (i / 2 >= o.removed.size()) o.removed.push_back(false);
            i += 2;
            continue;
        }
        if (i + 1 < o.cells.size()) {
            o.cells[size_t(present) + 1] = o.cells[i + 1];
            o.removed[size_t(present) / 2] = false;
        }
        size_t cut = std::min<size_t>(2, o.cells.size() - i);
        o.cells.erase(o.cells.begin() + i, o.cells.begin() + i + cut);
    }
}

void op_new_map(World& w) {
    if (!room(w)) return;
    uint32_t held = 0;
    std::vector<MValue> cells;
    uint64_t pairs = w.below(8);
    for (uint64_t i = 0; i < pairs; ++i) {
        if (i && w.chance(20)) cells.push_back(cells[2 * w.below(i)]);  // a repeated key
        else cells.push_back(table_key(w, &held));
        cells.push_back(any_value(w));
    }
    Node block = alloc_cells(cells.size() + 1);
    int id = w.new_object(Kind::Map);
    uint32_t slot = w.add_root(id, make_cell(T_MAP, 0, block, 0));
    write_cells(w, block, cells);
    stack_pop(held);
    Node t = hashtable_make(uint32_t(pairs), block, HASH_KIND_MAP, 0);
    w.root_cell(slot)->data3 = t;
    MObject& o = w.obj(id);
    o.node = t;
    o.cells = cells;
    model_index_pairs(w, o, 0);
}

// Appends the pair and indexes it; `held` values wait on the data stack until it is stored.
void map_put_key(World& w, int id, const MValue& key, uint32_t held) {
    MObject& o = w.obj(id);
    MValue value = any_value(w);
    uint32_t first = append_key(w, id, key);
    append_key(w, id, value);
    stack_pop(held);
    o.cells.push_back(key);
    o.cells.push_back(value);
    hashtable_index_block(o.node, first, 2);
    model_index_pairs(w, o, first);
    // as a map!'s put ends: the replaced block and table arrays go at once
    if (w.chance(50)) memory_release_pending();
}

void op_map_put(World& w) {
    int id = table_of(w, Kind::Map);
    if (id < 0 || w.obj(id).cells.size() >= MAX_CELLS) return;
    MObject& o = w.obj(id);
    uint32_t held = 0;
    MValue key = o.cells.size() >= 2 && w.chance(40) ? o.cells[2 * w.below(o.cells.size() / 2)] : table_key(w, &held);
    map_put_key(w, id, key, held);
}

void op_map_remove(World& w) {
    int id = table_of(w, Kind::Map);
    if (id < 0 || w.obj(id).cells.size() < 2) return;
    MObject& o = w.obj(id);
    uint32_t pair = uint32_t(w.below(o.cells.size() / 2));
    hashtable_delete(o.node, node_series(table_block(w, id))->cell_at(2 * pair));
    o.removed[pair] = true;
}

// A copy of a map!, as copy makes it: its block copied and its table copied over that (a small
// table with the arrays after its record, or one with arrays of their own). A map of its own, which
// later edits of either leave the other as it is.
void op_map_copy(World& w) {
    int src = table_of(w, Kind::Map);
    if (src < 0 || !room(w)) return;
    Node block = copy_series(node_series(table_block(w, src)));
    int id = w.new_object(Kind::Map);
    uint32_t slot = w.add_root(id, make_cell(T_MAP, 0, block, 0));
    Node t = hashtable_copy(w.obj(src).node, block);
    w.root_cell(slot)->data3 = t;
    w.obj(id).node = t;
    w.obj(id).cells = w.obj(src).cells;
    w.obj(id).removed = w.obj(src).removed;
}

void op_map_resize(World& w) {
    int id = table_of(w, Kind::Map);
    if (id < 0) return;
    MObject& o = w.obj(id);
    switch (w.below(3)) {
    case 0: hashtable_resize(o.node, uint32_t(w.below(w.chance(20) ? 512 : 64))); break;
    case 1: hashtable_rebuild(o.node, uint32_t(w.below(32))); break;
    default: hashtable_refresh(o.node, uint32_t(o.cells.size())); break;
    }
}

// ---- contexts ----

void op_new_context(World& w) {
    if (!room(w)) return;
    Node ctx = context_make(uint32_t(w.below(6)), false, false, 0, CONTEXT_OBJECT);
    int id = w.new_object(Kind::Context);
    w.obj(id).node = ctx;
    w.add_root(id, make_cell(T_OBJECT, ctx, 0, 0));
}

void op_context_put(World& w) {
    std::vector<uint32_t> slots = w.slots_of({Kind::Context});
    if (slots.empty()) return;
    int id = w.slots[w.pick(slots)];
    uint32_t sym = w.pick(w.symbols);
    MValue v = any_value(w);
    Cell word = make_cell(T_WORD, 0, sym, uint32_t(-1));
    Cell value = w.encode(v);
    context_put_word_value(w.obj(id).node, &word, &value);
    MObject& o = w.obj(id);
    uint32_t canon = w.word_canon(sym);
    for (Field& f : o.fields)
        if (f.canon == canon) {
            f.value = v;
            return;
        }
    o.fields.push_back({sym, canon, v});
}

void model_bind(World& w, int block, int ctx, std::set<int>& active) {
    if (!active.insert(block).second) return;
    MObject& c = w.obj(ctx);
    for (size_t i = 0; i < w.obj(block).cells.size(); ++i) {
        MValue& v = w.obj(block).cells[i];
        if (v.kind == VK::Word && v.type != T_ISSUE) {
            uint32_t canon = w.word_canon(uint32_t(v.i));
            for (uint32_t k = 0; k < c.fields.size(); ++k)
                if (c.fields[k].canon == canon) {
                    v.ref = ctx;
                    v.index = k;
                    break;
                }
        } else if (v.kind == VK::Block) {
            model_bind(w, v.ref, ctx, active);
        }
    }
    active.erase(block);
}

void op_bind(World& w) {
    int block = editable_block(w);
    std::vector<uint32_t> ctxs = w.slots_of({Kind::Context});
    if (block < 0 || ctxs.empty()) return;
    int ctx = w.slots[w.pick(ctxs)];
    // nested blocks may be frozen table keys only inside tables, never inside plain blocks
    Cell value = make_series(T_BLOCK, w.obj(block).node);
    bind_block(&value, w.obj(ctx).node, false);
    std::set<int> active;
    model_bind(w, block, ctx, active);
}

// ---- ownership ----

void model_own(World& w, int id, int owner, std::set<int>& walked) {
    if (!walked.insert(id).second) return;
    MObject& o = w.obj(id);
    w.owned_flag.insert(id);
    auto it = w.owner_of.find(id);
    if (it == w.owner_of.end()) w.owner_of[id] = owner;
    if (o.kind != Kind::Block) return;
    for (const MValue& v : o.cells)
        if (v.kind == VK::Block || v.kind == VK::String) model_own(w, v.ref, owner, walked);
}

void op_set_owner(World& w) {
    std::vector<uint32_t> blocks = w.slots_of({Kind::Block, Kind::String});
    std::vector<uint32_t> ctxs = w.slots_of({Kind::Context});
    if (blocks.empty() || ctxs.empty()) return;
    uint32_t slot = w.pick(blocks);
    int id = w.slots[slot];
    int owner = w.slots[w.pick(ctxs)];
    Cell owner_cell = make_cell(T_OBJECT, w.obj(owner).node, 0, 0);
    Cell word = make_cell(T_WORD, 0, w.pick(w.symbols), uint32_t(-1));
    set_owner_deep(w.root_cell(slot), &owner_cell, &word);
    std::set<int> walked;
    model_own(w, id, owner, walked);
}

// ---- record tables ----

void op_new_records(World& w) {
    if (!room(w)) return;
    Node t = hashtable_make(uint32_t(w.below(8)), 0, HASH_KIND_RECORDS, 2);
    int id = w.new_object(Kind::Records);
    w.obj(id).node = t;
    w.obj(id).rec_cycle = g_collector_cycles;
    w.add_root(id, Cell{uint32_t(T_CONTEXT) | CELL_CTX_ON_STACK, t, 0, 0});
}

void op_records_edit(World& w) {
    int id = table_of(w, Kind::Records);
    std::vector<uint32_t> keys = w.slots_of({Kind::Block, Kind::String});
    if (id < 0) return;
    MObject& o = w.obj(id);
    records_room(o);
    uint64_t r = w.below(20);
    if (r < 12 && !keys.empty()) {
        int key = w.slots[w.pick(keys)];
        int32_t v = int32_t(w.below(1000));
        Cell* cells = hashtable_put_int(o.node, w.obj(key).node);
        cells[0] = make_integer(v);
        cells[1] = make_integer(key);
        o.rec_room += !o.recs.count(key);
        o.recs[key] = v;
    } else if (r < 18 && !o.recs.empty()) {
        auto it = o.recs.begin();
        std::advance(it, w.below(o.recs.size()));
        Cell* cells = hashtable_delete_int(o.node, w.obj(it->first).node);
        w.expect(cells != nullptr, "a record to delete is missing");
        o.recs.erase(it);
    } else if (r == 18) {
        hashtable_clear(o.node);
        o.recs.clear();
        o.rec_room = 0;
    } else {
        hashtable_rebuild_records(o.node, uint32_t(w.below(16)));
        o.rec_room = uint32_t(o.recs.size());
    }
}

// ---- growable arrays ----

void op_new_array(World& w) {
    if (!room(w)) return;
    Node a = alloc_units(4, 4);
    int id = w.new_object(Kind::Array);
    w.obj(id).node = a;
    w.add_root(id, make_series(T_BINARY, a));
}

void op_array_edit(World& w) {
    int id = table_of(w, Kind::Array);
    if (id < 0) return;
    MObject& o = w.obj(id);
    uint64_t r = w.below(10);
    uint32_t n = uint32_t(o.arr.size());
    if (r < 5 && n < 200) {
        uint32_t v = uint32_t(w.below(50));
        array_append(o.node, v);
        o.arr.push_back(v);
    } else if (r < 7 && n) {
        uint32_t i = uint32_t(w.below(n));
        uint32_t v = uint32_t(w.below(50));
        array_poke(o.node, i + 1, v);
        o.arr[i] = v;
    } else if (r < 9 && n) {
        uint32_t i = uint32_t(w.below(n));
        array_remove_bytes(o.node, i * 4, 4);
        o.arr.erase(o.arr.begin() + i);
    } else if (r == 9) {
        uint32_t v = uint32_t(w.below(50));
        auto it = std::find(o.arr.begin(), o.arr.end(), v);
        int32_t want = it == o.arr.end() ? -1 : int32_t((it - o.arr.begin()) * 4);
        w.expect(array_find(o.node, v) == want, "array_find differs");
    }
}

// ---- sorting with a comparison that allocates ----

// The order: by type, then by payload for scalars; references of one type are equal.
std::tuple<int, int64_t, double> sort_key_cell(const Cell* c) {
    switch (c->type()) {
    case T_INTEGER: return {c->type(), cell_integer(c), 0};
    case T_FLOAT: case T_PERCENT: return {c->type(), 0, c->get_float()};
    case T_CHAR: case T_WORD: case T_SET_WORD: case T_LIT_WORD: case T_GET_WORD: case T_REFINEMENT:
    case T_ISSUE: return {c->type(), c->data2, 0};
    case T_LOGIC: return {c->type(), c->data1, 0};
    default: return {c->type(), 0, 0};
    }
}
std::tuple<int, int64_t, double> sort_key_model(const MValue& v) {
    switch (v.kind) {
    case VK::Integer: case VK::Char: case VK::Word: case VK::Logic: return {v.type, v.i, 0};
    case VK::Float: case VK::Percent: return {v.type, 0, v.f};
    default: return {v.type, 0, 0};
    }
}

uint64_t g_sort_allocations = 0;

int sort_compare(const void* x, const void* y, intptr_t, intptr_t) {
    // read the records first: the allocation below may collect
    auto a = sort_key_cell(static_cast<const Cell*>(x));
    auto b = sort_key_cell(static_cast<const Cell*>(y));
    alloc_bytes(16 + 16 * (g_sort_allocations++ % 5));  // garbage: collections while sorting
    return a < b ? -1 : (b < a ? 1 : 0);
}

void op_sort(World& w) {
    int id = editable_block(w);
    if (id < 0) return;
    MObject& o = w.obj(id);
    uint32_t n = uint32_t(o.cells.size());
    uint32_t from = uint32_t(w.below(n + 1));
    uint32_t count = uint32_t(w.below(n - from + 1));
    Cell block = make_series(T_BLOCK, o.node);
    auto less = [](const MValue& a, const MValue& b) { return sort_key_model(a) < sort_key_model(b); };
    if (w.chance(50)) {
        sort_merge_series(&block, from * 16, count, 16, 0, 0, sort_compare);
        std::stable_sort(o.cells.begin() + from, o.cells.begin() + from + count, less);
        return;
    }
    sort_unstable_series(&block, from * 16, count, 16, 0, 0, sort_compare);
    // the runtime's order is taken into the model: sorted, and the same values
    std::vector<MValue> left(o.cells.begin() + from, o.cells.begin() + from + count);
    for (uint32_t i = 0; i < count; ++i) {
        const Cell c = *node_series(o.node)->cell_at(from + i);
        auto it = std::find_if(left.begin(), left.end(),
                               [&](const MValue& v) { return World::same_cell(w.encode(v), c); });
        w.expect(it != left.end(), "sorting lost or made up a value");
        o.cells[from + i] = *it;
        left.erase(it);
    }
    w.expect(std::is_sorted(o.cells.begin() + from, o.cells.begin() + from + count, less), "not sorted");
}

// ---- collections ----

void op_collect(World& w) {
    w.forget_unreachable();
    // Only a slot still in use can hold a dead object's buffer past this collection: a slot
    // already free was let go by an earlier one (stress, or when due), and this cycle may give
    // it to a live node it renumbers, of the runtime or of the structures beside the world.
    // Only a slot still in use can hold a dead object's buffer past this collection: a slot
    // already free was let go by an earlier one (stress, or when due), and this cycle may give
    // it to a live node it renumbers, of the runtime or of the structures beside the world.
    std::map<Node, int> dead;
    for (const auto& [node, id] : w.pending_dead)
        if (node_slot_used(node)) dead.emplace(node, id);
    w.pending_dead.clear();
    collector_cycle();
    w.collections++;
    {
        // exactly the unreachable buffers went: each dead object's node is free, or was taken again
        // by a buffer that is live now. Checked before anything allocates again (the checks'
        // look-ups re-index stale tables, which leaves garbage behind).
        CheckPass pass{w, {}, {}};
        pass.run();  // nodes as the collection left them; no look-up, no allocation
        std::unordered_set<Node> live = live_nodes(w);
        for (const auto& [node, id] : dead) {
            if (!node_slot_used(node) || live.count(node)) continue;
            Series* s = node_series(node);
            w.fail("object " + std::to_string(id) + " is unreachable but its buffer was kept (node " +
                   std::to_string(node) + ", unit " + std::to_string(s->unit()) + ", " +
                   std::to_string(s->used()) + " bytes used)");
        }
    }
    check_all(w);
    // records of owners that died are gone now; an unknown record reads as what the runtime holds
    for (auto it = w.owner_of.begin(); it != w.owner_of.end(); ++it) {
        if (it->second != -2) continue;
        const Cell* found = owner_find(w.obj(it->first).node);
        it->second = -3;
        if (found)
            for (const auto& [id, o] : w.objects)
                if (o.kind == Kind::Context && o.node == found->data1) it->second = id;
        w.expect(!found || it->second >= 0, "an ownership record outlived its owner");
    }
    for (auto it = w.owner_of.begin(); it != w.owner_of.end();)
        it = it->second == -3 ? w.owner_of.erase(it) : std::next(it);
}

// Garbage fills every node frame, new objects land in a fresh frame, the garbage goes: that frame
// is sparse, and after enough collections that leave it unchanged the collector moves its nodes
// out (renumbering them), which the checks after each collection follow. Too slow under
// KEL_GC_STRESS=1 (every one of the ten thousand allocations collects), so not run there.
void op_renumber(World& w) {
    if (g_collector_stress) return;
    {
        Rooted garbage(make_series(T_BLOCK, alloc_cells(NODES_PER_FRAME + 16)));
        NodeFrame* last = g_memory.node_last;
        while (g_memory.node_last == last) block_append(series_node(garbage.get()), make_series(T_STRING, alloc_bytes(16)));
        while (!room(w)) op_drop_root(w);
        void (*makers[])(World&) = {op_new_block, op_new_string, op_new_hash, op_new_map, op_new_context,
                                    op_new_records, op_new_array};
        for (int i = 0; i < 6; ++i) makers[w.below(std::size(makers))](w);
        for (int i = 0; i < 6; ++i) {
            void (*editors[])(World&) = {op_block_append, op_hash_put, op_map_put, op_context_put,
                                         op_records_edit, op_bind, op_set_owner};
            editors[w.below(std::size(editors))](w);
        }
    }
    // a function whose body lives in the frame to be emptied, as a key of a map! and a hash!
    int body = -1;
    if (room(w)) {
        body = make_block(w, {});
        w.add_root(body, make_series(T_BLOCK, w.obj(body).node));
    }
    int map = table_of(w, Kind::Map), hash = table_of(w, Kind::Hash);
    MValue fn;
    fn.kind = VK::Function; fn.type = T_FUNCTION; fn.ref = body;
    if (body >= 0 && map >= 0) map_put_key(w, map, fn, 0);
    if (body >= 0 && hash >= 0) hash_put_key(w, hash, fn, 0);
    op_collect(w);
    uint32_t before = g_node_compactions;
    for (int i = 0; i < 8 && g_node_compactions == before; ++i) collector_cycle();
    // the tables, stale now, take the same key again before anything else uses them; the check
    // after the next collection reads the renumbered nodes
    w.collections++;
    w.forget_unreachable();
    CheckPass pass{w, {}, {}};
    pass.run();  // values and nodes, without a table look-up
    if (body >= 0 && map >= 0) map_put_key(w, map, fn, 0);
    if (body >= 0 && hash >= 0) hash_put_key(w, hash, fn, 0);
    op_collect(w);
}

// ---- object change handlers ----
//
// A handler record hangs off an object cell (word 3) and off the copy in its context's owner cell;
// once the object owns its series it also hangs off the owner cells of the ownership table. The
// collector keeps it alive through all of them and renumbers it with them. Each record made here
// carries its root slot in cell 0's count and a fixed mark in cell 1's count, so a lost, moved or
// overwritten record shows.

constexpr uint32_t HANDLER_RECORD_MARK = 0x0ACE;

void check_handler_records(World& w) {
    for (uint32_t slot : w.slots_of({Kind::Context})) {
        const Cell* obj = w.root_cell(slot);
        Node record = obj->data3;
        if (!record) continue;
        Series* s = node_series(record);
        w.expect(s && s->node == record && s->length() == 2, "a handler record was lost");
        const Cell* change = s->cell_at(0);
        const Cell* deep = s->cell_at(1);
        w.expect(change->is(T_PAIR) && deep->is(T_PAIR), "a handler record holds other cells");
        w.expect((change->data2 & 0xFFFF) == (slot & 0xFFF) && (deep->data2 & 0xFFFF) == HANDLER_RECORD_MARK,
                 "a handler record's counts changed");
        w.expect(context_owner(obj->data1)->data3 == record, "the owner cell lost the handler record");
    }
}

void op_attach_handlers(World& w) {
    check_handler_records(w);
    std::vector<uint32_t> ctxs = w.slots_of({Kind::Context});
    if (ctxs.empty()) return;
    uint32_t slot = w.pick(ctxs);
    int id = w.slots[slot];
    bool deep = !w.obj(id).fields.empty() && w.chance(50);
    stack_push(*w.root_cell(slot));
    object_attach_handlers(w.obj(id).node, -1, int32_t(slot & 0xFFF), deep ? 0 : -1,
                           int32_t(HANDLER_RECORD_MARK));
    *w.root_cell(slot) = *stack_top();   // the roots may have moved while the record was made
    stack_pop();
    // the record may have taken the node of an object the world dropped (collection stress frees
    // it at once): that node is the record's now, not a dropped buffer kept alive
    w.forget_unreachable();
    if (Node record = w.root_cell(slot)->data3) w.pending_dead.erase(record);
    if (!deep) return;
    // the object now owns every series in its fields
    std::set<int> walked;
    for (const Field& f : w.obj(id).fields)
        if (f.value.kind == VK::Block || f.value.kind == VK::String) model_own(w, f.value.ref, id, walked);
}

void op_collect_then_check_handlers(World& w) {
    op_collect(w);
    check_handler_records(w);
}

// ---- bitset! and vector! ----
//
// A bitset or an integer!/char! vector is a model String object (unit 1 for a bitset, the element
// width for a vector) whose text holds the stored units; its root cell is a string! over the same
// buffer, so the world's checks compare every byte and node. arr tags the object: {1, complement
// flag} for a bitset, {2, element type} for a vector. The objects are frozen, so that the core's
// string operations leave them alone; the rows below edit them through the datatypes' actions.

constexpr uint32_t TAG_BITSET = 1, TAG_VECTOR = 2;

std::vector<uint32_t> tagged(World& w, uint32_t tag) {
    std::vector<uint32_t> out;
    for (uint32_t slot : w.slots_of({Kind::String}))
        if (!w.obj(w.slots[slot]).arr.empty() && w.obj(w.slots[slot]).arr[0] == tag) out.push_back(slot);
    return out;
}

// Rooted strings that hold text (not the bitsets and vectors below, whose units are raw bytes).
std::vector<uint32_t> text_slots(World& w) {
    std::vector<uint32_t> out;
    for (uint32_t slot : w.slots_of({Kind::String}))
        if (w.obj(w.slots[slot]).arr.empty()) out.push_back(slot);
    return out;
}

int add_tagged(World& w, Node node, uint32_t unit, const std::u32string& text, uint32_t tag, uint32_t info) {
    int id = w.new_object(Kind::String);
    MObject& o = w.obj(id);
    o.node = node;
    o.unit = unit;
    o.text = text;
    o.frozen = true;
    o.arr = {tag, info};
    w.add_root(id, make_series(T_STRING, node));
    return id;
}

// The plain model of a bitset: its bytes and flag.
struct MBits {
    std::vector<uint8_t> bytes;
    bool comp = false;
    bool has(int64_t n) const {
        if (n < 0 || uint64_t(n >> 3) >= bytes.size()) return comp;
        return bytes[size_t(n >> 3)] & (0x80 >> (n & 7));
    }
    void grow(uint64_t n) {
        if (n > bytes.size()) bytes.resize(n, comp ? 0xFF : 0x00);
    }
    void put(int64_t n, bool on) {
        if (uint64_t(n >> 3) >= bytes.size()) return;
        if (on) bytes[size_t(n >> 3)] |= uint8_t(0x80 >> (n & 7));
        else bytes[size_t(n >> 3)] &= uint8_t(~(0x80 >> (n & 7)));
    }
};

MBits bits_model(World& w, int id) {
    MBits m;
    for (char32_t c : w.obj(id).text) m.bytes.push_back(uint8_t(c));
    m.comp = w.obj(id).arr[1] != 0;
    return m;
}

void store_bits(World& w, int id, const MBits& m) {
    MObject& o = w.obj(id);
    o.text.assign(m.bytes.begin(), m.bytes.end());
    o.arr[1] = m.comp;
    w.expect(bool(node_series(o.node)->flags & BITSET_COMPLEMENT) == m.comp, "bitset complement flag differs");
}

// A random run of numbers: singles and low - high ranges, as a block on the data stack and as
// pairs in the model.
Cell* number_spec(World& w, std::vector<std::pair<int64_t, int64_t>>& runs) {
    Cell* spec = stack_push(make_series(T_BLOCK, alloc_cells(8)));
    for (uint64_t i = 0, n = 1 + w.below(4); i < n; ++i) {
        int64_t lo = int64_t(w.below(w.chance(10) ? 2000 : 100));
        if (w.chance(30)) {
            int64_t hi = lo + int64_t(w.below(40));
            block_append(series_node(spec), make_integer(int32_t(lo)));
            block_append(series_node(spec), make_cell(T_WORD, 0, sym(Sym::Minus), uint32_t(-1)));
            block_append(series_node(spec), make_integer(int32_t(hi)));
            runs.push_back({lo, hi});
        } else if (w.chance(20)) {
            block_append(series_node(spec), make_cell(T_CHAR, 0, uint32_t(lo), 0));
            runs.push_back({lo, lo});
        } else {
            block_append(series_node(spec), make_integer(int32_t(lo)));
            runs.push_back({lo, lo});
        }
    }
    return spec;
}

uint64_t runs_bytes(const std::vector<std::pair<int64_t, int64_t>>& runs) {
    int64_t top = -1;
    for (auto [lo, hi] : runs) top = std::max(top, hi);
    return std::max<uint64_t>(uint64_t(top + 8) >> 3, 1);
}

void op_new_bitset(World& w) {
    if (!room(w)) return;
    std::vector<std::pair<int64_t, int64_t>> runs;
    Cell* spec = number_spec(w, runs);
    bool comp = w.chance(30);
    if (comp) {
        // [not ...]
        Cell* full = stack_push(make_series(T_BLOCK, alloc_cells(8)));
        block_append(series_node(full), make_cell(T_WORD, 0, sym(Sym::Not), uint32_t(-1)));
        uint32_t n = value_series(spec)->length();
        for (uint32_t i = 0; i < n; ++i) {
            Cell c = *value_series(spec)->cell_at(i);
            block_append(series_node(full), c);
        }
        *spec = *full;
        stack_pop();
    }
    Cell* out = stack_push(make_none());
    action_impl<A_MAKE>(T_BITSET)(out, spec, T_BITSET);
    MBits m;
    m.comp = comp;
    m.bytes.assign(runs_bytes(runs), comp ? 0xFF : 0x00);
    for (auto [lo, hi] : runs)
        for (int64_t n = lo; n <= hi; ++n) m.put(n, !comp);
    Node node = series_node(out);
    stack_pop(2);
    int id = add_tagged(w, node, 1, {}, TAG_BITSET, comp);
    store_bits(w, id, m);
}

// An edit of a rooted bitset through its actions, checked against the model and, for the set
// algebra, against the memberships of its operands.
void op_bitset_edit(World& w) {
    std::vector<uint32_t> slots = tagged(w, TAG_BITSET);
    if (slots.empty()) return;
    uint32_t slot = w.pick(slots);
    int id = w.slots[slot];
    MBits m = bits_model(w, id);
    Cell* b = stack_push(make_cell(T_BITSET, 0, w.root_cell(slot)->data2, 0));
    switch (w.below(6)) {
    case 0: case 1: {   // append, or remove/key
        std::vector<std::pair<int64_t, int64_t>> runs;
        Cell* spec = number_spec(w, runs);
        bool remove = w.chance(40);
        bool on = remove ? m.comp : true;
        if (remove) action_impl<A_REMOVE>(T_BITSET)(b, nullptr, spec);
        else action_impl<A_APPEND>(T_BITSET)(b, spec, -1, false, 1, true);
        if (on || m.comp) m.grow(runs_bytes(runs));
        for (auto [lo, hi] : runs)
            for (int64_t n = lo; n <= hi; ++n) m.put(n, on);
        stack_pop();
        break;
    }
    case 2: {   // poke
        int32_t n = int32_t(w.below(300));
        bool on = w.chance(50);
        Cell* v = stack_push(make_logic(on));
        action_impl<A_POKE>(T_BITSET)(b, n, v);
        if (on || m.comp) m.grow(uint64_t(n + 8) >> 3);
        m.put(n, on);
        stack_pop();
        break;
    }
    case 3: {   // clear
        action_impl<A_CLEAR>(T_BITSET)(b);
        std::fill(m.bytes.begin(), m.bytes.end(), m.comp ? 0xFF : 0x00);
        break;
    }
    default: {  // complement or a set operation: a new bitset
        if (!room(w)) break;
        int other = w.slots[w.pick(slots)];
        MBits o = bits_model(w, other);
        Cell* x = stack_push(make_cell(T_BITSET, 0, w.obj(other).node, 0));
        int32_t op = w.chance(20) ? 0 : int32_t(5 + w.below(8));
        if (op == 8) op = 9;
        if (op == 0) action_impl<A_COMPLEMENT>(T_BITSET)(b);
        else bitset_set_operation(b, x, op);
        auto combine = [op](bool p, bool q) {
            switch (op) {
            case 0: return !p;
            case 5: case 9: return p || q;
            case 6: case 10: return p && q;
            case 7: case 12: return p != q;
            default: return p && !q;
            }
        };
        MBits r;
        r.comp = combine(m.comp, o.comp);
        size_t len = op == 0 ? m.bytes.size() : std::max(m.bytes.size(), o.bytes.size());
        if (op == 6 && !m.comp && !o.comp) len = std::min(m.bytes.size(), o.bytes.size());
        for (size_t i = 0; i < len; ++i) {
            uint8_t byte = 0;
            for (int k = 0; k < 8; ++k)
                if (combine(m.has(int64_t(i * 8 + k)), o.has(int64_t(i * 8 + k)))) byte |= uint8_t(0x80 >> k);
            r.bytes.push_back(byte);
        }
        for (int probe = 0; probe < 4; ++probe) {
            int64_t n = int64_t(w.below(len * 8 + 64));
            if (op == 6 && !m.comp && !o.comp) continue;
            w.expect(r.has(n) == combine(m.has(n), o.has(n)), "set operation membership differs");
        }
        Node node = series_node(b);
        stack_pop(2);
        int fresh = add_tagged(w, node, 1, {}, TAG_BITSET, r.comp);
        store_bits(w, fresh, r);
        return;
    }
    }
    stack_pop();
    store_bits(w, id, m);
}

// ---- vectors of integer! and char! elements ----

int64_t vec_read(uint32_t raw, TypeId type, uint32_t width) {
    if (type == T_CHAR) return raw;
    return width == 1 ? int8_t(raw) : width == 2 ? int16_t(raw) : int32_t(raw);
}
uint32_t vec_raw(int64_t v, uint32_t width) {
    uint32_t r = uint32_t(v);
    return width == 4 ? r : r & ((1u << (width * 8)) - 1);
}
int64_t vec_random(World& w, TypeId type, uint32_t width) {
    if (type == T_CHAR) return int64_t(w.below(width == 4 ? 0x110000 : (1u << (width * 8))));
    return w.chance(70) ? int64_t(w.below(21)) - 10 : int64_t(int32_t(uint32_t(w.rng())));
}
Cell vec_value(int64_t v, TypeId type) {
    return type == T_CHAR ? make_cell(T_CHAR, 0, uint32_t(v), 0) : make_integer(int32_t(v));
}

void op_new_vector(World& w) {
    if (!room(w)) return;
    TypeId type = w.chance(70) ? T_INTEGER : T_CHAR;
    uint32_t width = 1u << w.below(3);
    Cell* spec = stack_push(make_series(T_BLOCK, alloc_cells(4)));
    Cell* values = stack_push(make_series(T_BLOCK, alloc_cells(8)));
    std::u32string text;
    for (uint64_t i = 0, n = w.below(8); i < n; ++i) {
        int64_t v = vec_random(w, type, width);
        block_append(series_node(values), vec_value(v, type));
        text.push_back(char32_t(vec_raw(v, width)));
    }
    block_append(series_node(spec), g_datatypes[type].word);
    block_append(series_node(spec), make_integer(int32_t(width * 8)));
    block_append(series_node(spec), *values);
    Cell* out = stack_push(make_none());
    action_impl<A_MAKE>(T_VECTOR)(out, spec, T_VECTOR);
    Node node = series_node(out);
    stack_pop(3);
    add_tagged(w, node, width, text, TAG_VECTOR, type);
}

void op_vector_edit(World& w) {
    std::vector<uint32_t> slots = tagged(w, TAG_VECTOR);
    if (slots.empty()) return;
    uint32_t slot = w.pick(slots);
    int id = w.slots[slot];
    MObject& o = w.obj(id);
    TypeId type = TypeId(o.arr[1]);
    uint32_t width = o.unit;
    std::u32string& t = o.text;
    uint32_t len = uint32_t(t.size());
    uint32_t at = uint32_t(w.below(len + 1));
    Cell* v = stack_push(make_cell(T_VECTOR, at, w.root_cell(slot)->data2, type));
    auto run = [&](uint64_t n, std::u32string& raws) {
        Cell* b = stack_push(make_series(T_BLOCK, alloc_cells(8)));
        for (uint64_t i = 0; i < n; ++i) {
            int64_t x = vec_random(w, type, width);
            block_append(series_node(b), vec_value(x, type));
            raws.push_back(char32_t(vec_raw(x, width)));
        }
        return b;
    };
    switch (w.below(6)) {
    case 0: {   // append or insert
        if (len > 40) break;
        std::u32string raws;
        Cell* b = run(w.below(4), raws);
        int32_t dup = int32_t(1 + w.below(2));
        bool append = w.chance(50);
        action_impl<A_INSERT>(T_VECTOR)(v, b, -1, false, dup, append);
        std::u32string all;
        for (int32_t k = 0; k < dup; ++k) all += raws;
        uint32_t pos = append ? len : at;
        if (!raws.empty()) {
            t.insert(pos, all);
            w.expect(series_index(v) == (append ? at : pos + all.size()), "vector insert position differs");
        }
        stack_pop();
        break;
    }
    case 1: {   // change with or without /part
        if (len > 40) break;
        std::u32string raws;
        Cell* b = run(1 + w.below(3), raws);
        int32_t part = w.chance(50) ? int32_t(w.below(4)) : -1;
        action_impl<A_CHANGE>(T_VECTOR)(v, b, part, false, 1);
        uint32_t replaced = std::min<uint32_t>(part >= 0 ? uint32_t(part) : uint32_t(raws.size()), len - at);
        t.replace(at, replaced, raws);
        w.expect(series_index(v) == at + raws.size(), "vector change position differs");
        stack_pop();
        break;
    }
    case 2: {   // poke
        if (len == 0) break;
        uint32_t i = uint32_t(w.below(len));
        int64_t x = vec_random(w, type, width);
        Cell* val = stack_push(vec_value(x, type));
        v->data1 = 0;
        action_impl<A_POKE>(T_VECTOR)(v, int32_t(i + 1), val);
        t[i] = char32_t(vec_raw(x, width));
        stack_pop();
        break;
    }
    case 3: {   // remove with /part
        Cell* part = stack_push(make_integer(int32_t(w.below(4))));
        action_impl<A_REMOVE>(T_VECTOR)(v, part, nullptr);
        t.erase(at, std::min<uint32_t>(uint32_t(cell_integer(part)), len - at));
        stack_pop();
        break;
    }
    case 4: {   // in-place scalar math from the index
        if (type == T_CHAR) break;
        int32_t k = int32_t(w.below(7)) - 3;
        Cell* val = stack_push(make_integer(k));
        bool add = w.chance(50);
        (add ? action_impl<A_ADD>(T_VECTOR) : action_impl<A_MULTIPLY>(T_VECTOR))(v, val);
        for (uint32_t i = at; i < len; ++i) {
            int32_t e = int32_t(vec_read(uint32_t(t[i]), type, width));
            int32_t r = add ? int32_t(uint32_t(e) + uint32_t(k)) : int32_t(uint32_t(e) * uint32_t(k));
            t[i] = char32_t(vec_raw(r, width));
        }
        stack_pop();
        break;
    }
    default: {  // take/part from the index into a new vector
        if (!room(w)) break;
        Cell* part = stack_push(make_integer(int32_t(1 + w.below(3))));
        action_impl<A_TAKE>(T_VECTOR)(v, part, false, false);
        uint32_t n = std::min<uint32_t>(uint32_t(cell_integer(part)), len - at);
        std::u32string taken = t.substr(at, n);
        t.erase(at, n);
        if (at == len) {
            w.expect(v->is(T_NONE), "take at the tail gave a value");
            stack_pop(2);
            return;
        }
        Node node = series_node(v);
        w.expect(v->is(T_VECTOR) && v->data3 == type, "take gave no vector");
        stack_pop(2);
        add_tagged(w, node, width, taken, TAG_VECTOR, type);
        return;
    }
    }
    // every element reads back as the model's value (poke left its value in v)
    *v = make_cell(T_VECTOR, 0, w.root_cell(slot)->data2, type);
    for (uint32_t i = 0; i < t.size(); ++i) {
        Cell e = vector_element_at(v, i);
        w.expect(int64_t(int32_t(e.data2)) == vec_read(uint32_t(t[i]), type, width),
                 "vector element reads back wrong");
    }
    stack_pop();
}

// ---- hash! and map! upkeep after block edits ----

// Replaces a run of cells with new keys (an insert, a removal or a change of another length) and
// brings the table in step from the first changed cell to the tail.
void op_hash_splice(World& w) {
    int id = table_of(w, Kind::Hash);
    if (id < 0) return;
    MObject& o = w.obj(id);
    uint32_t n = uint32_t(o.cells.size());
    uint32_t at = uint32_t(w.below(n + 1));
    uint32_t cut = uint32_t(w.below(std::min<uint32_t>(n - at, 4) + 1));
    uint32_t add = o.cells.size() >= MAX_CELLS ? 0 : uint32_t(w.below(4));
    uint32_t held = 0;
    std::vector<MValue> keys;
    for (uint32_t i = 0; i < add; ++i) keys.push_back(table_key(w, &held));
    std::vector<Cell> cells;
    for (const MValue& v : keys) cells.push_back(w.encode(v));
    // room first (a collection may run), then the cells move within the block
    for (uint32_t i = cut; i < add; ++i) block_append(table_block(w, id), make_cell(T_NONE));
    Series* s = node_series(table_block(w, id));
    std::memmove(s->cell_at(at + add), s->cell_at(at + cut), size_t(n - at - cut) * 16);
    std::copy(cells.begin(), cells.end(), s->cell_at(at));
    s->tail = s->head + (n - cut + add) * 16;
    stack_pop(held);
    o.cells.erase(o.cells.begin() + at, o.cells.begin() + at + cut);
    o.cells.insert(o.cells.begin() + at, keys.begin(), keys.end());
    hashtable_reindex_from(o.node, at, w.chance(50) ? int64_t(n - at) : -1, w.chance(50) ? int64_t(add + n - at - cut) : -1);
}

// Reverses a run of cells in place (the length stays) and re-indexes just that run.
void op_hash_permute(World& w) {
    int id = table_of(w, Kind::Hash);
    if (id < 0 || w.obj(id).cells.size() < 2) return;
    MObject& o = w.obj(id);
    uint32_t n = uint32_t(o.cells.size());
    uint32_t at = uint32_t(w.below(n - 1));
    uint32_t count = 2 + uint32_t(w.below(n - at - 1));
    Series* s = node_series(table_block(w, id));
    std::reverse(s->cell_at(at), s->cell_at(at + count));
    std::reverse(o.cells.begin() + at, o.cells.begin() + at + count);
    hashtable_reindex_from(o.node, at, count, count);
}

// select of a map!'s text key, as the map! datatype answers it, lenient or strict: the value of
// the first key a scan calls equal, none for a removed entry or no key. The key is a fresh copy of a stored one each
// time, so that the look-up the datatype keeps from its last call never answers it (the model
// edits tables beneath the datatype, which forgets that look-up on each edit of its own). The
// bucket may keep the value it read, which check_tables holds to the entry's value from then on.
void op_map_select(World& w) {
    std::vector<uint32_t> slots = w.slots_of({Kind::Map});
    if (slots.empty()) return;
    uint32_t slot = slots[w.below(slots.size())];
    int id = w.slots[slot];
    MObject& o = w.obj(id);
    std::vector<size_t> texts;
    for (size_t i = 0; i + 1 < o.cells.size(); i += 2)
        if (o.cells[i].kind == VK::String) texts.push_back(i);
    if (texts.empty()) return;
    size_t at = texts[w.below(texts.size())];
    // most often in a table large enough for its buckets to keep texts (and values)
    if (hashtable_record(o.node)->buckets < MAP_TEXT_BUCKETS_LEAST && w.chance(70))
        hashtable_resize(o.node, MAP_TEXT_BUCKETS_LEAST + w.below(64));
    bool strict = w.chance(50);
    Node block = table_block(w, id);
    const Cell stored = *node_series(block)->cell_at(uint32_t(at));
    Series* text = value_series(&stored);
    Cell* key = stack_push(make_series(T_STRING, copy_series_part(series_node(&stored), 0, text->length())));
    set_cell_type(key, stored.type());
    block = table_block(w, id);   // read again after the allocation
    int32_t first = scan_map(block, *key, strict ? 2 : 0, false, nullptr);
    Series* pairs = node_series(block);
    Cell want = first < 0 || uint32_t(first) + 1 >= pairs->length() || pairs->cell_at(uint32_t(first) + 1)->header == 0
                    ? make_none()
                    : *pairs->cell_at(uint32_t(first) + 1);
    Cell* result = stack_push(*w.root_cell(slot));
    map_select_key(result, key, strict, false);
    w.expect(std::memcmp(result, &want, sizeof want) == 0, "map! select: another value than a scan finds");
    // then, most often, put an integer to the live entry found, as counting does (the put right
    // after the select answers from the look-up kept, and keeps the bucket's value right)
    if (want.header != make_none().header && w.chance(70)) {
        MValue n;
        n.kind = VK::Integer;
        n.type = T_INTEGER;
        n.i = int64_t(w.below(1000));
        Cell value = make_integer(int32_t(n.i));
        map_put(w.root_cell(slot), key, &value, strict);
        w.obj(id).cells[size_t(first) + 1] = n;
        block = table_block(w, id);
        w.expect(std::memcmp(node_series(block)->cell_at(uint32_t(first) + 1), &value, sizeof value) == 0,
                 "map! put: the value is not in the entry the key finds");
    }
    stack_pop(2);
}

// Drops the removed pairs of a map! and indexes it again.
void op_map_compact(World& w) {
    int id = table_of(w, Kind::Map);
    if (id < 0) return;
    MObject& o = w.obj(id);
    hashtable_compact_map(o.node);
    std::vector<MValue> kept;
    for (size_t i = 0; i + 1 < o.cells.size(); i += 2) {
        if (o.removed[i / 2]) continue;
        kept.push_back(o.cells[i]);
        kept.push_back(o.cells[i + 1]);
    }
    if (o.cells.size() % 2) kept.push_back(o.cells.back());
    o.cells = kept;
    o.removed.assign((o.cells.size() + 1) / 2, false);
}

// ---- file!, url!, email! ----
} // namespace
#include "datatypes/file.h"
#include "datatypes/string.h"
namespace {

std::string utf8_text(const std::u32string& text) {
    std::string out;
    uint8_t buf[4];
    for (char32_t c : text) out.append(reinterpret_cast<char*>(buf), size_t(utf8_encode_char(int32_t(c), buf)));
    return out;
}

// A string's text percent-encoded into a new string, which is decoded into another: the first
// holds the UTF-8 bytes with every byte outside the mode's set escaped, the second the text again.
// Both are rooted as new objects.
void op_percent_codec(World& w) {
    std::vector<uint32_t> slots = text_slots(w);
    if (slots.empty() || rooted_count(w) + 2 > MAX_ROOTED) return;
    int src = w.slots[w.pick(slots)];
    bool url = w.chance(50);
    Rooted source(make_series(T_STRING, w.obj(src).node));
    Rooted encoded, decoded;
    string_make_at(encoded.get(), 4, 1);
    url_percent_encode(source.get(), encoded.get(), url ? PERCENT_URL : PERCENT_UNRESERVED);
    string_make_at(decoded.get(), 4, 1);
    url_percent_decode(encoded.get(), decoded.get());

    const std::string safe = std::string("-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") +
                             (url ? "!#$&'()*+,/:=?@" : "");
    static const char hex[] = "0123456789ABCDEF";
    std::u32string escaped;
    for (char b : utf8_text(w.obj(src).text)) {
        uint8_t u = uint8_t(b);
        if (u < 0x80 && safe.find(b) != std::string::npos) escaped.push_back(u);
        else escaped += {U'%', char32_t(hex[u >> 4]), char32_t(hex[u & 15])};
    }
    int e = w.new_object(Kind::String);
    w.obj(e).node = series_node(encoded.get());
    w.obj(e).unit = 1;
    w.obj(e).text = escaped;
    int d = w.new_object(Kind::String);
    w.obj(d).node = series_node(decoded.get());
    w.obj(d).unit = value_series(decoded.get())->unit();   // widening is the string code's business
    w.obj(d).text = w.obj(src).text;
    w.add_root(e, make_series(T_STRING, w.obj(e).node));
    w.add_root(d, make_series(T_STRING, w.obj(d).node));
}

// An e-mail's user or host part replaced in place through path access.
void op_email_part_set(World& w) {
    int id = editable_string(w);
    if (id < 0 || w.obj(id).text.size() > 64) return;
    bool host = w.chance(50);
    Cell word = word_cell(host ? "host" : "user");
    std::u32string part;
    for (uint64_t i = 0, n = w.below(6); i < n; ++i) part.push_back(char32_t("ab@.1"[w.below(5)]));
    Rooted value;
    string_make_at(value.get(), uint32_t(part.size()) + 1, 1);
    for (char32_t c : part) string_append_char(value_series(value.get()), uint32_t(c));
    Rooted email(make_series(T_EMAIL, w.obj(id).node));
    PathStep step{&word, value.get(), nullptr, nullptr, nullptr, 0, true, false, true};
    action_impl<A_EVAL_PATH>(T_EMAIL)(email.get(), step);
    std::u32string& text = w.obj(id).text;
    size_t at = text.find(U'@');
    if (!host) text.replace(0, at == std::u32string::npos ? text.size() : at, part);
    else if (at == std::u32string::npos) text += U"@" + part;
    else text.replace(at + 1, text.size() - at - 1, part);
}

// A URL joined with a string element through path access: a new string, rooted.
void op_url_join(World& w) {
    std::vector<uint32_t> slots = text_slots(w);
    if (slots.empty() || !room(w)) return;
    int v = w.slots[w.pick(slots)], el = w.slots[w.pick(slots)];
    Rooted url(make_series(T_URL, w.obj(v).node));
    Rooted element(make_series(T_STRING, w.obj(el).node));
    PathStep step{element.get(), nullptr, nullptr, nullptr, nullptr, 0, true, false, true};
    action_impl<A_EVAL_PATH>(T_URL)(url.get(), step);
    std::u32string a = w.obj(v).text, b = w.obj(el).text;
    bool a_slash = !a.empty() && a.back() == U'/', b_slash = !b.empty() && b.front() == U'/';
    std::u32string joined = !a_slash && !b_slash ? a + U"/" + b : a_slash && b_slash ? a + b.substr(1) : a + b;
    int id = w.new_object(Kind::String);
    w.obj(id).node = series_node(url.get());
    w.obj(id).unit = value_series(url.get())->unit();
    w.obj(id).text = joined;
    w.add_root(id, make_series(T_STRING, w.obj(id).node));
}

// ---- binary! ----
} // namespace
#include "core/errors.h"
#include "datatypes/binary.h"
namespace {

// Binaries are kept beside the world, whose object kinds have no byte series: they sit in one
// block that a mark callback keeps (collections, node renumbering included, keep and rewrite it),
// each known also as a byte vector. An edit runs one of binary!'s actions on a copy of the
// binary's cell on the data stack and the same edit on the vector, then compares the two. Values
// put in are integers (some out of range, which must change nothing), chars, the binaries
// themselves (the edited one included), blocks of integers and the world's strings.

struct BinarySide {
    const World* world = nullptr;
    uint64_t seed = 0;
    Node block = 0;
    uint32_t last_cycle = 0;
    std::vector<std::vector<uint8_t>> bytes;
};
BinarySide g_bin;

void mark_binaries() {
    // the counter (bumped at the end of each cycle) starts again with each runtime: a block from
    // an earlier runtime is forgotten
    if (g_collector_cycles < g_bin.last_cycle) g_bin.block = 0;
    g_bin.last_cycle = g_collector_cycles;
    if (g_bin.block) collector_mark_block_node(&g_bin.block);
}

// The world's check after a collection wants the node of each object it dropped free, or taken by
// a buffer it knows: a node a binary took is taken by a live buffer too. The world forgets its
// unreachable objects first, so that a node a binary took from one of them (freed meanwhile by a
// collection) is not named as theirs later.
void binaries_take_nodes(World& w) {
    w.forget_unreachable();
    w.pending_dead.erase(g_bin.block);
    Series* b = node_series(g_bin.block);
    for (uint32_t i = 0; i < b->length(); ++i) w.pending_dead.erase(series_node(b->cell_at(i)));
}

// The error a body raises, or Err::Count_; the data stack is put back. The catching word is a
// plain word cell: interning one would make symbol buffers the world does not know of.
template <class F>
Err binary_raised(F&& body) {
    Cell word = make_cell(T_WORD);
    Cell* top = g_stack.top;
    bool finished = stack_try(&word, false, [&] { body(); });
    Err e = finished ? Err::Count_ : error_id_of(stack_top());
    g_stack.top = top;
    return e;
}

// An error raised for the first time interns the words it is made of (its id among them): buffers
// the world does not know of, kept for good. A side raises each error its operations expect once,
// when it is made, and the nodes in use afterwards are not the world's to name. (Under collector
// stress a dead object's node can be freed early and taken by such a word.)
void prime_errors(World& w, std::initializer_list<Err> ids) {
    w.forget_unreachable();
    for (Err id : ids)
        binary_raised([id] {
            Cell v = make_integer(256);
            fire_error(id, &v);
        });
    for (auto it = w.pending_dead.begin(); it != w.pending_dead.end();)
        it = node_slot_used(it->first) ? w.pending_dead.erase(it) : std::next(it);
}

// The side state of this world, made on its first use.
void binary_side(World& w) {
    if (g_bin.world == &w && g_bin.seed == w.seed && g_bin.block) return;
    g_bin.world = &w;
    g_bin.seed = w.seed;
    g_bin.bytes.clear();
    g_bin.last_cycle = g_collector_cycles;
    collector_unregister(mark_binaries);
    collector_register(mark_binaries);
    g_bin.block = alloc_cells(8);
    prime_errors(w, {Err::InvalidArg});
    binaries_take_nodes(w);
}

Cell binary_cell(size_t i) { return *node_series(g_bin.block)->cell_at(uint32_t(i)); }

void check_binary(World& w, size_t i) {
    Cell c = binary_cell(i);
    w.expect(c.is(T_BINARY), "binary " + std::to_string(i) + ": not a binary");
    Series* s = value_series(&c);
    const std::vector<uint8_t>& m = g_bin.bytes[i];
    w.expect(s->used() == m.size(), "binary " + std::to_string(i) + ": length differs");
    w.expect(m.empty() || std::memcmp(s->head_ptr(), m.data(), m.size()) == 0, "binary " + std::to_string(i) + ": bytes differ");
}

void op_new_binary(World& w) {
    binary_side(w);
    if (g_bin.bytes.size() >= 6) return;
    std::vector<uint8_t> data(w.below(40));
    for (auto& b : data) b = w.chance(20) ? 0 : uint8_t(w.rng());
    Cell* c = binary_load(data.data(), uint32_t(data.size()));
    block_append(g_bin.block, *c);
    stack_pop();
    g_bin.bytes.push_back(data);
    binaries_take_nodes(w);
}

void utf8_append(std::vector<uint8_t>& out, uint32_t cp) {
    uint8_t tmp[4];
    int n = utf8_encode_char(int32_t(cp), tmp);
    out.insert(out.end(), tmp, tmp + n);
}

// A value to put into binary i, pushed on the data stack, with the bytes it stands for. *ok is
// false for an integer out of range. part (or -1) caps the bytes of a binary and the items of a
// block.
Cell* push_binary_value(World& w, size_t i, int32_t part, std::vector<uint8_t>& bytes, bool* ok) {
    *ok = true;
    switch (w.below(6)) {
    case 0: {
        int32_t n = int32_t(w.below(384)) - 128;
        if (w.chance(5)) n = w.chance(50) ? 256 : -129;
        *ok = n >= -128 && n <= 255;
        bytes.push_back(uint8_t(n));
        return stack_push(make_integer(n));
    }
    case 1: {
        static const uint32_t codes[] = {'a', 0, 0xE9, 0x3B1, 0x1F600, 0x7F};
        uint32_t cp = codes[w.below(std::size(codes))];
        utf8_append(bytes, cp);
        return stack_push(make_cell(T_CHAR, 0, cp, 0));
    }
    case 2: case 3: {
        size_t j = w.chance(30) ? i : w.below(g_bin.bytes.size());
        const std::vector<uint8_t>& m = g_bin.bytes[j];
        uint32_t from = uint32_t(w.below(m.size() + 1));
        size_t n = m.size() - from;
        if (part >= 0 && size_t(part) < n) n = size_t(part);
        bytes.assign(m.begin() + from, m.begin() + from + n);
        Cell c = binary_cell(j);
        c.data1 = from;
        return stack_push(c);
    }
    case 4: {
        uint32_t count = uint32_t(w.below(5));
        Cell* b = stack_push(make_series(T_BLOCK, alloc_cells(count + 1)));
        for (uint32_t k = 0; k < count; ++k) {
            int32_t n = int32_t(w.below(256));
            block_append(series_node(b), make_integer(n));
            if (part < 0 || k < uint32_t(part)) bytes.push_back(uint8_t(n));
        }
        return b;
    }
    default: {
        std::vector<uint32_t> slots = text_slots(w);
        if (slots.empty()) return stack_push(make_integer(0)), bytes.push_back(0), stack_top();
        MObject& o = w.obj(w.slots[w.pick(slots)]);
        for (char32_t cp : o.text) utf8_append(bytes, uint32_t(cp));
        return stack_push(make_series(T_STRING, o.node));
    }
    }
}

void op_binary_edit(World& w) {
    binary_side(w);
    if (g_bin.bytes.empty()) return;
    size_t i = w.below(g_bin.bytes.size());
    std::vector<uint8_t> m = g_bin.bytes[i];
    if (m.size() > 400) return;
    uint32_t at = uint32_t(w.below(m.size() + 1));
    int32_t part = w.chance(30) ? int32_t(w.below(6)) : -1;
    int32_t dup = w.chance(20) ? int32_t(w.below(4)) + 1 : 1;
    Cell* target = stack_push(binary_cell(i));
    target->data1 = at;
    std::vector<uint8_t> vb;
    bool ok;
    uint32_t action = uint32_t(w.below(10));
    Cell* value = action <= 3 ? push_binary_value(w, i, action == 2 ? -1 : part, vb, &ok) : stack_push(make_none());
    // a refused value stays reachable from the error it is an argument of: never a world string
    // or a block made here
    if (action == 3 && (value->is(T_STRING) || value->is(T_BLOCK))) *value = make_cell(T_CHAR, 0, 0x100, 0);
    // a part caps a binary's bytes and a block's items; the other values go in whole here
    if (action <= 1 && !value->is(T_BINARY) && !value->is(T_BLOCK)) part = -1;
    bool replaced_cell = false;
    auto repeated = [&] {
        std::vector<uint8_t> r;
        for (int32_t k = 0; k < dup; ++k) r.insert(r.end(), vb.begin(), vb.end());
        return r;
    };
    Err e = binary_raised([&] {
        switch (action) {
        case 0:   // append
            action_impl<A_APPEND>(T_BINARY)(target, value, part, false, dup, true);
            break;
        case 1:   // insert
            action_impl<A_INSERT>(T_BINARY)(target, value, part, false, dup, false);
            break;
        case 2:   // change
            action_impl<A_CHANGE>(T_BINARY)(target, value, part, false, dup);
            break;
        case 3: {   // poke a byte
            if (at >= m.size()) break;
            action_impl<A_POKE>(T_BINARY)(target, 1, value);
            break;
        }
        case 4: {   // remove
            Cell n = make_integer(part < 0 ? 1 : part);
            action_impl<A_REMOVE>(T_BINARY)(target, &n, nullptr);
            break;
        }
        case 5: {   // trim
            TrimOpts o;
            uint32_t k = uint32_t(w.below(4));
            o.head = k == 1;
            o.tail = k == 2;
            o.all = k == 3;
            action_impl<A_TRIM>(T_BINARY)(target, o);
            value->data1 = k;
            break;
        }
        case 6:   // clear
            action_impl<A_CLEAR>(T_BINARY)(target);
            break;
        case 7:   // reverse
            action_impl<A_REVERSE>(T_BINARY)(target, nullptr, nullptr);
            break;
        case 8:   // complement
            action_impl<A_COMPLEMENT>(T_BINARY)(target);
            break;
        default: {   // and~ or~ xor~ with another binary: a new binary in its place
            size_t j = w.below(g_bin.bytes.size());
            Cell* other = stack_push(binary_cell(j));
            uint32_t op = uint32_t(w.below(3));
            value->data1 = op;
            value->data2 = uint32_t(j);
            if (op == 0) action_impl<A_AND>(T_BINARY)(target, other);
            else if (op == 1) action_impl<A_OR>(T_BINARY)(target, other);
            else action_impl<A_XOR>(T_BINARY)(target, other);
            stack_pop();
            *node_series(g_bin.block)->cell_at(uint32_t(i)) = *target;
            replaced_cell = true;
            break;
        }
        }
    });
    // the same edit on the model
    switch (action) {
    case 0: case 1: {
        if (!ok) {
            w.expect(e == Err::InvalidArg, "binary insert of a bad integer did not raise invalid-arg");
            break;
        }
        w.expect(e == Err::Count_, "binary insert raised");
        std::vector<uint8_t> r = repeated();
        m.insert(action == 0 ? m.end() : m.begin() + at, r.begin(), r.end());
        break;
    }
    case 2: {
        if (!ok) {
            w.expect(e == Err::InvalidArg, "binary change with a bad integer did not raise invalid-arg");
            break;
        }
        w.expect(e == Err::Count_, "binary change raised");
        std::vector<uint8_t> r = repeated();
        size_t avail = m.size() - at;
        size_t gone = part >= 0 ? std::min<size_t>(size_t(part), avail) : std::min(r.size(), avail);
        m.erase(m.begin() + at, m.begin() + at + gone);
        m.insert(m.begin() + at, r.begin(), r.end());
        break;
    }
    case 3: {
        if (at >= m.size()) break;
        bool fits = value->is(T_INTEGER) ? ok : value->is(T_CHAR) && value->data2 <= 255;
        if (!fits) {
            w.expect(e == Err::InvalidArg, "binary poke of a bad value did not raise invalid-arg");
            break;
        }
        w.expect(e == Err::Count_, "binary poke raised");
        m[at] = uint8_t(value->is(T_INTEGER) ? cell_integer(value) : int32_t(value->data2));
        break;
    }
    case 4: {
        size_t n = std::min<size_t>(part < 0 ? 1 : size_t(part), m.size() - at);
        m.erase(m.begin() + at, m.begin() + at + n);
        break;
    }
    case 5: {
        uint32_t k = value->data1;
        std::vector<uint8_t> rest(m.begin() + at, m.end());
        if (k == 3) {
            rest.erase(std::remove(rest.begin(), rest.end(), 0), rest.end());
        } else {
            size_t b = 0, e2 = rest.size();
            if (k != 2) while (b < e2 && rest[b] == 0) ++b;
            if (k != 1) while (e2 > b && rest[e2 - 1] == 0) --e2;
            rest = std::vector<uint8_t>(rest.begin() + b, rest.begin() + e2);
        }
        m.resize(at);
        m.insert(m.end(), rest.begin(), rest.end());
        break;
    }
    case 6: m.resize(at); break;
    case 7: std::reverse(m.begin() + at, m.end()); break;
    case 8: for (size_t k = at; k < m.size(); ++k) m[k] = uint8_t(~m[k]); break;
    default: {
        const std::vector<uint8_t>& o = g_bin.bytes[value->data2];
        std::vector<uint8_t> a(m.begin() + at, m.end());
        size_t n = std::max(a.size(), o.size()), common = std::min(a.size(), o.size());
        std::vector<uint8_t> r(n);
        for (size_t k = 0; k < n; ++k) {
            uint8_t x = k < a.size() ? a[k] : 0, y = k < o.size() ? o[k] : 0;
            r[k] = value->data1 == 0 ? (k < common ? x & y : 0) : value->data1 == 1 ? x | y : x ^ y;
        }
        m = r;
        w.expect(replaced_cell, "bitwise binary action raised");
        break;
    }
    }
    stack_pop(2);
    g_bin.bytes[i] = m;
    check_binary(w, i);
    binaries_take_nodes(w);
}

void op_binary_check(World& w) {
    binary_side(w);
    for (size_t i = 0; i < g_bin.bytes.size(); ++i) check_binary(w, i);
    binaries_take_nodes(w);
}

// ---- image! ----
} // namespace
#include "core/extres.h"
#include "datatypes/compound.h"
#include "datatypes/image.h"
#include "datatypes/series.h"
#include "datatypes/image-store.h"
#include "services/kelbin.h"
namespace {

// Images are kept beside the world like binaries: one block, kept by a mark callback, holds image
// cells; each is known also as its size and a vector of straight pixel words. Edits run image!'s
// actions (poke, change with a tuple or another image, the views, copy) and the layer's drawing
// round trip on a cell on the data stack, and the same edit on the vectors. Dropped images must
// have their resource slot released by the next collection; render caches set on images are
// counted, and every one is released exactly once (replaced, dropped by drawing, by the cache
// rule of a collection, or with its image).

struct MImage {
    uint32_t w = 0, h = 0;
    std::vector<uint32_t> px;
};
struct ImageSide {
    const World* world = nullptr;
    uint64_t seed = 0;
    Node block = 0;
    uint32_t last_cycle = 0;
    std::vector<MImage> images;
    std::vector<int32_t> dropped_slots;   // slots of images dropped since the last collection
    uint64_t caches_set = 0, caches_released = 0;
};
ImageSide g_img;

void mark_images() {
    if (g_collector_cycles < g_img.last_cycle) g_img.block = 0;
    g_img.last_cycle = g_collector_cycles;
    if (g_img.block) collector_mark_block_node(&g_img.block);
}

void count_cache_release(void*) { g_img.caches_released++; }

Cell image_at(size_t i) { return *node_series(g_img.block)->cell_at(uint32_t(i)); }

void images_take_nodes(World& w) {
    w.forget_unreachable();
    w.pending_dead.erase(g_img.block);
    Series* b = node_series(g_img.block);
    for (uint32_t i = 0; i < b->length(); ++i) w.pending_dead.erase(b->cell_at(i)->data2);
}

void image_side(World& w) {
    if (g_img.world == &w && g_img.seed == w.seed && g_img.block) return;
    g_img = ImageSide{};
    g_img.world = &w;
    g_img.seed = w.seed;
    g_img.last_cycle = g_collector_cycles;
    collector_unregister(mark_images);
    collector_register(mark_images);
    platform_image_set_cache_release(count_cache_release);
    g_img.block = alloc_cells(8);
    prime_errors(w, {Err::InvalidArg, Err::OutOfRange});
    images_take_nodes(w);
}

void check_image(World& w, size_t i) {
    Cell c = image_at(i);
    const MImage& m = g_img.images[i];
    std::string at = "image " + std::to_string(i);
    w.expect(c.is(T_IMAGE), at + ": not an image");
    w.expect(image_width(&c) == m.w && image_height(&c) == m.h, at + ": size differs");
    if (m.px.empty()) {
        w.expect(c.data2 == 0, at + ": an empty image has a record");
        return;
    }
    w.expect(c.data2 && image_record(c.data2)->size == c.data3, at + ": record size differs");
    w.expect(extres_in_use(image_record(c.data2)->slot), at + ": resource slot not in use");
    const uint32_t* px = platform_image_source(&c, false);
    w.expect(std::memcmp(px, m.px.data(), m.px.size() * 4) == 0, at + ": pixels differ");
}

uint32_t random_pixel(World& w) {
    switch (w.below(3)) {
    case 0: return 0xFF000000 | uint32_t(w.rng() & 0xFFFFFF);
    case 1: return 0;
    default: return uint32_t(w.rng());
    }
}

void add_image(World& w, const Cell& c, MImage m) {
    stack_push(c);
    block_append(g_img.block, c);
    stack_pop();
    g_img.images.push_back(std::move(m));
}

void op_new_image(World& w) {
    image_side(w);
    if (g_img.images.size() >= 6) return;
    MImage m;
    m.w = uint32_t(w.below(6));
    m.h = uint32_t(w.below(5));
    std::vector<uint32_t> px(size_t(m.w) * m.h);
    for (auto& p : px) p = random_pixel(w);
    Node n = m.w && m.h ? platform_image_from_pixels(m.w, m.h, 0, px.data()) : 0;
    Cell c{T_IMAGE, 0, n, image_size_word(m.w, m.h)};
    if (m.w && m.h) m.px = px;
    add_image(w, c, std::move(m));
    images_take_nodes(w);
}

void op_image_edit(World& w) {
    image_side(w);
    if (g_img.images.empty()) return;
    size_t i = w.below(g_img.images.size());
    MImage& m = g_img.images[i];
    uint32_t n = uint32_t(m.px.size());
    Cell* target = stack_push(image_at(i));
    uint32_t pick = uint32_t(w.below(7));
    Err e = Err::Count_;
    switch (pick) {
    case 0: {   // poke at an integer position, sometimes outside
        int32_t pos = int32_t(w.below(n + 2));
        uint32_t p = random_pixel(w);
        uint8_t b[4] = {uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p), uint8_t(255 - (p >> 24))};
        Cell t = make_tuple(b, 4);
        Cell at = make_integer(pos);
        e = binary_raised([&] { image_poke_at(target, &at, &t); });
        if (pos >= 1 && uint32_t(pos) <= n) {
            w.expect(e == Err::Count_, "image poke raised");
            m.px[pos - 1] = p;
        } else {
            w.expect(e == Err::OutOfRange, "image poke outside did not raise out-of-range");
        }
        break;
    }
    case 1: {   // change with another image (itself too) at a random index
        size_t j = w.below(g_img.images.size());
        Cell* src = stack_push(image_at(j));
        uint32_t index = uint32_t(w.below(n + 1));
        target->data1 = index;
        MImage s = g_img.images[j];
        e = binary_raised([&] { action_impl<A_CHANGE>(T_IMAGE)(target, src, -1, false, 1); });
        w.expect(e == Err::Count_, "image change raised");
        if (index < n && !s.px.empty()) {
            uint32_t col = index % m.w, row = index / m.w;
            uint32_t cols = std::min(s.w, m.w - col), rows = std::min(s.h, m.h - row);
            for (uint32_t r = 0; r < rows; ++r)
                for (uint32_t x = 0; x < cols; ++x) m.px[(row + r) * m.w + col + x] = s.px[r * s.w + x];
            w.expect(target->data1 == (row + rows - 1) * m.w + col + cols, "image change left a wrong index");
        }
        stack_pop();
        break;
    }
    case 2: {   // a view written from bytes
        int32_t mode = int32_t(w.below(3));
        std::vector<uint8_t> bytes(w.below(n * 4 + 3));
        for (auto& b : bytes) b = uint8_t(w.rng());
        Cell* bin = binary_load(bytes.data(), uint32_t(bytes.size()));
        e = binary_raised([&] { image_from_binary(target, bin, mode); });
        w.expect(e == Err::Count_, "image view write raised");
        if (mode == 2) {
            if (n && !bytes.empty())
                std::memcpy(m.px.data(), bytes.data(), std::min<size_t>(bytes.size(), size_t(n) * 4));
        } else if (mode == 1) {
            for (uint32_t k = 0; k < n && k * 3 + 2 < bytes.size(); ++k)
                m.px[k] = (m.px[k] & 0xFF000000) | uint32_t(bytes[k * 3]) << 16 | uint32_t(bytes[k * 3 + 1]) << 8 | bytes[k * 3 + 2];
        } else {
            for (uint32_t k = 0; k < n && k < bytes.size(); ++k)
                m.px[k] = (m.px[k] & 0x00FFFFFF) | uint32_t(255 - bytes[k]) << 24;
        }
        stack_pop();
        break;
    }
    case 3: {   // a view read back equals the model
        if (!n) break;
        Cell* out = stack_push(make_none());
        image_to_binary(target, 2, out);
        Series* s = value_series(out);
        w.expect(s->used() == n * 4 && std::memcmp(s->head_ptr(), m.px.data(), n * 4) == 0, "argb view differs");
        stack_pop();
        break;
    }
    case 4: {   // drawing: opaque or fully transparent pixels survive premultiplying exactly
        if (!n) break;
        uint32_t* draw = platform_image_premultiplied_bitmap(target);
        platform_image_mark_drawn(target);
        uint32_t k = uint32_t(w.below(n));
        uint32_t p = w.chance(50) ? 0 : 0xFF000000 | uint32_t(w.rng() & 0xFFFFFF);
        draw[k] = p;
        m.px[k] = p;
        // drawing turns the untouched translucent pixels of the form back through premultiplying
        for (uint32_t q = 0; q < n; ++q)
            if (q != k) m.px[q] = platform_image_get_pixel(target->data2, q);
        break;
    }
    case 5: {   // a render cache set, sometimes handed out
        if (!n) break;
        static int token;
        void* before = platform_image_store(target->data2)->cache;
        platform_image_set_cached_bitmap(target, &token + w.below(4));
        if (platform_image_store(target->data2)->cache != before) g_img.caches_set++;
        if (w.chance(50)) platform_image_cached_bitmap(target);
        break;
    }
    default: {   // a copy from a random index, with or without a pair part, replaces another image
        uint32_t index = uint32_t(w.below(n + 1));
        target->data1 = index;
        Cell* result = stack_push(make_none());
        bool with_part = w.chance(50);
        Cell part = make_pair(int32_t(w.below(4)) + 1, int32_t(w.below(4)) + 1);
        e = binary_raised([&] { action_impl<A_COPY>(T_IMAGE)(target, result, with_part ? &part : nullptr, false, nullptr); });
        w.expect(e == Err::Count_, "image copy raised");
        MImage c;
        if (m.w && m.h && index < n) {
            uint32_t col = index % m.w, row = index / m.w;
            c.w = m.w - col;
            c.h = m.h - row;
            if (with_part) {
                c.w = std::min<uint32_t>(c.w, pair_x(&part));
                c.h = std::min<uint32_t>(c.h, pair_y(&part));
            }
            for (uint32_t r = 0; r < c.h; ++r)
                for (uint32_t x = 0; x < c.w; ++x) c.px.push_back(m.px[(row + r) * m.w + col + x]);
        }
        size_t j = w.below(g_img.images.size());
        Cell old = image_at(j);
        if (old.data2) g_img.dropped_slots.push_back(image_record(old.data2)->slot);
        result->data1 = 0;
        *node_series(g_img.block)->cell_at(uint32_t(j)) = *result;
        g_img.images[j] = std::move(c);
        stack_pop();
        break;
    }
    }
    stack_pop();
    for (size_t k = 0; k < g_img.images.size(); ++k) check_image(w, k);
    images_take_nodes(w);
}

void op_image_collect(World& w) {
    image_side(w);
    // an image dropped from the block: its slot goes with the next collection
    if (!g_img.images.empty() && w.chance(50)) {
        size_t j = w.below(g_img.images.size());
        Cell old = image_at(j);
        if (old.data2) g_img.dropped_slots.push_back(image_record(old.data2)->slot);
        Series* b = node_series(g_img.block);
        series_close_gap(b, uint32_t(j), 1);
        g_img.images.erase(g_img.images.begin() + long(j));
    }
    op_collect(w);
    std::set<int32_t> live;
    for (size_t k = 0; k < g_img.images.size(); ++k) {
        Cell c = image_at(k);
        if (c.data2) live.insert(image_record(c.data2)->slot);
    }
    for (int32_t slot : g_img.dropped_slots)
        w.expect(live.count(slot) || !extres_in_use(slot), "a dropped image's resource slot was kept");
    g_img.dropped_slots.clear();
    uint64_t alive = 0;
    for (size_t k = 0; k < g_img.images.size(); ++k) {
        Cell c = image_at(k);
        if (c.data2 && platform_image_store(c.data2) && platform_image_store(c.data2)->cache) alive++;
    }
    w.expect(g_img.caches_released + alive == g_img.caches_set, "render caches set and released do not balance");
    for (size_t k = 0; k < g_img.images.size(); ++k) check_image(w, k);
    images_take_nodes(w);
}

// ---- event! ----
} // namespace
#include "datatypes/event.h"
namespace {

// Events made by `make event!` from spec blocks (offset, picked, sometimes a face: an object over
// a context of its own), kept beside the world in a block that a mark callback roots, as pairs of
// the event and its face (or none). After collections, which may renumber nodes, each event reads
// back its offset, picked and face through the field reader, and the face is still its object.
// The events' own buffers are made right after a collection (which frees every buffer the model
// has dropped) and with collection off: a node they take is then never one of a dropped buffer,
// which the world's check would take for that buffer kept alive.

struct MEvent {
    int32_t x = 0, y = 0, picked = 0;
    bool face = false;
};

struct EventSide {
    const World* world = nullptr;
    uint64_t seed = 0;
    Node block = 0;
    uint32_t last_cycle = 0;
    std::vector<MEvent> events;
};
EventSide g_evt;

void mark_events() {
    if (g_collector_cycles < g_evt.last_cycle) g_evt.block = 0;
    g_evt.last_cycle = g_collector_cycles;
    if (g_evt.block) collector_mark_block_node(&g_evt.block);
}

void events_take_nodes(World& w) {
    w.forget_unreachable();
    w.pending_dead.erase(g_evt.block);
    Series* b = node_series(g_evt.block);
    for (uint32_t i = 0; i < b->length(); ++i) {
        const Cell* c = b->cell_at(i);
        if (c->is(T_EVENT)) w.pending_dead.erase(c->data2);
        if (c->is(T_OBJECT)) {
            w.pending_dead.erase(c->data1);
            w.pending_dead.erase(context_cell(c->data1)->data1);
            w.pending_dead.erase(context_cell(c->data1)->data2);
        }
    }
}

struct CollectionOff {
    bool was = g_collector_enabled;
    CollectionOff() { g_collector_enabled = false; }
    ~CollectionOff() { g_collector_enabled = was; }
};

void event_side(World& w) {
    if (g_evt.world == &w && g_evt.seed == w.seed && g_evt.block) return;
    op_collect(w);
    CollectionOff off;
    g_evt = EventSide{};
    g_evt.world = &w;
    g_evt.seed = w.seed;
    g_evt.last_cycle = g_collector_cycles;
    collector_unregister(mark_events);
    collector_register(mark_events);
    register_event_type();
    g_evt.block = alloc_cells(8);
    events_take_nodes(w);
}

void op_new_event(World& w) {
    event_side(w);
    op_collect(w);
    CollectionOff off;
    MEvent m;
    m.x = int32_t(w.below(2000)) - 1000;
    m.y = int32_t(w.below(2000)) - 1000;
    m.picked = int32_t(w.below(100));
    m.face = w.chance(60);
    Rooted face(make_none());
    if (m.face) face.value = make_cell(T_OBJECT, context_make(uint32_t(w.below(4)), false, true, 0, CONTEXT_OBJECT), 0, 0);
    Rooted spec(make_series(T_BLOCK, alloc_cells(6)));
    auto key = [&](const char* name) {
        Cell k = make_cell(T_SET_WORD, 0, symbol_make(name), uint32_t(-1));
        block_append(series_node(spec.get()), k);
    };
    key("offset");
    block_append(series_node(spec.get()), make_pair(m.x, m.y));
    key("picked");
    block_append(series_node(spec.get()), make_integer(m.picked));
    if (m.face) {
        key("face");
        block_append(series_node(spec.get()), face.value);
    }
    Rooted event(make_datatype(T_EVENT));
    action_impl<A_MAKE>(T_EVENT)(event.get(), spec.get(), T_EVENT);
    block_append(g_evt.block, event.value);
    block_append(g_evt.block, face.value);
    g_evt.events.push_back(m);
    events_take_nodes(w);
}

void op_events_collect_and_read(World& w) {
    event_side(w);
    if (!g_evt.events.empty() && w.chance(30)) {
        size_t j = w.below(g_evt.events.size());
        series_close_gap(node_series(g_evt.block), uint32_t(j * 2), 2);
        g_evt.events.erase(g_evt.events.begin() + long(j));
    }
    op_collect(w);
    for (size_t i = 0; i < g_evt.events.size(); ++i) {
        const MEvent& m = g_evt.events[i];
        std::string at = "event " + std::to_string(i);
        Rooted e(*node_series(g_evt.block)->cell_at(uint32_t(i * 2)));
        Rooted face(*node_series(g_evt.block)->cell_at(uint32_t(i * 2 + 1)));
        w.expect(e->is(T_EVENT) && event_is_made(e.get()) && e->data2, at + ": not a made event with its block");
        Rooted f(make_none());
        event_read_field(e.get(), EF_OFFSET, f.get());
        w.expect(f->is(T_PAIR) && int32_t(f->data2) == m.x && int32_t(f->data3) == m.y, at + ": offset differs");
        event_read_field(e.get(), EF_PICKED, f.get());
        w.expect(f->is(T_INTEGER) && int32_t(f->data2) == m.picked, at + ": picked differs");
        event_read_field(e.get(), EF_FACE, f.get());
        if (m.face) w.expect(f->is(T_OBJECT) && f->data1 == face->data1, at + ": the face is another object");
        else w.expect(f->is(T_NONE), at + ": a face appeared");
    }
    events_take_nodes(w);
}

// ---- binary value codec ----

// The model's function! cells stand for a body only (no context): blocks reaching one are not
// written.
bool kelbin_writable(const Cell* v, std::set<Node>& seen) {
    if (v->is(T_FUNCTION)) return false;
    Node values = 0;
    if (v->is(T_BLOCK)) {
        values = series_node(v);
    } else if ((v->type() >= T_WORD && v->type() <= T_REFINEMENT) || v->is(T_OBJECT)) {
        Node ctx = v->data1;
        if (!ctx || ctx == g_global_context || !seen.insert(ctx).second) return true;
        if (context_on_stack(ctx)) return true;
        Cell owner = *context_owner(ctx);
        if (!kelbin_writable(&owner, seen)) return false;
        values = context_cell(ctx)->data2;
    }
    if (!values || !seen.insert(values).second) return true;
    for (uint32_t i = 0; i < node_series(values)->length(); ++i)
        if (!kelbin_writable(node_series(values)->cell_at(i), seen)) return false;
    return true;
}

// A live block (with whatever the model put in it: values, nested and shared blocks, strings,
// contexts, cycles) written in the compact form and read back into a fresh block, twice, with
// collections free to run while it decodes. The first reading normalises what a file does not
// keep (class ids, handler records not named by handler words); from then on writing and reading
// again gives the same bytes.
Cell kelbin_read(World& w, const std::vector<uint8_t>& bytes, Rooted& out) {
    out.value = make_series(T_BLOCK, alloc_cells(1), 0);
    uint32_t at = kelbin_decode(bytes.data(), bytes.size(), series_node(out.get()));
    w.expect(node_series(series_node(out.get()))->length() == at + 1, "the decoded file did not give one value");
    return *node_series(series_node(out.get()))->cell_at(at);
}

void op_kelbin_round_trip(World& w) {
    std::vector<uint32_t> blocks = w.slots_of({Kind::Block});
    if (blocks.empty()) return;
    Rooted value(*w.root_cell(w.pick(blocks)));
    std::set<Node> seen;
    if (!kelbin_writable(value.get(), seen)) return;
    Rooted out1, out2;
    Rooted back1(kelbin_read(w, kelbin_encode_bytes(value.get(), KelbinForm::Compact), out1));
    std::vector<uint8_t> second = kelbin_encode_bytes(back1.get(), KelbinForm::Compact);
    Rooted back2(kelbin_read(w, second, out2));
    w.expect(kelbin_encode_bytes(back2.get(), KelbinForm::Compact) == second, "a decoded block writes other bytes");
}

// ---- heap image ----
//
// The heap written as a heap image and installed over itself (the stacks kept): every buffer moves
// to a new frame under the node it had, so the world must read as before, node for node, and the
// frames must hold together.
void op_heap_image_round_trip(World& w) {
    std::vector<Node> keep{g_data_stack_node, g_call_stack_node};
    const uint32_t carried[KELBIN_HEAP_CARRIED] = {11, 22, 33, 44, 55};
    std::vector<uint8_t> image = kelbin_heap_write(kelbin_heap_fingerprint(), keep, carried);
    uint32_t back[KELBIN_HEAP_CARRIED] = {};
    uint32_t cycles = g_collector_cycles;
    w.expect(kelbin_heap_install(image.data(), image.size(), back), "the heap's own image was refused");
    w.expect(std::equal(back, back + KELBIN_HEAP_CARRIED, carried), "the carried values came back changed");
    w.expect(g_collector_cycles != cycles, "installing a heap did not count as a collector cycle");
    check_all(w);
}

const ModelOp k_core_ops[] = {
    {"new block", 6, op_new_block},
    {"new string", 5, op_new_string},
    {"drop root", 9, op_drop_root},
    {"block append", 8, op_block_append},
    {"block grown in a row", 2, op_block_grown_in_a_row},
    {"block append ascii", 3, op_block_append_ascii},
    {"trim, or grow kept in use", 2, op_trim_or_grow_in_use},
    {"block insert", 4, op_block_insert},
    {"block remove", 4, op_block_remove},
    {"block poke", 4, op_block_poke},
    {"block copy", 2, op_block_copy},
    {"string append", 5, op_string_append},
    {"string poke", 3, op_string_poke},
    {"string remove", 3, op_string_remove},
    {"new hash!", 3, op_new_hash},
    {"hash! put", 8, op_hash_put},
    {"hash! insert", 4, op_hash_insert},
    {"hash! remove", 4, op_hash_remove},
    {"hash! poke", 3, op_hash_poke},
    {"hash! move", 2, op_hash_move},
    {"hash! reindex", 2, op_hash_reindex},
    {"new hash! of floats at a class edge", 2, op_new_boundary_hash},
    {"new map!", 3, op_new_map},
    {"map! put", 8, op_map_put},
    {"map! remove", 4, op_map_remove},
    {"map! select", 4, op_map_select},
    {"map! resize", 2, op_map_resize},
    {"map! copy", 2, op_map_copy},
    {"new context", 2, op_new_context},
    {"context put", 5, op_context_put},
    {"bind", 3, op_bind},
    {"set owner", 3, op_set_owner},
    {"new records", 1, op_new_records},
    {"records edit", 6, op_records_edit},
    {"new array", 1, op_new_array},
    {"array edit", 5, op_array_edit},
    {"sort", 3, op_sort},
    {"collect", 2, op_collect},
    {"renumber nodes", 1, op_renumber},
    // bitset! and vector!
    {"new bitset", 2, op_new_bitset},
    {"bitset edit", 5, op_bitset_edit},
    {"new vector", 2, op_new_vector},
    {"vector edit", 5, op_vector_edit},
    // hash! and map! upkeep after block edits
    {"hash! splice", 4, op_hash_splice},
    {"hash! permute", 3, op_hash_permute},
    {"map! compact", 2, op_map_compact},
    // file!, url!, email!
    {"percent codec", 2, op_percent_codec},
    {"email part set", 3, op_email_part_set},
    {"url path join", 2, op_url_join},
    // binary!
    {"new binary", 2, op_new_binary},
    {"binary edit", 8, op_binary_edit},
    {"binary check", 1, op_binary_check},
    // object change handlers
    {"attach handlers", 2, op_attach_handlers},
    {"collect, check handler records", 1, op_collect_then_check_handlers},
    // image!
    {"new image", 2, op_new_image},
    {"image edit", 8, op_image_edit},
    {"image drop and collect", 1, op_image_collect},
    // binary value codec
    {"kelbin round trip", 1, op_kelbin_round_trip},
    {"heap image round trip", 1, op_heap_image_round_trip},
    // event!
    {"new event", 2, op_new_event},
    {"events collect and read", 1, op_events_collect_and_read},
};

// Buffers at or above the big-buffer size get frames of their own and are given back early when
// replaced (expand-series, a table's arrays), at the next allocation made with the collector on.
// Odd seeds lower that size to 512 bytes, so that the model's small blocks, strings and tables
// cross it as they grow and shrink, and run with the collector on (collecting when due, as a
// program does); even seeds keep both as the other unit tests have them.
struct BigBuffers {
    uint64_t max_size = g_memory.max_size, next_size = g_memory.next_size;
    bool collector = g_collector_enabled;
    explicit BigBuffers(uint64_t seed) {
        if (seed % 2 == 0) return;
        g_memory.max_size = 512;
        g_memory.next_size = std::min<uint64_t>(g_memory.next_size, 512);
        g_collector_enabled = true;
    }
    ~BigBuffers() {
        g_memory.max_size = max_size;
        g_memory.next_size = next_size;
        g_collector_enabled = collector;
    }
};

// A line every 10,000 steps done, so that a long run's log shows how far it got.
void show_progress(const char* check, uint64_t done) {
    if (!done || done % 10000) return;
    std::printf("%s: %llu steps done\n", check, (unsigned long long)done);
    std::fflush(stdout);
}

// One run of `steps` steps from `seed`; empty on success, else the failure.
std::string run_model(uint64_t seed, uint64_t steps, const char** last_op) {
    BigBuffers big(seed);
    World w(seed);
    uint32_t total = 0;
    for (const ModelOp& op : k_core_ops) total += op.weight;
    try {
        for (w.step = 1; w.step <= steps; ++w.step) {
            show_progress("model check", w.step - 1);
            uint64_t r = w.below(total);
            const ModelOp* chosen = k_core_ops;
            for (const ModelOp& op : k_core_ops) {
                if (r < op.weight) {
                    chosen = &op;
                    break;
                }
                r -= op.weight;
            }
            *last_op = chosen->name;
            chosen->run(w);
            w.expect(stack_depth() == 0, std::string("the data stack was left with values by ") + chosen->name);
            if (w.step % 16 == 0) check_all(w);
        }
        *last_op = "final collection";
        op_collect(w);
    } catch (const Failure& f) {
        return f.what;
    } catch (const KelThrow& t) {
        std::ostringstream m;
        m << "runtime error (code " << t.code << ") at step " << w.step << " (KEL_MODEL_SEED=" << seed << ")";
        return m.str();
    }
    std::printf("model check: seed %llu, %llu steps, %llu collections (%u of them renumbering nodes), %llu checks,"
                " big buffers from %llu bytes\n",
                (unsigned long long)seed, (unsigned long long)steps, (unsigned long long)w.collections,
                g_node_compactions, (unsigned long long)w.checks, (unsigned long long)g_memory.max_size);
    return {};
}

class ModelCheck : public test::RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        hash_set_compare(nullptr);
        hash_set_map_normalize(nullptr);
    }
};

// A dead object's slot freed by an earlier collection and given, by the next collection's
// renumbering, to a live node the world does not list (an event's face, beside the world) is no
// buffer kept alive. The events fill a fresh node frame of their own, which the collections then
// leave unchanged until it is renumbered into the first frame, whose free list starts with the
// dead object's slot.
TEST_F(ModelCheck, SlotFreedBeforeARenumberingIsNoKeptBuffer) {
    if (g_collector_stress) GTEST_SKIP() << "ten thousand allocations, each collecting";
    World w(2);
    struct CollectionOn {
        bool was = g_collector_enabled;
        CollectionOn() { g_collector_enabled = true; }
        ~CollectionOn() { g_collector_enabled = was; }
    } on;
    event_side(w);
    {
        Rooted garbage(make_series(T_BLOCK, alloc_cells(NODES_PER_FRAME + 16)));
        NodeFrame* last = g_memory.node_last;
        while (g_memory.node_last == last) block_append(series_node(garbage.get()), make_series(T_STRING, alloc_bytes(16)));
        for (int i = 0; i < 4; ++i) op_new_event(w);
    }
    NodeFrame* events_frame = g_memory.node_last;
    for (int i = 0; i < 8; ++i) collector_run();
    int dead = make_block(w, {});
    Node slot = w.obj(dead).node;
    ASSERT_NE(node_frame_of(slot), events_frame);
    w.forget_unreachable();
    collector_run();
    ASSERT_FALSE(node_slot_used(slot));
    uint32_t renumberings = g_node_compactions;
    try {
        op_collect(w);
        op_events_collect_and_read(w);
    } catch (const Failure& f) {
        FAIL() << f.what;
    }
    EXPECT_EQ(g_node_compactions, renumberings + 1);
    EXPECT_TRUE(node_slot_used(slot)) << "the slot was not taken by a renumbered node";
}

TEST_F(ModelCheck, RandomEditsAgreeWithThePlainModel) {
    uint64_t seed = env_number("KEL_MODEL_SEED",
                               uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) % 1000000007u);
    uint64_t steps = env_number("KEL_MODEL_STEPS", g_collector_stress ? 600 : 2000);
    uint64_t runs = env_number("KEL_MODEL_RUNS", 1);
    for (uint64_t r = 0; r < runs; ++r) {
        if (r) {
            test::runtime_down();
            test::runtime_up();
            hash_set_compare(nullptr);
            hash_set_map_normalize(nullptr);
        }
        std::printf("model check: seed %llu (replay with KEL_MODEL_SEED=%llu KEL_MODEL_STEPS=%llu)\n",
                    (unsigned long long)(seed + r), (unsigned long long)(seed + r), (unsigned long long)steps);
        std::fflush(stdout);
        const char* last_op = "";
        std::string failure = run_model(seed + r, steps, &last_op);
        ASSERT_TRUE(failure.empty()) << failure << " (last operation: " << last_op << ")";
    }
}

// ---- Compiled function bodies ----
} // namespace
#include "datatypes/dispatch.h"
#include "datatypes/function.h"
#include "evaluator/form-layout.h"
#include "evaluator/interpreter-internal.h"
#include "tests/unit/environment_fixture.h"
namespace {

// The evaluator's part of the check: a pool of function! values named p0 .. p3, made by `func`
// from random bodies (recursions, conditionals over literal blocks, parens, calls of each other,
// locals, shapes that do not compile), rooted beside the world in a block of its own and called
// from source text run at the top level as a program runs it. A body may call only later names
// of the pool, so that recursion through the pool ends unless a change makes it run away (which
// meets the stack limit, an error like any other). The steps call functions several times in a
// row (the second call makes a form, later ones run it), change bodies in place, redefine
// functions and their callees (to another arity, to an op!, to a plain value), drop functions
// (their forms become garbage), collect, move nodes out of a sparse frame, and run changes under
// do/trace; bodies also call out to code that changes code, redefines functions or collects while
// their forms run. After each step: form_audit on every pooled value, and the frames' invariants
// after each step that ran collection cycles and every fourth step; each call's result is
// compared with the same call under do/trace (which never runs a form), every run of it starting
// from the same code and the same x.

constexpr uint32_t POOL = 4;

struct BodyShape {
    const char* spec;
    const char* body;   // @S: the function's own name, @N: a later one of the pool
};
const BodyShape k_body_shapes[] = {
    {"[n]", "either n < 2 [n] [(@S n - 1) + (@S n - 2)]"},
    {"[n]", "either n < 1 [0] [n + (@S n - 1)]"},
    {"[n]", "if n > 0 [(@N n) * 2]"},
    {"[n]", "unless n < 1 [(@S n - 1) - (@N n)]"},
    {"[n]", "(n * 3) + (@N n)"},
    {"[n]", "either n < 1 [@N 0] [either n < 3 [(@N n) + 1] [(@S n - 2) * (@S n - 3)]]"},
    {"[n]", "@N n @N n + 1"},
    {"[n]", "either n < 2 [n] [(@S n - 1) + 1.5]"},
    {"[n]", "either n = 0 [\"z\"] [@S n - 1]"},
    {"[n]", "n + x"},
    {"[n /local t]", "either t [n] [(@N n) + n]"},
    {"[n]", "n + 1"},
    {"[n]", "n * 2 - 1"},
    {"[n]", "either n > 3 [n] [0 - n]"},
    {"[n]", "(n) * (n)"},
    {"[n]", "either n < 0 [0] [n + 1000000000 * 3]"},
    // the library's // (taken without a call of modulo on two integers), after a chain and on a
    // call's result, with negative operands and a zero divisor
    {"[n]", "n * 75 + 74 // 65537 // @K"},
    {"[n]", "either n < 1 [(@N n) // -3] [(@S n - 1) // (n - 2)]"},
    // set-words and get-words: into the frame (a chain of two over a call, a get-word of a
    // local), the global context (x, and g holding a function stored then called), an object's
    // field with and without a change handler (oput, hput), a store that gets no value
    {"[n]", "x: n + 1 either x < 3 [x] [@S n - 1]"},
    {"[n /local t u]", "t: u: (@N n) + 1 u: :t t + u"},
    {"[n]", "g: :@N g n"},
    {"[n]", "(oput n) + (hput n) + (@N n)"},
    {"[n /local t]", "t: n either n > 2 [t: ()] [:t]"},
    {"[n /local t]", "t: @N n t: either t > 2 [t] [t + 1] t"},
    // an operand, one operator and a store with nothing after them: into a local, then a global
    // (x, which other bodies store a call's value into)
    {"[n /local t]", "t: @N n t: t * 3 x: t - n"},
    // set-words as an operator's right operand: a local stored by a condition, a global whose
    // value's call changes code, two set-words over a call
    {"[n /local t]", "either 2 > t: @N n [t] [t + 1]"},
    {"[n]", "n * x: (mut @I @K) + n"},
    {"[n /local t u]", "(n + t: u: @N n) - u"},
    // natives and actions with arguments of operand chains
    {"[n /local t]", "either n < 1 [0] [t: negate n t: add n t t + (@S n - 1)]"},
    {"[n /local t]", "t: max n 2 either t > 2 [(@N n) + (absolute n)] [pick [10 20 30] t]"},
    {"[n]", "either n < 1 [length? [a b]] [(@S n - 1) * length? [a b]]"},
    // shapes that do not compile, calling those that do and called by them
    {"[n /local t]", "t: 0 repeat i n [t: t + (@N i)] t"},
    {"[n]", "either n < 1 [0] [do [@S n - 1]]"},
    {"[n]", "either n < 1 [1] [(@S n - 1) * length? [a b]]"},
    // a callee that switches tracing on while a form runs
    {"[n]", "either n < 1 [0] [(tr n) + (@S n - 1)]"},
    // a callee that changes code (this body's own among others) or redefines a function while a
    // form runs, between two calls of a compiled callee
    {"[n]", "either n < 1 [0] [(mut @I @K) + (@S n - 1)]"},
    {"[n]", "(@N n) + (mut @I @K) + (@N n)"},
    // arguments that are calls, nested, operators on their results; an inner call that changes
    // code, redefines a function or switches tracing on while the outer call's arguments are taken
    {"[n]", "either n < 1 [0] [add @S n - 1 negate @N n]"},
    {"[n]", "either n < 1 [0] [@N @S n - 1]"},
    {"[n]", "negate add absolute @N n 1 * 2"},
    {"[n]", "add mut @I @K @N n"},
    {"[n /local t]", "t: max @N n mut @I @K t + 1"},
    {"[n]", "either n < 1 [0] [add tr n @S n - 1]"},
    // paths: an object's field stored then read (a body reads po/a only after storing it, so
    // that a call gives what the same call under do/trace gives), block picks by integer, word
    // and get-word, nested; a store whose value runs something, a path in an argument
    {"[n]", "po/a: n + 1 po/a * 2 + pb/2"},
    {"[n /local t]", "po/a: n t: po/b/:n either t [t + po/a] [@N n]"},
    {"[n]", "po/a: (@N n) either po/a = 1 [pb/1] [po/a]"},
    {"[n]", "either n < 1 [pb/:n] [add po/b/1 @S n - 1]"},
    {"[n /local t]", "t: pb/z po/a: n either t [t + po/a] [po/c]"},
    // a date's fields by word and by integer (one out of range: the walk raises it), the path's
    // head a date in some calls and an object without the field in others
    {"[n /local t]", "t: 28-Feb-2020 + n reduce [t/month t/day + (@N n) t/:n]"},
    // paths of a local and an integer or a word, read from its frame slot: a block, an object of
    // one of two field orders, a date, the local's kind changing between calls, a pick past the
    // end, an argument's block picked after a call that may have changed it
    {"[n /local t]", "t: reduce [n @N n] t/1 + t/2"},
    {"[n /local t]", "t: either n > 2 [reduce [n 'a n + 1]] [make object! [b: 0 a: n]] either block? t [t/3 + t/1] [t/a + t/b]"},
    {"[n /local t]", "t: either n < 2 [make object! [a: n b: 1]] [28-Feb-2020 + n] either object? t [t/a] [t/day + t/2]"},
    {"[n /local t]", "t: reduce [n] either t/2 [0] [t/1 + either n > 0 [@S n - 1] [t/a]]"},
    // a get-path giving a pool function stored in an object's field, then called
    {"[n /local t]", "po/a: :@N t: :po/a t n"},
    {"[n]", "x: either n > 2 [1-Mar-2021 + n] [po] x/month"},
    // a map's entries by word key (present, absent, a block picked after it), read in a body and
    // in a foreach over maps; the map replaced by one without the key, of other values, or by an
    // object between calls
    {"[n /local t]", "t: pm/a either pm/zz [0] [t + (@N n) + pm/b/1]"},
    {"[n /local r m]", "r: 0 foreach m reduce [pm pm] [r: r + m/a + (@N n)] r"},
    // paths and set-paths whose head is a local or argument (an object, a block, a map, an
    // integer: the walk's), of several steps through objects, block picks and map keys; stores
    // the walk makes (a block poked, a field the object lacks), a field a change makes a
    // function; set-paths whose value calls the pool (which may change code, this body's own
    // among others, or switch tracing on) or returns
    {"[n /local t]", "t: either n > 2 [pb] [po] t/a: n either n < 1 [t/b/1] [t/a + (@S n - 1)]"},
    {"[n /local t]", "t: reduce [po pm] t/1/a: n + 1 t/2/a: t/1/a * 2 (@N n) + t/2/a + t/1/b/1"},
    {"[n /local t]", "t: reduce [po n] t/1/a: t/2 + 1 t/1/b/2: n either t/1/a > 3 [n/1] [t/1/a + (@N n)]"},
    {"[n /local t]", "t: po t/c: n t: @N n either n < 2 [t] [t/1]"},
    {"[n /local t]", "t: reduce [po] t/1/a: @N n po/a: either n > 2 [return t/1/a] [mut @I @K] t/1/a"},
    {"[n]", "po/a: any [(tr n) @N n] pm/b/1: either n < 1 [0] [@S n - 1] po/a"},
    // any and all over literal blocks: values decided early or late, empty blocks, steps that
    // change code (this body's own among others), switch tracing on or return, nested in each
    // other and in conditionals
    {"[n]", "any [n > 3 (@N n) n + 1]"},
    {"[n /local t]", "t: all [n > 0 @N n] either t [t + 1] [all []]"},
    {"[n]", "either n < 1 [any [none false]] [all [n (mut @I @K) @S n - 1]]"},
    {"[n]", "any [all [n > 2 (tr n)] @N n]"},
    {"[n /local t]", "t: any [if n > 2 [@S n - 1] po/a] all [t n]"},
    {"[n]", "x: any [if n > 2 [return n * 2] @N n] x"},
    // a function called from a native again and again (a sort's comparison function, which keeps
    // its form), calling pool functions that may change code while the sort runs
    {"[n /local b]", "b: reduce [n 3 1 2 n + 1 0] sort/compare b func [a b] [(@N a) < (@N b)] b/1"},
    // a comparison function that edits the pool's code (this body's own among others) by every
    // kind of edit while the sort runs; a comparison function kept across calls (cmp) and called
    // from a change handler, which edits its own body while it holds a form
    {"[n /local b]", "b: reduce [n 3 1 2 n + 1 0] sort/compare b func [a b] [if a = 3 [mut @I @E] (@N a) < (@N b)] b/1"},
    {"[n /local b]", "b: reduce [n 3 1 2 n + 1 0] ce: @E sort/compare b :cmp either n > 2 [b/1] [@N n]"},
    {"[n]", "ce: @E ho/y: n ho/y: n + 1 either hk [n] [@N n]"},
    // a comparison function and a change handler that store into the word of a pool function
    // (@N's among them) by each kind of store (wst) while the sort or the change runs, between
    // calls of that function by the forms that keep what they read of its word
    {"[n /local b]", "b: reduce [n 3 1 2 n + 1 0] sort/compare b func [a b] [if a = 3 [wst @I @W] (@N a) < (@N b)] b/1"},
    {"[n]", "wi: @I wk: @W (@N n) + (wo/y: n) + (@N n)"},
    // refinement calls of natives and actions, their arguments operand chains
    {"[n /local t]", "t: copy/part pb n either t = [] [@N n] [length? t]"},
    {"[n /local t]", "t: append/only copy [] n + 1 t: find/case/skip t n + 1 1 either t [first t] [@N n]"},
    {"[n]", "either n < 1 [0] [add @S n - 1 length? copy/part po/b n]"},
    // strings compared by operators, their native called by the form
    {"[n /local s t]", "s: form n t: form @N n either s < t [@N n] [either s = t [0] [length? t]]"},
    // case over literal blocks: a branch taken early or late or none, conditions and branches
    // that call the pool, change code (this body's own among others), switch tracing on or
    // return, nested in each other, any/all as conditions; type tests of the value a callee gives
    {"[n]", "case [n < 1 [0] n < 3 [(@N n) + 1] true [(@S n - 1) * 2]]"},
    {"[n /local t]", "t: case [n > 3 [@N n] (mut @I @K) = n [n] n = 2 [tr n]] either t [t] [n]"},
    {"[n /local t]", "t: @N n case [block? t [0] integer? t [case [t > 2 [@S n - 1] true [t]]] string? t [length? t]]"},
    {"[n]", "x: case [n > 4 [return n] any [n = 1 n = 2] [@N n] all [] [1]] x"},
    // switch over a literal block of cases: a match early or late or none, values sharing a
    // block, a value of another type, a value computed by the pool (which may change code, this
    // body's own cases among others, or switch tracing on), branches that call the pool, change
    // code, return or hold another switch, the result stored
    {"[n]", "switch n [1 [@N n] 2 3 [(@S n - 1) + 1] 4 [return n * 2] 5.0 [0]]"},
    {"[n /local t]", "t: switch @N n [0 [n] 1 2 [mut @I @K] \"x\" [tr n]] either t [t] [n + 1]"},
    {"[n]", "switch n [0 1 [switch n + 1 [1 [@N n] 2 [any [@N n n]]]] 5 [n] true [1]]"},
    // set-words in the arguments of calls computed one by one: a local and a global stored, the
    // second argument reading what the first stored, an argument refused after its store
    {"[n /local t u]", "u: add t: @N n u: t + 1 reduce [t u]"},
    {"[n /local t]", "append t: reduce [n] x: (mut @I @K) t"},
    {"[n /local t]", "t: length? x: find pb n + (@N n) x"},
    // conditionals, case and switch whose value is an argument of a call (a native's, a pool
    // function's, a refinement call's) or stored by a set-word there: branches that call the
    // pool (which may change code, this body's own among others, or switch tracing on), return,
    // give unset or a value the callee refuses; a conditional as a branch's value and in
    // another's argument
    {"[n]", "add 1 either n < 2 [@N n] [(@S n - 1) * 2]"},
    {"[n /local t]", "append t: copy [] if n > 1 [mut @I @K] reduce [t length? t]"},
    {"[n]", "@N either n > 2 [return n] [n + 1]"},
    {"[n /local t]", "t: max either n > 1 [tr n] [()] unless n > 3 [@N n] t"},
    {"[n]", "append/only reduce [n] either odd? n [either n > 2 [@S n - 2] [n]] [(@N n) + 1]"},
    {"[n /local t]", "t: add x: either n < 1 [0] [@S n - 1] 1 t + x"},
    {"[n]", "add 1 switch n [1 [@N n] 2 [return n] 3 [(@S n - 1) + 1]]"},
    {"[n]", "append/only reduce [n] case [n > 2 [@N n] n = 1 [()] n = 2 [mut @I @K]]"},
    // conditionals as an operator's right operand: branches that call the pool, return or give
    // unset; one nested in another's branch
    {"[n]", "1 + either n < 2 [@N n] [(@S n - 1) * 2]"},
    {"[n /local t]", "t: n * if n > 1 [either odd? n [@N n] [return n]] t"},
    // case and switch there too: branches that call the pool, return or break out of a loop, a
    // condition or value that errors, none when nothing matches
    {"[n]", "1 + case [n < 2 [@N n] n = 2 [return n] n > 4 [(@S n - 1) + 1]]"},
    {"[n /local t]", "t: 0 loop 2 [t: t + switch n // 3 [0 [mut @I @K] 1 [break/return @N n] 2 [n + \"a\"]]] t"},
    {"[n]", "(@N n) * switch n // 2 [1 [case [n > 2 [@S n - 2] true [n]]] 0 [either n > 3 [tr n] [1]]]"},
    // loops called by a compiled body, which take up the form their body had in the loop's run
    // before without comparing it when nothing but forms ran since: their bodies call the pool
    // (which may change code, this body's own among others, or switch tracing on), are left by
    // break, break/return or return, and store into the body's locals (each body is laid out so
    // that the changes made to cells 4 to 6 of a body cannot make a loop endless)
    {"[n /local t]", "t: 0 loop n [t: t + (@N t)] t"},
    {"[n /local t u]", "t: u: 0 while [t < n] [t: t + 1 u: u + (mut @I @K)] u"},
    // while loops whose condition and body run in one form: continue and break out of the body,
    // return from it, a call that changes code or switches tracing on between the two blocks
    {"[n /local t u]", "t: u: 0 while [t < n] [t: t + 1 if t = 2 [continue] u: u + (@N t) if u > 40 [break]] u"},
    {"[n /local t u]", "t: u: 0 while [t < n] [t: t + 1 if t = 3 [return (@N u) + t] u: u + t] u"},
    {"[n /local t u]", "t: u: 0 while [t < n] [t: t + 1 u: u + t if t = 2 [x: x + (mut @I @K)]] u + x"},
    {"[n /local t u]", "t: u: 0 while [t < n] [t: t + 1 u: u + (tr t)] u"},
    {"[n /local t u]", "t: 0 u: n until [t: t + 1 (@N t) t > u] t"},
    // loops whose blocks only store and compute numbers (run by plain rounds once their form
    // runs): a global that other bodies store any value into as an operand, an addition that
    // overflows into a float!, a float! sum, a store into a global that others read
    {"[n /local t u]", "t: u: 0 while [t < n] [t: t + 1 u: u * 3 + t - x] u"},
    {"[n /local t]", "t: 0 loop n [t: t + 1000000000 x: t < 5] t"},
    {"[n /local t u]", "t: 0 u: 0.5 while [t < n] [t: t + 1 u: u * 2 + t] u"},
    {"[n /local t u]", "t: 0 u: 1 repeat i n [u: u + i t: t - u] t"},
    {"[n /local t]", "t: 0 until [t: t + 2 t > n] t"},
    {"[n /local t]", "t: 0 repeat i n [if i > 2 [break/return (@S i - 1) + t] t: t + (tr i)] t"},
    {"[n /local t b]", "t: 0 b: reduce [n 1 2] forall b [t: t + (@N b/1)] t"},
    {"[n /local t u]", "t: u: 0 forever [t: t + 1 if t > n [break] if t = 3 [return @N t]] t"},
    // lit-words and lit-paths: a local's word read back through get, a block of one, a path's
    // length, a library function raising an error named by them
    {"[n /local t]", "t: 'n t: get t either t < 2 [t] [(@S n - 1) + t]"},
    {"[n]", "either n = 0 ['a] [append/only reduce ['p/q 'n] @N n]"},
    {"[n /local t]", "t: 'po/a either n > 2 [(length? t) + (@N n)] [cause-error 'math 'zero-divide []]"},
};
// Comparisons of strings, computed inline in compiled bodies: in conditions, stores and
// arguments, a sort's comparison function, a string against a number (an error), strings made
// from values a callee or a change gives (a float, none, an error's id)
const BodyShape k_text_shapes[] = {
    {"[n /local t]", "t: form n either t < \"3\" [t > \"1\"] [(@N n) = t]"},
    {"[n /local b]", "b: reduce [form n \"3\" \"10\" form @N n] sort/compare b func [a b] [a > b] b/1"},
    {"[n /local t]", "t: form n + x either n > 4 [t < n] [any [t = \"2\" t <> form @N n]]"},
    {"[n /local t]", "t: append copy [] \"b\" <= form n either n < 1 [t] [append t (@S n - 1)]"},
};
// Operators whose right operand is a call (of a pool function, a native, through a path of
// refinements) or any/all, and calls whose arguments are such operators or parens, computed one
// by one: their callees changing code, switching tracing on or returning while the operator or
// the outer call waits, the operator's left operand of any type, one it refuses among them
const BodyShape k_operand_call_shapes[] = {
    {"[n]", "either n < 1 [0] [1 + @S n - 1]"},
    {"[n]", "n * any [if n > 2 [@N n] n + 1]"},
    {"[n]", "either n < 1 [0] [add 1 + any [@S n - 1] @N n]"},
    {"[n /local t]", "t: 0 - all [n > 0 @N n] either t < 0 [t] [n]"},
    {"[n]", "add n + (mut @I @K) @N n"},
    {"[n]", "negate 2 * any [(tr n) @N n]"},
    {"[n]", "either n < 1 [0] [max 1 + @N n 1 + @S n - 1]"},
    {"[n /local t]", "t: 10 - length? copy/part pb n t + any [x 0]"},
    {"[n]", "x: 1 + @N n x * 2"},
    {"[n]", "1 + any [if n > 2 [return n] @N n]"},
    {"[n /local t]", "t: form n t + any [@N n 1]"},
    {"[n]", "either n < 1 [0] [add 0 + (mut @I @K) negate 1 + @S n - 1]"},
    // refinement calls whose arguments are calls: of a native, an action, with an operator on a
    // call, nested in a call's argument
    {"[n /local t]", "t: copy/part skip pb n @N n either t = [] [0] [length? t]"},
    {"[n /local t]", "t: append/dup copy [] @N n 1 + absolute n either n < 1 [t] [append/only t @S n - 1]"},
    {"[n]", "length? find/last/tail reduce [@N n n] mut @I @K"},
    // a native's arguments followed by a word of the next argument, a global and a local, that a
    // change makes an op! (or a function, whose call the argument then is)
    {"[n]", "add n @N 1"},
    {"[n /local t]", "t: :@N add n t n"},
    // left operands other than numbers (money, a date, a pair, a string, one from a word that
    // may hold none), the right operand a call that may raise, return or change code
    {"[n /local t]", "t: make map! [] put t n $1.25 * n + any [select t n @N n] select t n"},
    {"[n]", "1-Jan-2020 + any [if n > 2 [@N n] n]"},
    {"[n]", "2x3 * any [(mut @I @K) @N n]"},
    {"[n /local t]", "t: form n t < form any [@N n n]"},
    {"[n]", "x - all [n > 1 @N n]"},
    // routine calls whose arguments are calls: routines whose frame the walk fills before their
    // arguments (type tests; as-color, each argument computed where the walk computes it, above
    // the frame's slots, and then moved into its slot: the first one then kept; the pool's call
    // in a paren, whatever its arity) and plain ones (_modulo-integer, _rejoin), rt changed
    // between calls to another routine of either kind and to functions; arguments that call the
    // pool, change code or raise
    {"[n]", "either rt reduce [@N n] [n + 1] [n]"},
    {"[n /local t]", "t: as-color length? form (@N n) 1 0 either tuple? t [pick t 1] [n]"},
    {"[n]", "_modulo-integer length? form @N n 1 + absolute n"},
    {"[n]", "if string? form any [(mut @I @K) @S n - 1] [n]"},
    {"[n /local t]", "t: rt @N n either logic? :t [either t [1] [0]] [n]"},
    // a call of nine arguments, the last the pool's call
    {"[n]", "f9 n 1 2 3 4 5 6 n + 1 @N n"},
    // operators called by their actions (/ and or, not computed inline): on a call's result and a
    // paren (a zero divisor, a value they refuse), in a call's argument and a store, after an
    // operator computed inline
    {"[n]", "either n < 1 [0] [(@S n - 1) / 2 + (n or 1)]"},
    {"[n /local t]", "t: n / any [(mut @I @K) @N n] max 1 t or 2"},
    {"[n]", "x: 1 + n / (@N n) x and 7"},
};
// Conditionals whose condition runs code (a call of the pool or of a native over one, any/all,
// a paren, an operator over a paren): the condition's callee changing code, switching tracing
// on, returning or giving a value the conditional or the condition's native refuses; a word after
// the blocks that a change makes an op!
const BodyShape k_condition_shapes[] = {
    {"[n]", "either integer? @N n [either n < 1 [0] [(@S n - 1) + 1]] [n]"},
    {"[n]", "if all [n > 0 @N n] [(@S n - 1) + 1]"},
    {"[n /local t]", "t: @N n unless not integer? t [t + n]"},
    {"[n]", "either (mut @I @K) = 0 [n + 1] [n]"},
    {"[n]", "if @N n [either n < 1 [0] [@S n - 1]]"},
    {"[n]", "either tr n [n] [0]"},
    {"[n]", "if find pb n [return n] n + 1"},
    {"[n]", "if odd? n [n] @N n"},
    {"[n]", "either any [(@N n) > 2 n = 0] [n] [either n < 1 [0] [@S n - 1]]"},
    {"[n /local t]", "either t: @N n [t] [n]"},
    {"[n /local t]", "unless x: t: find pb n [t: n + (mut @I @K)] t"},
    // set-words in the argument of a routine whose frame the walk fills first (a type test): the
    // value a call that changes code or gives unset, two stores, a global's
    {"[n /local t]", "either integer? t: @N n [t + n] [n]"},
    {"[n /local t u]", "if string? t: u: form any [(mut @I @K) @N n] [length? u]"},
    {"[n]", "either none? x: (@N n) [n] [x]"},
    // a loop whose series is a conditional's value (its word taken as it stands), the series
    // made by calls that change code
    {"[n /local t]", "t: 0 foreach v either n > 1 [reduce [n (mut @I @K) @N n]] [[1]] [t: t + v] t"},
};
// Operators made of functions (the library's `//`, and fo, whose function changes the pool's
// code when its right operand is above 2, returns early or refuses a value), their left operand
// a call's result or a paren: in stores, in a call's argument, after another operator, in a
// loop's body; fo redefined (to a native's op!, another function's, a plain value, back) between
// two of its calls in one body's run
const BodyShape k_function_op_shapes[] = {
    {"[n]", "either n < 1 [0] [(@S n - 1) // 3 + (n // 2)]"},
    {"[n /local t]", "t: n fo 2 t: t fo n either t > 2 [t + (@N n)] [t]"},
    {"[n /local t]", "t: (@N n) fo @K t: t + (fset @K) t fo 2"},
    {"[n /local t]", "t: either n > 2 [form n] [n] t: n fo t t + 1"},
    {"[n /local t]", "t: 0 loop n [t: t fo 1 // 7 + (@N t)] t"},
    {"[n]", "add n fo 3 // 5 @N n"},
};
// Blocks done again and again (do of a block, compiled as a loop's body once done before): a
// literal block and collect's body (rebound at each call), their callees changing code (this
// body's own among others), switching tracing on or returning, keep redefined inside the body
const BodyShape k_do_shapes[] = {
    {"[n /local t]", "t: 0 loop 2 [t: t + do [(mut @I @K) + (@N n)]] t"},
    {"[n]", "length? collect [repeat i n [keep @N i if i = 2 [keep/only (mut @I @K)]]]"},
    {"[n /local t]", "t: collect [keep n if n > 1 [keep/only @S n - 1] keep tr n] length? t"},
    {"[n /local b]", "b: [x: x + 1 if x > 3 [return n] @N x] do b do b"},
    {"[n]", "length? collect [keep n keep: :negate keep @N n]"},
};
// A shape of any table, each shape as likely as any other.
const BodyShape* pick_body_shape(World& w) {
    size_t k = size_t(w.below(std::size(k_body_shapes) + std::size(k_text_shapes) + std::size(k_operand_call_shapes) +
                              std::size(k_condition_shapes) + std::size(k_function_op_shapes) + std::size(k_do_shapes)));
    if (k < std::size(k_body_shapes)) return &k_body_shapes[k];
    k -= std::size(k_body_shapes);
    if (k < std::size(k_text_shapes)) return &k_text_shapes[k];
    k -= std::size(k_text_shapes);
    if (k < std::size(k_operand_call_shapes)) return &k_operand_call_shapes[k];
    k -= std::size(k_operand_call_shapes);
    if (k < std::size(k_condition_shapes)) return &k_condition_shapes[k];
    k -= std::size(k_condition_shapes);
    return k < std::size(k_function_op_shapes) ? &k_function_op_shapes[k] : &k_do_shapes[k - std::size(k_function_op_shapes)];
}
// Changes run between calls; a change a body cannot take raises an error, which is let go.
const char* const k_body_changes[] = {
    "poke body-of :@S 2 'n",
    "append body-of :@S [n]",
    "insert body-of :@S [y: 0]",
    "change next body-of :@S '>",
    "append pick body-of :@S 5 [* 2]",
    "poke pick body-of :@S 6 2 '-",
    "insert pick body-of :@S 4 [0 +]",
    "remove back tail body-of :@S",
    "clear pick body-of :@S 4",
    "clear body-of :@S",
    "bind body-of :@S make object! [n: 1]",
    "bind pick body-of :@S 4 make object! [n: 2 x: 3]",
    "@N: func [a b] [a + b]",
    "@N: make op! :add",
    "@N: make op! func [a b] [a - b]",
    "@N: 7",
    "x: 5",
    "x: 2.5",
    "po/b: :@N",
    "po/b: [1 2.5]",
    "pb: make object! [a: 1]",
    "pb: [5 6 z 7]",
    "po: make object! [c: 4 b: [1 2 3] a: 0]",
    "pm: make map! [a 2.5 b [4]]",
    "pm: make map! [b [1 2]]",
    "pm: po",
    "poke body-of :@S 1 to set-path! [po c]",
    "change next first body-of :@S 'c",
    "poke body-of :@S 2 to lit-word! 'n",
    "rt: :string?",
    "rt: :_rejoin",
    "rt: func [v] [block? :v]",
    "rt: :block?",
};

struct FormStats {
    uint64_t calls = 0, deep = 0, endless = 0, settled = 0, made = 0, dropped_stale = 0, collected = 0, moved = 0,
             traced = 0, near_end = 0;
};

// Collection at every allocation (KEL_GC_STRESS=1) is kept for the code under test: the calls,
// changes, redefinitions and collections of the steps. The harness's bookkeeping (loading its
// texts, saving and putting back the pool's code, molding results) pauses it: collections there
// would meet the heap as the next allocation of code under test meets it, and they took most of
// a step's time.
struct StressPaused {
    bool was = g_collector_stress;
    StressPaused() { g_collector_stress = false; }
    ~StressPaused() { g_collector_stress = was; }
};

// The start-up environment, its evaluation entries open to the steps.
class FormModelCheck : public test::EnvironmentTest {
public:
    using EnvironmentTest::run;
    using EnvironmentTest::run_caught;
};

struct FormWorld {
    World& w;
    FormModelCheck& env;
    Rooted pool{make_none()};        // a block of the values the pool's words and helpers hold
    uint32_t syms[POOL] = {};
    uint32_t x_sym = 0, g_sym = 0, cmp_sym = 0;
    std::vector<uint32_t> audited;   // every word whose value the audit looks at
    std::vector<std::string> audited_names;
    FormStats stats;
    uint32_t dive_levels = 0;   // the levels of dive that end in a stack overflow, 0: not yet known

    std::string name(uint32_t i) const { return "p" + std::to_string(i); }
    std::string fill(std::string text, uint32_t self) {
        // a body calls only later names (definition() keeps @N out of the last one's); a change
        // may name any other
        uint32_t next = self + 1 < POOL ? self + 1 + uint32_t(w.below(POOL - 1 - self)) : uint32_t(w.below(POOL - 1));
        for (size_t at; (at = text.find("@S")) != std::string::npos;) text.replace(at, 2, name(self));
        for (size_t at; (at = text.find("@N")) != std::string::npos;) text.replace(at, 2, name(next));
        for (size_t at; (at = text.find("@I")) != std::string::npos;) text.replace(at, 2, std::to_string(w.below(POOL)));
        for (size_t at; (at = text.find("@K")) != std::string::npos;) text.replace(at, 2, std::to_string(1 + w.below(11)));
        for (size_t at; (at = text.find("@E")) != std::string::npos;) text.replace(at, 2, std::to_string(1 + w.below(23)));
        for (size_t at; (at = text.find("@W")) != std::string::npos;) text.replace(at, 2, std::to_string(1 + w.below(12)));
        return text;
    }
    // A definition of pool function i from a random shape (the last one calls no later name).
    std::string definition(uint32_t i) {
        const BodyShape* s;
        do s = pick_body_shape(w);
        while (i + 1 == POOL && std::strstr(s->body, "@N"));
        return name(i) + ": func " + s->spec + " [" + fill(s->body, i) + "]";
    }
    Cell* word_value(uint32_t sym) { return context_value_by_symbol(sym, g_global_context); }
    Cell value_of(uint32_t i) {
        const Cell* v = word_value(syms[i]);
        return v ? *v : make_none();
    }
    // The pool block takes what the words hold now (a value replaced becomes garbage).
    void refresh_pool() {
        for (uint32_t k = 0; k < audited.size(); ++k) {
            const Cell* v = word_value(audited[k]);
            *node_series(series_node(pool.get()))->cell_at(k) = v ? *v : make_none();
        }
    }
    // The source text run as the program's top level: its value, or the error it raised. The
    // text is loaded with collection at every allocation paused (see StressPaused); the value is
    // unrooted, for the caller to take at once.
    Cell eval_text(const std::string& code) {
        Rooted block(make_unset());
        {
            StressPaused paused;
            LexerCall call;
            lexer_scan(block.get(), reinterpret_cast<const uint8_t*>(code.data()), uint32_t(code.size()), call);
        }
        return test::eval_caught(block.get());
    }
    // The harness's own code (saving and putting back the pool's code), run with collection at
    // every allocation paused; an error propagates.
    void bookkeeping(const char* code) {
        StressPaused paused;
        env.run(code);
    }
    // The value of the text, molded (the molding paused as above).
    std::string run_text(const std::string& code) {
        Cell v = eval_text(code);
        StressPaused paused;
        Cell* top = g_stack.top;
        Cell* value = stack_push(&v);
        Cell* buffer = stack_push_slot();
        *buffer = make_unset();
        string_make_at(buffer, 64);
        mold_typed(value, buffer, false, false, false, false, INT32_MAX, 0);
        std::string out = string_utf8(buffer);
        g_stack.top = top;
        return out;
    }
    void run_quiet(const std::string& code) { eval_text("attempt [" + code + "] none"); }
    // Runs code as run_text does (into *out) with a fresh budget of trace events: a body may be
    // handed an argument that makes it work without end (a double recursion from 80), which the
    // budget halts in the traced run. False when it halted. `halt` throws to the catch named
    // console, which the code runs in as at the console's prompt: with no such catch the throw
    // would raise an error, which a call's `try` or a probe's `attempt` takes, and the run would go
    // on past the budget. Under KEL_GC_STRESS=1 every allocation collects and every collection
    // marks the whole stack, so a traced run deep in a recursion costs the square of its depth:
    // the default budget is smaller there.
    bool run_bounded(const std::string& code, std::string* out, uint32_t budget = 0) {
        if (!budget) budget = g_collector_stress ? 20000 : 2000000;
        bookkeeping(("budget/left: " + std::to_string(budget)).c_str());
        *out = run_text("catch/name [" + code + "] 'console");
        StressPaused paused;
        return run_text("budget/left < 0") == "false";
    }
    void audit(bool settled) {
        Series* s = node_series(series_node(pool.get()));
        for (uint32_t k = 0; k < audited.size(); ++k) {
            const char* why = nullptr;
            if (!form_audit(s->cell_at(k), settled, &why))
                w.fail("form audit of " + audited_names[k] + (settled ? " (settled)" : "") + ": " + why);
        }
    }
    // The pool's functions and x as source, for a failure's message.
    std::string source() {
        std::string code = "reduce [";
        for (uint32_t i = 0; i < POOL; ++i) code += " get/any '" + name(i);
        return run_text(code + " get/any 'x get/any 'cmp]");
    }
    Node form_of(uint32_t i) {
        Cell v = value_of(i);
        if (!v.is(T_FUNCTION)) return 0;
        const Cell* st = function_more_cell(&v, MORE_CODE);
        return st->is(T_BLOCK) ? series_node(st) : 0;
    }
};

void form_setup(FormWorld& f) {
    f.env.run(
        "x: 0 g: none hits: 0 po: make object! [a: 1 b: [1 2 3]] pb: [5 6 7] pm: make map! [a 1 b [1 2 3]] rt: :block? "
        "f9: func [a b c d e p q r s] [reduce [a r :s]] "
        "oput: get in make object! [y: 0 put: func [v] [y: v + 1 y]] 'put "
        "hput: get in make object! [y: 0 on-change*: func [w o n] [hits: hits + 1] put: func [v] [y: v * 2 y]] 'put "
        // each trace event spends one of the run's budget; past it the run halts (run_bounded)
        "budget: make object! [left: 0] "
        "traced: func [code] [do/trace code func [e c o v r fr] ["
        "    budget/left: budget/left - 1 if budget/left < 0 [halt] [expr]]] "
        "tr: func [n] [traced [n + 1]] "
        // dive n code: code run under n + 1 levels of calls; dive-levels: the levels of dive that
        // overflow the stack from where a plain run's code starts (one level more is taken by it)
        "dc: 0 dive: func [n code] [dc: dc + 1 either n > 0 [dive n - 1 code] [do code]] "
        "dive-levels: func [] [dc: 0 attempt [dive 100000000 []] dc] "
        // change k of pool function i's code, or its redefinition, or a collection; a body grown
        // long (a recursion changes it at every level, and changes stay) is left as it is
        "mut: func [i k /local w f b] ["
        "    w: pick [p0 p1 p2 p3] i + 1"
        "    if function? set/any 'f get/any w ["
        "        b: body-of :f"
        "        if 300 > length? mold b [attempt [switch k ["
        "            1 [poke b 2 'n] 2 [append b [n]] 3 [change next b '>] 4 [append pick b 5 [* 2]]"
        "            5 [poke pick b 6 2 '-] 6 [remove back tail b] 7 [clear pick b 4]"
        "            8 [insert pick b 4 [0 +]] 9 [set w func [n] [n - 1]] 10 [set w make op! :add]"
        "            11 [recycle] 12 [take/last b] 13 [reverse pick b 4] 14 [swap b next b]"
        "            15 [sort/reverse pick b 4] 16 [bind b make object! [n: 2]] 17 [b/2: 'n] 18 [move b tail b]"
        "            19 [random/seed 3 random pick b 5] 20 [new-line next b true]"
        "            21 [remove-each v pick b 4 [integer? v]] 22 [parse b [to integer! change integer! 7]]"
        "            23 [set-slot-quiet next b 'n]"
        "        ]]]"
        "    ]"
        "    0"
        "] "
        // a comparison function kept across calls, and an edit k of its own body ([if a = 3
        // [cmut ce] a < b] at first), which it makes while a sort or a change handler calls it
        "ce: 0 hk: none "
        "cmp: func [a b] [if a = 3 [cmut ce] a < b] "
        "cmut: func [k /local b] ["
        "    b: body-of :cmp"
        "    if 300 > length? mold b [attempt [switch k ["
        "        1 [poke b 7 '>] 2 [change at b 7 '>] 3 [insert at b 6 [not]] 4 [append b [= false]]"
        "        5 [remove at b 6] 6 [clear at b 7] 7 [take/last b] 8 [reverse at b 6] 9 [swap at b 6 at b 8]"
        "        10 [sort at b 6] 11 [bind b make object! [a: 2]] 12 [b/7: '>] 13 [move at b 8 at b 6]"
        "        14 [random/seed 3 random at b 6] 15 [new-line at b 6 true] 16 [remove-each v at b 6 [word? v]]"
        "        17 [parse b [thru integer! change block! [[]]]] 18 [poke b 4 100] 19 [recycle]"
        "        20 [insert pick b 5 [x: x + 1]] 21 [cmp: func [a b] [a > b]] 22 [clear b]"
        "        23 [set-slot-quiet at b 7 '>]"
        "    ]]]"
        "    0"
        "] "
        "ho: make object! [y: 0 on-change*: func [w o v] [hk: cmp v 3]] "
        // a store k into the word of pool function i by each kind of store (set, a set-word,
        // unset, set-quiet, parse's set, a loop's counter and word, set of a block of words; a
        // function of another arity,
        // an op!, a native, a plain value), or new global words that may move the global
        // context's values (up to 6000 of them, the names then taken again)
        "wst: func [i k /local w] ["
        "    w: pick [p0 p1 p2 p3] i + 1"
        "    attempt [switch k ["
        "        1 [set w func [n] [n + 1]] 2 [set w func [a b] [a - b]] 3 [set w make op! :subtract]"
        "        4 [unset w] 5 [set-quiet w :negate] 6 [parse reduce [:absolute] compose [set (w) skip]]"
        "        7 [do compose [repeat (w) 1 []]] 8 [do compose [foreach (w) reduce [:negate] []]]"
        "        9 [do reduce [to set-word! w func [n] [n * 3]]] 10 [set w 5]"
        "        11 [zg: zg + 1 // 300 repeat j 20 [set to word! rejoin [\"zg\" zg \"-\" j] j]]"
        "        12 [set reduce [w 'zs] reduce [make op! :add zg]]"
        "    ]]"
        "    0"
        "] "
        "zg: 0 wi: wk: 0 wo: make object! [y: 0 on-change*: func [w o v] [wst wi wk]] "
        // an op! made of a function that changes the pool's code (mut) for a right operand above
        // 2, returns early for a left one above 5 and takes integers only; fset k redefines it
        "fo-fn: func [a [integer!] b [integer!]] ["
        "    if a > 5 [return a - b] either b > 2 [(mut a // 4 b // 11 + 1) + a + b] [a + b]"
        "] "
        "fo: make op! :fo-fn "
        "fset: func [k] [switch/default k [1 [fo: make op! :subtract] 2 [fo: make op! func [a b] [a * b]] 3 [fo: 5]]"
        "    [fo: make op! :fo-fn] 0] "
        // the pool's values and code, and putting them back
        "pool-words: [p0 p1 p2 p3 cmp] "
        "save-pool: func [/local s v] ["
        "    s: copy []"
        "    foreach w pool-words ["
        // (a body that holds itself, which copy/deep refuses, emptied: the runs start from that)
        "        append/only s reduce [get/any w either function? set/any 'v get/any w"
        "            [any [attempt [copy/deep body-of :v] (clear body-of :v copy [])]] [none]]"
        "    ]"
        "    s"
        "] "
        "restore-pool: func [s /local v b] ["
        "    foreach w pool-words ["
        "        set/any w first s/1"
        "        if function? set/any 'v first s/1 [b: body-of :v clear b append b copy/deep second s/1]"
        "        s: next s"
        "    ]"
        "]");
    std::string wrappers;
    for (uint32_t i = 0; i < POOL; ++i) {
        // c<i> calls p<i> once: its value, or [error id] for an error it raised
        wrappers += " c" + std::to_string(i) + ": func [k /local v] [either error? set/any 'v try [" + f.name(i) +
                    " k] [reduce ['error v/id]] [get/any 'v]]";
        wrappers += " " + f.definition(i);
    }
    f.env.run(wrappers.c_str());
    for (uint32_t i = 0; i < POOL; ++i) f.audited_names.push_back(f.name(i));
    for (uint32_t i = 0; i < POOL; ++i) f.audited_names.push_back("c" + std::to_string(i));
    f.audited_names.push_back("tr");
    f.audited_names.push_back("oput");
    f.audited_names.push_back("hput");
    f.audited_names.push_back("traced");
    f.audited_names.push_back("cmp");
    f.audited_names.push_back("fo-fn");
    for (const std::string& n : f.audited_names) f.audited.push_back(symbol_make(n.c_str()));
    for (uint32_t i = 0; i < POOL; ++i) f.syms[i] = f.audited[i];
    f.x_sym = symbol_make("x");
    f.g_sym = symbol_make("g");
    f.cmp_sym = symbol_make("cmp");
    f.pool.value = make_series(T_BLOCK, alloc_cells(f.audited.size()));
    Series* s = node_series(series_node(f.pool.get()));
    for (uint32_t k = 0; k < f.audited.size(); ++k) *s->cell_at(k) = make_none();
    s->tail = s->head + uint32_t(f.audited.size() * sizeof(Cell));
    f.refresh_pool();
}

// The pool's values and, deep, the blocks and parens of their bodies, byte for byte: a cell holds
// its binding, which `equal?` does not look at.
struct PoolImage {
    struct Image {
        Node node;
        uint32_t head, tail;
        std::vector<uint8_t> bytes;
        bool operator==(const Image&) const = default;
    };
    std::vector<Image> series;
    std::vector<uint8_t> values;
    uint32_t compactions = g_node_compactions;

    explicit PoolImage(FormWorld& f) {
        std::set<Node> seen;
        std::vector<std::pair<Node, bool>> work;
        auto reach = [&](const Cell* c) {
            // paths too: a body change may append to a path in place (`po/a` grown to `po/a/*/2`),
            // and texts, whose cells are not followed (`append pick b 5 [* 2]` on a string there)
            bool held = c->is(T_BLOCK) || c->is(T_PAREN) || c->is(T_PATH) || c->is(T_LIT_PATH) ||
                        c->is(T_SET_PATH) || c->is(T_GET_PATH);
            bool text = is_any_string(c->type()) || c->is(T_BINARY);
            if ((held || text) && seen.insert(series_node(c)).second) work.push_back({series_node(c), held});
        };
        // the pool's functions and the comparison function kept across calls (cmp), which edits
        // its own body
        for (uint32_t i = 0; i <= POOL; ++i) {
            const Cell* w = f.word_value(i < POOL ? f.syms[i] : f.cmp_sym);
            Cell v = w ? *w : make_none();
            values.insert(values.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v + 1));
            if (v.is(T_FUNCTION)) reach(function_more_cell(&v, MORE_BODY));
        }
        while (!work.empty()) {
            auto [n, cells] = work.back();
            work.pop_back();
            Series* s = node_series(n);
            series.push_back({n, s->head, s->tail, std::vector<uint8_t>(s->data(), s->data() + s->tail)});
            if (cells)
                for (uint32_t k = 0; k < s->length(); ++k) reach(s->cell_at(k));
        }
    }
    bool operator==(const PoolImage&) const = default;
};

// Calls p<i> with k, one to three times in a row, and compares each result with the same call
// under do/trace. Right after a plain call whose outermost run was the function's form (the
// form in place before and after, the call returning normally) the audit is settled.
void form_compare(FormWorld& f, uint32_t i, const std::string& call, bool may_settle);
void form_op_call(FormWorld& f) {
    uint32_t i = uint32_t(f.w.below(POOL));
    uint32_t k = uint32_t(f.w.below(7));
    form_compare(f, i, "c" + std::to_string(i) + " " + std::to_string(k), true);
}

// Runs the code `call` (of pool function i) one to three times in a row, each compared with the
// same code under do/trace; may_settle: the code is a call of c<i>, after which the audit may be
// settled (see form_op_call).
// What a run of pool code starts from, kept to start each following run from the same. Bodies set
// and read the globals x and g, and may change code as they run: each run starts from the same x
// (a scalar), the same g (a value an op! there, before the store into g, takes as its left
// operand), the same fo (which fset redefines) and the same code; so do the object, block and map
// that path bodies store into and read from (a changed body may read po/a before it stores it, a
// body may read m/a of pm before another stores into it through a block holding pm): the same
// values, their fields and contents.
struct RunStart {
    FormWorld& f;
    Cell x;
    Rooted g;
    PoolImage start;
    explicit RunStart(FormWorld& w)
        : f(w), x(*w.word_value(w.x_sym)), g(*w.word_value(w.g_sym)), start((save(w), PoolImage(w))) {}
    static void save(FormWorld& w) {
        // (a block that holds itself, which copy/deep refuses, in po, pb or pm: its holder emptied,
        // or po's fields set to none, before the first run, so that every run starts from that)
        w.bookkeeping("saved-pool: save-pool saved-po: :po saved-pb: :pb saved-pm: :pm saved-fo: :fo "
                      "saved-po-fields: either object? :po [any [attempt [copy/deep values-of po] (set po none values-of po)]] [none] "
                      "saved-pb-items: either series? :pb [any [attempt [copy/deep pb] (clear pb copy [])]] [none] "
                      "saved-pm-body: either map? :pm [any [attempt [copy/deep body-of pm] (clear pm copy [])]] [none] "
                      "saved-globals: reduce [wi wk ce hk]");
    }
    // Before a run: the code only when a run changed it (so that forms stay in use otherwise), x,
    // g, po, pb and pm always, and the globals the shapes set before they use them (a body's edit
    // can move the store after the use, which then reads what the run before left there).
    void put_back() {
        if (!(PoolImage(f) == start)) {
            f.bookkeeping("restore-pool saved-pool");
            start = PoolImage(f);
        }
        // (C++ stores into the global context: counted as every such store is)
        context_store(f.word_value(f.x_sym), x);
        context_store(f.word_value(f.g_sym), *g.get());
        f.bookkeeping("fo: :saved-fo po: :saved-po if object? :po [set/any po copy/deep saved-po-fields] "
                      "pm: :saved-pm if map? :pm [clear pm extend pm copy/deep saved-pm-body] "
                      "pb: :saved-pb if series? :pb [change/part pb copy/deep saved-pb-items tail pb] "
                      "set [wi wk ce hk] saved-globals");
    }
    void end() { f.bookkeeping("saved-pool: none"); }
};

void form_compare(FormWorld& f, uint32_t i, const std::string& call, bool may_settle) {
    RunStart start(f);
    // A run that overflowed the stack ended (or, where the overflow was caught, went on) where the
    // depth it reached took it: a traced call opens more frames than a plain one, and the native
    // stack's guard is reached at a depth of its own in each build, so such runs are not compared.
    uint64_t overflows = g_stack_overflows;
    std::string want;
    if (!f.run_bounded("reduce [traced [" + call + "]]", &want)) {
        // a call without end is not run plainly
        f.stats.endless++;
        start.put_back();
        start.end();
        return;
    }
    bool want_deep = g_stack_overflows != overflows;
    for (uint64_t r = 0, n = 1 + f.w.below(3); r < n; ++r) {
        start.put_back();
        // the form is held through the call: if it is dropped and another made, the new one
        // cannot take its node
        Node before = f.form_of(i);
        Rooted held(before ? make_series(T_BLOCK, before) : make_none());
        // now and then the run starts near the stack's end, where a form may find no room for its
        // run and the walk takes its code (the traced run's result is the same at any depth)
        std::string plain = "reduce [" + call + "]";
        bool near_end = !g_collector_stress && f.w.chance(10);
        if (near_end) {
            if (!f.dive_levels) {
                std::string levels;
                f.run_bounded("reduce [dive-levels]", &levels);
                f.dive_levels = uint32_t(std::strtoul(levels.c_str() + 1, nullptr, 10));
                if (f.dive_levels < 100) f.w.fail("the stack overflowed after " + levels + " levels of dive");
            }
            plain = "reduce [dive " + std::to_string(f.dive_levels - 1 - f.w.below(40)) + " [" + call + "]]";
            f.stats.near_end++;
        }
        overflows = g_stack_overflows;
        std::string got;
        bool ended = f.run_bounded(plain, &got);
        f.stats.calls++;
        if (!ended) f.stats.endless++;
        else if (want_deep || g_stack_overflows != overflows) f.stats.deep++;
        else if (got != want) f.w.fail(call + " gave " + got + ", under do/trace " + want + "; the pool: " + f.source());
        Node after = f.form_of(i);
        bool normal = ended && got.rfind("[[error", 0) != 0;
        if (after && !before) f.stats.made++;
        if (before && !after) f.stats.dropped_stale++;
        f.refresh_pool();
        bool settled = may_settle && !near_end && before && before == after && normal;
        f.stats.settled += settled;
        f.audit(settled);
    }
    start.end();
}

// A change of p<i>'s code or of a callee's value; a body grown long is left as it is.
void form_op_change(FormWorld& f) {
    uint32_t i = uint32_t(f.w.below(POOL));
    std::string change = f.fill(k_body_changes[f.w.below(std::size(k_body_changes))], i);
    f.run_quiet("if 300 > length? mold body-of :" + f.name(i) + " [" + change + "]");
}

void form_op_redefine(FormWorld& f) {
    f.run_quiet(f.definition(uint32_t(f.w.below(POOL))));
}

// A changed or new body under do/trace, then a call of it under do/trace and plainly.
void form_op_traced_change(FormWorld& f) {
    uint32_t i = uint32_t(f.w.below(POOL));
    std::string change = f.w.chance(50) ? f.definition(i) : f.fill(k_body_changes[f.w.below(std::size(k_body_changes))], i);
    std::string ignored;
    f.run_bounded("attempt [traced [" + change + "]] none", &ignored);
    f.stats.traced++;
}

// The way from a global word's value to node `target` along the references the collector marks
// (a block's cells, a word's context, a context's values and owner cell, a function's context,
// spec and more block, an object's context), one step a line, for a failure's message.
std::string held_from_globals(Node target) {
    struct Step {
        Node from;        // 0: a global's value
        uint32_t index;   // the global's index, or the cell's in `from`
        const char* via;  // the payload word the reference is in
        TypeId type;
    };
    std::map<Node, Step> how;
    std::vector<Node> work;
    auto follow = [&](const Cell* c, Node from, uint32_t index) {
        auto edge = [&](Node n, const char* via) {
            if (n && node_frame_of(n) && node_slot_used(n) && how.emplace(n, Step{from, index, via, c->type()}).second)
                work.push_back(n);
        };
        switch (c->type()) {
        case T_BLOCK: case T_PAREN: case T_PATH: case T_LIT_PATH: case T_SET_PATH: case T_GET_PATH:
        case T_HASH: case T_MAP:
            edge(c->data2, "series");
            break;
        case T_WORD: case T_SET_WORD: case T_LIT_WORD: case T_GET_WORD: case T_REFINEMENT:
            edge(c->data1, "context");
            break;
        case T_FUNCTION: case T_ROUTINE:
            edge(c->data1, "context");
            [[fallthrough]];
        case T_NATIVE: case T_ACTION: case T_OP:
            edge(c->data2, "spec");
            edge(c->data3, "more block");
            break;
        case T_OBJECT: case T_ERROR: case T_PORT:
            edge(c->data1, "context");
            break;
        default:
            break;
        }
    };
    for (uint32_t i = 0; i < context_word_count(g_global_context); ++i)
        follow(context_value_at(g_global_context, i), 0, i);
    for (size_t next = 0; next < work.size() && !how.count(target); ++next) {
        Node n = work[next];
        Series* s = node_series(n);
        if (s->unit() != 16) continue;
        Cell* first = s->cells();
        Cell* last = s->cell_tail();
        if (s->size >= 2 * sizeof(Cell) && reinterpret_cast<Cell*>(s->data())->is(T_CONTEXT)) {
            // a context: its values (unless they live on the data stack) and its owner cell
            Cell* ctx = reinterpret_cast<Cell*>(s->data());
            if (!(ctx->header & CELL_CTX_ON_STACK) && ctx->data2 && node_slot_used(ctx->data2) &&
                how.emplace(ctx->data2, Step{n, 0, "values", T_CONTEXT}).second)
                work.push_back(ctx->data2);
            first = ctx + 1;
            last = ctx + 2;
        }
        for (Cell* c = first; c < last; ++c) follow(c, n, uint32_t(c - s->cells()));
    }
    if (!how.count(target)) return " by no global";
    std::vector<std::string> lines;
    for (Node n = target;;) {
        const Step& step = how.at(n);
        std::string line = std::string(type_name(step.type)) + " " + step.via + " -> node " + std::to_string(n);
        if (!step.from) {
            uint32_t length = 0;
            const uint8_t* name =
                symbol_name(word_symbol(context_word_at(g_global_context, step.index)), &length);
            lines.push_back("global " + std::string(reinterpret_cast<const char*>(name), length) + ": " + line);
            break;
        }
        lines.push_back("node " + std::to_string(step.from) + " cell " + std::to_string(step.index) + ": " + line);
        n = step.from;
    }
    std::string out;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) out += "\n  " + *it;
    return out;
}

// Drops a function from the pool: once nothing holds it, a collection frees its more block and
// its form, unless the cycle moved nodes (a live node may then take a freed slot).
void form_op_drop(FormWorld& f) {
    uint32_t i = uint32_t(f.w.below(POOL));
    // the globals bodies and changes store values into, as the setup made them: functions among
    // them, and blocks of a body that a call gave (a body that ends in a block gives it, and its
    // caller may store it into x), whose words bound to the function's context hold the function
    // through the context's owner cell (`context?` of such a word gives the function); y, stored
    // by a `y: 0` a change inserts, which a later edit may move before a word of the body, and
    // v, a loop word of the edits (remove-each)
    f.bookkeeping("x: 0 g: none po: make object! [a: 1 b: [1 2 3]] pb: [5 6 7] pm: make map! [a 1 b [1 2 3]] "
                  "y: v: none saved-po: saved-pb: saved-pm: saved-po-fields: saved-pb-items: saved-pm-body: none");   // a call's copies
    Cell v = f.value_of(i);
    if (!v.is(T_FUNCTION)) return;
    Node more = fn_more(&v), form = f.form_of(i);
    Node head = form ? series_node(node_series(form)->cells()) : 0;
    context_store(f.word_value(f.syms[i]), make_none());
    f.refresh_pool();
    uint32_t moved = g_node_compactions;
    collector_cycle();
    if (g_node_compactions != moved) return;
    for (Node n : {more, form, head})
        if (n && node_slot_used(n))
            f.w.expect(false, "a dropped function's more block or form outlived a collection (p" + std::to_string(i) +
                                  "; the pool: " + f.source() + "; node " + std::to_string(n) + " (more " +
                                  std::to_string(more) + ", form " + std::to_string(form) + ", head " +
                                  std::to_string(head) + ") held:" + held_from_globals(n) + ")");
    f.stats.collected += form != 0;
}

void form_op_recycle(FormWorld& f) { f.run_quiet("recycle"); }

// Loops of the program's top level whose bodies (compiled once the loop has turned once) call the
// pool's functions through c<i>, store into globals and objects, change a pool function's code
// (mut) or the loop's own body while they run, and leave rounds by continue, break and throw; inner
// loops run again.
const char* const k_loop_shapes[] = {
    "r: copy [] foreach v [@K 1 @K 2] [append r c@I v] r",
    "r: copy [] repeat i @K [append r c@I i if i = 2 [mut @I @K]] r",
    "r: copy [] loop 4 [x: x + 1 append r c@I x] r",
    "b: [3 1 2] r: copy [] forall b [append r c@I b/1] r",
    "n: 0 r: copy [] while [n < 4] [n: n + 1 append r c@I n] r",
    "n: 0 r: copy [] until [n: n + 1 append r c@I n n >= @K] r",
    "r: copy [] b: [append r c@I v if v = 2 [append b [append r v * 10]]] foreach v [1 2 3 4] b r",
    "r: copy [] foreach v [1 2 3 4 5] [if v = 2 [continue] if v = 4 [break] append r c@I v] r",
    "catch [foreach v [1 2 3 4] [if v = @K [throw c@I v] po/a: v]]",
    "r: copy [] foreach [k v] make map! [a 1 b 2 c 3] [append r (c@I v) + (oput v)] r",
    "r: copy [] foreach f reduce [:c@I :negate :c@I] [append r f 2] r",
    "r: copy [] loop 3 [append r c@I 1 mut @I @K] r",
    "r: copy [] foreach v [1 2 3] [x: v append r c@I get 'x if v = 2 [mut @I @K]] r",
    // an inner loop run again takes up its body's form: the body changed between its runs
    "r: copy [] loop 3 [foreach v [1 2] [append r c@I v]] r",
    "r: copy [] b: [append r c@I v] loop 3 [foreach v [1 2] b change back tail b [v + @K]] r",
    // loops inside a compiled function, called again
    "lf: func [b /local s] [s: 0 foreach v b [s: s + c@I v if v = 2 [mut @I @K]] s] reduce [lf [1 2 3] lf [2 1] lf []]",
    "lf: func [n /local r] [r: copy [] repeat i n [foreach [a b] [1 2 3 4] [if a = 3 [break] append r c@I a + i]] r] reduce [lf 2 lf 3]",
    // case in loop bodies: type tests of the items, a branch that changes code or breaks
    "r: copy [] foreach v [1 [2] \"a\" 3 4] [case [block? v [append r c@I 2] string? v [mut @I @K] v > @K [break] true [append r v]]] r",
    "lf: func [b /local r] [r: 0 foreach v b [r: r + case [integer? v [c@I v] true [0]]] r] reduce [lf [1 a 2] lf [@K]]",
    // a compiled function running a loop body again after a walked round (its single round,
    // never compiled) changed that body or a function it calls and left by break or continue,
    // or after calls of natives that change nothing (max)
    "lf: func [s b] [r: copy [] foreach v s b foreach q [1] [poke b 4 @K break] foreach v s b r] "
    "reduce [lf [1 2] copy/deep [append r c@I v] lf [3 4] copy/deep [append r c@I v]]",
    "lf: func [s /local r] [r: copy [] foreach v s [append r c@I v] foreach q [1] [mut @I @K continue] "
    "foreach v s [append r c@I v] r] reduce [lf [1 2] lf [3]]",
    "lf: func [b /local s] [s: 0 foreach v b [s: max s c@I v] s: max s @K foreach v b [s: min s c@I v] s] "
    "reduce [lf [1 2 3] lf [2] lf []]",
    // appends in loop bodies: to a block whose owner's deep-change handler changes code, and by an
    // open refinement call (an argument that is a call) next to a change of code
    "ob: make object! [b: copy [] on-deep-change*: func [o w t a v i p] [if 2 = length? b [mut @I @K]]] "
    "r: copy [] loop 4 [append ob/b 1 append r c@I 1] r",
    "r: copy [] foreach v [1 2 3] [append/only r reduce [c@I v] if v = 2 [mut @I @K]] r",
    // rounds that run forms and calm natives only, one after another in one run of their body
    // (the loop's step between them made there): left by break, return or an error, the pool
    // function changed in one of them, the round's value tested by until
    "s: 0 foreach v [1 2 3 4 5] [s: s + c@I v if v = @K [break]] s",
    "s: 0 repeat i 6 [s: s + c@I i if i = 3 [mut @I @K]] s",
    "s: 0 n: 0 until [n: n + 1 s: s + c@I n n >= @K] s",
    "s: 0 forever [s: s + 1 if s > @K [break] c@I s] s",
    "lf: func [n /local s] [s: 0 loop n [s: s + 1 if s = 4 [return c@I s]] s] reduce [lf 3 lf @K]",
    // apply, bind and make of an empty block called by compiled bodies, which enter the applied
    // function or count the call as running nothing: the pool function changed between applies
    // and between keeps of a collect, a block bound to one object and another between its dos
    "lf: func [n /local r] [r: make block! 4 repeat i n [append r apply :c@I [:i] if i = 2 [mut @I @K]] r] "
    "reduce [lf 3 lf 3]",
    "ob: reduce [make object! [v: 1] make object! [v: @K]] b: [c@I v] lf: func [o] [bind b o do b] "
    "reduce [lf ob/1 lf ob/2 lf ob/1 lf ob/2]",
    "lf: func [n] [collect [repeat i n [keep c@I i if i = 2 [mut @I @K]]]] reduce [lf 3 lf 2 lf 3]",
};

// One of `shapes` over a random pool function, compared with the same code under do/trace as a
// call is: its value, or its error's id, near and where (its stack position differs under
// do/trace); then what the code left in the globals it set (a pool function among them) goes, as
// a call's values do: `globals` set to none.
template <size_t N>
void form_compare_shape(FormWorld& f, const char* const (&shapes)[N], const char* globals) {
    uint32_t i = uint32_t(f.w.below(POOL));
    std::string code = shapes[f.w.below(N)];
    for (size_t at; (at = code.find("@I")) != std::string::npos;) code.replace(at, 2, std::to_string(i));
    form_compare(f, i, "either error? set/any 'le try [" + f.fill(code, i) + "] [reduce [le/id le/near le/where]] [get/any 'le]",
                 false);
    f.bookkeeping(globals);
}

// One of the loops above.
void form_op_loop(FormWorld& f) { form_compare_shape(f, k_loop_shapes, "le: f: lf: r: b: ob: none"); }

// Refinement calls of functions, through a path or by the word alone, from compiled bodies (lf
// calls rf, or rf itself in its recursion, once the caller is compiled): refinements on and off
// in any order, the callee calling the pool through c<i>, changing code (mut) or switching
// tracing on, redefined by its own call or between calls to a function of another spec or a
// native, the caller's path changed in place, an argument the callee refuses, a path through an
// object, a refinement call in a loop's body.
const char* const k_refine_shapes[] = {
    "rf: func [a /only b /part c d /local z] [z: c@I a if only [z: reduce [z b]] if part [z: reduce [z c d]] z] "
    "lf: func [n] [reduce [rf/part/only n n + 1 2 3 rf/only/part n 1 2 3 rf n]] reduce [lf 1 lf 2 lf @K]",
    "rf: func [a /only b] [either only [reduce [b c@I a]] [a]] lf: func [n] [rf/only n @K] r: reduce [lf 1 lf 2] "
    "rf: func [a /x /only b] [reduce [a b x]] append r reduce [lf 3 lf 4] rf: func [a /only b c] [a] "
    "append r either error? e: try [lf 5] [e/id] [e] r",
    "rf: func [a /only b /part c] [reduce [a b c]] lf: func [n] [rf/only n 1] r: reduce [lf 1 lf 2] "
    "poke first body-of :lf 2 'part append r reduce [lf 3 lf 4] poke first body-of :lf 2 'none "
    "append r either error? e: try [lf 5] [e/id] [e] r",
    "rf: func [n /acc a] [either n < 1 [reduce [a c@I n]] [rf/acc n - 1 a + n]] reduce [rf/acc @K 0 rf/acc @K 1 rf/acc 3 2]",
    "rf: func [a [integer!] /with b [integer!]] [a + b] lf: func [n m] [rf/with n m] r: c@I 1 reduce [lf 1 2 lf 2 3 lf 3 r]",
    "rf: func [a /only b] [mut @I @K reduce [a b c@I a]] lf: func [n] [rf/only n 1] reduce [lf 1 lf 2 lf 3]",
    "rf: func [a /only b] [rf: func [a /only b] [reduce [b a c@I a]] a + b] lf: func [n] [rf/only n 2] reduce [lf 1 lf 2 lf 3]",
    "o: make object! [f: func [a /only b] [reduce [a b c@I a]]] lf: func [n] [o/f/only n 2] reduce [lf 1 lf 2 lf @K]",
    "rf: func [a /only b] [reduce [a b c@I a]] lf: func [n /local r] [r: copy [] foreach v [1 2 3] [append r rf/only v n] r] "
    "reduce [lf 1 lf 2 lf 3]",
    "rf: func [a /only b] [reduce [a b]] lf: func [n] [rf/only n n + 1] r: reduce [lf 1 lf 2] rf: :append "
    "append r either error? e: try [lf 3] [e/id] [e] r",
    "rf: func [a /only b] [(tr a) + b + c@I a] lf: func [n] [rf/only n 1] reduce [lf 1 lf 2 lf @K]",
    // arguments that are calls (computed one by one): a callee that changes code, switches tracing on
    // or redefines rf while the arguments are taken, one the callee refuses
    "rf: func [a /only b /part c d] [reduce [a b c d]] lf: func [n] [rf/part/only c@I n mut @I @K n + c@I n 1 + c@I n] "
    "reduce [lf 1 lf 2 lf @K]",
    "rf: func [a /only b] [reduce [b a]] lf: func [n] [rf/only tr n c@I n] reduce [lf 1 lf 2 lf @K]",
    // set-words in arguments computed one by one: stores of a call's value and of one that changes code
    "rf: func [a /only b] [reduce [a b]] lf: func [n /local t u] [reduce [rf/only t: c@I n u: mut @I @K t u]] "
    "reduce [lf 1 lf 2 lf @K]",
    "rf: func [a /only b] [reduce [a b]] lf: func [n] [rf/only n do [rf: func [a /only b] [b] n]] reduce [lf 1 lf 2 lf 3]",
    "rf: func [a [integer!] /only b [integer!]] [a + b] lf: func [n] [rf/only c@I n c@I n] reduce [lf 1 lf 2 lf @K]",
    // a callee with locals never called when its caller is compiled (its locals none at each call)
    "rf: func [a /local t] [t: any [t 0] t + c@I a] lf: func [n] [either n < 2 [n] [rf n]] reduce [lf 1 lf 0 lf 3 lf 4 lf @K]",
    // calls by the word alone (no refinement given): the callee's refinements and their
    // arguments as the walk leaves them, a refinement's argument stored, the callee redefined
    // between calls (no refinements, another arity, a native) or by its own call, changing code
    // or switching tracing on while its arguments are taken, the call an operator's operand or
    // another call's argument, in a loop's body, recursion, keep in collect
    "rf: func [a /only b /part c d /local z] [z: c@I a reduce [a only b part c d z]] lf: func [n] [reduce [rf n rf n + 1]] "
    "reduce [lf 1 lf 2 lf @K]",
    "rf: func [a /with b] [b: any [b c@I a] a + b] lf: func [n] [rf n] r: reduce [lf 1 lf 2] rf: func [a] [a * 10] "
    "append r reduce [lf 3 lf 4] rf: func [a b /x] [a] append r either error? e: try [lf 5] [e/id] [e] rf: :negate "
    "append r lf 6 r",
    "rf: func [a /only b] [mut @I @K rf: func [a /x] [reduce [x a c@I a]] a] lf: func [n] [rf n] reduce [lf 1 lf 2 lf @K]",
    "rf: func [a b /only c] [reduce [a b c]] lf: func [n] [rf tr n mut @I @K c@I n] reduce [lf 1 lf 2 lf @K]",
    "rf: func [a /only b] [a * 2] lf: func [n] [1 + negate rf c@I n] reduce [lf 1 lf 2 lf @K]",
    "rf: func [a [integer!] /only b] [a * 2] r: copy [] foreach v [1 2 @K \"s\" 3] [append r rf c@I v] r",
    "rf: func [n /acc a] [either n < 1 [c@I any [a 0]] [n + rf n - 1]] reduce [rf @K rf 3 rf 5]",
    "lf: func [n] [collect [repeat v n [keep c@I v]]] reduce [lf 1 lf 2 lf @K]",
    // a callee whose spec has a return entry (no frame slot: what follows it one slot lower),
    // before the refinements or after one's argument, redefined with and without it, an argument
    // it refuses
    "rf: func [a return: [block!] /only b /part c d /local z] [z: c@I a reduce [a only b part c d z]] "
    "lf: func [n] [reduce [rf n rf/part/only n 1 2 3 rf/only n c@I n]] reduce [lf 1 lf 2 lf @K]",
    "rf: func [a /only b return: [integer!] /part c] [a + any [b 0] + any [c 0] + c@I a] lf: func [n] [rf/part/only n 1 2] "
    "r: reduce [lf 1 lf 2] rf: func [a /only b /part c] [reduce [a b c]] append r reduce [lf 3] "
    "rf: func [a return: [block!] /part c /only b] [reduce [c b a]] append r reduce [lf 4 lf @K] r",
    "rf: func [a [integer!] return: [integer!] /only b] [mut @I @K a * c@I a] lf: func [n] [1 + rf c@I n] "
    "r: copy [] foreach v [1 2 @K \"s\"] [append r either error? e: try [lf v] [e/id] [e]] r",
    // open calls (an argument that is a call) of functions with and without refinements, whose
    // bodies the caller's run runs: left by return or exit, a collection inside, the callee
    // changing code or redefining itself, an error inside
    "rf: func [a /only b] [if a > 1 [return reduce [b a]] c@I a] lf: func [n /local r] [r: copy [] repeat i n "
    "[append/only r rf/only c@I i i append/only r rf c@I i] r] reduce [lf 2 lf @K]",
    "rf: func [a] [if a = 2 [exit] c@I a] lf: func [n /local r] [r: copy [] repeat i n [append/only r rf c@I i] r] "
    "reduce [lf 3 lf @K]",
    "rf: func [a /only b] [recycle mut @I @K reduce [b c@I a]] lf: func [n] [collect [repeat i n [keep/only rf/only "
    "c@I i i keep rf c@I i]]] reduce [lf 2 lf @K]",
    "rf: func [a] [rf: func [a] [a / 0] c@I a] lf: func [n] [reduce [rf c@I n rf c@I n]] r: reduce [lf 1] append r lf @K",
};

// One of the refinement calls above.
void form_op_refine(FormWorld& f) { form_compare_shape(f, k_refine_shapes, "le: rf: lf: o: r: e: none"); }

// Forms made in a fresh node frame that garbage fills: once the garbage goes, collections move
// the frame's nodes out (renumbering them, the forms' included), and the pool's calls give what
// the walk gives. Too slow under KEL_GC_STRESS=1 (every allocation collects), so not run there.
void form_op_move(FormWorld& f) {
    if (g_collector_stress) return;
    {
        uint32_t i = uint32_t(f.w.below(POOL));
        std::string c = " c" + std::to_string(i) + " 3";
        std::string code = f.definition(i) + c + c + c, probe;
        // the calls run plainly only when they end within the budget of trace events without
        // overflowing the stack (a plain run goes deeper, and a double recursion's work grows
        // with the depth), the plain run starting from what the traced one started from
        RunStart start(f);
        uint64_t overflows = g_stack_overflows;
        bool ends = f.run_bounded("attempt [traced [" + code + "]] none", &probe) && g_stack_overflows == overflows;
        f.stats.endless += !ends;
        start.put_back();
        start.end();
        Rooted garbage(make_series(T_BLOCK, alloc_cells(NODES_PER_FRAME + 16)));
        NodeFrame* last = g_memory.node_last;
        while (g_memory.node_last == last) block_append(series_node(garbage.get()), make_series(T_STRING, alloc_bytes(16)));
        if (ends) f.run_quiet(code);
        f.refresh_pool();
    }
    uint32_t before = g_node_compactions;
    for (int n = 0; n < 8 && g_node_compactions == before; ++n) collector_cycle();
    f.stats.moved += g_node_compactions != before;
    f.audit(false);
    for (uint32_t i = 0; i < POOL; ++i) form_op_call(f);
}

// Loop and function bodies that call parse: rule parens that call the pool, change a pool
// function's code (mut) or the loop's own body, redefine the function the body calls, make a
// word the body calls a function, leave by throw or an error; words stored by copy and set; a
// parse that fails.
const char* const k_parse_shapes[] = {
    "r: copy [] foreach s [\"a-1\" \"bb-2\" \"c-3\"] [parse s [copy pk to \"-\" skip copy pd to end (if pd = \"2\" [mut @I @K])] "
    "append r reduce [pk c@I length? pk]] r",
    "pn: 0 r: copy [] b: [pn: pn + 1 parse \"ab\" [skip (if pn = 2 [change back tail b [pn * @K]])] append r c@I pn * 1] "
    "loop 4 b r",
    "rf: :c@I r: copy [] loop 4 [parse \"x\" [skip (if 2 = length? r [rf: func [v] [v * @K]])] append r rf 3] r",
    "g: 5 r: copy [] pn: 0 loop 4 [pn: pn + 1 px: g 6 append r px if pn = 2 [parse reduce [:c@I] [set g skip]]] r",
    "catch [r: copy [] foreach v [1 2 3 4] [parse \"a\" [skip (if v = @K [throw c@I v])] append r v] r]",
    "r: copy [] foreach v [1 2 3] [append r parse \"ab\" [\"a\" (if v = 3 [c@I none]) \"c\"]] r",
    "r: copy [] foreach v [[1 x] [2 y] [3 z]] [parse v [set pk integer! set pd word!] append r reduce [pd c@I pk]] r",
    "lf: func [s /local k] [parse s [copy k to end (mut @I @K)] c@I length? k] reduce [lf \"ab\" lf \"abc\" lf \"\"]",
};

// One of the parse calls above.
void form_op_parse(FormWorld& f) { form_compare_shape(f, k_parse_shapes, "le: r: b: g: rf: lf: pk: pd: pn: px: none"); }

// Loop bodies that change text in place (lowercase, uppercase, which the form calls as ones that
// run no code): over split of lowercase nested in foreach's argument, and a text owned by an
// object whose deep-change handler changes a pool function's code (mut) or the loop's own body,
// or redefines the function the body calls.
const char* const k_case_change_shapes[] = {
    "r: copy [] foreach s [\"A b\" \"c D e\" \"F\"] [foreach w split lowercase s \" \" [append r c@I length? w]] r",
    "tob: make object! [t: copy \"aB\" on-deep-change*: func [o w t a v i p] [mut @I @K]] r: copy [] "
    "loop 4 [uppercase tob/t append r c@I 1] r",
    "pn: 0 tob: make object! [t: copy \"x\" on-deep-change*: func [o w t a v i p] [pn: pn + 1 "
    "if pn = 2 [change back tail b [pn * @K]]]] r: copy [] b: [lowercase tob/t append r c@I pn * 1] loop 4 b r",
    "rf: :c@I r: copy [] tob: make object! [t: copy \"x\" on-deep-change*: func [o w t a v i p] "
    "[if 2 = length? r [rf: func [v] [v * @K]]]] loop 4 [lowercase tob/t append r rf 3] r",
};

// One of the case changes above.
void form_op_case_change(FormWorld& f) { form_compare_shape(f, k_case_change_shapes, "le: r: b: rf: tob: pn: none"); }

// Blocks reduced again and again (by a loop, a function called again, rejoin): values of calls
// into the pool, conditionals and parens, a call that changes a pool function's code (mut), an
// expression that grows or changes the block under way, a callee word redefined between reduces,
// break, continue, return and throw out of an expression, an error (near and where), reduce/into
// at a series' tail, its head and into a block of the code itself.
const char* const k_reduce_shapes[] = {
    "r: copy [] foreach v [1 2 @K 3] [append/only r reduce [v c@I v either v > 2 [c@I v + 1] [(v * 2)] none]] r",
    "lf: func [n] [reduce [n c@I n mut @I @K n * 2 c@I n + 1]] reduce [lf 1 lf 2 lf @K]",
    "r: copy [] foreach v [1 2 3 @K] [append r rejoin [v \"-\" c@I v]] r",
    "pn: 0 b: [pn: pn + 1 if pn = @K [append b [c@I pn]] pn] r: copy [] loop 4 [append/only r reduce b] r",
    "pn: 0 b: [pn: pn + 1 if pn = 2 [poke b 10 'c@I] pn 7] r: copy [] loop 4 [append/only r reduce b] r",
    "rf: func [a] [c@I a] b: [rf 1 2] r: copy [] loop 4 [append/only r reduce b if 2 = length? r [rf: func [a c] [a * c]]] r",
    "r: copy [] catch [foreach v [1 2 3 4] [append/only r reduce [v if v = @K [throw c@I v] 0]]] r",
    "r: copy [] foreach v [1 2 3 4 5] [append/only r reduce [v if v = 2 [continue] if v = @K [break] c@I v]] r",
    "lf: func [n] [reduce [n if n = @K [return c@I n] n + 1]] reduce [lf 1 lf 2 lf 3 lf 4]",
    "lf: func [n] [reduce [n 10 / (n - @K) c@I n]] reduce [lf 1 lf 2 lf 3 lf 4]",
    "r: copy [0] loop 3 [reduce/into [c@I 1 mut @I @K] tail r] lb: copy [z] loop 3 [lb: reduce/into [c@I 2 1] lb] reduce [r head lb]",
    "pn: 0 b: [pn: pn + 1 either pn > 2 [c@I pn] [pn]] lb: pick b 5 loop 4 [reduce/into b lb] reduce [lb pn]",
};

// One of the reduces above.
void form_op_reduce(FormWorld& f) { form_compare_shape(f, k_reduce_shapes, "le: r: b: rf: lf: lb: pn: none"); }

// Loop rounds and compiled bodies calling what runs no code on text and scalars (rejoin and its
// routine, form, reduce, zero?) next to calls into the pool (whose values may be any), a pool
// function changed between rounds (mut) or by a paren of the reduced block, a function called
// mostly by the walk then by a compiled body, and an open call's argument of a type the function
// refuses.
const char* const k_calm_shapes[] = {
    "r: copy [] repeat i 5 [append r rejoin [pad form i 4 \"|\" zero? i // 2 form c@I i] if i = 2 [mut @I @K]] r",
    "lf: func [n] [rejoin [form n \"-\" c@I n]] r: copy [] repeat i 4 [append r lf i if i = @K [mut @I @K]] r",
    "r: copy [] foreach v [1 2 3 4] [append/only r reduce [form v (if v = 2 [mut @I @K]) c@I v]] r",
    "r: copy [] repeat i 70 [append r rejoin [i \".\" reduce [i * 2]]] append r c@I 1 reduce [length? r last r]",
    "g: func [v] [c@I v] loop 70 [do reduce ['g 1]] lf: func [n] [g n] r: reduce [lf 1] mut @I @K append r lf 2 r",
    "tf: func [x [integer!]] [x] tf 1 tf 2 lf: func [v] [tf y: v] r: copy [] "
    "foreach v reduce [1 c@I 1 24-Aug-2026 1x2 \"s\" 1.5] [append/only r either error? e: try [lf :v] [e/id] [e]] r",
};

void form_op_calm(FormWorld& f) { form_compare_shape(f, k_calm_shapes, "le: r: lf: tf: g: y: e: none"); }

// Bodies, blocks and reduces with an expression the form hands to the walk at each run (a pick
// by a paren, a comparison of objects), the expressions after it then run by the form: set-words
// local and global stored by the walked one, later calls into the pool and errors in them, the
// walked expression changing a pool function (mut), the body after it or switching tracing on,
// return, continue, break and throw out of it, a paren's and a branch's sequence, a loop's body,
// reduce and rejoin; operators over dates and money called by their natives or computed inline.
const char* const k_resume_shapes[] = {
    "lf: func [n /local x y] [x: c@I n y: pb/(n) reduce [x y c@I n + 1]] reduce [lf 1 lf 2 lf @K]",
    "lf: func [n /local x y] [x: n pn: y: pb/(n) x + y + c@I n] r: copy [] "
    "foreach v [1 2 3 @K] [append r either error? e: try [lf v] [e/id] [e]] append r pn r",
    "lf: func [n /local x] [x: n + 1 if po = po [mut @I @K] c@I x] reduce [lf 1 lf 2 lf @K]",
    "lf: func [n /local x y] [x: either po = po [poke body-of :lf 11 n * 10 n] [0] y: x + 1 reduce [x y c@I y]] "
    "reduce [lf 1 lf 2 lf @K]",
    "lf: func [n /local x y] [x: either po = po [tr n] [0] y: c@I x reduce [x y]] reduce [lf 1 lf 2 lf @K]",
    "lf: func [n /local x y] [x: c@I n if pb/(n) = 6 [return x] y: x + 1 reduce [x y]] reduce [lf 1 lf 2 lf 3 lf @K]",
    "r: copy [] foreach v [1 2 3 @K] [pn: c@I v if pb/(v) = 6 [continue] if pb/(v) = 7 [break] append r pn] r",
    "catch [foreach v [1 2 3 @K] [pn: c@I v if pb/(v) = 7 [throw pn] po/a: v]]",
    "lf: func [n /local x] [x: (pn: c@I n pb/(n)) either n > 1 [pn: pb/(n) c@I pn] [x]] reduce [lf 1 lf 2 lf @K]",
    "lf: func [n] [reduce [c@I n pb/(n) n + 1 c@I n + 2]] reduce [lf 1 lf 2 lf @K]",
    "r: copy [] foreach v [1 2 3 @K] [append r rejoin [c@I v \"-\" pb/(v) \"-\" v]] r",
    "lf: func [d m] [pn: d + 30 reduce [pn m + $1.25 pn - d d < pn c@I 1]] reduce [lf 1-Jan-2020 $2 lf 28-Feb-2021 $0.5]",
    // operators over dates and money computed inline in natives' arguments and a rejoin's block,
    // up to the end of the date range (by @K) and across currencies
    "lf: func [d m n] [reduce [form d + n pad/left form m - $0.75 10 rejoin [d - n \"|\" m + USD$1 \"|\" c@I n]]] "
    "r: copy [] foreach [d m] [1-Jan-2020 $2 29-Dec-16383 USD$1 28-Feb-2021 -$0.25 1-Mar-2024 EUR$1] "
    "[append/only r either error? e: try [lf d m @K] [reduce [e/id e/near e/where]] [e]] r",
};

// One of the shapes above.
void form_op_resume(FormWorld& f) { form_compare_shape(f, k_resume_shapes, "le: r: e: lf: pn: none"); }

struct FormOp {
    const char* name;
    uint32_t weight;
    void (*run)(FormWorld&);
    bool cycles;   // runs whole collection cycles (which may move nodes)
};
const FormOp k_form_ops[] = {
    {"call", 12, form_op_call, false},
    {"change a body", 5, form_op_change, false},
    {"redefine", 3, form_op_redefine, false},
    {"change under do/trace", 1, form_op_traced_change, false},
    {"drop", 1, form_op_drop, true},
    {"recycle", 1, form_op_recycle, true},
    {"move nodes", 1, form_op_move, true},
    {"loop", 3, form_op_loop, false},
    {"refinement call", 2, form_op_refine, false},
    {"parse", 2, form_op_parse, false},
    {"reduce", 2, form_op_reduce, false},
    {"calm calls", 2, form_op_calm, false},
    {"case change", 1, form_op_case_change, false},
    {"walked expression", 2, form_op_resume, false},
};

std::string run_form_model(FormModelCheck& env, uint64_t seed, uint64_t steps, const char** last_op) {
    // odd seeds collect when due, as a program does; even seeds only when a step collects
    struct CollectionWhenDue {
        bool was = g_collector_enabled;
        explicit CollectionWhenDue(uint64_t seed) { g_collector_enabled = was || seed % 2; }
        ~CollectionWhenDue() { g_collector_enabled = was; }
    } due(seed);
    World w(seed);
    FormWorld f{w, env};
    uint32_t total = 0;
    for (const FormOp& op : k_form_ops) total += op.weight;
    try {
        form_setup(f);
        for (w.step = 1; w.step <= steps; ++w.step) {
            show_progress("form model check", w.step - 1);
            uint64_t r = w.below(total);
            const FormOp* chosen = k_form_ops;
            for (const FormOp& op : k_form_ops) {
                if (r < op.weight) {
                    chosen = &op;
                    break;
                }
                r -= op.weight;
            }
            *last_op = chosen->name;
            chosen->run(f);
            f.refresh_pool();
            f.audit(false);
            // the frames are walked after every cycle, every fourth step (a broken frame stays
            // broken) and at the end
            if (chosen->cycles || w.step % 4 == 0 || w.step == steps) check_frames(w);
            w.expect(stack_depth() == 0, std::string("the data stack was left with values by ") + chosen->name);
        }
    } catch (const Failure& failure) {
        return failure.what;
    } catch (const KelThrow& t) {
        std::ostringstream m;
        m << "runtime error (code " << t.code << ") at step " << w.step << " (KEL_MODEL_SEED=" << seed << ")";
        return m.str();
    }
    const FormStats& s = f.stats;
    std::printf("form model check: seed %llu, %llu steps, %llu calls (%llu near the stack's end, %llu audited settled, %llu not compared:"
                " a stack overflow, %llu halted by the budget of trace events), %llu forms made, %llu dropped as out of date, %llu collected, %llu moves,"
                " %llu traced changes\n",
                (unsigned long long)seed, (unsigned long long)steps, (unsigned long long)s.calls,
                (unsigned long long)s.near_end, (unsigned long long)s.settled, (unsigned long long)s.deep, (unsigned long long)s.endless,
                (unsigned long long)s.made, (unsigned long long)s.dropped_stale,
                (unsigned long long)s.collected, (unsigned long long)s.moved, (unsigned long long)s.traced);
    return {};
}

TEST_F(FormModelCheck, CompiledBodiesAgreeWithTheWalk) {
    uint64_t seed = env_number("KEL_MODEL_SEED",
                               uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) % 1000000007u);
    uint64_t steps = env_number("KEL_MODEL_STEPS", g_collector_stress ? 200 : 300);
    uint64_t runs = env_number("KEL_MODEL_RUNS", 1);
    for (uint64_t r = 0; r < runs; ++r) {
        if (r) {
            test::runtime_down();
            test::runtime_up();
            environment_init();
        }
        std::printf("form model check: seed %llu (replay with KEL_MODEL_SEED=%llu KEL_MODEL_STEPS=%llu)\n",
                    (unsigned long long)(seed + r), (unsigned long long)(seed + r), (unsigned long long)steps);
        std::fflush(stdout);
        const char* last_op = "";
        std::string failure = run_form_model(*this, seed + r, steps, &last_op);
        ASSERT_TRUE(failure.empty()) << failure << " (last operation: " << last_op << ")";
    }
}


// The budget of trace events halts a traced run without end whatever catches errors or throws on
// the way (a call's `try`, a probe's `attempt`, a loop's `catch`), and plain code does not spend it.
TEST_F(FormModelCheck, BudgetHaltsTracedRunsWithoutEnd) {
    World w(1);
    FormWorld f{w, *this};
    form_setup(f);
    run("p0: func [n] [either n < 2 [n] [(p0 n - 1) + (p0 n - 2)]]");
    struct Case {
        const char* code;
        uint32_t budget;
        bool ends;
        const char* out;   // the value when it ends
    };
    const Case cases[] = {
        {"reduce [traced [c0 6]]", 100000, true, "[8]"},
        {"reduce [c0 12]", 10, true, "[144]"},
        {"reduce [traced [c0 25]]", 1000, false, nullptr},
        {"attempt [traced [c0 25 c0 3]] none", 1000, false, nullptr},
        {"reduce [traced [catch [c0 25] c0 2]]", 1000, false, nullptr},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(f.run_bounded(c.code, &out, c.budget), c.ends) << c.code << " gave " << out;
        if (c.ends) EXPECT_EQ(out, c.out) << c.code;
        EXPECT_EQ(stack_depth(), 0u) << c.code;
    }
}


// The audit finds what a form must not be: each case breaks a good form in place (its bytes and
// cells kept aside and put back after), and the audit must say so; a code cell changed behind the
// guard's back (the epoch unmoved) is found only when the caller says nothing changed code.
TEST_F(FormModelCheck, AuditFindsBrokenForms) {
    run("f: func [n] [either n < 2 [n] [(f n - 1) + (f n - 2)]] f 5 f 5");
    Rooted fn(run(":f"));
    const Cell* st = function_more_cell(fn.get(), MORE_CODE);
    ASSERT_TRUE(st->is(T_BLOCK)) << "no form made by the second call";
    Node form = series_node(st);
    Node head = series_node(node_series(form)->cells());
    Node body = series_node(function_more_cell(fn.get(), MORE_BODY));
    const char* why = nullptr;
    ASSERT_TRUE(form_audit(fn.get(), true, &why)) << why;
    std::vector<Cell> form_cells(node_series(form)->cells(), node_series(form)->cell_tail());
    std::vector<uint8_t> head_bytes(node_series(head)->head_ptr(), node_series(head)->tail_ptr());
    Cell body_last = *(node_series(body)->cell_tail() - 1);
    uint32_t head_tail = node_series(head)->tail;
    struct Case {
        const char* what;
        bool settled_only;
        void (*breaks)(Node form, Node head, Node body);
    };
    const Case cases[] = {
        {"a code cell changed, the epoch unmoved", true,
         [](Node, Node, Node body) { *(node_series(body)->cell_tail() - 1) = make_integer(7); }},
        {"a copy changed, the epoch unmoved", true,
         [](Node form, Node, Node) { *(node_series(form)->cell_tail() - 1) = make_integer(7); }},
        {"the head binary one byte short", false, [](Node, Node head, Node) { node_series(head)->tail -= 1; }},
        {"the last nodes overwritten", false,
         [](Node, Node head, Node) { std::memset(node_series(head)->tail_ptr() - 64, 0x7F, 64); }},
        {"a compiled series of another kind", false,
         [](Node form, Node, Node) { set_cell_type(node_series(form)->cell_at(2), T_STRING); }},
        {"a compiled series freed", false,
         [](Node form, Node, Node) { node_series(form)->cell_at(2)->data2 = 0; }},
        {"the form block cut short", false, [](Node form, Node, Node) { node_series(form)->tail -= sizeof(Cell); }},
        {"the function copy gone", false, [](Node form, Node, Node) { *node_series(form)->cell_at(1) = make_none(); }},
        {"a word entry's copy of its value changed, the stamp unmoved", true,
         [](Node, Node head, Node) {
             FormHead* h = reinterpret_cast<FormHead*>(node_series(head)->head_ptr());
             form_words(h)[form_word_nodes(h)[0]].kept[4] ^= 1;
         }},
    };
    for (const Case& c : cases) {
        // (under KEL_GC_STRESS=1 the allocations since f's words were read collected, so their
        // stamp is not the present one and the audit rightly leaves the word entries unchecked)
        if (g_collector_stress && std::strstr(c.what, "the stamp unmoved") && std::strstr(c.what, "word entry")) continue;
        c.breaks(form, head, body);
        EXPECT_FALSE(form_audit(fn.get(), true, &why)) << c.what;
        EXPECT_NE(why, nullptr) << c.what;
        EXPECT_EQ(form_audit(fn.get(), false, &why), c.settled_only) << c.what << ": " << (why ? why : "");
        std::memcpy(node_series(form)->cells(), form_cells.data(), form_cells.size() * sizeof(Cell));
        node_series(form)->tail = node_series(form)->head + uint32_t(form_cells.size() * sizeof(Cell));
        node_series(head)->tail = head_tail;
        std::memcpy(node_series(head)->head_ptr(), head_bytes.data(), head_bytes.size());
        *(node_series(body)->cell_tail() - 1) = body_last;
        ASSERT_TRUE(form_audit(fn.get(), true, &why)) << "not put back after " << c.what << ": " << why;
    }
    // a cell 2 that is neither a form nor a call count
    *function_more_cell(fn.get(), MORE_CODE) = make_integer(5);
    EXPECT_FALSE(form_audit(fn.get(), false, &why));
    *function_more_cell(fn.get(), MORE_CODE) = make_series(T_BLOCK, form);
    Cell r = run("f 10");
    EXPECT_EQ(cell_integer(&r), 55);
}

// A path of an argument read from its frame slot (`b/2`, `o/x`) keeps its own series entry, its
// node the index of its head's copy: a node pointing at another cell or series, or a head copy
// that is no word of the function's context, is found.
TEST_F(FormModelCheck, AuditFindsBrokenLocalPaths) {
    run("f: func [b o] [b/2 + o/x] p: make object! [x: 5] f [1 2] p f [1 2] p");
    Rooted fn(run(":f"));
    const Cell* st = function_more_cell(fn.get(), MORE_CODE);
    ASSERT_TRUE(st->is(T_BLOCK)) << "no form made by the second call";
    Node form = series_node(st);
    FormHead* h = form_head(form);
    const char* why = nullptr;
    ASSERT_TRUE(form_audit(fn.get(), true, &why)) << why;
    std::vector<int32_t> paths;
    for (uint32_t i = 0; i < h->n_nodes; ++i)
        if (form_nodes(h)[i].kind == K_PATH_LOCAL) paths.push_back(int32_t(i));
    ASSERT_EQ(paths.size(), 2u) << "b/2 and o/x not made paths of locals";
    const struct {
        const char* what;
        void (*breaks)(FormNode& n, Cell* cells);
    } cases[] = {
        {"the head's copy index one off", [](FormNode& n, Cell*) { n.child += 1; }},
        {"the body's series for the path's", [](FormNode& n, Cell*) { n.sid = 0; }},
        {"a series index out of range", [](FormNode& n, Cell*) { n.sid = 1000; }},
        {"the step's copy made a string", [](FormNode& n, Cell* cells) { set_cell_type(cells + n.child + 1, T_STRING); }},
        {"the head's copy made a word of another context", [](FormNode& n, Cell* cells) { cells[n.child].data1 = 0; }},
    };
    for (int32_t i : paths) {
        for (const auto& c : cases) {
            FormNode& n = form_nodes(form_head(form))[i];
            Cell* cells = node_series(form)->cells();
            FormNode saved = n;
            Cell head = cells[saved.child], step = cells[saved.child + 1];
            c.breaks(n, cells);
            EXPECT_FALSE(form_audit(fn.get(), false, &why)) << c.what;
            EXPECT_NE(why, nullptr) << c.what;
            n = saved;
            cells[saved.child] = head;
            cells[saved.child + 1] = step;
            ASSERT_TRUE(form_audit(fn.get(), true, &why)) << "not put back after " << c.what << ": " << why;
        }
    }
    Cell r = run("f [3 4] make object! [x: 10]");
    EXPECT_EQ(cell_integer(&r), 14);
}

// Sound forms pass the audit, settled: among them a call's argument chains of one operator over an
// integer followed by the next argument's word, which the next chain reads (so the chain before
// it is computed inline, and the audit must lay its steps out so too).
TEST_F(FormModelCheck, AuditPassesSoundForms) {
    const struct {
        const char* define;
        const char* calls;
    } cases[] = {
        {"g: func [n] [add n + 1 n]", "g 1 g 2"},
        {"p: :+ g: func [n] [add n p 1 n]", "g 1 g 2"},
        {"g: func [n /local t] [t: 2 add n - 1 t]", "g 1 g 2"},
        {"g: func [n] [add n < 1 n]", "attempt [g 1] attempt [g 2]"},
        {"g: func [n] [either n < 2 [n] [add n - 1 n]]", "g 1 g 3"},
    };
    for (const auto& c : cases) {
        run(c.define);
        run(c.calls);
        run(c.calls);
        Rooted fn(run(":g"));
        ASSERT_TRUE(function_more_cell(fn.get(), MORE_CODE)->is(T_BLOCK)) << c.define << ": no form made";
        const char* why = nullptr;
        EXPECT_TRUE(form_audit(fn.get(), true, &why)) << c.define << ": " << (why ? why : "");
    }
}

// A native's call keeps its current code (its errors' near) in its instruction: the audit finds
// one that names another position or block.
TEST_F(FormModelCheck, AuditFindsANativeCallsCurrentCodeBroken) {
    run("g: func [n] [n: n + 1 negate n] g 1 g 1");
    Rooted fn(run(":g"));
    const Cell* st = function_more_cell(fn.get(), MORE_CODE);
    ASSERT_TRUE(st->is(T_BLOCK)) << "no form made by the second call";
    FormHead* h = form_head(series_node(st));
    FormIns* call = nullptr;
    for (uint32_t k = 0; k < h->n_ins; ++k)
        if (form_ins(h)[k].op == I_NCALL) call = form_ins(h) + k;
    ASSERT_NE(call, nullptr) << "no native's call compiled";
    const char* why = nullptr;
    ASSERT_TRUE(form_audit(fn.get(), true, &why)) << why;
    const FormIns kept = *call;
    const struct {
        const char* what;
        void (*breaks)(FormIns* in);
    } cases[] = {
        {"another position", [](FormIns* in) { in->near_pos += 1; }},
        {"another block", [](FormIns* in) { in->near_ref += 1; }},
        {"the body's block taken for a nested one", [](FormIns* in) { in->near_body = 0; }},
    };
    for (const auto& c : cases) {
        c.breaks(call);
        EXPECT_FALSE(form_audit(fn.get(), false, &why)) << c.what;
        *call = kept;
        ASSERT_TRUE(form_audit(fn.get(), true, &why)) << "not put back after " << c.what << ": " << why;
    }
    // its word entry skipping the check of an argument the form does not prove (a local) (under
    // KEL_GC_STRESS=1 the words' stamp is not the present one, and the audit leaves them unchecked)
    if (!g_collector_stress) {
        FormWord& fw = form_words(h)[call->node];
        const uint32_t checks = fw.arg_checks;
        ASSERT_EQ(checks & 1, 1u) << "the local's type not checked";
        fw.arg_checks = 0;
        EXPECT_FALSE(form_audit(fn.get(), true, &why)) << "a skipped check";
        fw.arg_checks = checks;
        ASSERT_TRUE(form_audit(fn.get(), true, &why)) << "not put back after a skipped check: " << why;
    }
    Cell r = run("g 5");
    EXPECT_EQ(cell_integer(&r), -6);
}

} // namespace
