// Fuzz target: Draw blocks built from the input bytes (commands, arguments of every class, words
// naming colours, images, fonts and nothing, set-words, nested blocks, a block that contains
// itself, shape blocks and rich-text style lists) drawn into a small image, and the style lists
// applied to a rich-text face's metrics. Each run must end in success or a Draw error
// (draw-invalid, draw-infinite, draw-image), never another error, a crash or a sanitizer
// report; the collector runs every 16 runs.
#include "program/startup.h"
#include "core/errors.h"
#include "core/gc.h"
#include "core/roots.h"
#include "evaluator/interpreter.h"
#include "evaluator/lexer.h"
#include "runtime_fuzz.h"

#include <cstring>
#include <string>

using namespace kel;

namespace {

const char* const k_tokens[] = {
    "pen", "fill-pen", "line-width", "line-join", "line-cap", "line-pattern", "anti-alias", "line",
    "box", "triangle", "polygon", "circle", "ellipse", "arc", "curve", "spline", "text", "font",
    "image", "shadow", "clip", "shape", "push", "rotate", "scale", "translate", "skew", "transform",
    "matrix", "reset-matrix", "invert-matrix", "off", "closed", "miter", "round", "bevel", "flat",
    "square", "linear", "radial", "diamond", "pad", "repeat", "reflect", "pattern", "bitmap", "tile",
    "flip-x", "flip-y", "flip-xy", "clamp", "border", "crop", "inset", "union", "xor", "'pen",
    "'fill-pen", "'other", "move", "'line", "hline", "vline", "curv", "qcurve", "'qcurv", "close",
    "sweep", "large", "0x0", "10x10", "-5x3", "40x40", "1000000x-1000000", "(2.5, 7.25)", "0", "1",
    "2", "-1", "90", "360", "-90", "0.2", "0.5", "1e30", "50%", "255.0.0", "0.0.255.128", "1.2",
    "c", "img", "fnt", "nothing", "self", "w:", "\"hi\"", "\"\"", "rt", "[", "]", "[", "]",
    "[1 0 0 1 0 0]", "[0 0 0 0 0 0]", "[1 2 3]", "bold", "italic", "underline", "strike", "backdrop",
    "1x2", "3x100", "\"DejaVu Sans\"", "12",
};
constexpr size_t k_token_count = sizeof(k_tokens) / sizeof(k_tokens[0]);

std::string block_from(const uint8_t*& p, const uint8_t* e, size_t most) {
    std::string out;
    int depth = 0;
    for (size_t n = 0; p < e && n < most; ++p, ++n) {
        const char* tok = k_tokens[*p % k_token_count];
        if (tok[0] == '[' && tok[1] == 0) ++depth;
        if (tok[0] == ']' && tok[1] == 0) {
            if (depth == 0) continue;
            --depth;
        }
        out += tok;
        out += ' ';
    }
    while (depth-- > 0) out += "] ";
    return out;
}

bool draw_error(const Cell* v) {
    if (!v->is(T_ERROR)) return true;
    Err e = error_id_of(v);
    return e == Err::DrawInvalid || e == Err::DrawInfinite || e == Err::DrawImage;
}

void run(const std::string& text) {
    kel_fuzz::guarded([&] {
        Rooted block(make_unset());
        LexerCall call;
        lexer_scan(block.get(), reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size()), call);
        eval(block.get(), false);
        if (!draw_error(stack_top())) __builtin_trap();
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = false;
    if (!ready) {
        kel_fuzz::runtime_once();
        environment_init();
        g_root_collect = false;
        run("c: 0.128.0 img: make image! [3x2 255.0.0] fnt: make object! [name: \"DejaVu Sans Mono\" "
            "size: 10 style: [bold] color: 0.0.255] nothing: none true");
        ready = true;
    }
    if (size < 2 || size > 2048) return 0;
    const uint8_t* p = data + 1;
    const uint8_t* e = data + size;
    std::string cmds = block_from(p, e, 48);
    std::string styles = block_from(p, e, 16);
    std::string source = "self: [box 0x0 1x1] rt: make object! [type: 'rich-text size: 30x20 text: \"a^(1D400)b\" "
                         "font: fnt para: none data: none] d: [" + cmds + "] ";
    if (data[0] & 1) source += "append/only self self ";
    if (data[0] & 2) source += "rt/data: [" + styles + "] ";
    source += "try [system/reze/platform/draw-image make image! 24x16 d] ";
    source += "try [system/reze/platform/text-box-metrics rt 2 " + std::to_string(data[0] % 8) + "]";
    run(source);
    static uint32_t runs = 0;
    if (++runs % 16 == 0) collector_cycle();
    return 0;
}
