// The event loop, translation and dispatch (see loop.h).
#include "gui/gtk/loop.h"

#include "core/array.h"
#include "core/context.h"
#include "core/platform.h"
#include "core/roots.h"
#include "core/stack.h"
#include "core/symbol.h"
#include "core/throw.h"
#include "datatypes/compound.h"
#include "datatypes/datatype.h"
#include "datatypes/event.h"
#include "datatypes/object.h"
#include "datatypes/scalars.h"
#include "datatypes/string.h"
#include "evaluator/interpreter.h"
#include "evaluator/natives.h"
#include "gui/gtk/view-table.h"
#include "services/gtk.h"

#include <gtk/gtk.h>

#include <array>
#include <deque>
#include <optional>
#include <vector>

namespace kel {

// Loop state shared with the rest of the toolkit layer: the nesting level of waiting loops, the
// count of waits, quits still owed to outer loops, the hovered view, the last mouse move seen and
// the point of the last right press.
LoopState g_loop;
// Hooks installed by other parts. A null hook is left out: no toolkit turn means gui_do_events
// stops once the FIFO is empty, a null enabled test counts every view as enabled, and a null
// window lookup leaves a record's window as it came.
PostedCommandRunner g_posted_command_runner = nullptr;
bool (*g_toolkit_turn)(bool may_block) = nullptr;
bool (*g_view_wants_all_moves)(uint32_t view) = nullptr;
bool (*g_view_enabled)(uint32_t view) = nullptr;
bool (*g_context_menu)(uint32_t view) = nullptr;
uint32_t (*g_view_window)(uint32_t view) = nullptr;
uint32_t (*g_modifier_flags)() = nullptr;
double g_dpi_scale = 1.0;
void (*g_replay_default)(const EventRecord& rec) = nullptr;

namespace {

// ---- Keys ---------------------------------------------------------------------------------------

// Key codes (the platform-neutral codes the event's key words are named by).
enum : uint32_t {
    K_BACK = 0x08, K_TAB = 0x09, K_RETURN = 0x0D, K_PAUSE = 0x13, K_CAPITAL = 0x14,
    K_ESCAPE = 0x1B, K_SPACE = 0x20, K_PRIOR = 0x21, K_NEXT = 0x22, K_END = 0x23, K_HOME = 0x24,
    K_LEFT = 0x25, K_UP = 0x26, K_RIGHT = 0x27, K_DOWN = 0x28, K_INSERT = 0x2D, K_DELETE = 0x2E,
    K_LWIN = 0x5B, K_RWIN = 0x5C, K_NUMPAD0 = 0x60, K_MULTIPLY = 0x6A, K_ADD = 0x6B,
    K_SUBTRACT = 0x6D, K_DECIMAL = 0x6E, K_DIVIDE = 0x6F, K_F1 = 0x70, K_NUMLOCK = 0x90,
    K_SCROLL = 0x91, K_LSHIFT = 0xA0, K_RSHIFT = 0xA1, K_LCONTROL = 0xA2, K_RCONTROL = 0xA3,
    K_LMENU = 0xA4, K_RMENU = 0xA5,
};

// The keys whose key-down yields a character (bit (0x80 >> (code & 7)) of byte (code >> 3)).
bool is_character_key(uint32_t code) {
    // Codes above 0xFF never count. The table is built once, on first call, from the listed
    // ranges. For 'A' (0x41) the test reads byte 8 with mask 0x40.
    if (code > 0xFF) return false;
    static const auto table = [] {
        std::array<uint8_t, 32> t{};
        auto add = [&](uint32_t from, uint32_t to) {
            for (uint32_t c = from; c <= to; ++c) t[c >> 3] |= uint8_t(0x80 >> (c & 7));
        };
        add(0x08, 0x09); add(0x0D, 0x0D); add(0x1B, 0x1B); add(0x20, 0x20); add(0x30, 0x39);
        add(0x41, 0x5A); add(0x60, 0x6B); add(0x6D, 0x6F); add(0xBA, 0xC0); add(0xDB, 0xDF);
        add(0xE2, 0xE4); add(0xE9, 0xF5);
        return t;
    }();
    return table[code >> 3] & (0x80 >> (code & 7));
}

// Keysyms of the keys below (X11's values).
enum : uint32_t {
    XK_BackSpace = 0xFF08, XK_Tab = 0xFF09, XK_Return = 0xFF0D, XK_Pause = 0xFF13,
    XK_Scroll_Lock = 0xFF14, XK_Escape = 0xFF1B, XK_Home = 0xFF50, XK_Left = 0xFF51,
    XK_Up = 0xFF52, XK_Right = 0xFF53, XK_Down = 0xFF54, XK_Page_Up = 0xFF55,
    XK_Page_Down = 0xFF56, XK_End = 0xFF57, XK_Insert = 0xFF63, XK_Num_Lock = 0xFF7F,
    XK_KP_Enter = 0xFF8D, XK_KP_Home = 0xFF95, XK_KP_Left = 0xFF96, XK_KP_Up = 0xFF97,
    XK_KP_Right = 0xFF98, XK_KP_Down = 0xFF99, XK_KP_Page_Up = 0xFF9A, XK_KP_Page_Down = 0xFF9B,
    XK_KP_End = 0xFF9C, XK_KP_Insert = 0xFF9E, XK_KP_Delete = 0xFF9F, XK_KP_Multiply = 0xFFAA, XK_KP_Add = 0xFFAB, XK_KP_Subtract = 0xFFAD,
    XK_KP_Decimal = 0xFFAE, XK_KP_Divide = 0xFFAF, XK_KP_0 = 0xFFB0, XK_KP_9 = 0xFFB9,
    XK_F1 = 0xFFBE, XK_F12 = 0xFFC9, XK_Shift_L = 0xFFE1, XK_Shift_R = 0xFFE2,
    XK_Control_L = 0xFFE3, XK_Control_R = 0xFFE4, XK_Caps_Lock = 0xFFE5, XK_Alt_L = 0xFFE9,
    XK_Alt_R = 0xFFEA, XK_Super_L = 0xFFEB, XK_Super_R = 0xFFEC, XK_Delete = 0xFFFF,
    XK_ISO_Level3_Shift = 0xFE03,
};

// The character a level-0 keysym stands for (letters upper case, as key-down reports them).
uint32_t keysym_base_character(uint32_t keysym) {
    // Lower-case letters map to upper case: 'a' (0x61) gives 0x41. Printable ASCII and Latin-1
    // keysyms stand for themselves, and keysyms with 0x01 in the top byte carry a Unicode code
    // point in their low 24 bits. Keypad digits map to digits, so XK_KP_0 + 5 gives '5'. Anything
    // else, such as arrows, F keys and modifiers, gives 0.
    if (keysym >= 'a' && keysym <= 'z') return keysym - 0x20;
    if (keysym >= 0x20 && keysym <= 0x7E) return keysym;
    if (keysym >= 0xA0 && keysym <= 0xFF) return keysym;
    if ((keysym & 0xFF000000) == 0x01000000) return keysym & 0x00FFFFFF;
    switch (keysym) {
    case XK_BackSpace: return 8;
    case XK_Tab: return 9;
    case XK_Return: case XK_KP_Enter: return 13;
    case XK_Escape: return 27;
    case XK_KP_Multiply: return '*';
    case XK_KP_Add: return '+';
    case XK_KP_Subtract: return '-';
    case XK_KP_Decimal: return '.';
    case XK_KP_Divide: return '/';
    default: break;
    }
    if (keysym >= XK_KP_0 && keysym <= XK_KP_9) return '0' + (keysym - XK_KP_0);
    return 0;
}

// Used by translate_rows so that pressing a modifier gives a key-down but no `key` event. 0xA0 ..
// 0xA5 are the left and right shift, control and alt codes of the enum above.
bool is_modifier_code(int32_t code) { return code == 0x10 || code == 0x11 || (code >= 0xA0 && code <= 0xA5); }

// ---- Dispatch records ---------------------------------------------------------------------------

struct DispatchRecord {
    // One record per dispatch still running. id is the number stored in the event cell, so a field
    // read can find it while the dispatch lasts.
    uint32_t id;
    EventRecord rec;
    int32_t key_code;   // -1: the key event carries a character
};
// A stack: gui_dispatch pushes before calling the awake function and pops after it, so nested
// dispatches stack on top and the newest is last.
std::vector<DispatchRecord> g_records;
// Counts dispatches. It skips 0 when it wraps, so no record ever has id 0.
uint32_t g_record_serial = 0;
// Set when a key-down is built and read again by the `key` of the same press. translate_rows
// resets it to -1 before dispatching a character.
int32_t g_key_code = -1;   // of the key event being built

// Searches newest first. The result is null once the event's dispatch has returned, for example
// when a script kept the event after its handler ran.
const DispatchRecord* find_record(uint32_t id) {
    for (auto it = g_records.rbegin(); it != g_records.rend(); ++it)
        if (it->id == id) return &*it;
    return nullptr;
}

// ---- The FIFO and the turn markers ------------------------------------------------------------

struct Posted {
    // Quit ends the innermost waiting gui_do_events. Input is translated inside a turn marker.
    // Command goes to g_posted_command_runner with its view and type.
    enum Kind : uint8_t { Quit, Input, Command } kind;
    EventRecord rec;
    PostedCommand command = PostedCommand::Window;
    uint32_t view = 0, type = 0;
};
// Deferred work. gui_do_events drains it before it turns the toolkit.
std::deque<Posted> g_fifo;
// gui_input_arrived translates at once only when the innermost entry is 'T'. Input that arrives
// while an awake call is running ('D') is queued instead.
std::vector<char> g_activity;   // 'T' a turn of ours, 'D' a dispatch, innermost last
// While this is above zero, gui_dispatch defers plain records that have no flags.
int32_t g_hold = 0;             // nested toolkit waits running (gui_hold)

// A dispatch asked for while a wait is held goes behind what is queued: a paint is asked for
// again, a timer tick already waiting for the same view is not repeated.
void hold_back(const EventRecord& rec, uint32_t type) {
    // A paint becomes at most one queued Redraw command per view. Other types are queued as Input
    // with the type written into the record, so translate_rows later dispatches it again as a
    // plain record with no flags.
    if (type == ET_DRAWING) {
        for (const Posted& p : g_fifo)
            if (p.kind == Posted::Command && p.command == PostedCommand::Redraw && p.view == rec.view) return;
        g_fifo.push_back(Posted{Posted::Command, {}, PostedCommand::Redraw, rec.view, 0});
        return;
    }
    if (type == ET_TIME)
        for (const Posted& p : g_fifo)
            if (p.kind == Posted::Input && p.rec.kind == InputKind::Plain && p.rec.type == ET_TIME &&
                p.rec.view == rec.view)
                return;
    EventRecord held = rec;
    held.type = type;
    g_fifo.push_back(Posted{Posted::Input, held, PostedCommand::Window, 0, 0});
}

// Symbols made once by gui_loop_init. Before that call they are all 0.
struct Symbols {
    uint32_t reze, awake, stop, wheel, vertical, horizontal;
};
Symbols g_syms;   // made by gui_loop_init
Symbols& syms() { return g_syms; }

// The key words by key code.
uint32_t key_word_symbol(int32_t code) {
    struct KeyName {
        int32_t code;
        const char* name;
    };
    static const KeyName names[] = {
        {0x21, "page-up"}, {0x22, "page-down"}, {0x23, "end"}, {0x24, "home"}, {0x25, "left"},
        {0x26, "up"}, {0x27, "right"}, {0x28, "down"}, {0x2D, "insert"}, {0x2E, "delete"},
        {0x70, "F1"}, {0x71, "F2"}, {0x72, "F3"}, {0x73, "F4"}, {0x74, "F5"}, {0x75, "F6"},
        {0x76, "F7"}, {0x77, "F8"}, {0x78, "F9"}, {0x79, "F10"}, {0x7A, "F11"}, {0x7B, "F12"},
        {0xA0, "left-shift"}, {0xA1, "right-shift"}, {0xA2, "left-control"},
        {0xA3, "right-control"}, {0x14, "caps-lock"}, {0x90, "num-lock"}, {0xA4, "left-alt"},
        {0xA5, "right-alt"}, {0x5B, "left-command"}, {0x5C, "right-command"},
        {0x91, "scroll-lock"}, {0x13, "pause"},
    };
    for (const KeyName& k : names)
        if (k.code == code) return symbol_make(k.name);
    return 0;
}

// The types whose offset field is read from the record. This relies on ET_DOWN .. ET_OVER being a
// contiguous run of type ids.
bool is_mouse_offset_type(uint32_t type) {
    return (type >= ET_DOWN && type <= ET_OVER) || type == ET_MOVE || type == ET_RESIZE ||
           type == ET_MOVING || type == ET_RESIZING || type == ET_MENU;
}

// The record-backed fields of a live event.
void read_live_field(const Cell* e, EventField field, Cell* out) {
    // Installed as g_live_event_reader. It looks the record up by the id in the event cell. When
    // no record matches, `out` is left as the caller set it.
    const DispatchRecord* d = find_record(event_record(e));
    if (!d) return;   // the dispatch is over: none
    const EventRecord& r = d->rec;
    uint32_t type = event_type_id(e);
    switch (field) {
    case EF_FACE: *out = gui_view_face(r.view); return;
    case EF_WINDOW: *out = gui_view_face(r.window); return;
    case EF_OFFSET:
        if (is_mouse_offset_type(type) || type == ET_KEY || type == ET_KEY_DOWN || type == ET_KEY_UP) {
            // Both resize types give a pair, with the coordinates truncated, when the record asks
            // for one. Every other type gives a 2D point.
            double x = r.x / g_dpi_scale, y = r.y / g_dpi_scale;
            if (r.as_pair && (type == ET_RESIZE || type == ET_RESIZING))
                *out = make_pair(int32_t(x), int32_t(y));
            else
                *out = make_point2d(float(x), float(y));
        }
        return;
    case EF_KEY:
        if (type == ET_KEY || type == ET_KEY_DOWN || type == ET_KEY_UP) {
            uint32_t code = event_code_and_flags(e) & EVT_CODE_MASK;
            // A key that carries a character gives a char. A named key gives its word. For
            // key-down and key-up, an unnamed non-character key (for example a numpad operator)
            // gives its code as a char. A `key` event for such a key gives nothing.
            if (d->key_code == -1) {
                *out = make_char(code);
            } else if (uint32_t s = key_word_symbol(d->key_code)) {
                event_word(s, out);
            } else if (type != ET_KEY) {
                *out = make_char(code);
            }
        } else if (type == ET_SCROLL) {
            if (r.scroll_word) event_word(r.scroll_word, out);
        } else if (type == ET_WHEEL) {
            event_word(syms().wheel, out);
        }
        return;
    case EF_PICKED:
        switch (type) {
        case ET_DOWN: case ET_MID_DOWN: case ET_ALT_DOWN: case ET_AUX_DOWN: case ET_DBL_CLICK:
            // Items are stored from 0 and reported from 1. A negative item leaves the field none.
            if (r.item >= 0) *out = make_integer(r.item + 1);
            return;
        case ET_WHEEL: {
            // Raw values beyond ±24000 are shifted by 30720 before scaling by 120. So 240 gives
            // 2.0, and 30000 becomes -720, which gives -6.0.
            int32_t d16 = r.wheel;
            if (d16 < -24000) d16 += 30720;
            else if (d16 > 24000) d16 -= 30720;
            *out = make_float(d16 / 120.0);
            return;
        }
        case ET_ZOOM: case ET_PAN: case ET_ROTATE: case ET_TWO_TAP: case ET_PRESS_TAP:
            return;   // no gestures reach us
        case ET_MENU: {
            uint32_t s = event_code_and_flags(e) & EVT_CODE_MASK;
            // A code of all ones means the menu event has no word.
            if (s != EVT_CODE_MASK) event_word(s, out);
            return;
        }
        case ET_SCROLL: *out = make_integer(r.scroll_position); return;
        case ET_IME: {
            // The string is made on the stack, copied out and popped right away, so the stack
            // stays balanced.
            Cell* text = string_load_push(r.text.data(), int32_t(r.text.size()), TextEncoding::Utf8);
            *out = *text;
            g_stack.top -= 1;
            return;
        }
        // The low 16 bits are sign-extended, so 0xFFFF reads as -1.
        default: *out = make_integer(int16_t(event_code_and_flags(e) & 0xFFFF)); return;
        }
    case EF_ORIENTATION:
        if (type == ET_SCROLL) event_word(r.vertical ? syms().vertical : syms().horizontal, out);
        return;
    default: return;
    }
}


// The awake function, or none.
Cell awake_function() {
    // The awake function is looked up at every dispatch, so replacing it takes effect at the next
    // event. If the path is missing, the result is none.
    Symbols& s = syms();
    const Cell* awake = system_field({s.reze, s.awake});
    return awake ? *awake : make_none();
}

// The dispatcher's own answer: a throw other than a halt or a quit stops here.
bool stops_here(uint32_t code) { return code >= THROW_VALUE && code <= THROW_ERROR; }

int run_posted(const Posted& p);

} // namespace

// Maps a keysym to the platform-neutral key code. Letters map to upper case and digits stand for
// themselves. F keys and keypad digits are contiguous runs, so XK_F1 + 4 gives 0x74. Keypad
// navigation shares the main keys' codes, and ISO_Level3_Shift counts as right alt. An unmapped
// keysym gives 0, and gui_dispatch then falls back to its character.
uint32_t gui_key_code(uint32_t keysym) {
    if (keysym >= 'a' && keysym <= 'z') return keysym - 0x20;
    if (keysym >= 'A' && keysym <= 'Z') return keysym;
    if (keysym >= '0' && keysym <= '9') return keysym;
    if (keysym >= XK_F1 && keysym <= XK_F12) return K_F1 + (keysym - XK_F1);
    if (keysym >= XK_KP_0 && keysym <= XK_KP_9) return K_NUMPAD0 + (keysym - XK_KP_0);
    switch (keysym) {
    case ' ': return K_SPACE;
    case ';': return 0xBA;
    case '=': return 0xBB;
    case ',': return 0xBC;
    case '-': return 0xBD;
    case '.': return 0xBE;
    case '/': return 0xBF;
    case '`': return 0xC0;
    case '[': return 0xDB;
    case '\\': return 0xDC;
    case ']': return 0xDD;
    case '\'': return 0xDE;
    case XK_BackSpace: return K_BACK;
    case XK_Tab: return K_TAB;
    case XK_Return: case XK_KP_Enter: return K_RETURN;
    case XK_Pause: return K_PAUSE;
    case XK_Caps_Lock: return K_CAPITAL;
    case XK_Escape: return K_ESCAPE;
    case XK_Page_Up: case XK_KP_Page_Up: return K_PRIOR;
    case XK_Page_Down: case XK_KP_Page_Down: return K_NEXT;
    case XK_End: case XK_KP_End: return K_END;
    case XK_Home: case XK_KP_Home: return K_HOME;
    case XK_Left: case XK_KP_Left: return K_LEFT;
    case XK_Up: case XK_KP_Up: return K_UP;
    case XK_Right: case XK_KP_Right: return K_RIGHT;
    case XK_Down: case XK_KP_Down: return K_DOWN;
    case XK_Insert: case XK_KP_Insert: return K_INSERT;
    case XK_Delete: case XK_KP_Delete: return K_DELETE;
    case XK_Super_L: return K_LWIN;
    case XK_Super_R: return K_RWIN;
    case XK_KP_Multiply: return K_MULTIPLY;
    case XK_KP_Add: return K_ADD;
    case XK_KP_Subtract: return K_SUBTRACT;
    case XK_KP_Decimal: return K_DECIMAL;
    case XK_KP_Divide: return K_DIVIDE;
    case XK_Num_Lock: return K_NUMLOCK;
    case XK_Scroll_Lock: return K_SCROLL;
    case XK_Shift_L: return K_LSHIFT;
    case XK_Shift_R: return K_RSHIFT;
    case XK_Control_L: return K_LCONTROL;
    case XK_Control_R: return K_RCONTROL;
    case XK_Alt_L: return K_LMENU;
    case XK_Alt_R: case XK_ISO_Level3_Shift: return K_RMENU;
    default: return 0;
    }
}

// View 0, an empty slot, or a slot that does not hold an object all give none.
Cell gui_view_face(uint32_t view) {
    if (!view) return make_none();
    const Cell* c = slot_list_get(view);
    return c && c->is(T_OBJECT) ? *c : make_none();
}

int gui_dispatch(const EventRecord& rec, uint32_t flags, uint32_t type) {
    // what a held wait's loop delivers (window events: input is queued before it is translated)
    if (g_hold > 0 && rec.kind == InputKind::Plain && flags == 0) {
        hold_back(rec, type);
        return 1;
    }
    uint32_t word3 = 0;
    switch (type) {
    // The third word of the event cell: a code in the EVT_CODE_MASK bits plus modifier and button
    // flags, computed per type.
    case ET_OVER: word3 = flags; break;
    case ET_KEY_DOWN: case ET_KEY_UP: {
        // Example: keysym 'a' gives code 0x41, which is a character key, so g_key_code becomes -1
        // and the word carries 'A'. Left arrow gives 0x25, which is not a character key, so
        // g_key_code becomes 0x25 and the word carries that code.
        uint32_t code = gui_key_code(rec.keysym);
        uint32_t ch = keysym_base_character(rec.keysym);
        if (is_character_key(code) || (!code && ch)) {
            g_key_code = -1;
            code = ch ? ch : code;
        } else {
            g_key_code = int32_t(code);
        }
        word3 = (code & EVT_CODE_MASK) | rec.state;
        break;
    }
    case ET_KEY: {
        // a key without a character (an arrow, F1) carries its key code, as its key-down does
        uint32_t code = rec.kind == InputKind::KeyPress && g_key_code != -1 ? uint32_t(g_key_code) : rec.character;
        word3 = (code & EVT_CODE_MASK) | rec.state;
        break;
    }
    case ET_WHEEL: case ET_UP: case ET_MID_UP: case ET_ALT_UP: case ET_AUX_UP:
        word3 = flags | rec.state;
        break;
    // a press counts its own button as held (the toolkit's state is the one before the press)
    case ET_DOWN: case ET_DBL_CLICK: word3 = flags | rec.state | EVT_DOWN; break;
    case ET_MID_DOWN: word3 = flags | rec.state | EVT_MID_DOWN; break;
    case ET_ALT_DOWN: word3 = flags | rec.state | EVT_ALT_DOWN; break;
    case ET_AUX_DOWN: word3 = flags | rec.state | EVT_AUX_DOWN; break;
    case ET_CLICK: {
        // a control's click comes without input of its own: the modifiers of what set it off
        uint32_t held = rec.kind == InputKind::Plain && g_modifier_flags ? g_modifier_flags() : rec.state;
        word3 = held & (EVT_CONTROL | EVT_SHIFT | EVT_ALT);
        break;
    }
    // Other types carry the record's code with the caller's flags.
    default: word3 = (rec.code & EVT_CODE_MASK) | flags; break;
    }
    if (++g_record_serial == 0) ++g_record_serial;
    uint32_t id = g_record_serial;
    bool key_type = type == ET_KEY || type == ET_KEY_DOWN || type == ET_KEY_UP;
    // The key code is kept only for key types. read_live_field uses it to decide between a char
    // and a word.
    g_records.push_back({id, rec, key_type ? g_key_code : -1});
    // window procedures and notifications name only their view: the window is the one it is in
    EventRecord& kept = g_records.back().rec;
    if (!kept.window && kept.view && g_view_window) kept.window = g_view_window(kept.view);

    // The stack, the call frames and tracing are saved so that `restore` can put them back whether
    // the awake call returns or throws. The record and the 'D' marker are popped there too.
    Cell* saved_top = g_stack.top;
    Cell* saved_args = g_stack.arguments;
    CallFrame* saved_calls = stack_call_top();
    uint32_t saved_tracing = g_interp.tracing;
    // If the level falls during the call, because a waiting loop was ended through
    // gui_quit_flag_destroy, a Quit is posted so the waiting loop returns.
    int32_t level_before = g_loop.level;
    g_activity.push_back('D');
    bool stop = false;
    auto restore = [&] {
        g_stack.top = saved_top;
        g_stack.arguments = saved_args;
        stack_set_call_top(saved_calls);
        g_interp.tracing = saved_tracing;
        g_activity.pop_back();
        g_records.pop_back();
    };
    try {
        // When awake is not a function, nothing runs, `stop` stays false and the answer is 1.
        Rooted fn(awake_function());
        if (fn->is(T_FUNCTION)) {
            // Tracing is off for the awake call and restored afterwards.
            g_interp.tracing = 0;
            // The record id goes into the event cell. Field reads use it to find the record while
            // the dispatch lasts.
            Cell event{T_EVENT, type, id, word3};
            Cell w{T_WORD, 0, syms().awake, uint32_t(-1)};
            stack_try(&w, true, [&] {
                call_with_args(fn.get(), &event, 1, &w);
                const Cell* answer = g_stack.top - 1;
                // The call's result is on top of the stack. Only a word that resolves to `stop`
                // counts.
                stop = answer->is(T_WORD) && symbol_resolve(word_symbol(answer)) == symbol_resolve(syms().stop);
            });
        }
    } catch (KelThrow& t) {
        // Restoring comes before the rethrow, so a halt leaves the stack and the record stack as
        // they were before the dispatch.
        restore();
        if (!stops_here(t.code)) throw;
        if (g_loop.level < level_before) gui_post_quit();
        return 1;
    }
    restore();
    if (g_loop.level < level_before) gui_post_quit();
    // 0 tells the caller that the script stopped the event, so no follow-up event or default
    // handling runs.
    return stop ? 0 : 1;
}

// Passes 0 as flags, so this dispatch is deferred while a wait is held.
int gui_dispatch_plain(uint32_t view, uint32_t type, uint32_t code, uint32_t flags) {
    EventRecord r;
    r.kind = InputKind::Plain;
    r.type = type;
    r.view = view;
    r.code = code;
    return gui_dispatch(r, flags, type);
}

namespace {

// Turns one input record into one or more dispatches and returns the answer that decides what
// follows.
int translate_rows(const EventRecord& rec) {
    switch (rec.kind) {
    case InputKind::Motion: {
        // A move to the same view and point as the last one is dropped with 0, and nothing is
        // dispatched.
        if (g_loop.last_move_valid && rec.view == g_loop.last_move_view && rec.x == g_loop.last_move_x &&
            rec.y == g_loop.last_move_y)
            return 0;
        g_loop.last_move_valid = true;
        g_loop.last_move_view = rec.view;
        g_loop.last_move_x = rec.x;
        g_loop.last_move_y = rec.y;
        // `over` fires on entering a different view, or on every move when the view asks for all
        // moves. A disabled view gets none, but it still becomes the hovered view.
        bool enabled = !g_view_enabled || g_view_enabled(rec.view);
        bool all = g_view_wants_all_moves && g_view_wants_all_moves(rec.view);
        if (enabled && (rec.view != g_loop.hover || all)) gui_dispatch(rec, rec.state, ET_OVER);
        g_loop.hover = rec.view;
        return 1;
    }
    case InputKind::Leave:
        // Clearing the last move means a return to the same point is dispatched again.
        g_loop.last_move_valid = false;
        gui_dispatch(rec, rec.state | EVT_AWAY, ET_OVER);
        if (rec.view == g_loop.hover) g_loop.hover = 0;
        return 1;
    case InputKind::Wheel: return gui_dispatch(rec, rec.state, ET_WHEEL);
    case InputKind::ButtonPress:
    case InputKind::ButtonRelease: {
        bool press = rec.kind == InputKind::ButtonPress;
        uint32_t type;
        // GDK button numbers: 1 left, 2 middle, 3 right, and 8 and 9 both aux. Other buttons are
        // ignored with answer 1.
        switch (rec.button) {
        case 1: type = press ? ET_DOWN : ET_UP; break;
        case 2: type = press ? ET_MID_DOWN : ET_MID_UP; break;
        case 3: type = press ? ET_ALT_DOWN : ET_ALT_UP; break;
        case 8: case 9: type = press ? ET_AUX_DOWN : ET_AUX_UP; break;
        default: return 1;
        }
        if (type != ET_ALT_DOWN) return gui_dispatch(rec, rec.state, type);
        // a right press: the point is kept for the menu; a context menu shown takes the press
        g_loop.menu_x = rec.x;
        g_loop.menu_y = rec.y;
        int answer = gui_dispatch(rec, rec.state, type);
        if (g_context_menu && g_context_menu(rec.view)) return 0;
        return answer;
    }
    case InputKind::DoubleClick:
        // The second press of a double click dispatches a plain `down` first, with no modifier
        // flags, then `dbl-click` with them.
        gui_dispatch(rec, 0, ET_DOWN);
        gui_dispatch(rec, rec.state, ET_DBL_CLICK);
        return 1;
    case InputKind::KeyPress: {
        // The key-down answer, and the key code it leaves in g_key_code, decide whether a `key`
        // follows.
        int answer = gui_dispatch(rec, 0, ET_KEY_DOWN);
        if (rec.state & EVT_ALT) return answer;   // the system-key rows: key-down only
        if (answer != 1) return answer;
        if (g_key_code == -1 && rec.no_char) return answer;
        // A non-character key gives a `key` carrying its key code, except for modifiers.
        if (g_key_code != -1) {
            if (is_modifier_code(g_key_code)) return answer;
            return gui_dispatch(rec, 0, ET_KEY);
        }
        // the character the key yields: control characters for Ctrl with a letter
        uint32_t ch = rec.character;
        if (rec.keysym == XK_Return || rec.keysym == XK_KP_Enter) ch = 13;
        else if (rec.keysym == XK_BackSpace) ch = rec.state & EVT_CONTROL ? 127 : 8;
        else if (rec.keysym == XK_Escape) ch = 27;
        else if (rec.keysym == XK_Tab) ch = 9;
        else if (rec.state & EVT_CONTROL) {
            // Ctrl with a letter gives its control character: 'c' (0x63) and 'C' (0x43) both give
            // 3. Ctrl with a non-letter gives 0, and then no `key` event.
            if (ch >= 0x61 && ch <= 0x7A) ch -= 0x60;
            else if (ch >= 0x41 && ch <= 0x5A) ch -= 0x40;
            else ch = 0;
        }
        if (!ch) return answer;
        EventRecord c = rec;
        c.character = ch;
        // Set to -1 so the `key` case of gui_dispatch takes the character, not a key code.
        g_key_code = -1;
        return gui_dispatch(c, 0, ET_KEY);
    }
    case InputKind::KeyRelease: return gui_dispatch(rec, 0, ET_KEY_UP);
    case InputKind::Char:
        g_key_code = -1;
        return gui_dispatch(rec, 0, ET_KEY);
    case InputKind::Plain: return gui_dispatch(rec, 0, rec.type);
    default: return 1;
    }
}

} // namespace

// Default handling is replayed only when the record asks for it and the script did not stop the
// event.
int gui_translate(const EventRecord& rec) {
    int answer = translate_rows(rec);
    if (rec.replay && answer >= 1 && g_replay_default) g_replay_default(rec);
    return answer;
}

void gui_post_quit() { g_fifo.push_back(Posted{Posted::Quit, {}, PostedCommand::Window, 0, 0}); }

// Lowers the level of the innermost waiting loop and owes it a quit. The next dispatch to finish
// sees the drop and posts the Quit.
void gui_quit_flag_destroy() {
    --g_loop.level;
    ++g_loop.pending_quits;
}

void gui_post_input(const EventRecord& rec) { g_fifo.push_back(Posted{Posted::Input, rec, PostedCommand::Window, 0, 0}); }

void gui_post_command(PostedCommand kind, uint32_t view, uint32_t type) {
    g_fifo.push_back(Posted{Posted::Command, {}, kind, view, type});
}

// Calls must pair: each true needs a matching false, or records stay deferred.
void gui_hold(bool on) { g_hold += on ? 1 : -1; }

void gui_turn_enter() { g_activity.push_back('T'); }
void gui_turn_leave() { g_activity.pop_back(); }

// Translates at once only inside one of our turns with no wait held. Otherwise the record is
// queued and the answer is 1, since no script has seen it yet.
void gui_input_arrived(const EventRecord& rec, int* answer) {
    if (g_hold == 0 && !g_activity.empty() && g_activity.back() == 'T') {
        *answer = gui_translate(rec);
        return;
    }
    gui_post_input(rec);
    *answer = 1;
}

namespace {

// The turn marker is popped by a destructor, so it is removed even when the translation throws.
int run_posted(const Posted& p) {
    if (p.kind == Posted::Input) {
        gui_turn_enter();
        struct Leave {
            ~Leave() { gui_turn_leave(); }
        } leave;
        return gui_translate(p.rec);
    }
    // Without a runner, commands are dropped.
    if (p.kind == Posted::Command && g_posted_command_runner) g_posted_command_runner(p.command, p.view, p.type);
    return 1;
}

} // namespace

// With no_wait, this runs one queued item or one toolkit turn and returns whether anything was
// handled. Without it, it raises the level and blocks in toolkit turns until a Quit is taken from
// the queue.
bool gui_do_events(bool no_wait) {
    int32_t level_at_entry = g_loop.level;
    if (!no_wait) ++g_loop.level;
    struct Waiting {
        bool on;
        explicit Waiting(bool b) : on(b) { g_loop.waiting += on; }
        ~Waiting() { g_loop.waiting -= on; }
    } waiting{!no_wait};
    // a halt (or a quit) leaving the loop puts the level back as it was
    struct LevelGuard {
        int32_t* level;
        int32_t entry;
        bool armed = true;
        ~LevelGuard() {
            if (armed) *level = entry;
        }
    } guard{&g_loop.level, level_at_entry, !no_wait};
    bool handled = false;
    bool quit = false;
    for (;;) {
        if (!g_fifo.empty()) {
            // In a no-wait pass, a Quit at the front is left for the waiting loop it belongs to,
            // and nothing behind it runs.
            if (no_wait && g_fifo.front().kind == Posted::Quit) break;   // stays for its loop
            Posted p = g_fifo.front();
            g_fifo.pop_front();
            handled = true;
            if (p.kind == Posted::Quit) {
                quit = true;
                break;
            }
            run_posted(p);
            // This may throw a halt, which leaves the loop through the guards.
            interp_poll_halt();
            if (no_wait) break;
            continue;
        }
        if (!g_toolkit_turn) break;   // no toolkit: nothing more can arrive
        gui_turn_enter();
        bool did;
        {
            struct Leave {
                ~Leave() { gui_turn_leave(); }
            } leave;
            // The turn blocks only in the waiting form.
            did = g_toolkit_turn(!no_wait);
        }
        interp_poll_halt();
        if (no_wait) {
            handled = did;
            break;
        }
    }
    // Normal exit: the level is settled below instead of by the guard.
    guard.armed = false;
    if (!no_wait) {
        if (!quit) {
            g_loop.level = level_at_entry;
        } else if (--g_loop.pending_quits > 0) {
            gui_post_quit();
        }
    }
    return handled;
}

namespace {

// Whether a toolkit event went to the window (a view's window view).
bool event_in_window(const GdkEvent* e, uint32_t window) {
    // The GDK window's user data is its widget. The event counts when that widget's view is the
    // window view itself or any view inside it.
    if (!e->any.window) return false;
    gpointer data = nullptr;
    gdk_window_get_user_data(e->any.window, &data);
    if (!data) return false;
    uint32_t view = view_of_widget(static_cast<GtkWidget*>(data));
    return view && (view == window || view_window_of(view) == window);
}

bool is_halt_key(const GdkEvent* e) {
    // Ctrl+C without Shift or Alt (MOD1), in either case of the letter.
    return e->type == GDK_KEY_PRESS && (e->key.state & GDK_CONTROL_MASK) &&
           !(e->key.state & (GDK_SHIFT_MASK | GDK_MOD1_MASK)) &&
           (e->key.keyval == GDK_KEY_c || e->key.keyval == GDK_KEY_C);
}

} // namespace

// Drains the display's event queue and puts every event back in order except the one halt key
// taken, since gdk_display_put_event appends a copy. Only the first halt cause found is acted on.
// A close request halts only once while it stays queued, and the flag clears when a poll finds no
// close request for the window.
bool gui_take_halt_input(uint32_t window) {
    if (!window || !gtk_started()) return false;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return false;
    // the queue is emptied (reading what the display sent meanwhile) and filled again in order
    // A close request stays queued for the loop to close the window after the halt: it halts once,
    // not again at each poll of the console's own code that runs before the loop takes it.
    static bool s_close_halted = false;
    std::vector<GdkEvent*> pending;
    while (GdkEvent* e = gdk_display_get_event(display)) pending.push_back(e);
    bool halt = false, close_queued = false;
    for (GdkEvent* e : pending) {
        bool take = false;
        if (event_in_window(e, window)) {
            bool close = e->type == GDK_DELETE;
            close_queued = close_queued || close;
            if (!halt) {
                take = is_halt_key(e);
                halt = take || (close && !s_close_halted);
                if (close && halt) s_close_halted = true;
            }
        }
        if (!take) gdk_display_put_event(display, e);
        gdk_event_free(e);
    }
    if (!close_queued) s_close_halted = false;
    return halt;
}

// Clears the loop state, the queue, the record and activity stacks, the hold count and the key
// code.
void gui_loop_reset() {
    g_loop = LoopState{};
    g_fifo.clear();
    g_records.clear();
    g_activity.clear();
    g_hold = 0;
    g_key_code = -1;
}

// Makes the symbols and installs the hooks through which other parts read live event fields, run
// one no-wait pass of the loop and hold waits.
void gui_loop_init() {
    gui_loop_reset();
    g_syms = Symbols{symbol_make("reze"), symbol_make("awake"),
                     symbol_make("stop"), symbol_make("wheel"), symbol_make("vertical"),
                     symbol_make("horizontal")};
    g_live_event_reader = read_live_field;
    g_gui_loop_turn = [] { gui_do_events(true); };
    g_toolkit_hold = gui_hold;
}

} // namespace kel
