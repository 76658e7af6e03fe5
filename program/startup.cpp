// The start-up order (see startup.h). Each step is one subsystem's start-up; a step whose
// subsystem has nothing to prepare yet is an empty function named after it, so that the order
// stays visible and each is filled in place.
#include "program/startup.h"

#include "core/array.h"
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
#include "environment/routines.h"
#include "evaluator/actions.h"
#include "evaluator/interpreter.h"
#include "evaluator/lexer.h"
#include "evaluator/natives.h"
#include "evaluator/parse.h"
#include "services/clipboard.h"
#include "services/codec-natives.h"
#include "services/files.h"
#include "services/http.h"
#include "services/os.h"
#include "services/process.h"

namespace kel {

static void platform_image_init() {}    // filled when the image layer exists
static void image_codec_init() {}       // filled when the image codecs exist
static void checksum_init() { codec_natives_init(); }
static void compress_init() {}          // filled when compression exists
static void kelbin_boot() {}            // filled when the boot image exists

void runtime_init() {
    g_root_collect = true;
    hooks_init();
    platform_init();
    random_init();
    memory_init();
    extres_init();
    datatype_table_init();
    datatypes_init();
    platform_image_init();
    image_codec_init();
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
    compress_init();
    call_init();
    files_init();
    http_init();
    stack_init(symbol_make("<body>"), symbol_make("<anon>"));
    lexer_init();
    kelbin_boot();
    interpreter_init();
    os_info_init();
    clipboard_init();
    environment_routines_init();
    slot_list_init(g_root_block);
    collector_init();
}

} // namespace kel
