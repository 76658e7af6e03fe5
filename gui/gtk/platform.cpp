// The GUI's start and its routines (see platform.h).
//
// Routines take their arguments from the current frame and leave their result in its first cell.
// The platform object itself is made by reze/reze.kel with its 35 words in order; the slots that
// hold routines are none there and filled here, each with the entry of the layer that does its
// work (fonts.cpp, requesters.cpp, graphics.cpp ...).
#include "gui/gtk/platform.h"

#include "core/context.h"
#include "core/errors.h"
#include "core/extres.h"
#include "core/gc.h"
#include "core/memory.h"
#include "core/ownership.h"
#include "core/series-memory.h"
#include "core/roots.h"
#include "core/stack.h"
#include "core/symbol.h"
#include "core/words.h"
#include "datatypes/block.h"
#include "datatypes/compound.h"
#include "datatypes/datatype.h"
#include "datatypes/event.h"
#include "datatypes/function.h"
#include "datatypes/handle.h"
#include "datatypes/image.h"
#include "datatypes/map.h"
#include "datatypes/object.h"
#include "datatypes/string.h"
#include "evaluator/interpreter.h"
#include "evaluator/lexer.h"
#include "gui/gtk/capture.h"
#include "gui/gtk/draw/draw.h"
#include "gui/gtk/draw/parser.h"
#include "gui/gtk/fonts.h"
#include "gui/gtk/graphics.h"
#include "gui/gtk/loop.h"
#include "gui/gtk/requesters.h"
#include "gui/gtk/text.h"
#include "gui/gtk/views.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <cstring>

namespace kel {

namespace {

inline Cell* arg(uint32_t i) { return stack_arg(i); }

void set_result(const Cell& v) { stack_set_result(&v); }

// A routine! for the entry, made from its spec text, pushed on the data stack.
Cell* routine_from_text(const char* name, RoutineFn fn, const char* spec_text) {
    uint32_t index = routine_register(name, fn);
    Rooted spec(make_unset());
    LexerCall call;
    lexer_scan(spec.get(), reinterpret_cast<const uint8_t*>(spec_text), uint32_t(std::strlen(spec_text)), call);
    Rooted inner(*value_series(spec.get())->cell_at(0));   // the text holds one block: the spec
    return routine_make(inner.get(), nullptr, index, -1);
}

void bind_global(const char* name, RoutineFn fn, const char* spec) {
    Cell* base = g_stack.top;
    Rooted routine(*routine_from_text(name, fn, spec));
    Cell word = *context_global_word(symbol_make(name));
    context_put_word_value(g_global_context, &word, routine.get());
    g_stack.top = base;
}

uint32_t sym_of(const char* name) { return gui_sym(name); }

bool same_sym(uint32_t a, uint32_t b) { return symbol_resolve(a) == symbol_resolve(b); }

// system/reze, or none.
Cell reze_object() {
    const Cell* reze = system_field({"reze"});
    return reze ? *reze : make_none();
}

// The platform object (system/reze/platform), or none.
Cell platform_object() {
    Cell reze = reze_object();
    if (!reze.is(T_OBJECT)) return make_none();
    return *object_get_field_sym(&reze, sym_of("platform"));
}

// ---- globals ------------------------------------------------------------------------------------

void routine_event_q(bool, const int32_t*) { set_result(make_logic(arg(0)->is(T_EVENT))); }

void routine_find_flag_q(bool, const int32_t*) {
    const Cell* facet = arg(0);
    uint32_t flag = symbol_resolve(word_symbol(arg(1)));
    bool found = false;
    if (facet->is(T_WORD)) {
        found = symbol_resolve(word_symbol(facet)) == flag;
    } else if (facet->is(T_BLOCK)) {
        Series* s = value_series(facet);
        for (uint32_t i = series_index(facet); i < s->length() && !found; ++i) {
            const Cell* c = s->cell_at(i);
            found = (c->is(T_WORD) || c->is(T_LIT_WORD)) && symbol_resolve(word_symbol(c)) == flag;
        }
    }
    set_result(make_logic(found));
}

// send-event-os: a made event replayed as input to its face's view (posted to the loop, or
// translated now). Mouse and key types become the records the toolkit's input would; minimize,
// maximize and restore are window commands. False for an event that is not made, a face without
// a view, another type, or a window command the window's flags rule out.
void routine_send_event_os(bool, const int32_t*) {
    Cell event = *arg(0);
    bool post = arg(1)->is(T_LOGIC) && logic_get(arg(1));
    if (!event.is(T_EVENT) || !event_is_made(&event) || !event_record(&event)) return set_result(make_logic(false));
    Rooted face(*node_series(event_record(&event))->cell_at(0));
    uint32_t view = gui_view_of_face(face.get());
    if (!view) return set_result(make_logic(false));
    uint32_t type = event_type_id(&event);
    if (type == ET_MINIMIZE || type == ET_MAXIMIZE || type == ET_RESTORE) {
        if (!gui_view_is_window(view)) return set_result(make_logic(false));
        uint32_t flags = gui_face_flags(face.get());
        if ((type == ET_MINIMIZE && (flags & 0x20000000)) || (type == ET_MAXIMIZE && (flags & 0x10000000)))
            return set_result(make_logic(false));
        if (post) gui_post_command(PostedCommand::Window, view, type);
        else if (g_posted_command_runner) g_posted_command_runner(PostedCommand::Window, view, type);
        return set_result(make_logic(true));
    }
    EventRecord r;
    r.replay = true;
    r.view = view;
    r.window = gui_view_window(view);
    uint32_t flags = event_code_and_flags(&event) & EVT_FLAG_MASK;
    r.state = flags & 0x73C00000;
    uint32_t ch = event_code_and_flags(&event) & EVT_CODE_MASK;
    Cell offset = *node_series(event_record(&event))->cell_at(2);
    double x = 0, y = 0;
    if (offset.is(T_PAIR)) x = pair_x(&offset), y = pair_y(&offset);
    else if (offset.is(T_POINT2D)) {
        x = point_coord(&offset, 0), y = point_coord(&offset, 1);
    }
    r.x = float(int(x * g_dpi_scale + 0.5));
    r.y = float(int(y * g_dpi_scale + 0.5));
    switch (type) {
    case ET_DOWN: case ET_UP: case ET_MID_DOWN: case ET_MID_UP: case ET_ALT_DOWN: case ET_ALT_UP:
    case ET_AUX_DOWN: case ET_AUX_UP: {
        static const uint32_t buttons[] = {1, 1, 2, 2, 3, 3, 8, 8};
        r.kind = (type - ET_DOWN) % 2 ? InputKind::ButtonRelease : InputKind::ButtonPress;
        r.button = buttons[type - ET_DOWN];
        break;
    }
    case ET_DBL_CLICK: r.kind = InputKind::DoubleClick, r.button = 1; break;
    case ET_WHEEL: {
        Cell picked = *node_series(event_record(&event))->cell_at(3);
        r.kind = InputKind::Wheel;
        r.wheel = picked.is(T_INTEGER) ? cell_integer(&picked) * 120 : 0;
        break;
    }
    case ET_OVER:
        r.kind = flags & EVT_AWAY ? InputKind::Leave : InputKind::Motion;
        g_loop.last_move_valid = false;
        break;
    case ET_KEY: r.kind = InputKind::Char, r.character = ch; break;
    case ET_KEY_DOWN: case ET_KEY_UP:
        r.kind = type == ET_KEY_DOWN ? InputKind::KeyPress : InputKind::KeyRelease;
        r.keysym = ch >= 'A' && ch <= 'Z' ? ch + 0x20 : ch;   // the key of the character
        r.character = ch;
        r.no_char = true;
        break;
    default: return set_result(make_logic(false));
    }
    if (post) gui_post_input(r);
    else gui_translate(r);
    set_result(make_logic(true));
}

// ---- platform routines --------------------------------------------------------------------------

void routine_make_null_handle(bool, const int32_t*) {
    Cell h;
    handle_set(&h, HANDLE_NONE, 0);
    set_result(h);
}

void routine_do_event_loop(bool, const int32_t*) {
    bool no_wait = arg(0)->is(T_LOGIC) && logic_get(arg(0));
    set_result(make_logic(gui_do_events(no_wait)));
}

void routine_exit_event_loop(bool, const int32_t*) {
    gui_post_quit();
    set_result(make_none());
}

void routine_destroy_reze(bool, const int32_t*) {
    Rooted face(*arg(0));
    bool quit_flag = arg(1)->is(T_LOGIC) && logic_get(arg(1));
    gui_destroy_face_view(face.get());
    if (quit_flag) gui_quit_flag_destroy();
    set_result(make_none());
}

void routine_detach_image(bool, const int32_t*) { set_result(make_none()); }

void routine_size_text(bool, const int32_t*) {
    Rooted face(*arg(0));
    Cell value = *arg(1);
    Cell text;
    if (value.is(T_STRING)) text = value;
    else if (value.is(T_NONE)) text = *object_get_field_sym(face.get(), sym_of("text"));
    else {
        Cell dt = make_datatype(value.type());
        fire_error(Err::InvalidType, &dt);
    }
    if (!text.is(T_STRING)) return set_result(make_none());
    Rooted held(text);
    double w = 0, h = 0;
    if (!text_measure(face.get(), held.get(), &w, &h)) return set_result(make_none());
    set_result(make_point2d(float(w), float(h)));
}

// Draws into the image, then tells its owner (a face showing it) of the change, as a poke of
// the whole image would. An empty image is left alone.
void routine_draw_image(bool, const int32_t*) {
    Rooted image(*arg(0));
    if (!image_width(image.get()) || !image_height(image.get())) return set_result(image.value);
    draw_into_image(image.get(), arg(1));
    if (image->header & CELL_OWNED) ownership_check(image.get(), runtime_word(W::Poke), nullptr, -1, -1);
    set_result(image.value);
}

void routine_draw_face(bool, const int32_t*) {
    draw_on_face(arg(0), arg(1));
    set_result(make_none());
}

// Metrics of a rich-text face's layout: another face type is an error, a text that is not a
// string has none.
void routine_text_box_metrics(bool, const int32_t*) {
    const Cell* type = object_get_field_sym(arg(0), sym_of("type"));
    if (!type->is(T_WORD) || !same_sym(word_symbol(type), sym_of("rich-text"))) {
        Cell t = *type;
        fire_error(Err::FaceType, &t);
    }
    if (!object_get_field_sym(arg(0), sym_of("text"))->is(T_STRING)) return set_result(make_none());
    Cell result = make_none();
    rich_text_metrics(arg(0), arg(1), cell_integer(arg(2)), &result);
    set_result(result);
}

bool is_screen(const Cell* face) {
    const Cell* type = object_get_field_sym(face, sym_of("type"));
    return type->is(T_WORD) && same_sym(word_symbol(type), sym_of("screen"));
}

void routine_update_reze(bool, const int32_t*) {
    Rooted face(*arg(0));
    if (face->is(T_BLOCK)) {
        Series* s = value_series(face.get());
        for (uint32_t i = series_index(face.get()); i < s->length(); ++i) {
            const Cell* c = s->cell_at(i);
            if (!c->is(T_OBJECT)) {
                Cell dt = make_datatype(c->type());
                fire_error(Err::InvalidType, &dt);
            }
        }
        gui_update_views(face.get());
    } else if (face->is(T_OBJECT)) {
        if (!is_screen(face.get())) gui_update_view(face.get());
    } else {
        Cell dt = make_datatype(face->type());
        fire_error(Err::InvalidType, &dt);
    }
    set_result(make_none());
}

void routine_make_reze(bool, const int32_t*) {
    Rooted face(*arg(0));
    Cell parent = *arg(1);
    uint32_t view = gui_make_view(face.get(), handle_kind(&parent) == HANDLE_WINDOW ? uint32_t(handle_value(&parent)) : 0);
    Cell h;
    handle_set(&h, view ? HANDLE_WINDOW : HANDLE_NONE, int32_t(view));
    set_result(h);
}

void routine_show_window(bool, const int32_t*) {
    const Cell* h = arg(0);
    gui_show_window(handle_kind(h) == HANDLE_WINDOW ? uint32_t(handle_value(h)) : 0);
    set_result(make_none());
}

void routine_redraw(bool, const int32_t*) {
    Rooted face(*arg(0));
    gui_redraw_face(face.get());
    set_result(make_none());
}

void routine_refresh_window(bool, const int32_t*) {
    const Cell* h = arg(0);
    gui_redraw_view(handle_kind(h) == HANDLE_WINDOW ? uint32_t(handle_value(h)) : 0);
    set_result(make_none());
}

void routine_on_change_facet(bool, const int32_t*) {
    Rooted owner(*arg(0));
    Rooted word(*arg(1));
    Rooted target(*arg(2));
    Rooted action(*arg(3));
    gui_facet_changed(owner.get(), word.get(), target.get(), action.get());
    set_result(make_none());
}

void routine_update_text(bool, const int32_t*) {
    Rooted face(*arg(0));
    gui_read_text_back(face.get());
    set_result(make_none());
}

void routine_fetch_all_screens(bool, const int32_t*) {
    Cell* result = block_push_only(4);
    Rooted block(*result);
    gui_fetch_screens(block.get());
    set_result(block.value);
}

void routine_get_current_screen(bool, const int32_t*) { set_result(gui_current_screen()); }

void routine_get_screen_size(bool, const int32_t*) {
    set_result(gui_screen_size(arg(0)->is(T_INTEGER) ? cell_integer(arg(0)) : 0));
}

void routine_support_dark_mode_q(bool, const int32_t*) { set_result(make_logic(gui_toolkit_running())); }

void routine_set_dark_mode(bool, const int32_t*) {
    gui_set_dark_mode(arg(1)->is(T_LOGIC) && logic_get(arg(1)));
    set_result(make_none());
}

// Sets field `name` of an object to the value.
void set_field(const Cell* object, const char* name, const Cell& value) {
    Node ctx = object_context(object);
    int32_t i = context_find_word(ctx, sym_of(name), false);
    if (i >= 0) context_store(context_value_at(ctx, uint32_t(i)), value);
}

// do-no-sync: the block evaluated with system/reze/auto-sync? off. The switch gets its value back
// on every way out (an error, a return or exit, a throw, a halt), and the exit then goes on.
void routine_do_no_sync(bool, const int32_t*) {
    Rooted code(*arg(0));
    Rooted reze(reze_object());
    if (!reze->is(T_OBJECT)) return set_result(make_none());
    Rooted saved(*object_get_field_sym(reze.get(), sym_of("auto-sync?")));
    set_field(reze.get(), "auto-sync?", make_logic(false));
    Cell* base = g_stack.top;
    try {
        eval(code.get(), false);
    } catch (...) {
        set_field(reze.get(), "auto-sync?", saved.value);
        throw;
    }
    Rooted result(*stack_top());
    g_stack.top = base;
    set_field(reze.get(), "auto-sync?", saved.value);
    set_result(result.value);
}

Cell string_of(const char* text) {
    Cell* s = string_load_push(text, int32_t(std::strlen(text)), TextEncoding::Utf8);
    Cell v = *s;
    g_stack.top -= 1;
    return v;
}

// The width of a vertical scroll bar, which is also the height of a horizontal one, in pixels (a
// bar is made, measured and let go: no window comes of it).
Cell scroll_bar_size() {
    GtkWidget* bar = gtk_scrollbar_new(GTK_ORIENTATION_VERTICAL, nullptr);
    g_object_ref_sink(bar);
    gtk_widget_show(bar);   // a hidden widget asks for no room
    int width = 0;
    gtk_widget_get_preferred_width(bar, nullptr, &width);
    gtk_widget_destroy(bar);
    g_object_unref(bar);
    return make_pair(width, width);
}

// The native start of the GUI, run once before the platform's `init` (a language function): the
// toolkit when a display can be opened, the platform's version, the default GUI font's name and
// size (the text layer's defaults, in every mode), and with a display the DPI, the screen size,
// the size of scroll bars and the theme's colours.
void native_start() {
    gui_backend_start();
    Rooted platform(platform_object());
    Rooted reze(reze_object());
    uint8_t version[3] = {10, 0, 0};
    set_field(platform.get(), "version", make_tuple(version, 3));
    set_field(platform.get(), "build", make_integer(0));
    set_field(platform.get(), "product", make_integer(1));
    Rooted metrics(*object_get_field_sym(reze.get(), sym_of("metrics")));
    Rooted fonts(*object_get_field_sym(reze.get(), sym_of("fonts")));
    {
        Rooted text(string_of(text_default_family()));
        set_field(fonts.get(), "system", text.value);
        set_field(fonts.get(), "size", make_integer(text_default_size()));
    }
    set_field(fonts.get(), "size", make_integer(text_default_size()));
    if (gui_toolkit_running()) {
        set_field(metrics.get(), "dpi", make_integer(int32_t(g_dpi_scale * 96 + 0.5)));
        set_field(metrics.get(), "screen-size", gui_screen_size(0));
        uint8_t colors[3][3];
        gui_theme_colors(colors[0], colors[1], colors[2]);
        Rooted misc(*object_get_field_sym(metrics.get(), sym_of("misc")));
        {
            Cell key = *context_global_word(sym_of("scroller"));
            Cell value = scroll_bar_size();
            map_put(misc.get(), &key, &value, false);
        }
        Rooted map(*object_get_field_sym(metrics.get(), sym_of("colors")));
        static const char* const names[] = {"text", "window", "panel"};
        for (int k = 0; k < 3; ++k) {
            Cell key = *context_global_word(sym_of(names[k]));
            Cell value = make_tuple(colors[k], 3);
            map_put(map.get(), &key, &value, false);
        }
    }
}

struct Slot {
    const char* word;
    RoutineFn fn;
    const char* spec;
};
const Slot k_slots[] = {
    {"make-null-handle", routine_make_null_handle, "[]"},
    {"fetch-all-screens", routine_fetch_all_screens, "[]"},
    {"get-current-screen", routine_get_current_screen, "[]"},
    {"get-screen-size", routine_get_screen_size, "[id [integer!]]"},
    {"size-text", routine_size_text, "[face [object!] value [any-type!]]"},
    {"on-change-facet", routine_on_change_facet,
     "[owner [object!] word [any-word!] value [any-type!] action [word!] new [any-type!] "
     "index [integer!] part [integer!]]"},
    {"update-text", routine_update_text, "[face [object!]]"},
    {"update-font", routine_update_font, "[font [object!] flags [integer!]]"},
    {"update-para", routine_update_para, "[face [object!] flags [integer!]]"},
    {"destroy-reze", routine_destroy_reze, "[face [object!] empty? [logic!]]"},
    {"detach-image", routine_detach_image, "[img [image!]]"},
    {"update-reze", routine_update_reze, "[face [any-type!]]"},
    {"refresh-window", routine_refresh_window, "[h [handle!]]"},
    {"redraw", routine_redraw, "[face [object!]]"},
    {"show-window", routine_show_window, "[id [handle!]]"},
    {"make-reze", routine_make_reze, "[face [object!] parent [handle!]]"},
    {"draw-image", routine_draw_image, "[image [image!] cmds [block!]]"},
    {"draw-face", routine_draw_face, "[face [object!] cmds [block!]]"},
    {"do-event-loop", routine_do_event_loop, "[no-wait? [logic!]]"},
    {"exit-event-loop", routine_exit_event_loop, "[]"},
    {"request-font", routine_request_font, "[font [object!] selected [any-type!] mono? [logic!]]"},
    {"request-file", routine_request_file,
     "[title [any-type!] name [any-type!] filter [any-type!] save? [logic!] multi? [logic!]]"},
    {"request-dir", routine_request_dir,
     "[title [any-type!] dir [any-type!] filter [any-type!] keep? [logic!] multi? [logic!]]"},
    {"text-box-metrics", routine_text_box_metrics, "[box [object!] arg0 [any-type!] type [integer!]]"},
    {"update-scroller", gui_routine_update_scroller, "[scroller [object!] flags [integer!]]"},
    {"set-dark-mode", routine_set_dark_mode, "[face [object!] dark? [logic!]]"},
    {"support-dark-mode?", routine_support_dark_mode_q, "[return: [logic!]]"},
    {"toggle-GPU", routine_toggle_gpu, "[]"},
};

// The "com-object" kind: a GObject, released by its unref.
void release_com_object(uint32_t, uint32_t, void* object) { gui_release_object(object); }

} // namespace

void gui_start() {
    register_event_type();
    gui_loop_init();
    g_view_window = gui_view_window;
    draw_init();
    g_face_to_image = face_capture;
    fonts_init();
    extres_register_kind("com-object", release_com_object);
    bind_global("event?", routine_event_q, "[\"Returns true when the value is an event\" value [any-type!]]");
    bind_global("find-flag?", routine_find_flag_q, "[\"Returns true when a flag word is a facet or is in its block\" "
                "facet [any-type!] flag [word!]]");
    bind_global("send-event-os", routine_send_event_os, "[\"Hands an event to the window system as its own input; true when sent\" "
                "event [event!] post? [logic!]]");
    bind_global("do-no-sync", routine_do_no_sync, "[\"Evaluate CODE with reze/auto-sync?: off\" code [block!]]");

    Rooted platform(platform_object());
    if (!platform->is(T_OBJECT)) return;
    for (const Slot& s : k_slots) {
        Cell* base = g_stack.top;
        Rooted routine(*routine_from_text(s.word, s.fn, s.spec));
        g_stack.top = base;
        Node ctx = object_context(platform.get());
        int32_t i = context_find_word(ctx, sym_of(s.word), false);
        if (i >= 0) context_store(context_value_at(ctx, uint32_t(i)), routine.value);
    }
    native_start();
    // init runs as the platform's own word would run it
    Node ctx = object_context(platform.get());
    int32_t i = context_find_word(ctx, sym_of("init"), false);
    if (i < 0) return;
    Rooted init(*context_value_at(ctx, uint32_t(i)));
    Cell* base = g_stack.top;
    call_with_args(init.get(), nullptr, 0);
    g_stack.top = base;
}

} // namespace kel
