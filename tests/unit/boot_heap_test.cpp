// The heap start-up installs against the environment evaluated from its sources, and the install's
// refusal of images that are damaged or do not fit the runtime.
//
// The comparison walks both heaps from the global context and the root block the same way and
// writes every value it meets: each global word with its type and mold, and every series and
// context reached, numbered in the order first met, so that what is shared, what a word is bound
// to (a context's number and the index) and every cell of every function's spec and body show.
// Caches filled on their own (a function's argument cache and compiled body, the frame sizes of
// an object's change handlers) and hash tables' index arrays are left out; what they index is
// written.
#include "core/context.h"
#include "core/gc.h"
#include "core/hashing.h"
#include "core/roots.h"
#include "core/series-memory.h"
#include "core/symbol.h"
#include "datatypes/dispatch.h"
#include "datatypes/function.h"
#include "datatypes/object.h"
#include "datatypes/string.h"
#include "evaluator/interpreter-internal.h"
#include "services/kelbin.h"
#include "runtime_fixture.h"

#include <cstring>
#include <deque>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace kel {
namespace {

// ---- The walk --------------------------------------------------------------------------------------

enum class Kind { Cells, Bytes, Table, More, Handlers };

struct Pending {
    Node node;
    Kind kind;
    uint32_t number;
    std::string from;   // how the walk first reached it
};

class HeapWriter {
public:
    std::string text;

    void root(const char* name, Node n, Kind kind) { ref(n, kind, name); drain(); }

    // Each global word: its name, type and mold (the mold cut at 2000 characters).
    void global_words() {
        Node ctx = g_global_context;
        uint32_t count = context_word_count(ctx);
        for (uint32_t i = 0; i < count; ++i) {
            Cell word = *context_word_at(ctx, i);
            Cell value = *context_value_at(ctx, i);
            text += "word " + name_of(word_symbol(&word)) + " " + std::to_string(value.type()) + " " +
                    mold_of(value) + "\n";
        }
    }

private:
    std::unordered_map<Node, uint32_t> numbers_;
    std::deque<Pending> queue_;

    static std::string name_of(uint32_t sym) {
        uint32_t len = 0;
        const uint8_t* p = symbol_name(sym, &len);
        return p ? std::string(reinterpret_cast<const char*>(p), len) : "?" + std::to_string(sym);
    }

    static std::string mold_of(const Cell& value) {
        Rooted v(value);
        Rooted buf(make_unset());
        string_make_at(buf.get(), 256);
        mold_typed(v.get(), buf.get(), false, false, false, true, 2000, 0);
        Series* s = value_series(buf.get());
        std::string out;
        for (uint32_t i = 0; i < s->length(); ++i) {
            uint32_t c = s->unit() == 1 ? s->head_ptr()[i]
                         : s->unit() == 2 ? reinterpret_cast<uint16_t*>(s->head_ptr())[i]
                                          : reinterpret_cast<uint32_t*>(s->head_ptr())[i];
            if (c == '\n') out += "\\n";
            else if (c < 128) out += char(c);
            else out += "\\u" + std::to_string(c) + ";";
        }
        return out;
    }

    // "#n" for a node, queued to be written when first met.
    std::string ref(Node n, Kind kind, const std::string& from) {
        if (!n) return "#0";
        if (!node_slot_used(n)) return "#dangling";
        auto [it, fresh] = numbers_.try_emplace(n, uint32_t(numbers_.size() + 1));
        if (fresh) queue_.push_back({n, kind, it->second, from});
        return "#" + std::to_string(it->second);
    }

    std::string cell(const Cell& c, const std::string& at) {
        std::ostringstream o;
        o << int(c.type()) << " h" << std::hex << c.header << std::dec << " ";
        auto raw = [&](uint32_t v) { o << v << " "; };
        auto cells = [&](uint32_t n) { o << ref(n, Kind::Cells, at) << " "; };
        auto bytes = [&](uint32_t n) { o << ref(n, Kind::Bytes, at) << " "; };
        auto table = [&](uint32_t n) { o << ref(n, Kind::Table, at) << " "; };
        switch (c.type()) {
        case T_BLOCK: case T_PAREN: case T_PATH: case T_LIT_PATH: case T_SET_PATH: case T_GET_PATH:
            raw(c.data1); cells(c.data2); raw(c.data3); break;
        case T_STRING: case T_FILE: case T_URL: case T_TAG: case T_EMAIL: case T_REF:
            raw(c.data1); bytes(c.data2); bytes(c.data3); break;
        case T_SYMBOL:
            raw(c.data1); bytes(c.data2); bytes(c.data3); break;
        case T_CONTEXT:
            table(c.data1);
            if (c.header & CELL_CTX_ON_STACK) raw(c.data2); else cells(c.data2);
            raw(c.data3);
            break;
        case T_WORD: case T_SET_WORD: case T_LIT_WORD: case T_GET_WORD: case T_REFINEMENT:
            cells(c.data1); o << name_of(word_symbol(&c)) << " "; raw(c.data3); break;
        case T_ISSUE:
            raw(c.data1); o << name_of(c.data2) << " "; raw(c.data3); break;
        case T_NATIVE: case T_ACTION: case T_OP: {
            uint32_t source = (c.header & CELL_OP_TYPE_MASK) >> CELL_OP_TYPE_SHIFT;
            bool fn = c.is(T_OP) && (source == T_FUNCTION || source == T_ROUTINE);
            if (fn) cells(c.data1); else raw(c.data1);
            cells(c.data2);
            o << ref(c.data3, Kind::More, at) << " ";
            break;
        }
        case T_FUNCTION: case T_ROUTINE:
            cells(c.data1); cells(c.data2); o << ref(c.data3, Kind::More, at) << " "; break;
        case T_BITSET: case T_VECTOR: case T_BINARY:
            raw(c.data1); bytes(c.data2); raw(c.data3); break;
        case T_OBJECT: case T_ERROR: case T_PORT:
            cells(c.data1); raw(c.data2); o << ref(c.data3, Kind::Handlers, at) << " "; break;
        case T_HASH: case T_MAP:
            raw(c.data1); cells(c.data2); table(c.data3); break;
        case T_IMAGE:
            raw(c.data1); bytes(c.data2); raw(c.data3); break;
        default:
            raw(c.data1); raw(c.data2); raw(c.data3); break;
        }
        return o.str();
    }

    void drain() {
        while (!queue_.empty()) {
            Pending p = queue_.front();
            queue_.pop_front();
            Series* s = node_series(p.node);
            text += "#" + std::to_string(p.number) + " from " + p.from + ": unit " + std::to_string(s->unit()) +
                    " flags " + std::to_string(s->flags & ~SER_MANAGER_BITS) + " head " + std::to_string(s->head) +
                    " tail " + std::to_string(s->tail) + "\n";
            if (p.kind == Kind::Table) {
                // the keys and positions index the values, which are what is compared
                HashTable* t = hashtable_record(p.node);
                text += "  kind " + std::to_string(t->kind) + " values " +
                        (t->kind == HASH_KIND_OWNERSHIP ? std::string("-") : ref(t->values, Kind::Cells, p.from)) + "\n";
                continue;
            }
            if (p.kind == Kind::Handlers) {
                // each handler's field index; the rest caches its frame size for a collector cycle
                for (uint32_t i = 0; i < s->tail / 16; ++i)
                    text += "  " + std::to_string(i) + " field " +
                            std::to_string(reinterpret_cast<Cell*>(s->data())[i].data2 >> 16) + "\n";
                continue;
            }
            if (s->unit() != 16) {
                static const char hex[] = "0123456789abcdef";
                std::string line = "  ";
                for (uint32_t i = 0; i < s->tail; ++i) {
                    line += hex[s->data()[i] >> 4];
                    line += hex[s->data()[i] & 15];
                }
                text += line + "\n";
                continue;
            }
            uint32_t count = s->tail / 16;
            for (uint32_t i = 0; i < count; ++i) {
                // a function's argument cache and compiled body are the interpreter's own caches
                // (a routine's code cell is its table index, which is written)
                Cell c = reinterpret_cast<Cell*>(s->data())[i];
                if (p.kind == Kind::More && (i == MORE_ARGS_CACHE || (i == MORE_CODE && !c.is(T_INTEGER)))) continue;
                text += "  " + std::to_string(i) + " " + cell(c, p.from + "/" + std::to_string(i)) + "\n";
            }
        }
    }
};

// Both heaps are made as a fresh process makes them: the counters the image carries start over.
void fresh_counters() {
    g_object_class_counter = OBJECT_CLASS_COUNTER_START;
    g_code_epoch = 1;
}

std::string write_heap() {
    HeapWriter w;
    w.global_words();
    w.root("global", g_global_context, Kind::Cells);
    w.root("root", g_root_block, Kind::Cells);
    return w.text;
}

// The first line where two texts differ, with its number and the lines before it.
std::string first_difference(const std::string& a, const std::string& b) {
    std::istringstream sa(a), sb(b);
    std::string la, lb;
    std::deque<std::string> before;
    for (size_t line = 1;; ++line) {
        bool more_a = bool(std::getline(sa, la)), more_b = bool(std::getline(sb, lb));
        if (!more_a && !more_b) return "";
        if (!more_a || !more_b || la != lb) {
            std::string out = "line " + std::to_string(line) + "\n";
            for (const std::string& l : before) out += "    " + l + "\n";
            return out + "image:   " + (more_a ? la : "<end>") + "\nsources: " + (more_b ? lb : "<end>") + "\n";
        }
        before.push_back(la.substr(0, 300));
        if (before.size() > 4) before.pop_front();
    }
}

class BootHeap : public ::testing::Test {
protected:
    void TearDown() override { test::runtime_down(); }
};

TEST_F(BootHeap, InstalledHeapEqualsTheEvaluatedSources) {
    fresh_counters();
    test::runtime_up();
    size_t size = 0;
    const uint8_t* heap = kelbin_boot_heap(&size);
    environment_install(heap, size);
    environment_attach();
    std::string installed = write_heap();
    test::runtime_down();

    fresh_counters();
    test::runtime_up();
    size_t image_size = 0, count = 0;
    const char* const* names = nullptr;
    const uint8_t* image = kelbin_boot_image(&image_size, &names, &count);
    environment_evaluate(image, image_size, names, count);
    environment_attach();
    std::string evaluated = write_heap();

    ASSERT_GT(installed.size(), 1000000u);
    EXPECT_NE(installed.find("word system 32 "), std::string::npos);
    EXPECT_EQ(first_difference(installed, evaluated), "");
}

// ---- Refusal -----------------------------------------------------------------------------------------

using Bytes = std::vector<uint8_t>;

uint32_t get32(const Bytes& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
void put32(Bytes& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
size_t run_at(const Bytes& b) { return (28 + 4 * KELBIN_HEAP_CARRIED + 4 * size_t(get32(b, 24)) + 7) & ~size_t(7); }
void reseal(Bytes& b) { put32(b, 12, kelbin_heap_checksum(b.data() + 16, b.size() - 16)); }

Bytes embedded_heap() {
    size_t size = 0;
    const uint8_t* heap = kelbin_boot_heap(&size);
    return Bytes(heap, heap + size);
}

// A damaged image is refused as a whole: the heap is left exactly as it was. The damage is
// resealed (its checksum made to match) where the checks of the header and the buffers are the
// ones to find it.
TEST_F(BootHeap, DamagedImageIsRefusedAndNothingChanges) {
    struct Case {
        const char* what;
        void (*damage)(Bytes&);
    } cases[] = {
        {"magic", [](Bytes& b) { b[0] = 'X'; }},
        {"not a heap image", [](Bytes& b) { b[7] = 5; }},
        {"a byte of a buffer", [](Bytes& b) { b[b.size() / 2] ^= 0x40; }},
        {"cut short", [](Bytes& b) { b.resize(b.size() - 8); }},
        {"length field", [](Bytes& b) { put32(b, 8, uint32_t(b.size() + 8)); reseal(b); }},
        {"kept nodes past the end", [](Bytes& b) { put32(b, 24, 0x40000000); reseal(b); }},
        {"first buffer larger than the run",
         [](Bytes& b) { put32(b, run_at(b) + 8, 0x7FFFFFF0); reseal(b); }},
        {"first buffer's tail past its size",
         [](Bytes& b) { put32(b, run_at(b) + 16, get32(b, run_at(b) + 8) + 16); reseal(b); }},
        {"first buffer's unit", [](Bytes& b) { b[run_at(b)] = (b[run_at(b)] & 0xE0) | 3; reseal(b); }},
        {"first buffer without a node", [](Bytes& b) { put32(b, run_at(b) + 4, 0); reseal(b); }},
        {"second buffer with the first one's node", [](Bytes& b) {
             size_t first = run_at(b);
             size_t second = first + 24 + get32(b, first + 8);
             put32(b, second + 4, get32(b, first + 4));
             reseal(b);
         }},
        {"node limit below the nodes", [](Bytes& b) { put32(b, 20, 2); reseal(b); }},
        {"a kept node start-up does not use", [](Bytes& b) { put32(b, 28 + 4 * KELBIN_HEAP_CARRIED, get32(b, 20) - 1); reseal(b); }},
        {"made for another runtime", [](Bytes& b) { put32(b, 16, get32(b, 16) ^ 1); reseal(b); }},
    };
    test::runtime_up();
    Bytes sound = embedded_heap();
    ASSERT_TRUE(kelbin_heap_check(sound.data(), sound.size()));
    uint32_t fingerprint = kelbin_heap_fingerprint();
    uint32_t words = context_word_count(g_global_context);
    for (const Case& c : cases) {
        Bytes b = sound;
        c.damage(b);
        uint32_t carried[KELBIN_HEAP_CARRIED] = {};
        EXPECT_FALSE(kelbin_heap_install(b.data(), b.size(), carried)) << c.what;
        EXPECT_EQ(kelbin_heap_fingerprint(), fingerprint) << c.what;
        EXPECT_EQ(context_word_count(g_global_context), words) << c.what;
    }
}

// An image fits only the runtime that made the very same nodes before it.
TEST_F(BootHeap, ImageForAnotherRuntimeIsRefused) {
    test::runtime_up();
    Bytes sound = embedded_heap();
    Rooted extra(make_series(T_BLOCK, alloc_cells(4), 0));
    EXPECT_FALSE(kelbin_heap_check(sound.data(), sound.size()));
}

using BootHeapDeathTest = BootHeap;

TEST_F(BootHeapDeathTest, StartUpEndsOnADamagedImage) {
    test::runtime_up();
    Bytes bad = embedded_heap();
    bad[bad.size() - 1] ^= 1;
    EXPECT_EXIT(environment_install(bad.data(), bad.size()), testing::ExitedWithCode(1),
                "Error: Not a Kelbin file!");
}

} // namespace
} // namespace kel
