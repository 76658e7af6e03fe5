// The file, folder and font requesters (the platform routines request-file, request-dir and
// request-font).
//
// Each shows a toolkit chooser dialog, modal over the active window, and waits for its answer in
// a nested loop of its own: a loop over the GLib main context that ends on the dialog's response.
// That loop takes nothing from our FIFO of posted quits, input and commands, so a quit posted
// while a dialog is open stays pending for the loop that ran when the dialog was asked for; input
// that reaches our views meanwhile is queued by the loop layer and dispatched by its next turn.
//
// Results are in the language's notation: a file! per chosen path (runs of "/" folded into one),
// a folder ending in "/". Cancel, Escape or closing the dialog give none. Without a display every
// requester answers none, after the checks of its arguments (a filter block whose cells are not
// all text raises script invalid-arg with the first other cell, before any dialog).
#include "gui/gtk/requesters.h"

#include "core/context.h"
#include "core/errors.h"
#include "core/roots.h"
#include "core/series-memory.h"
#include "core/stack.h"
#include "datatypes/block.h"
#include "datatypes/file.h"
#include "datatypes/object.h"
#include "datatypes/string.h"
#include "gui/gtk/text.h"
#include "gui/gtk/view-table.h"
#include "gui/gtk/views.h"

#include <cstring>
#include <string>
#include <vector>

namespace kel {

namespace {

inline Cell* arg(uint32_t i) { return stack_arg(i); }
void set_result(const Cell& v) { stack_set_result(&v); }

// The default filter, pairs of description and patterns.
const char* const k_default_filter[] = {
    "All files", "*.*", "Kel scripts", "*.kel;*.kels", "ORVEL scripts", "*.orv", "Text files", "*.txt",
};

// The filter block's cells as texts; raises script invalid-arg at the first cell that is not a
// string! or file!. An absent block gives the default list.
std::vector<std::string> filter_texts(const Cell* filter) {
    std::vector<std::string> out;
    if (!filter->is(T_BLOCK)) {
        for (const char* t : k_default_filter) out.push_back(t);
        return out;
    }
    Rooted block(*filter);
    for (uint32_t i = series_index(block.get());; ++i) {
        Series* s = value_series(block.get());
        if (i >= s->length()) break;
        Cell c = *s->cell_at(i);
        if (!c.is(T_STRING) && !c.is(T_FILE)) fire_error(Err::InvalidArg, &c);
        out.push_back(utf8_of(&c));
    }
    return out;
}

// A path as a file! in the language's notation: runs of "/" folded into one; a folder gets its
// trailing "/".
Cell kel_file(const std::string& path, bool folder) {
    std::string out;
    out.reserve(path.size() + 1);
    for (char c : path)
        if (!(c == '/' && !out.empty() && out.back() == '/')) out += c;
    if (folder && (out.empty() || out.back() != '/')) out += '/';
    Cell* s = string_load_push("", 0, TextEncoding::Utf8);
    string_append_utf8(s, reinterpret_cast<const uint8_t*>(out.data()), out.size());
    set_cell_type(s, T_FILE);
    Cell v = *s;
    g_stack.top -= 1;
    return v;
}

// The operating system's form of a file! or string! made absolute (none: empty).
std::string local_path(const Cell* name) {
    if (!name->is(T_FILE) && !name->is(T_STRING)) return {};
    Rooted held(*name);
    std::string path = file_to_os_path(held.get());
    if (!path.empty() && path[0] != '/') path = file_current_dir_text() + path;
    return path;
}

// The window the dialog belongs to: the active one of ours, when there is one.
GtkWindow* active_window() {
    GtkWindow* found = nullptr;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next)
        if (gtk_window_is_active(GTK_WINDOW(l->data))) found = GTK_WINDOW(l->data);
    g_list_free(tops);
    return found;
}

struct Answer {
    int response = GTK_RESPONSE_NONE;
    bool done = false;
};

void on_response(GtkDialog*, gint response, gpointer data) {
    auto* a = static_cast<Answer*>(data);
    a->response = response;
    a->done = true;
}

// Closing the dialog (Escape, the window's close button) answers; the dialog stays for its reader.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    on_response(nullptr, GTK_RESPONSE_DELETE_EVENT, data);
    return TRUE;
}

// Shows the dialog modal and turns the main context until it answers; the dialog is then hidden
// (the caller reads it and destroys it).
int run_modal(GtkWidget* dialog) {
    Answer answer;
    if (GtkWindow* owner = active_window()) gtk_window_set_transient_for(GTK_WINDOW(dialog), owner);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), &answer);
    g_signal_connect(dialog, "delete-event", G_CALLBACK(on_delete), &answer);
    gtk_widget_show(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
    while (!answer.done) g_main_context_iteration(nullptr, TRUE);
    gtk_widget_hide(dialog);
    return answer.response;
}

// "*.*" matches every name, as the filter lists of scripts expect, not only names with a dot.
void add_filters(GtkFileChooser* chooser, const std::vector<std::string>& texts) {
    for (size_t i = 0; i + 1 < texts.size(); i += 2) {
        GtkFileFilter* f = gtk_file_filter_new();
        gtk_file_filter_set_name(f, texts[i].c_str());
        const std::string& patterns = texts[i + 1];
        for (size_t from = 0; from <= patterns.size();) {
            size_t to = patterns.find(';', from);
            if (to == std::string::npos) to = patterns.size();
            std::string p = patterns.substr(from, to - from);
            if (p == "*.*") p = "*";
            if (!p.empty()) gtk_file_filter_add_pattern(f, p.c_str());
            from = to + 1;
        }
        gtk_file_chooser_add_filter(chooser, f);
    }
}

std::string title_of(const Cell* title, const char* otherwise) {
    return title->is(T_STRING) ? utf8_of(title) : std::string(otherwise);
}

std::string g_kept_folder;   // request-dir's last choice, for its keep mode

} // namespace

// request-file: title name filter save? multi?
void routine_request_file(bool, const int32_t*) {
    Rooted title(*arg(0)), name(*arg(1));
    bool save = arg(3)->is(T_LOGIC) && logic_get(arg(3));
    bool multi = arg(4)->is(T_LOGIC) && logic_get(arg(4));
    std::vector<std::string> filters = filter_texts(arg(2));
    if (!gui_toolkit_running()) return set_result(make_none());
    std::string start = local_path(name.get());
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title_of(title.get(), save ? "Save File" : "Open File").c_str(), nullptr,
        save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
        save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    gtk_file_chooser_set_select_multiple(chooser, multi && !save);
    add_filters(chooser, filters);
    if (!start.empty()) {
        size_t slash = start.rfind('/');
        std::string folder = start.substr(0, slash + 1), file = start.substr(slash + 1);
        gtk_file_chooser_set_current_folder(chooser, folder.c_str());
        if (!file.empty()) {
            if (save) gtk_file_chooser_set_current_name(chooser, file.c_str());
            else gtk_file_chooser_select_filename(chooser, start.c_str());
        }
    } else {
        gtk_file_chooser_set_current_folder(chooser, file_current_dir_text().c_str());
    }
    int response = run_modal(dialog);
    std::vector<std::string> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* names = gtk_file_chooser_get_filenames(chooser);
        for (GSList* l = names; l; l = l->next) {
            chosen.push_back(static_cast<const char*>(l->data));
            g_free(l->data);
        }
        g_slist_free(names);
    }
    gtk_widget_destroy(dialog);
    if (chosen.empty()) return set_result(make_none());
    if (!multi) return set_result(kel_file(chosen[0], false));
    Rooted block(*block_push_only(int32_t(chosen.size())));
    g_stack.top -= 1;
    for (const std::string& path : chosen) {
        Rooted f(kel_file(path, false));
        block_append_value(block.get(), f.get());
    }
    set_result(block.value);
}

// request-dir: title dir filter keep? multi? (the filter and multi are not used)
void routine_request_dir(bool, const int32_t*) {
    Rooted title(*arg(0)), dir(*arg(1));
    bool keep = arg(3)->is(T_LOGIC) && logic_get(arg(3));
    if (!gui_toolkit_running()) return set_result(make_none());
    std::string start = keep && !g_kept_folder.empty() ? g_kept_folder : local_path(dir.get());
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title_of(title.get(), "Select Folder").c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
        "_Cancel", GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    gtk_file_chooser_set_current_folder(chooser, start.empty() ? file_current_dir_text().c_str() : start.c_str());
    int response = run_modal(dialog);
    std::string chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar* f = gtk_file_chooser_get_filename(chooser)) {
            chosen = f;
            g_free(f);
        }
    }
    gtk_widget_destroy(dialog);
    if (chosen.empty()) return set_result(make_none());
    if (keep) g_kept_folder = chosen;
    set_result(kel_file(chosen, true));
}

namespace {

gboolean only_monospace(const PangoFontFamily* family, const PangoFontFace*, gpointer) {
    return pango_font_family_is_monospace(const_cast<PangoFontFamily*>(family));
}

} // namespace

// request-font: font selected mono?. The chosen font fills the result font object's name, size
// and (for a bold or italic face) style; the initial font is `selected`'s, else the fixed font
// at 11 points.
void routine_request_font(bool, const int32_t*) {
    Rooted font(*arg(0)), selected(*arg(1));
    bool mono = arg(2)->is(T_LOGIC) && logic_get(arg(2));
    if (!gui_toolkit_running() || !text_available()) return set_result(make_none());
    PangoFontDescription* initial;
    if (selected->is(T_OBJECT)) {
        initial = text_font_description(selected.get());
    } else {
        initial = pango_font_description_new();
        pango_font_description_set_family_static(initial, "DejaVu Sans Mono");
        pango_font_description_set_size(initial, 11 * PANGO_SCALE);
    }
    GtkWidget* dialog = gtk_font_chooser_dialog_new("Select Font", nullptr);
    gtk_font_chooser_set_font_desc(GTK_FONT_CHOOSER(dialog), initial);
    pango_font_description_free(initial);
    if (mono) gtk_font_chooser_set_filter_func(GTK_FONT_CHOOSER(dialog), only_monospace, nullptr, nullptr);
    int response = run_modal(dialog);
    PangoFontDescription* d =
        response == GTK_RESPONSE_OK ? gtk_font_chooser_get_font_desc(GTK_FONT_CHOOSER(dialog)) : nullptr;
    gtk_widget_destroy(dialog);
    if (!d) return set_result(make_none());
    const char* family = pango_font_description_get_family(d);
    Rooted name(*string_load_push(family ? family : "", family ? int32_t(std::strlen(family)) : 0, TextEncoding::Utf8));
    g_stack.top -= 1;
    facet_set(font.get(), "name", name.value);
    facet_set(font.get(), "size", make_integer(pango_font_description_get_size(d) / PANGO_SCALE));
    bool bold = pango_font_description_get_weight(d) >= PANGO_WEIGHT_BOLD;
    bool italic = pango_font_description_get_style(d) != PANGO_STYLE_NORMAL;
    pango_font_description_free(d);
    if (bold && italic) {
        Rooted style(*block_push_only(2));
        g_stack.top -= 1;
        Cell b = *context_global_word(sym("bold")), i = *context_global_word(sym("italic"));
        block_append_value(style.get(), &b);
        block_append_value(style.get(), &i);
        facet_set(font.get(), "style", style.value);
    } else if (bold || italic) {
        facet_set(font.get(), "style", *context_global_word(sym(bold ? "bold" : "italic")));
    }
    set_result(font.value);
}

} // namespace kel
