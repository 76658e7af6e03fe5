// Native fonts of font! objects without a display: the descriptions kept in the font's `state`
// (sizes in pixels at the screen's DPI and at 96), remade by update-font for the fields that
// shape text only, freed with the last face that uses the font or by the collector; and where a
// para places text in each kind of face.
#include "core/extres.h"
#include "core/gc.h"
#include "core/roots.h"
#include "core/symbol.h"
#include "datatypes/handle.h"
#include "evaluator/callbacks.h"
#include "datatypes/object.h"
#include "environment_fixture.h"
#include "gui/gtk/draw/parser.h"
#include "gui/gtk/fonts.h"
#include "gui/gtk/loop.h"
#include "gui/gtk/text.h"

#include <gtest/gtest.h>
#include <pango/pango.h>

#include <string>

namespace kel::test {
namespace {

uint32_t sym(const char* name) { return symbol_make(name); }

void facet_set(const Cell* object, const char* name, const Cell& value) {
    *object_value_at(object_context(object), uint32_t(object_symbol_index(object, sym(name)))) = value;
}

class FontsTest : public EnvironmentTest {
protected:
    void SetUp() override {
        EnvironmentTest::SetUp();
        if (!text_available()) GTEST_SKIP() << "no Pango";
        saved_scale_ = g_dpi_scale;
    }
    void TearDown() override {
        g_dpi_scale = saved_scale_;
        EnvironmentTest::TearDown();
    }
    Cell font(const std::string& fields) {
        return run(("make object! [name: none size: none style: none angle: 0 color: none anti-alias?: false "
                    "shadow: none state: none parent: none " + fields + "]").c_str());
    }
    // The description held by state/n, or null.
    static PangoFontDescription* held(const Cell* f, int n) {
        const Cell* state = object_get_field_sym(f, sym("state"));
        if (!state->is(T_BLOCK)) return nullptr;
        const Cell* c = value_series(state)->cell_at(series_index(state) + n - 1);
        if (!c->is(T_HANDLE)) return nullptr;
        return static_cast<PangoFontDescription*>(extres_object(int32_t(c->data3)));
    }
    static double pixels(PangoFontDescription* d) {
        EXPECT_TRUE(pango_font_description_get_size_is_absolute(d));
        return double(pango_font_description_get_size(d)) / PANGO_SCALE;
    }
    double saved_scale_ = 1;
};

TEST_F(FontsTest, SizesAtTheScreenDpiAndAt96) {
    g_dpi_scale = 1.5;   // 144 DPI
    Rooted f(font(""));
    PangoFontDescription* screen = font_handle(nullptr, f.get(), true);
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(pixels(screen), 18);               // 9 points at 144 DPI
    EXPECT_EQ(held(f.get(), 1), screen);
    EXPECT_EQ(held(f.get(), 3), nullptr);        // made alone: [handle none none]
    EXPECT_EQ(pixels(font_handle(nullptr, f.get(), false)), 12);
    EXPECT_EQ(font_handle(nullptr, f.get(), true), screen);   // kept
    EXPECT_STREQ(pango_font_description_get_family(screen), "DejaVu Sans");
}

TEST_F(FontsTest, NameCutTo31Characters) {
    Rooted f(font("name: \"" + std::string(40, 'x') + "\" style: [bold italic]"));
    PangoFontDescription* d = font_handle(nullptr, f.get(), true);
    EXPECT_EQ(std::string(pango_font_description_get_family(d)), std::string(31, 'x'));
    EXPECT_EQ(pango_font_description_get_weight(d), PANGO_WEIGHT_BOLD);
    EXPECT_EQ(pango_font_description_get_style(d), PANGO_STYLE_ITALIC);
}

TEST_F(FontsTest, UpdateFontRemakesForShapingFieldsOnly) {
    Rooted f(font("size: 10"));
    PangoFontDescription* first = font_handle(nullptr, f.get(), true);
    ASSERT_NE(first, nullptr);
    // the colour (field 4) leaves the description
    Rooted routine(run(":system/reze/platform/update-font"));
    auto update = [&](int field) {
        Cell* base = g_stack.top;
        Cell args[2] = {f.value, make_integer(field)};
        call_with_args(routine.get(), args, 2);
        g_stack.top = base;
    };
    update(4);
    EXPECT_EQ(held(f.get(), 1), first);
    // the size (field 1): freed and made again at the new size
    facet_set(f.get(), "size", make_integer(20));
    update(1);
    PangoFontDescription* second = held(f.get(), 1);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(pixels(second), 20 * 96 / 72);
}

TEST_F(FontsTest, LastFaceGoneFreesTheFont) {
    Rooted f(font(""));
    Rooted a(run("make object! [font: none]")), b(run("make object! [font: none]"));
    facet_set(a.get(), "font", f.value);
    facet_set(b.get(), "font", f.value);
    font_handle(a.get(), f.get(), true);
    font_handle(b.get(), f.get(), true);
    font_handle(a.get(), f.get(), true);   // a face is in `parent` once
    const Cell* parent = object_get_field_sym(f.get(), sym("parent"));
    ASSERT_TRUE(parent->is(T_BLOCK));
    EXPECT_EQ(value_series(parent)->length() - series_index(parent), 2u);
    const Cell* state = object_get_field_sym(f.get(), sym("state"));
    int32_t slot = int32_t(value_series(state)->cell_at(series_index(state))->data3);
    font_forget_face(a.get());
    EXPECT_TRUE(extres_in_use(slot));
    font_forget_face(b.get());
    EXPECT_FALSE(extres_in_use(slot));
    EXPECT_TRUE(object_get_field_sym(f.get(), sym("state"))->is(T_NONE));
}

TEST_F(FontsTest, CollectorFreesAnUnreachableFont) {
    int32_t slot;
    {
        Rooted f(font(""));
        font_handle(nullptr, f.get(), true);
        const Cell* state = object_get_field_sym(f.get(), sym("state"));
        slot = int32_t(value_series(state)->cell_at(series_index(state))->data3);
        collector_cycle();
        EXPECT_TRUE(extres_in_use(slot));
    }
    collector_cycle();
    EXPECT_FALSE(extres_in_use(slot));
}

TEST_F(FontsTest, WhereParaPlacesText) {
    struct Case {
        const char* type;
        const char* para;   // the para object's fields, or null for none
        double x, y;
        bool wrap;
    } cases[] = {
        {"base", nullptr, 0, 0, false},                    // no para: left, top, unwrapped
        {"base", "", 0.5, 0.5, true},                      // a para of defaults: centred
        {"base", "wrap?: false align: 'right", 1, 0.5, false},
        {"rich-text", "", 0, 0, true},
        {"text", "v-align: 'middle", 0, 0.5, true},
        {"text", "v-align: 'bottom", 0, 0, true},          // no bottom: the top
        {"text", "wrap?: false align: 'center", 0.5, 0, false},
        {"button", nullptr, 0.5, 0.5, true},
        {"button", "align: 'left v-align: 'top", 0, 0, true},
        {"check", "", 0, 0.5, true},
        {"field", "align: 'right", 1, 0, true},
        {"area", nullptr, 0, 0, false},                    // no para: scrolls sideways
        {"area", "wrap?: none", 0, 0, true},
    };
    for (const Case& c : cases) {
        std::string para = c.para ? std::string("make object! [origin: none padding: none scroll: none align: none "
                                                "v-align: none wrap?: none parent: none ") + c.para + "]"
                                  : "none";
        Rooted face(run(("make object! [para: " + para + "]").c_str()));
        Para p = para_of(face.get(), sym(c.type));
        EXPECT_EQ(p.x, c.x) << c.type << " " << (c.para ? c.para : "none");
        EXPECT_EQ(p.y, c.y) << c.type << " " << (c.para ? c.para : "none");
        EXPECT_EQ(p.wrap, c.wrap) << c.type << " " << (c.para ? c.para : "none");
    }
}

// The row count of a rich-text face (text-box-metrics query 4) is the count of its layout's
// lines, whether or not the text plainly fits on one row and is answered without a layout:
// printable ASCII around the width where it starts to wrap, in a fixed-width font, a
// proportional one, a bold one and an unknown name, with tabs, breaks, non-ASCII characters, a
// style list and an unwrapped para.
TEST_F(FontsTest, RowCountsAgreeWithTheLayout) {
    const char* fonts[] = {"name: \"DejaVu Sans Mono\" size: 11", "name: \"DejaVu Sans\" size: 11",
                           "name: \"DejaVu Sans Mono\" size: 13 style: 'bold", "name: \"No Such Font\" size: 9"};
    const char* widths[] = {"0x20", "60x20", "(100.5, 20)", "300x20"};
    // each text is repeated up to 45 times, so that every width is passed at some count
    const char* texts[] = {"w", "i", "ab ", "-", "\\t", "^-x", "x^Mx", "^(e9)", "a^(2028)"};
    const char* extras[] = {"", "data: [1x2 bold]", "para: make para! [wrap?: false]"};
    // when every allocation collects, one case in 23 (every pair of a font, width, text, extra
    // and count still met): the whole table takes too long there
    int stride = g_collector_stress ? 23 : 1, k = 0;
    for (const char* font : fonts)
        for (const char* size : widths)
            for (const char* text : texts)
                for (const char* extra : extras)
                    for (int n = 0; n <= 45; n += (n < 20 ? 5 : 1)) {
                        if (k++ % stride) continue;
                        std::string src = std::string("make face! [type: 'rich-text size: ") + size +
                                          " text: append/dup copy \"\" \"" + text + "\" " + std::to_string(n) +
                                          " font: make font! [" + font + "] para: make para! [wrap?: true] " +
                                          extra + "]";
                        Rooted face(run(src.c_str()));
                        Cell counted{};
                        rich_text_metrics(face.get(), &counted, 4, &counted);
                        PangoLayout* layout = rich_text_layout(face.get());
                        ASSERT_NE(layout, nullptr);
                        EXPECT_EQ(cell_integer(&counted), pango_layout_get_line_count(layout)) << src;
                        g_object_unref(layout);
                    }
}

} // namespace
} // namespace kel::test
