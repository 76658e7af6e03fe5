// The start-up order (see startup.h). Each step is one subsystem's start-up.
//
// The environment is evaluated at build time (environment_evaluate, run by kel_boot_gen): the
// compact boot image of the sources (services/kelbin.h) is decoded into the root block, which
// defines the datatype words and adds one block per environment source (environment/, then
// gui-console/); none/true/false and the typesets are set from C++, `make` is made from its spec,
// then the source blocks are evaluated in order; the error catalogue's value goes into
// system/catalog/errors. The heap that leaves is the embedded heap image. Start-up installs it
// (environment_init) and then does what depends on this process: the C++ entries that are
// attached by their table index (environment_attach), the GUI, and then the command line, the
// current folder and the cache folder in the system object. No try frame is open meanwhile: a
// start-up error ends the process with its report on stderr and a non-zero status.
#include "program/startup.h"

#include "core/array.h"
#include "core/cell.h"
#include "core/roots.h"
#include "core/series-memory.h"
#include "core/case-fold.h"
#include "core/context.h"
#include "core/extres.h"
#include "core/gc.h"
#include "core/memory.h"
#include "core/output.h"
#include "core/ownership.h"
#include "core/platform.h"
#include "core/random.h"
#include "core/runtime.h"
#include "core/series-memory.h"
#include "core/stack.h"
#include "core/symbol.h"
#include "core/words.h"
#include "datatypes/datatype.h"
#include "datatypes/function.h"
#include "datatypes/handle.h"
#include "datatypes/object.h"
#include "datatypes/scalars.h"
#include "datatypes/string.h"
#include "environment/json.h"
#include "environment/routines.h"
#include "environment/url-port.h"
#include "gui-console/console.h"
#include "evaluator/actions.h"
#include "evaluator/interpreter.h"
#include "evaluator/interpreter-internal.h"
#include "evaluator/lexer.h"
#include "gui/gtk/platform.h"
#include "evaluator/natives.h"
#include "evaluator/parse.h"
#include "services/clipboard.h"
#include "services/codec-natives.h"
#include "services/digest.h"
#include "services/files.h"
#include "services/http.h"
#include "services/os.h"
#include "services/process.h"
#include "services/kelbin.h"

#include <algorithm>
#include <sys/mman.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace kel {

static void checksum_init() { codec_natives_init(); }

void runtime_init() {
    g_root_collect = true;
    hooks_init();
    platform_init();
    random_init();
    random_set_secure_source(crypto_random_bytes);
    memory_init();
    extres_init();
    datatype_table_init();
    datatypes_init();
    init_actions();
    memory_frames_init();
    root_blocks_init();
    global_context_init();
    case_folding_init();
    symbols_init();
    register_type_names();
    words_init();
    natives_init();
    parse_init();
    ownership_init();
    checksum_init();
    call_init();
    files_init();
    http_init();
    stack_init(symbol_make("<body>"), symbol_make("<anon>"));
    lexer_init();
    interpreter_init();
    os_info_init();
    clipboard_init();
    environment_routines_init();
    json_routines_init();
    console_routines_init();
    slot_list_init(g_root_block);
    collector_init();
}

namespace {

// ---- Values from C++ --------------------------------------------------------------------------

void set_global(const char* name, const Cell& value) {
    Cell w = *context_global_word(symbol_make(name));
    context_put_word_value(g_global_context, &w, &value);
}

// Scans UTF-8 text into a new block (load mode); the text must not lie in a series buffer.
void load_text(Cell* result, const char* text, size_t length) {
    LexerCall call;
    lexer_scan(result, reinterpret_cast<const uint8_t*>(text), uint32_t(length), call);
}

// Evaluates a block at the top level; its value is left in *result.
void eval_top(const Cell* block, Cell* result) {
    Cell* base = g_stack.top;
    eval(block, false);
    *result = *stack_top();
    g_stack.top = base;
}

Cell string_from_utf8(const std::string& s) {
    Rooted str(make_unset());
    string_load(s.data(), int32_t(s.size()), str.get(), TextEncoding::Utf8);
    return str.value;
}

// ---- Typesets -------------------------------------------------------------------------------

void make_typesets() {
    struct Def {
        const char* name;
        std::initializer_list<TypeId> types;
    };
    static const Def defs[] = {
        {"internal!", {T_UNSET, T_FLOAT, T_SYMBOL, T_CONTEXT, T_OP, T_NATIVE, T_ACTION, T_FUNCTION,
                       T_ROUTINE, T_HANDLE, T_EVENT}},
        {"external!", {T_OBJECT, T_PORT, T_IMAGE}},
        {"number!", {T_INTEGER, T_FLOAT, T_PERCENT}},
        {"any-point!", {T_POINT2D, T_POINT3D}},
        {"planar!", {T_PAIR, T_POINT2D}},
        {"any-word!", {T_WORD, T_SET_WORD, T_GET_WORD, T_LIT_WORD}},
        {"all-word!", {T_WORD, T_SET_WORD, T_GET_WORD, T_LIT_WORD, T_REFINEMENT, T_ISSUE}},
        {"any-list!", {T_BLOCK, T_PAREN, T_HASH}},
        {"any-path!", {T_PATH, T_SET_PATH, T_GET_PATH, T_LIT_PATH}},
        {"any-block!", {T_BLOCK, T_PAREN, T_HASH, T_PATH, T_SET_PATH, T_GET_PATH, T_LIT_PATH}},
        {"any-function!", {T_NATIVE, T_ACTION, T_OP, T_FUNCTION, T_ROUTINE}},
        {"any-object!", {T_OBJECT, T_ERROR, T_PORT}},
        {"any-string!", {T_STRING, T_FILE, T_URL, T_TAG, T_EMAIL, T_REF}},
        {"series!", {T_BLOCK, T_PAREN, T_HASH, T_PATH, T_SET_PATH, T_GET_PATH, T_LIT_PATH,
                     T_STRING, T_FILE, T_URL, T_TAG, T_EMAIL, T_REF, T_BINARY, T_VECTOR, T_IMAGE}},
        {"immediate!", {T_DATATYPE, T_NONE, T_LOGIC, T_CHAR, T_INTEGER, T_FLOAT, T_WORD,
                        T_SET_WORD, T_LIT_WORD, T_GET_WORD, T_REFINEMENT, T_ISSUE, T_TYPESET,
                        T_PAIR, T_PERCENT, T_TUPLE, T_TIME, T_DATE, T_HANDLE, T_MONEY,
                        T_POINT2D, T_POINT3D}},
        {"scalar!", {T_CHAR, T_INTEGER, T_FLOAT, T_PAIR, T_PERCENT, T_TUPLE, T_TIME, T_DATE,
                     T_MONEY, T_POINT2D, T_POINT3D}},
    };
    for (const Def& d : defs) {
        Cell ts{T_TYPESET, 0, 0, 0};
        for (TypeId t : d.types) typeset_add(&ts, t);
        set_global(d.name, ts);
    }
    Cell any{T_TYPESET, 0, 0, 0};
    for (uint32_t t = 1; t <= T_MAX_REGISTERED; ++t)
        if (t != T_SERIES && t != T_SYMBOL && t != T_CONTEXT) typeset_add(&any, t);
    set_global("any-type!", any);
    Cell def = any;
    typeset_bytes(&def)[T_UNSET >> 3] &= uint8_t(~(0x80u >> (T_UNSET & 7)));
    set_global("default!", def);
}

// True the first time a node is met (node handles are dense, so a bit per handle).
bool first_visit(std::vector<bool>& seen, Node node) {
    if (node >= seen.size()) seen.resize(size_t(node) + 1024);
    if (seen[node]) return false;
    seen[node] = true;
    return true;
}

// Marks every function! value reachable from the value through objects, blocks and maps (each
// buffer visited once). Function bodies are not entered.
void mark_library_functions(Cell* value, std::vector<bool>& seen) {
    switch (value->type()) {
    case T_FUNCTION: {
        value->header |= FUNC_FLAG_LIBRARY;
        return;
    }
    case T_OBJECT: {
        Node ctx = object_context(value);
        if (!first_visit(seen, ctx)) return;
        uint32_t n = context_word_count(ctx);
        for (uint32_t i = 0; i < n; ++i) mark_library_functions(context_value_at(ctx, i), seen);
        return;
    }
    case T_BLOCK: case T_PAREN: case T_HASH: case T_MAP: {
        Node node = series_node(value);
        if (!node || !first_visit(seen, node)) return;
        Series* s = node_series(node);
        for (uint32_t i = 0; i < s->length(); ++i) mark_library_functions(s->cell_at(i), seen);
        return;
    }
    default: return;
    }
}

} // namespace

namespace {

// The system object's counters that the image carries over: the next object class, the code
// epoch, the collector's cycle count and the counts of code and word changes (forms compiled at
// build time are stamped with the last four; they must not meet the same numbers again).
enum Carried { CARRIED_CLASS, CARRIED_EPOCH, CARRIED_CYCLES, CARRIED_CODE_CHANGES, CARRIED_WORD_CHANGES };

} // namespace

void environment_evaluate(const uint8_t* image, size_t image_size, const char* const* source_names,
                          size_t source_count) {
    g_root_collect = false;   // from here on the collector may run at any allocation
    // the boot image defines the datatype words and holds one block per environment source
    uint32_t base = kelbin_boot(image, image_size);
    set_global("none", make_none());
    set_global("true", make_logic(true));
    set_global("false", make_logic(false));
    {
        Cell null_handle;
        handle_set(&null_handle, HANDLE_NONE, 0);
        set_global("null-handle", null_handle);
    }
    make_typesets();

    // `make` first: every other definition is made by it.
    {
        static const char make_spec[] = "[type [any-type!] spec [any-type!]]";
        Rooted spec(make_unset());
        load_text(spec.get(), make_spec, sizeof make_spec - 1);
        Rooted inner(*value_series(spec.get())->cell_at(0));
        action_make(inner.get(), A_MAKE);
        set_global("make", *stack_top());
        g_stack.top = g_stack.arguments;
    }

    Rooted catalog(make_none());
    for (size_t i = 0; i < source_count; ++i) {
        Rooted block(*boot_cell(base + uint32_t(i)));
        Rooted result(make_unset());
        eval_top(block.get(), result.get());
        if (std::strcmp(source_names[i], "catalog-errors.kel") == 0) catalog.value = result.value;
        // the source has been evaluated: what it made (functions keep copies of their bodies)
        // stays reachable from the words and objects, so the root block drops the source itself
        *boot_cell(base + uint32_t(i)) = make_none();
    }
    system_set_field({"catalog", "errors"}, catalog.value);

    // the functions the sources made are library functions, also those kept in objects, blocks
    // and maps the sources made
    std::vector<bool> seen;
    Cell global{T_OBJECT, g_global_context, 0, 0};
    mark_library_functions(&global, seen);
}

void environment_attach() {
    table_layouts_seal();   // natives and actions made from here on must fit the sources' specs
    environment_routines_attach();
    url_port_init();
    console_routines_attach();
    library_inline_attach();
}

std::vector<uint8_t> environment_heap_image(uint32_t fingerprint, const std::vector<Node>& keep) {
    uint32_t carried[KELBIN_HEAP_CARRIED] = {};
    carried[CARRIED_CLASS] = uint32_t(g_object_class_counter);
    carried[CARRIED_EPOCH] = g_code_epoch;
    carried[CARRIED_CYCLES] = g_collector_cycles;
    carried[CARRIED_CODE_CHANGES] = g_code_changes;
    carried[CARRIED_WORD_CHANGES] = g_word_changes;
    return kelbin_heap_write(fingerprint, keep, carried);
}

void environment_init() {
    size_t size = 0;
    const uint8_t* image = kelbin_boot_heap(&size);
    environment_install(image, size);
    // The image, read and copied, is not read again: its pages of the executable's mapping are
    // dropped from the process (a later read would fault them in from the file again).
    uintptr_t from = (reinterpret_cast<uintptr_t>(image) + PAGE_SIZE_BYTES - 1) & ~uintptr_t(PAGE_SIZE_BYTES - 1);
    uintptr_t to = (reinterpret_cast<uintptr_t>(image) + size) & ~uintptr_t(PAGE_SIZE_BYTES - 1);
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    environment_attach();
    gui_start();
}

void environment_install(const uint8_t* image, size_t size) {
    g_root_collect = false;   // from here on the collector may run at any allocation
    uint32_t carried[KELBIN_HEAP_CARRIED];
    if (!kelbin_heap_install(image, size, carried)) {
        std::fputs("Error: Not a Kelbin file!\n", stderr);
        std::exit(1);
    }
    g_object_class_counter = std::max(g_object_class_counter, int32_t(carried[CARRIED_CLASS]));
    g_code_epoch = std::max(g_code_epoch, carried[CARRIED_EPOCH] + 1);
    g_collector_cycles = std::max(g_collector_cycles, carried[CARRIED_CYCLES] + 1);
    // the image's forms carry counts of the run that made it: none of them is the count now
    g_code_changes = std::max(g_code_changes, carried[CARRIED_CODE_CHANGES] + 1);
    g_word_changes = std::max(g_word_changes, carried[CARRIED_WORD_CHANGES] + 1);
}

void system_options_init(int argc, char** argv) {
    // the whole command line, program first; extract-boot-args splits it once the cache is set
    Rooted line(string_from_utf8(join_command_line(std::vector<std::string>(argv, argv + argc))));
    system_set_field({"script", "args"}, line.value);
    const char* home = std::getenv("HOME");
    std::string cache = home && *home ? std::string(home) + "/.kel/" : std::string("/tmp/.kel/");
    Rooted c(string_from_utf8(cache));
    set_cell_type(c.get(), T_FILE);
    system_set_field({"options", "cache"}, c.value);
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) {
        Rooted p(string_from_utf8(std::string(cwd) + "/"));
        set_cell_type(p.get(), T_FILE);
        system_set_field({"options", "path"}, p.value);
    }
    // the options own their values (edits of path reach its handler); then the command line
    static constexpr char call[] = "modify system/options 'owner none extract-boot-args";
    Rooted code(make_unset());
    load_text(code.get(), call, sizeof call - 1);
    Rooted ignored(make_unset());
    eval_top(code.get(), ignored.get());
}

} // namespace kel
