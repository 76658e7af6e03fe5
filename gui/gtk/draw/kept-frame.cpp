// A face's last painted picture, kept so that the next paint draws only what changed.
//
// A face that paints only laid-out texts on an opaque colour (a console's lines: the paint's
// canvas records them, see Canvas::record) is painted into a surface of its own, kept between
// paints and then copied onto the window. The next paint records its texts again and compares
// them with the kept ones. Two items are alike when they draw the same layout (the kept layouts
// of rich-text.cpp: equal texts, fonts, widths, styles and selections share one layout object,
// and a kept item holds a reference, so the same pointer means the same glyphs) or the same
// glyphs of a plain line in the same font, in the same colours, box and transformation, at
// positions that differ only vertically. Each item covers a band of device rows: its ink and
// logical extents and its box, with a margin for antialiasing.
//
// The vertical move most alike items share is taken (the page scrolled by k rows: k row heights;
// nothing moved: 0). A device row whose items, in drawing order, are those of the row that many
// rows above it in the kept picture, each moved by exactly that much, holds the same pixels as
// that row: it is copied. Every other row is painted: the background, then every item over it,
// in drawing order, clipped to those rows. So the picture is the one a full paint gives, pixel
// for pixel. A different size, scale, background or kind of target paints everything again.
#include "gui/gtk/draw/draw.h"

#include "gui/gtk/draw/canvas.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace kel {

namespace {

// Device rows of antialiasing beyond an item's extents that its pixels may reach.
constexpr int MARGIN = 3;
// A face that paints fewer texts is drawn as it comes: its picture is not worth keeping.
constexpr size_t FEWEST_ITEMS = 8;

// Device rows top .. bottom - 1 of an item.
struct Band {
    int top, bottom;
};

bool whole(double v) { return std::fabs(v - std::round(v)) < 1e-9; }

// The rows an item covers at the device scale (rows past the picture's ends included).
Band band_of(const TextItem& item, double scale) {
    int ink[4], logical[4];
    text_item_extents(item, ink, logical);
    double tx = item.at.x + item.shift.x, ty = item.at.y + item.shift.y;
    double x0 = std::min(ink[0], logical[0]) / double(PANGO_SCALE) + tx;
    double y0 = std::min(ink[1], logical[1]) / double(PANGO_SCALE) + ty;
    double x1 = std::max(ink[0] + ink[2], logical[0] + logical[2]) / double(PANGO_SCALE) + tx;
    double y1 = std::max(ink[1] + ink[3], logical[1] + logical[3]) / double(PANGO_SCALE) + ty;
    if (item.has_box) {
        x0 = std::min({x0, item.at.x, item.at.x + item.box.x});
        x1 = std::max({x1, item.at.x, item.at.x + item.box.x});
        y0 = std::min({y0, item.at.y, item.at.y + item.box.y});
        y1 = std::max({y1, item.at.y, item.at.y + item.box.y});
    }
    double top = HUGE_VAL, bottom = -HUGE_VAL;
    for (double x : {x0, x1})
        for (double y : {y0, y1}) {
            double tx = x, ty = y;
            cairo_matrix_transform_point(&item.matrix, &tx, &ty);
            top = std::min(top, ty);
            bottom = std::max(bottom, ty);
        }
    top = std::clamp(std::floor(top * scale) - MARGIN, -1e6, 1e6);
    bottom = std::clamp(std::ceil(bottom * scale) + MARGIN, -1e6, 1e6);
    return {int(top), int(bottom)};
}

// The items over each row, in drawing order: list[start[r] .. start[r + 1]).
void items_by_row(const std::vector<Band>& bands, int rows, std::vector<int>& start, std::vector<int>& list) {
    start.assign(size_t(rows) + 1, 0);
    for (const Band& b : bands)
        for (int r = std::max(0, b.top); r < std::min(rows, b.bottom); ++r) ++start[size_t(r) + 1];
    for (int r = 0; r < rows; ++r) start[size_t(r) + 1] += start[size_t(r)];
    list.assign(size_t(start[size_t(rows)]), 0);
    std::vector<int> at(start.begin(), start.end() - 1);
    for (size_t i = 0; i < bands.size(); ++i)
        for (int r = std::max(0, bands[i].top); r < std::min(rows, bands[i].bottom); ++r) list[size_t(at[size_t(r)]++)] = int(i);
}

// What tells apart the texts of items: their layout, or their glyph line's hash.
uint64_t text_key(const TextItem& item) {
    return item.layout ? uint64_t(reinterpret_cast<uintptr_t>(item.layout)) : item.glyphs ? item.glyphs->hash : 0;
}

void release(std::vector<TextItem>& items) {
    for (TextItem& item : items) text_item_release(item);
    items.clear();
}

} // namespace

struct KeptFrame {
    cairo_surface_t* shown = nullptr;   // the picture of `items`
    cairo_surface_t* spare = nullptr;   // the picture before, the next paint's target
    int cols = 0, rows = 0;             // device pixels
    double scale = 1;
    uint32_t background = 0;
    cairo_surface_type_t type = CAIRO_SURFACE_TYPE_IMAGE;
    cairo_content_t content = CAIRO_CONTENT_COLOR;
    std::vector<TextItem> items;
    std::vector<Band> bands;

    void drop() {
        if (shown) cairo_surface_destroy(shown);
        if (spare) cairo_surface_destroy(spare);
        shown = spare = nullptr;
        release(items);
        bands.clear();
    }
    ~KeptFrame() { drop(); }
};

KeptFrame* kept_frame_new() { return new KeptFrame; }

void kept_frame_free(void* frame) { delete static_cast<KeptFrame*>(frame); }

void kept_frame_drop(KeptFrame* frame) { frame->drop(); }

void kept_frame_paint(const KeptPaint& kept, cairo_t* cr, std::vector<TextItem>& items) {
    KeptFrame& f = *kept.frame;
    cairo_surface_t* target = cairo_get_target(cr);
    double sx = 1, sy = 1;
    cairo_surface_get_device_scale(target, &sx, &sy);
    cairo_matrix_t m;
    cairo_get_matrix(cr, &m);
    int lw = int(std::ceil(kept.width)), lh = int(std::ceil(kept.height));
    // the picture lies on whole device pixels of the target, or it is not kept
    bool aligned = sx == sy && sx > 0 && whole(sx) && m.xx == 1 && m.yy == 1 && m.xy == 0 && m.yx == 0 &&
                   whole(m.x0 * sx) && whole(m.y0 * sy);
    if (items.size() < FEWEST_ITEMS || !aligned || lw <= 0 || lh <= 0 || lw * sx > 32767 || lh * sy > 32767) {
        for (const TextItem& item : items) text_item_draw(cr, item);
        f.drop();
        return;
    }
    int cols = int(lw * sx), rows = int(lh * sy);
    std::vector<Band> bands;
    bands.reserve(items.size());
    for (const TextItem& item : items) bands.push_back(band_of(item, sy));

    cairo_surface_type_t type = cairo_surface_get_type(target);
    cairo_content_t content = cairo_surface_get_content(target);
    // the kept surfaces fit the picture; its rows may be copied when the background is the same
    bool fits = f.shown && f.cols == cols && f.rows == rows && f.scale == sy && f.type == type && f.content == content;
    bool reuse = fits && f.background == kept.background;
    // the move most alike items share, and each new item's old counterpart under it (-1: none)
    int shift = 0;
    std::vector<int> match(items.size(), -1);
    std::vector<char> dirty(size_t(rows), 1);
    if (reuse) {
        std::vector<std::pair<int, int>> votes;
        auto move_of = [&](const TextItem& a, const TextItem& b, int* d) {
            if (a.matrix.xy != 0 || !text_items_alike(a, b)) return false;
            double v = (a.at.y - b.at.y) * a.matrix.yy * sy;
            if (!whole(v) || std::fabs(v) > rows) return false;
            *d = int(std::lround(v));
            return true;
        };
        // the kept items by the text they draw (items alike draw the same): each new item is
        // compared with those of its text only
        std::vector<std::pair<uint64_t, size_t>> by_text;
        by_text.reserve(f.items.size());
        for (size_t j = 0; j < f.items.size(); ++j) by_text.push_back({text_key(f.items[j]), j});
        std::sort(by_text.begin(), by_text.end());
        // the kept items of a's text, in their order
        struct Like {
            const std::pair<uint64_t, size_t> *from, *to;
            const std::pair<uint64_t, size_t>* begin() const { return from; }
            const std::pair<uint64_t, size_t>* end() const { return to; }
        };
        auto kept_like = [&](const TextItem& a) {
            uint64_t key = text_key(a);
            auto lo = std::lower_bound(by_text.begin(), by_text.end(), std::make_pair(key, size_t(0)));
            auto hi = std::lower_bound(lo, by_text.end(), std::make_pair(key + 1, size_t(0)));
            if (key == UINT64_MAX) hi = by_text.end();
            return Like{by_text.data() + (lo - by_text.begin()), by_text.data() + (hi - by_text.begin())};
        };
        for (const TextItem& a : items)
            for (auto [key, j] : kept_like(a)) {
                int d;
                if (!move_of(a, f.items[j], &d)) continue;
                auto it = std::find_if(votes.begin(), votes.end(), [&](const auto& v) { return v.first == d; });
                if (it == votes.end()) votes.push_back({d, 1});
                else ++it->second;
            }
        int best = 0;
        for (const auto& v : votes)
            if (v.second > best || (v.second == best && std::abs(v.first) < std::abs(shift))) {
                best = v.second;
                shift = v.first;
            }
        std::vector<char> used(f.items.size(), 0);
        for (size_t i = 0; i < items.size(); ++i)
            for (auto [key, j] : kept_like(items[i])) {
                int d;
                if (!used[j] && move_of(items[i], f.items[j], &d) && d == shift) {
                    used[j] = 1;
                    match[i] = int(j);
                    break;
                }
            }
        // nothing alike (a page of new lines): every row is painted
        if (best == 0) reuse = false;
    }
    if (reuse) {
        std::vector<int> new_start, new_list, old_start, old_list;
        items_by_row(bands, rows, new_start, new_list);
        items_by_row(f.bands, rows, old_start, old_list);
        for (int r = 0; r < rows; ++r) {
            int o = r - shift;
            if (o < 0 || o >= rows) continue;
            int n0 = new_start[size_t(r)], n1 = new_start[size_t(r) + 1];
            int o0 = old_start[size_t(o)], o1 = old_start[size_t(o) + 1];
            bool same = n1 - n0 == o1 - o0;
            for (int k = 0; same && k < n1 - n0; ++k) same = match[size_t(new_list[size_t(n0 + k)])] == old_list[size_t(o0 + k)];
            dirty[size_t(r)] = !same;
        }
    }
    bool any_dirty = std::find(dirty.begin(), dirty.end(), 1) != dirty.end();
    if (!fits) f.drop();
    if (any_dirty || shift != 0) {
        cairo_surface_t* out = f.spare;
        f.spare = nullptr;
        if (!out) out = cairo_surface_create_similar(target, content, lw, lh);
        cairo_t* c = cairo_create(out);
        // runs of rows alike: copied from the kept picture, or painted
        auto runs = [&](char want, auto&& each) {
            for (int r = 0; r < rows;) {
                if (dirty[size_t(r)] != want) {
                    ++r;
                    continue;
                }
                int e = r;
                while (e < rows && dirty[size_t(e)] == want) ++e;
                each(r, e);
                r = e;
            }
        };
        if (reuse) {
            cairo_set_operator(c, CAIRO_OPERATOR_SOURCE);
            cairo_set_source_surface(c, f.shown, 0, shift / sy);
            runs(0, [&](int a, int b) { cairo_rectangle(c, 0, a / sy, lw, (b - a) / sy); });
            cairo_fill(c);
        }
        if (any_dirty) {
            runs(1, [&](int a, int b) { cairo_rectangle(c, 0, a / sy, lw, (b - a) / sy); });
            cairo_clip(c);
            cairo_set_operator(c, CAIRO_OPERATOR_SOURCE);
            uint32_t bg = kept.background;
            cairo_set_source_rgb(c, (bg & 0xFF) / 255.0, ((bg >> 8) & 0xFF) / 255.0, ((bg >> 16) & 0xFF) / 255.0);
            cairo_paint(c);
            cairo_set_operator(c, CAIRO_OPERATOR_OVER);
            // the painted rows before each row, to find the items over painted rows
            std::vector<int> before(size_t(rows) + 1, 0);
            for (int r = 0; r < rows; ++r) before[size_t(r) + 1] = before[size_t(r)] + dirty[size_t(r)];
            for (size_t i = 0; i < items.size(); ++i) {
                int t = std::clamp(bands[i].top, 0, rows), b = std::clamp(bands[i].bottom, 0, rows);
                if (before[size_t(b)] > before[size_t(t)]) text_item_draw(c, items[i]);
            }
        }
        cairo_destroy(c);
        if (f.shown) f.spare = f.shown;
        f.shown = out;
    }
    f.cols = cols;
    f.rows = rows;
    f.scale = sy;
    f.background = kept.background;
    f.type = type;
    f.content = content;
    f.items.swap(items);
    release(items);
    f.bands.swap(bands);
    cairo_save(cr);
    cairo_set_source_surface(cr, f.shown, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
}

} // namespace kel
