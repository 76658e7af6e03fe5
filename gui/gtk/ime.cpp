// The input method of base faces: composed text as `ime` events, committed text as `key` events.
//
// Each base face has an input-method context. A key pressed in the face goes to the context
// first. A key that only yields its own character (the common case: the context commits it at
// once) takes the usual road: `key-down`, then `key`. A key the context keeps for a composition
// gives no `key-down`; while the composition changes, `ime` is dispatched with `picked` the text
// composed so far ("" when it ends), and the text it commits comes as one `key` event per
// character. The context's candidate window is placed at the face's caret (the `caret` option:
// a face whose offset and size the caret covers).
#include "gui/gtk/view-table.h"

#include "core/roots.h"
#include "core/series-memory.h"
#include "datatypes/datatype.h"
#include "gui/gtk/loop.h"

#include <string>

namespace kel {

namespace {

bool g_capturing = false;    // a key is being filtered: commits are gathered, not dispatched
std::string g_committed;     // what the context committed for that key
bool g_composing = false;    // the context holds a composition
bool g_took_press = false;   // the last press went to the context

// Each character of UTF-8 text as a `key` event of the view.
void dispatch_characters(const EventRecord& like, const char* text) {
    for (const char* p = text; p && *p; p = g_utf8_find_next_char(p, nullptr)) {
        EventRecord c = like;
        c.kind = InputKind::Char;
        c.character = g_utf8_get_char(p);
        int answer = 1;
        guarded([&] { gui_input_arrived(c, &answer); });
    }
}

void on_commit(GtkIMContext*, gchar* text, gpointer view) {
    if (g_capturing) {
        g_committed += text;
        return;
    }
    EventRecord r;   // a commit of its own (not caused by a key of ours)
    r.view = uint32_t(uintptr_t(view));
    r.window = view_window_of(r.view);
    dispatch_characters(r, text);
}

void on_preedit(GtkIMContext* im, gpointer view) {
    gchar* text = nullptr;
    gtk_im_context_get_preedit_string(im, &text, nullptr, nullptr);
    g_composing = text && *text;
    EventRecord r;
    r.kind = InputKind::Plain;
    r.type = ET_IME;
    r.view = uint32_t(uintptr_t(view));
    r.window = view_window_of(r.view);
    r.text = text ? text : "";
    g_free(text);
    guarded([&] { gui_dispatch(r, 0, ET_IME); });
}

void on_realize(GtkWidget* w, gpointer im) {
    gtk_im_context_set_client_window(GTK_IM_CONTEXT(im), gtk_widget_get_window(w));
}

// The candidate window goes where the face's caret is.
void place_at_caret(View& v, const Cell* face) {
    const Cell* options = facet(face, "options");
    if (!options->is(T_BLOCK)) return;
    Series* s = value_series(options);
    for (uint32_t i = series_index(options); i + 1 < s->length(); i += 2) {
        const Cell* key = s->cell_at(i);
        if (!is_any_word(key->type()) || !same_sym(word_symbol(key), sym("caret"))) continue;
        Cell caret = *s->cell_at(i + 1);
        double x, y, w, h;
        pair_of(facet(&caret, "offset"), &x, &y);
        pair_of(facet(&caret, "size"), &w, &h);
        GdkRectangle r = {px(x), px(y), px(w), px(h)};
        gtk_im_context_set_cursor_location(v.im, &r);
        return;
    }
}

} // namespace

void ime_attach(uint32_t view, View& v, GtkWidget* w) {
    v.im = gtk_im_multicontext_new();
    gpointer data = reinterpret_cast<gpointer>(uintptr_t(view));
    g_signal_connect(v.im, "commit", G_CALLBACK(on_commit), data);
    g_signal_connect(v.im, "preedit-changed", G_CALLBACK(on_preedit), data);
    g_signal_connect(w, "realize", G_CALLBACK(on_realize), v.im);
}

void ime_detach(View& v) {
    if (!v.im) return;
    gtk_im_context_set_client_window(v.im, nullptr);
    g_object_unref(v.im);
    v.im = nullptr;
}

void ime_focus(View& v, bool in) {
    if (!v.im) return;
    if (in) gtk_im_context_focus_in(v.im);
    else gtk_im_context_focus_out(v.im);
}

bool ime_takes_key(const EventRecord& r, View& v, GdkEventKey* key) {
    bool press = key->type == GDK_KEY_PRESS;
    if (!press && !g_composing && !g_took_press) return false;
    Rooted face(gui_view_face(r.view));
    place_at_caret(v, face.get());
    g_capturing = true;
    g_committed.clear();
    bool used = gtk_im_context_filter_keypress(v.im, key);
    g_capturing = false;
    std::string committed;
    committed.swap(g_committed);
    if (press) g_took_press = false;
    if (!used) return false;
    // a key that only yields its own character takes the usual rows
    char own[8] = {};
    if (press && r.character) g_unichar_to_utf8(r.character, own);
    if (press && !g_composing && *own && committed == own) return false;
    if (press) g_took_press = true;
    dispatch_characters(r, committed.c_str());
    return true;
}

} // namespace kel
