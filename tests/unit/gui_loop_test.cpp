// The GUI's input translation, dispatch and loop, without a display: event records go in, a Kel
// `awake` that records what it reads comes out.
#include "core/array.h"
#include "program/startup.h"
#include "core/symbol.h"
#include "core/unicode.h"
#include "core/series-memory.h"
#include "datatypes/datatype.h"
#include "datatypes/object.h"
#include "environment_fixture.h"
#include "gui/gtk/loop.h"
#include "gui/gtk/views.h"
#include "services/gtk.h"

#include <string>
#include <vector>

namespace kel::test {
namespace {

constexpr uint32_t XK_Shift_L = 0xFFE1, XK_Left = 0xFF51, XK_BackSpace = 0xFF08, XK_Return = 0xFF0D;

class GuiLoop : public EnvironmentTest {
protected:
    void SetUp() override {
        EnvironmentTest::SetUp();
        g_dpi_scale = 1.0;
        run("log: copy []  answer: none  system/reze/awake: func [event /with face] ["
            "  append/only log reduce [event/type event/key copy event/flags]  "
            "  either function! = type? :answer [answer event] [:answer]]");
        f1 = slot_list_alloc(run("f1: make object! [type: 'base flags: none]"));
        f2 = slot_list_alloc(run("f2: make object! [type: 'base flags: [all-over]]"));
        g_view_wants_all_moves = [](uint32_t view) {
            Cell face = gui_view_face(view);
            const Cell* flags = object_get_field_sym(&face, symbol_make("flags"));
            return flags->is(T_BLOCK);
        };
    }
    void TearDown() override {
        g_view_wants_all_moves = nullptr;
        g_toolkit_turn = nullptr;
        EnvironmentTest::TearDown();
    }

    // The molded log, emptied.
    // Whether the call raised a language error (caught by a try frame around it).
    template <class F>
    static bool raises(F&& f) {
        Cell* base = g_stack.top;
        Cell* args = g_stack.arguments;
        const Cell word{T_WORD, 0, 0, 0};
        bool finished = stack_try(&word, false, [&] { f(); });
        g_stack.top = base;
        g_stack.arguments = args;
        return !finished;
    }

    std::string take_log() {
        Cell s = run("s: mold log clear log s");
        int32_t n = -1;
        Rooted r(s);
        const char* p = string_to_utf8(r.get(), &n);
        return std::string(p, size_t(n));
    }

    static EventRecord key(uint32_t keysym, uint32_t character, uint32_t state = 0) {
        EventRecord r;
        r.kind = InputKind::KeyPress;
        r.keysym = keysym;
        r.character = character;
        r.state = state;
        return r;
    }
    EventRecord pointer(InputKind kind, uint32_t view, float x, float y) {
        EventRecord r;
        r.kind = kind;
        r.view = view;
        r.window = f1;
        r.x = x;
        r.y = y;
        r.button = 1;
        return r;
    }

    uint32_t f1 = 0, f2 = 0;
};

TEST_F(GuiLoop, KeysGiveKeyDownThenKeyAsTheirKindSays) {
    struct Case {
        const char* what;
        EventRecord rec;
        const char* log;
    };
    const Case cases[] = {
        {"Shift alone", key(XK_Shift_L, 0), "[[key-down left-shift [shift]]]"},
        {"Left", key(XK_Left, 0), "[[key-down left []] [key left []]]"},
        {"A", key('a', 'a'), "[[key-down #\"A\" []] [key #\"a\" []]]"},
        {"Shift+A", key('a', 'A', EVT_SHIFT), "[[key-down #\"A\" [shift]] [key #\"A\" [shift]]]"},
        {"Ctrl+A", key('a', 'a', EVT_CONTROL), "[[key-down #\"A\" [control]] [key #\"^A\" [control]]]"},
        {"Ctrl+Z", key('z', 'z', EVT_CONTROL), "[[key-down #\"Z\" [control]] [key #\"^Z\" [control]]]"},
        {"Enter", key(XK_Return, 13), "[[key-down #\"^M\" []] [key #\"^M\" []]]"},
        {"Ctrl+Backspace", key(XK_BackSpace, 8, EVT_CONTROL),
         "[[key-down #\"^H\" [control]] [key #\"^~\" [control]]]"},
        {"Alt+A: the system-key row only", key('a', 'a', EVT_ALT), "[[key-down #\"A\" [alt]]]"},
        {"a character outside the first plane", key(0x0101F600, 0x1F600),
         "[[key-down #\"\xF0\x9F\x98\x80\" []] [key #\"\xF0\x9F\x98\x80\" []]]"},
    };
    for (const Case& c : cases) {
        EventRecord r = c.rec;
        r.view = f1;
        if (r.keysym == XK_Shift_L) r.state |= EVT_SHIFT;   // as the toolkit layer reports it
        EXPECT_EQ(gui_translate(r), 1) << c.what;
        EXPECT_EQ(take_log(), c.log) << c.what;
    }
}

TEST_F(GuiLoop, StopToKeyDownWithholdsTheKeyAndItsCharacter) {
    run("answer: func [e] [if e/type = 'key-down ['stop]]");
    EventRecord r = key('a', 'a');
    r.view = f1;
    EXPECT_EQ(gui_translate(r), 0);
    EXPECT_EQ(take_log(), "[[key-down #\"A\" []]]");
    run("answer: func [e] [if e/type = 'key ['stop]]");
    EXPECT_EQ(gui_translate(r), 0);
    EXPECT_EQ(take_log(), "[[key-down #\"A\" []] [key #\"a\" []]]");
}

TEST_F(GuiLoop, MovesGiveOverOnEnteringAViewOrEveryMoveWhenAsked) {
    run("answer: func [e] [append log e/face/type append log e/offset]");
    // f1 asks for nothing: `over` on entering it only; a move to the same point is dropped
    EXPECT_EQ(gui_translate(pointer(InputKind::Motion, f1, 10, 20)), 1);
    EXPECT_EQ(gui_translate(pointer(InputKind::Motion, f1, 10, 20)), 0);
    EXPECT_EQ(gui_translate(pointer(InputKind::Motion, f1, 11, 20)), 1);
    EXPECT_EQ(take_log(), "[[over none []] base (10, 20)]");
    // f2 asks for every move
    gui_translate(pointer(InputKind::Motion, f2, 1, 1));
    gui_translate(pointer(InputKind::Motion, f2, 2, 1));
    EXPECT_EQ(take_log(), "[[over none []] base (1, 1) [over none []] base (2, 1)]");
    // the same point in another view is a move
    gui_translate(pointer(InputKind::Motion, f1, 2, 1));
    EXPECT_EQ(take_log(), "[[over none []] base (2, 1)]");
    // leaving: `over` with `away`, and the next move over the same view enters it again
    gui_translate(pointer(InputKind::Leave, f1, 2, 1));
    gui_translate(pointer(InputKind::Motion, f1, 2, 1));
    EXPECT_EQ(take_log(), "[[over none [away]] base (2, 1) [over none []] base (2, 1)]");
}

TEST_F(GuiLoop, ADoubleClickIsDownThenDblClick) {
    EventRecord r = pointer(InputKind::DoubleClick, f1, 5, 5);
    r.state = EVT_DOWN;
    EXPECT_EQ(gui_translate(r), 1);
    EXPECT_EQ(take_log(), "[[down none [down]] [dbl-click none [down]]]");
    r.kind = InputKind::ButtonRelease;
    r.state = 0;
    gui_translate(r);
    EXPECT_EQ(take_log(), "[[up none []]]");
}

// A press holds its own button: the toolkit reports the state before it.
TEST_F(GuiLoop, APressCountsItsButtonAsHeld) {
    struct Case {
        InputKind kind;
        uint32_t button, state;
        const char* log;
    } cases[] = {
        {InputKind::ButtonPress, 1, 0, "[[down none [down]]]"},
        {InputKind::ButtonPress, 2, EVT_CONTROL, "[[mid-down none [mid-down control]]]"},
        {InputKind::ButtonPress, 3, EVT_DOWN, "[[alt-down none [down alt-down]]]"},
        {InputKind::ButtonPress, 8, 0, "[[aux-down none [aux-down]]]"},
        {InputKind::DoubleClick, 1, 0, "[[down none [down]] [dbl-click none [down]]]"},
        {InputKind::ButtonRelease, 1, 0, "[[up none []]]"},
    };
    for (const Case& c : cases) {
        EventRecord r = pointer(c.kind, f1, 5, 5);
        r.button = c.button;
        r.state = c.state;
        gui_translate(r);
        EXPECT_EQ(take_log(), c.log) << "button " << c.button;
    }
}

TEST_F(GuiLoop, WheelPickedIsNotchesWithTheWrapOfLargeDeltas) {
    run("answer: func [e] [append log e/picked]");
    for (int32_t delta : {120, -120, 24001, -24001, 60}) {
        EventRecord r = pointer(InputKind::Wheel, f1, 0, 0);
        r.wheel = delta;
        gui_translate(r);
    }
    EXPECT_EQ(take_log(),
              "[[wheel wheel []] 1.0 [wheel wheel []] -1.0 [wheel wheel []] -55.99166666666667 "
              "[wheel wheel []] 55.99166666666667 [wheel wheel []] 0.5]");
}

TEST_F(GuiLoop, OffsetsAreInFaceUnitsAtTheDpiScale) {
    g_dpi_scale = 144 / 96.0;
    run("answer: func [e] [append log e/offset]");
    EventRecord r = pointer(InputKind::ButtonPress, f1, 30, 45);
    gui_translate(r);
    EXPECT_EQ(take_log(), "[[down none [down]] (20, 30)]");
}

TEST_F(GuiLoop, TheRecordIsReadableOnlyWhileItsDispatchRuns) {
    run("answer: func [e] [kept: e append log e/face/type]");
    gui_translate(pointer(InputKind::ButtonPress, f1, 3, 4));
    EXPECT_EQ(take_log(), "[[down none [down]] base]");
    // the copy keeps its type; what the record held reads none
    Cell m = run("mold reduce [kept/type kept/face kept/offset kept/window]");
    Rooted rm(m);
    int32_t n = -1;
    const char* p = string_to_utf8(rm.get(), &n);
    EXPECT_EQ(std::string(p, size_t(n)), "[down none none none]");
}

TEST_F(GuiLoop, ImeAndScrollFieldsComeFromTheRecord) {
    run("answer: func [e] [append log reduce [e/picked e/orientation]]");
    EventRecord r;
    r.kind = InputKind::Plain;
    r.view = f1;
    r.type = ET_IME;
    r.text = "u\xC3\xA9";
    gui_translate(r);
    r.type = ET_SCROLL;
    r.scroll_word = symbol_make("track");
    r.scroll_position = 181;
    r.vertical = true;
    gui_translate(r);
    EXPECT_EQ(take_log(), "[[ime none []] \"u\u00E9\" none [scroll track []] 181 vertical]");
}

// A record made by send-event-os reaches its widget after the rows unless a handler took it.
TEST_F(GuiLoop, AReplayedRecordReachesItsWidgetUnlessStopped) {
    static int replays;
    replays = 0;
    g_replay_default = [](const EventRecord&) { ++replays; };
    EventRecord r = key('q', 'q');
    r.kind = InputKind::Char;
    r.view = f1;
    r.replay = true;
    gui_translate(r);
    run("answer: 'stop");
    gui_translate(r);
    r.replay = false;
    run("answer: none");
    gui_translate(r);
    g_replay_default = nullptr;
    EXPECT_EQ(replays, 1);
}

// Pointer records replayed: the widget gets each one whose rows went on. A stopped press, release
// or wheel is withheld; moves, leaves and double clicks go on whatever the handler answered, as
// their rows do; a right press that showed a context menu is the menu's.
TEST_F(GuiLoop, ReplayedPointerRecordsReachTheirWidgetAsTheirRowsAnswer) {
    static std::string seen;
    seen.clear();
    g_replay_default = [](const EventRecord& r) { seen += char('0' + int(r.kind)) + std::to_string(r.button) + " "; };
    static bool menu_shown;
    g_context_menu = [](uint32_t) { return menu_shown; };
    struct Case {
        InputKind kind;
        uint32_t button;
        const char* answer;
        bool menu;
        bool replayed;
    } cases[] = {
        {InputKind::ButtonPress, 1, "none", false, true},   {InputKind::ButtonPress, 1, "'stop", false, false},
        {InputKind::ButtonRelease, 2, "'done", false, true}, {InputKind::ButtonRelease, 8, "'stop", false, false},
        {InputKind::ButtonPress, 3, "none", false, true},   {InputKind::ButtonPress, 3, "none", true, false},
        {InputKind::DoubleClick, 1, "'stop", false, true},  {InputKind::Wheel, 0, "'stop", false, false},
        {InputKind::Wheel, 0, "none", false, true},         {InputKind::Motion, 0, "'stop", false, true},
        {InputKind::Leave, 0, "'stop", false, true},
    };
    float x = 1;
    for (const Case& c : cases) {
        seen.clear();
        run((std::string("answer: ") + c.answer).c_str());
        menu_shown = c.menu;
        EventRecord r = pointer(c.kind, f1, x++, 2);
        r.button = c.button;
        r.wheel = 120;
        r.replay = true;
        gui_translate(r);
        std::string expected = c.replayed ? char('0' + int(c.kind)) + std::to_string(c.button) + " " : "";
        EXPECT_EQ(seen, expected) << "kind " << int(c.kind) << " button " << c.button << " answer " << c.answer;
    }
    g_replay_default = nullptr;
    g_context_menu = nullptr;
}

TEST_F(GuiLoop, ErrorsAndThrowsInAwakeStopAtTheDispatcher) {
    run("answer: func [e] [1 / 0]");
    EventRecord r = key('a', 'a');
    r.view = f1;
    EXPECT_EQ(gui_translate(r), 1);
    run("answer: func [e] [throw 'x]");
    EXPECT_EQ(gui_translate(r), 1);
    EXPECT_EQ(take_log(), "[[key-down #\"A\" []] [key #\"a\" []] [key-down #\"A\" []] [key #\"a\" []]]");
}

TEST_F(GuiLoop, RatePeriodsAndTheirErrors) {
    struct Case {
        const char* rate;
        int32_t ms;   // -1: bad-rate
    };
    const Case cases[] = {
        {"4", 250}, {"3", 333}, {"0:0:0.5", 500}, {"none", 0}, {"2000", 1}, {"0:0:0.0001", 1},
        {"0", -1}, {"-1", -1}, {"0:0:0", -1}, {"1.5", -1}, {"'fast", -1},
    };
    for (const Case& c : cases) {
        Rooted rate(run(c.rate));
        if (c.ms >= 0) {
            EXPECT_EQ(gui_rate_period(rate.get()), c.ms) << c.rate;
            continue;
        }
        EXPECT_TRUE(raises([&] { gui_rate_period(rate.get()); })) << c.rate;
    }
}

TEST_F(GuiLoop, FaceFlagsAsBits) {
    struct Case {
        const char* flags;
        uint32_t bits;
    };
    const Case cases[] = {
        {"[resize no-min]", 0x24000000}, {"'modal", 0x02000000}, {"none", 0}, {"5", 0},
        {"[all-over no-border tri-state]", 0x80020001},
    };
    for (const Case& c : cases) {
        std::string text = std::string("make object! [flags: ") + c.flags + "]";
        Rooted face(run(text.c_str()));
        EXPECT_EQ(gui_face_flags(face.get()), c.bits) << c.flags;
    }
    Rooted bogus(run("make object! [flags: [modal bogus]]"));
    EXPECT_TRUE(raises([&] { gui_face_flags(bogus.get()); }));
}

// Nested loops: each posted record is a Plain `time` event whose code says what its handler does.
class GuiNestedLoops : public GuiLoop {
protected:
    void SetUp() override {
        GuiLoop::SetUp();
        run("p: system/reze/platform  f: make object! [type: 'window state: none]  "
            "answer: func [e] [append log e/picked switch e/picked ["
            "  1 [p/do-event-loop false append log 'inner-ended]"
            "  2 [p/destroy-reze f true]"
            "  3 [p/destroy-reze f true p/destroy-reze f true]"
            "  4 [p/exit-event-loop]"
            "]]");
        // a blocking loop that finds nothing to do is told by this turn: it notes that and quits
        g_toolkit_turn = [](bool) {
            ++waits;
            gui_post_quit();
            return true;
        };
        waits = 0;
    }
    void post(int32_t code) {
        EventRecord r;
        r.kind = InputKind::Plain;
        r.type = ET_TIME;
        r.view = f1;
        r.code = uint32_t(code);
        gui_post_input(r);
    }
    std::string logged() {
        std::string s = take_log();
        std::string out;
        // keep the handlers' own entries: drop the [time none []] records
        for (size_t i = 0; i < s.size();) {
            size_t at = s.find("[time none []] ", i);
            if (at == std::string::npos) {
                out += s.substr(i);
                break;
            }
            out += s.substr(i, at - i);
            i = at + 15;
        }
        return out;
    }
    static inline int waits = 0;
};

TEST_F(GuiNestedLoops, OneQuitFlagDestroyEndsTheInnerLoopOnly) {
    post(1);
    post(2);
    post(5);
    EXPECT_TRUE(gui_do_events(false));
    // the outer loop ran on after the inner one ended: it waited, and its turn ended it
    EXPECT_EQ(logged(), "[1 2 5 inner-ended]");
    EXPECT_EQ(waits, 1);
    // the turn's quit is like exit-event-loop's: the outer level stays, the pending quits fall
    EXPECT_EQ(g_loop.level, 1);
    EXPECT_EQ(g_loop.pending_quits, -1);
}

TEST_F(GuiNestedLoops, TwoQuitFlagDestroysEndBothLoops) {
    post(1);
    post(3);
    post(5);
    EXPECT_TRUE(gui_do_events(false));
    EXPECT_EQ(logged(), "[1 3 5 inner-ended]");
    EXPECT_EQ(waits, 0);   // the reposted quit ended the outer loop
    EXPECT_EQ(g_loop.level, 0);
    EXPECT_EQ(g_loop.pending_quits, 0);
}

TEST_F(GuiNestedLoops, ExitEventLoopPostsAQuitAndLeavesTheCounters) {
    post(4);
    post(5);
    EXPECT_TRUE(gui_do_events(false));
    EXPECT_EQ(logged(), "[4 5]");
    EXPECT_EQ(waits, 0);
    EXPECT_EQ(g_loop.level, 1);
    EXPECT_EQ(g_loop.pending_quits, -1);
    // a later quit-flag destroy brings the pending quits back to 0: no quit is reposted
    run("p/destroy-reze f true");
    EXPECT_EQ(g_loop.pending_quits, 0);
}

TEST_F(GuiNestedLoops, NoWaitHandlesOneItemAndLeavesAQuitForItsLoop) {
    g_toolkit_turn = nullptr;
    EXPECT_FALSE(gui_do_events(true));
    post(5);
    post(6);
    EXPECT_TRUE(gui_do_events(true));
    EXPECT_EQ(logged(), "[5]");
    gui_post_quit();
    EXPECT_TRUE(gui_do_events(true));   // takes 6, not the quit behind it
    EXPECT_FALSE(gui_do_events(true));  // the quit stays
    EXPECT_EQ(logged(), "[6]");
    post(7);
    EXPECT_TRUE(gui_do_events(false));  // the blocking loop ends on that quit
    EXPECT_EQ(logged(), "[]");
    EXPECT_TRUE(gui_do_events(true));
    EXPECT_EQ(logged(), "[7]");
}

// A handler that waits in the toolkit's nested loop (a clipboard read): what that loop delivers
// meanwhile (a key, timer ticks, a paint) waits behind it and comes after it, in order, and no
// handler runs inside the waiting one.
class GuiHeldWait : public GuiNestedLoops {
protected:
    void SetUp() override {
        GuiNestedLoops::SetUp();
        view = f1;
        self = this;
        redraws.clear();
        g_posted_command_runner = [](PostedCommand kind, uint32_t v, uint32_t) {
            if (kind == PostedCommand::Redraw) {
                redraws.push_back(v);
                self->run("append log 'redraw");
            }
        };
        define_routine("nested-wait", nested_wait, "", 0);
        run("answer: func [e] [if e/type = 'time [append log e/picked]  if e/picked = 8 [nested-wait  append log 'waited]]");
        g_toolkit_turn = nullptr;
    }
    void TearDown() override {
        g_posted_command_runner = nullptr;
        GuiNestedLoops::TearDown();
    }
    // What GTK's nested loop delivers while a read waits, bracketed as the clipboard brackets it.
    static void nested_wait(bool, const int32_t*) {
        ToolkitHold hold;
        int answer = 0;
        EventRecord d = key('d', 'd');
        d.view = view;
        gui_input_arrived(d, &answer);
        gui_dispatch_plain(view, ET_TIME, 7);
        gui_dispatch_plain(view, ET_TIME, 7);   // a tick already waiting is not repeated
        gui_dispatch_plain(view, ET_DRAWING, 0);
        gui_dispatch_plain(view, ET_DRAWING, 0);
        EventRecord e = key('e', 'e');
        e.view = view;
        gui_input_arrived(e, &answer);
        Cell none = make_none();
        stack_set_result(&none);
    }
    static inline uint32_t view = 0;
    static inline GuiHeldWait* self = nullptr;
    static inline std::vector<uint32_t> redraws;
};

TEST_F(GuiHeldWait, EventsDuringTheWaitComeAfterItInOrder) {
    post(8);
    EXPECT_TRUE(gui_do_events(true));
    EXPECT_EQ(logged(), "[8 waited]");
    while (gui_do_events(true)) {
    }
    EXPECT_EQ(logged(), "[[key-down #\"D\" []] [key #\"d\" []] 7 redraw [key-down #\"E\" []] [key #\"e\" []]]");
    EXPECT_EQ(redraws, std::vector<uint32_t>{view});
    // the hold is over: a tick dispatches at once again
    gui_dispatch_plain(view, ET_TIME, 9);
    EXPECT_EQ(logged(), "[9]");
}

} // namespace
} // namespace kel::test
