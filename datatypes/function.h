// The function types: native!, action!, op!, function! and routine!.
//
// Cells (words 1-3):
//   native!, action!  word 1 the 1-based index of the entry in the natives table (1-120) or the
//                     action table (1-62), never an address; word 2 the spec block's node;
//                     word 3 the more block's node: two cells, a copy of the context cell of a
//                     function context made from the spec, then none.
//   function!         header bit 10 (trace) / bit 9 (no-trace) from the spec's attribute block;
//                     word 1 the function context's node (kind 1, values on the data stack while
//                     it runs); word 2 the spec node; word 3 the more block, five cells:
//                       0 the body (a deep copy of the block given) or none,
//                       1 the arguments cache, unset until the interpreter builds it,
//                       2 the interpreter's compiled form of the body or its state: unset
//                         (never called untraced), an integer! (untraced calls since the
//                         last form), none (the body is walked), a block! (the form;
//                         evaluator/interpreter.cpp, "Compiled function bodies"),
//                       3 unset, or the function itself once an op! was made from it,
//                       4 unset (no compiled owner reference).
//                     The function value is also the owner cell of its context.
//   routine!          a C++ entry of the environment described by a spec. Header bit 15 is
//                     always set (it works on argument cells and a result cell, like a native),
//                     bits 25-29 hold its argument count; word 1 its context, word 2 its spec,
//                     word 3 the more block: 0 body or none, 1 arguments cache, 2 an integer!
//                     holding the 1-based index of its entry in the routine table, 3 unset,
//                     4 an integer! return type id (-1 for none).
//   op!               a copy of the cell it was made from, header 23 with the source's type id
//                     in bits 16-23; an op! of a function!/routine! is also stored in more-block
//                     cell 3 of its source.
//
// Every function that makes a value allocates: cells passed in are copied first; results are
// pushed on the data stack (valid until the next allocation, like every Cell*).
#pragma once

#include "core/cell.h"
#include "core/memory.h"
#include "core/series-memory.h"
#include "datatypes/datatype.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace kel {

// ---- The natives and actions tables ------------------------------------------------------------
//
// k_native_names is the one source of the natives' order: a native! value carries its 1-based
// position here, and KELBIN stores that index, so the order never changes. The evaluator and the
// services put their natives in the table at start-up (KEL_NATIVE_SLOT); slots 107-119 (0-based) stay
// empty.
// The 62 action entries stand in g_action_entries by action number - 1 (slot 8 is null).
//
// Calling convention: the arguments are cells of the current frame (g_stack.arguments[0] is the
// first argument and receives the result); refinement arguments follow the normal ones in the
// order the refinements were given. The routine receives a check flag (set: it checks its
// arguments' types itself) and one index per refinement of its spec, in spec order: the cell
// index (from the frame base) of the refinement's first argument when it is used (for a plain
// refinement the index at which its arguments would stand), or -1 when it is not.

using NativeFn = void (*)(bool check, const int32_t* refinements);

inline constexpr std::array<std::string_view, 107> k_native_names = {
    "if", "unless", "either", "any", "all", "while", "until", "loop", "repeat", "forever",
    "foreach", "forall", "remove-each", "func", "function", "does", "has", "switch", "case", "do",
    "get", "set", "print", "prin", "equal?", "not-equal?", "strict-equal?", "lesser?", "greater?",
    "lesser-or-equal?", "greater-or-equal?", "same?", "not", "type?", "reduce", "compose", "stats",
    "bind", "in", "parse", "union", "intersect", "unique", "difference", "exclude", "complement?",
    "dehex", "enhex", "negative?", "positive?", "max", "min", "shift", "to-hex", "sine", "cosine",
    "tangent", "arcsine", "arccosine", "arctangent", "arctangent2", "NaN?", "log-2", "log-10",
    "log-e", "exp", "square-root", "construct", "value?", "try", "uppercase", "lowercase",
    "as-pair", "as-point2D", "as-point3D", "as-money", "break", "continue", "exit", "return",
    "throw", "catch", "extend", "debase", "to-local-file", "wait", "checksum", "unset",
    "new-line", "new-line?", "enbase", "context?", "set-env", "get-env", "list-env", "now",
    "sign?", "as", "call", "zero?", "size?", "browse", "compress", "decompress", "recycle",
    "transcode", "apply",
};
constexpr uint32_t NATIVES_TABLE_SLOTS = 120;

// The 1-based index of a native by name (0 when there is none); usable at compile time.
constexpr uint32_t native_index(std::string_view name) {
    for (uint32_t i = 0; i < k_native_names.size(); ++i)
        if (k_native_names[i] == name) return i + 1;
    return 0;
}
static_assert(native_index("if") == 1 && native_index("debase") == 84 &&
              native_index("size?") == 101 && native_index("apply") == 107);

extern NativeFn g_natives[NATIVES_TABLE_SLOTS];
// Puts fn in the slot of the named native (a name not in k_native_names does not compile).
#define KEL_NATIVE_SLOT(name, fn) \
    do { \
        static_assert(::kel::native_index(name) != 0, "unknown native"); \
        ::kel::g_natives[::kel::native_index(name) - 1] = (fn); \
    } while (0)
extern NativeFn g_action_entries[ACTION_COUNT];

// ---- Layout ----------------------------------------------------------------------------------------

enum : uint32_t {
    FUNC_FLAG_NO_TRACE = 0x200,     // function!: the attribute block holds `no-trace`
    FUNC_FLAG_TRACE = 0x400,        // function!: the attribute block holds `trace`
    ROUTINE_FLAG_CELLS = 0x8000,    // routine!: takes argument cells and a result cell
    ROUTINE_ARITY_SHIFT = 25,
    ROUTINE_ARITY_MASK = 0x3E000000,
};

// Cells of the more block.
enum MoreCell : uint32_t {
    MORE_BODY = 0,        // function!/routine! body or none; native!/action! the context cell
    MORE_ARGS_CACHE = 1,  // arguments cache (unset until built); none for native!/action!
    MORE_CODE = 2,        // routine!: integer! routine-table index; else unset
    MORE_OP_SOURCE = 3,   // the function an op! was made from
    MORE_OWNER = 4,       // routine!: integer! return type; function!: unset
};
constexpr uint32_t NATIVE_MORE_CELLS = 2;
constexpr uint32_t FUNCTION_MORE_CELLS = 5;
constexpr uint32_t ACTION_TABLE_SIZE = 62;

inline Node function_spec_node(const Cell* f) { return f->data2; }
inline Node function_more_node(const Cell* f) { return f->data3; }
inline void function_set_spec_node(Cell* f, Node spec) { f->data2 = spec; }
// function!/routine! (and an op! made from one): the context node.
inline Node function_context(const Cell* f) { return f->data1; }
// native!/action! (and an op! made from one): the 1-based table index.
inline uint32_t function_table_index(const Cell* f) { return f->data1; }
// Cell i of the more block (no allocation; valid until the next allocation).
inline Cell* function_more_cell(const Cell* f, uint32_t i) {
    return reinterpret_cast<Cell*>(node_series(function_more_node(f))->data()) + i;
}
// The spec as a block! value (head 0; shared, not copied).
inline Cell function_spec_block(const Cell* f) { return make_series(T_BLOCK, function_spec_node(f), 0); }
// op!: the type id of the value it was made from.
inline TypeId op_source_type(const Cell* op) {
    return TypeId((op->header & CELL_OP_TYPE_MASK) >> CELL_OP_TYPE_SHIFT);
}
// The type a function-like value behaves as: an op!'s source type, else its own.
inline TypeId function_kind(const Cell* f) { return f->is(T_OP) ? op_source_type(f) : f->type(); }
inline uint32_t routine_arity(const Cell* r) {
    return (r->header & ROUTINE_ARITY_MASK) >> ROUTINE_ARITY_SHIFT;
}

// ---- Making (allocate) -----------------------------------------------------------------------------

// A native! or action! on the data stack for the spec block and the table index. The index must lie
// in 1-120 (natives) or 1-62 (actions): otherwise script bad-make-arg (the datatype, `make_arg`, the
// whole make argument; null: the spec).
// Once start-up is sealed, the spec must also describe the frame of the spec the slot was first
// made with during start-up (same arguments, same refinements with the same arguments, each
// argument's types within that one's; names, doc strings, fetch kinds and return declarations may
// differ), else the same error; a slot that start-up did not make takes any spec only when its
// table entry is empty (calling the value then raises not-done).
Cell* native_make(const Cell* spec, int32_t index, const Cell* make_arg = nullptr);
Cell* action_make(const Cell* spec, int32_t index, const Cell* make_arg = nullptr);
// The same for an index known to be in range, giving null (nothing pushed) for a spec that does
// not fit, for decoders that refuse such a record themselves.
Cell* table_function_make_if_fits(TypeId type, const Cell* spec, int32_t index);
// The slots' first specs: init (at natives_init) starts recording them, seal (when the
// environment has started) ends it and checks every later make against them.
void table_layouts_init();
void table_layouts_seal();

// Turns the native!, action!, function! or routine! in `value` into an op! in place. Another type
// raises script invalid-type; a spec without exactly two arguments (or with a lit/get-word first
// argument) script bad-op-spec.
void op_make(Cell* value);
// The argument-count check of op! making: true when the spec describes exactly two arguments and
// the first one is evaluated.
bool op_spec_ok(const Cell* spec);

// Checks a function spec (see the grammar in function.cpp) and returns the header flags of its
// attribute block (0 when it has none). Raises script bad-func-def (the spec), invalid-type-spec,
// no-value or dup-vars.
uint32_t function_validate_spec(const Cell* spec);

// The node of a function's spec, which always starts at index 0: the spec's own node at head 0,
// else a copy of the part from the head (a head beyond the tail is clipped to it). Allocates.
Node function_spec_from_head(const Cell* spec);

// Makes a function! from a validated spec, a body block (null or none: no body) and a context (0:
// made from the spec here, and the body copy bound to it), with the attribute flags. Pushes the
// function and returns its context node. Serves make, func, function and the environment's
// start-up code.
Node function_make(const Cell* spec, const Cell* body, Node ctx, uint32_t flags);

// A routine! on the data stack: spec, body (null or none: no body), its 1-based routine-table
// index and its return type id (-1 for none).
Cell* routine_make(const Cell* spec, const Cell* body, uint32_t routine_index, int32_t return_type);

// The local-word collector of the `function` native: `spec` is the caller's own copy (a block! on
// the data stack or rooted, head 0), extended in place with `/local` and every word the body sets
// that the spec does not name; words after `/extern` are never made local and `/extern` with its
// words is cut off. Raises script bad-func-extern for a value of a spec with /extern that is not a
// word, block or string.
void function_collect_words(Cell* spec, const Cell* body);

// From the head index of the spec, 1 + the number of words after the first `/local`; without
// `/local` 0, or -1 with must_exist.
int32_t function_count_locals(Node spec, uint32_t head, bool must_exist);

// Pushes `false` then n - 1 none values: an unused refinement and its arguments.
void refinement_args_none(uint32_t n);

// ---- Shared by the function types' action implementations -------------------------------------------

// Compare by word 1 (table index or context): -2 unless b has a's type; ordered answers for the
// equality and sort ops only.
int32_t function_compare_index(const Cell* a, const Cell* b, int32_t op);
// Compare by more block (function!, routine!), same ops.
int32_t function_compare_more(const Cell* a, const Cell* b, int32_t op);
// form of every function type: its type's name between question marks ("?native?", "?op?").
int32_t function_form(const Cell* value, Cell* buffer, bool, int32_t budget);
// make native! / make action! from [spec index]; the result replaces proto.
void make_table_function_value(Cell* proto, Cell* spec, TypeId type);

// ---- The routine table ------------------------------------------------------------------------------
//
// The C++ entries that the environment's routine! values stand for. They use the natives' calling
// convention: arguments are the current frame's cells, the result goes into its first cell.
using RoutineFn = NativeFn;
// A routine! of the C++ entry fn made from the text of its spec block's contents (return_type: -1
// none, else the type id it returns), pushed on the data stack. Allocates.
Cell* routine_push(const char* name, RoutineFn fn, const char* spec_text, int32_t return_type);
// The same, binding the global word of that name to it.
void define_routine(const char* name, RoutineFn fn, const char* spec_text, int32_t return_type);
// The same, evaluating `set_path_text` (a set-path such as "system/state/GC/active?:") with the
// routine as its value, for routines that live in objects.
void store_routine(const char* set_path_text, const char* name, RoutineFn fn, const char* spec_text,
                   int32_t return_type);
constexpr uint32_t ROUTINE_TABLE_SLOTS = 256;
// Registers an entry under a name (registering a name again replaces its entry); returns its
// 1-based index.
uint32_t routine_register(const char* name, RoutineFn fn);
// The index of a registered entry, 0 when there is none.
uint32_t routine_index(const char* name);
// The entry for an index, null outside the table.
RoutineFn routine_entry(uint32_t index);
const char* routine_name(uint32_t index);
// Marks an entry as one that only reads its arguments (runs no code, changes no series, word or
// binding), so that a caller may take the code it runs as unchanged by the call.
void routine_mark_calm(uint32_t index);
bool routine_calm(uint32_t index);
// An entry that runs no code for some arguments only: calm_for tells, given the call's n argument
// cells, whether this call runs none (as routine_mark_calm says of every call).
using RoutineCalmFn = bool (*)(const Cell* args, uint32_t n);
void routine_mark_calm_for(uint32_t index, RoutineCalmFn calm_for);
// The judge of an entry marked so, else null.
RoutineCalmFn routine_calm_for(uint32_t index);

} // namespace kel
