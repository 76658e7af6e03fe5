// image!: making, text forms, positions, pixel access, the rgb/alpha/argb views, copy, change and
// comparison of pictures held by the platform image layer (datatypes/image-store.h).
//
// The cell's size word and the record's agree (both are set when the record is made), so an
// image's size is read from the cell without touching the record. Pixels are read and written
// through the layer's straight store, which is malloc'd memory: it does not move when the
// collector runs, but every read of a binary's bytes happens before the next allocation.
//
// Editing (poke, change, a view or a pixel set through a path) tells the image's owner, when the
// cell carries the owned mark, before and after the change.
#include "datatypes/image.h"

#include "core/gc.h"

#include "core/errors.h"
#include "core/ownership.h"
#include "core/roots.h"
#include "core/series-memory.h"
#include "core/stack.h"
#include "core/symbol.h"
#include "core/words.h"
#include "datatypes/binary.h"
#include "datatypes/compound.h"
#include "datatypes/datatype.h"
#include "datatypes/file.h"
#include "datatypes/scalars.h"
#include "datatypes/string.h"
#include "datatypes/image-store.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace kel {

// A null hook means no face can become an image; image_to tests the pointer before calling it.
void (*g_face_to_image)(const Cell* face, Cell* result) = nullptr;

// ---- Shared helpers ----------------------------------------------------------------------------

Cell* image_set(Cell* cell, Node record) {
    // With no record the size word is 0, so the cell reads as a 0x0 image with a pixel count of 0.
    // Both the cell's size word and the record's size come from the record itself.
    uint32_t size = record ? image_record(record)->size : 0;
    *cell = Cell{T_IMAGE, 0, record, size};
    return cell;
}

Cell image_pixel_tuple(uint32_t pixel) {
    uint8_t b[4] = {uint8_t(pixel >> 16), uint8_t(pixel >> 8), uint8_t(pixel), uint8_t(255 - (pixel >> 24))};
    return make_tuple(b, 4);
}

uint32_t image_tuple_pixel(const Cell* tuple) {
    const uint8_t* b = tuple_bytes(tuple);
    uint32_t a = tuple_length(tuple) >= 4 ? 255u - b[3] : 255u;
    return (a << 24) | (uint32_t(b[0]) << 16) | (uint32_t(b[1]) << 8) | b[2];
}

Cell image_get_pixel(const Cell* image, uint32_t index) {
    // This test also covers an image without a record, since its pixel count is 0. The index is
    // absolute and ignores the head.
    if (index >= image_pixel_count(image)) return make_none();
    return image_pixel_tuple(platform_image_get_pixel(image_record_node(image), index));
}

// The result is an absolute pixel index that counts the head. A pair is turned into a row-order
// offset first. For example, a 3x2 image with head 0 and one-based 2x2 gives e = 2 + 3*1 = 5 and
// index 5 - 1 = 4, which is column 1, row 1.
uint32_t image_offset_index(const Cell* image, const Cell* position, bool one_based, bool* out_of_range) {
    int64_t w = image_width(image), h = image_height(image);
    int64_t n = image_pixel_count(image);
    int64_t e;
    bool flag = false;
    if (position->is(T_INTEGER)) {
        e = cell_integer(position);
    } else if (position->is(T_PAIR)) {
        int64_t x = pair_x(position), y = pair_y(position);
        // In one-based mode, a pair whose y is 0 or below falls back to the zero-based formula x +
        // w*y.
        e = (one_based && y > 0) ? x + w * (y - 1) : x + w * y;
        if (one_based) flag = x < 1 || x > w || y < 1 || y > h;
        else flag = x < 0 || x >= w || y < 0 || y >= h;
    } else {
        fire_error(Err::InvalidArg, position);
    }
    // In one-based mode an e of 1 or more lands at head + e - 1, and an e of 0 or below lands at
    // head + e. So at 0 and at 1 both stay on the head, and at -1 moves one pixel back.
    int64_t index = e + ((one_based && e <= 0) ? 1 : 0) + int64_t(series_index(image)) - (one_based ? 1 : 0);
    // An e of 0 is always flagged, as is any index outside 0 .. n-1. The index n itself is flagged
    // too, though the clamp below can still return it.
    if (e == 0 || index < 0 || index >= n) flag = true;
    if (out_of_range) *out_of_range = flag;
    // The clamp keeps the tail index n reachable, so callers that then read a pixel must test the
    // result against the pixel count themselves.
    return uint32_t(std::clamp<int64_t>(index, 0, n));
}

namespace {

// The head, clipped to the pixel count, gives mold a start that never lies past the last pixel.
uint32_t head_of(const Cell* image) { return std::min(series_index(image), image_pixel_count(image)); }

void notify(const Cell* image, W action, const Cell* new_value, int32_t index, int32_t count) {
    // Only cells with the owned mark notify their owner. The action word and the range (index,
    // count) go to ownership_check unchanged.
    if (image->header & CELL_OWNED) ownership_check(image, runtime_word(action), new_value, index, count);
}

// The rectangle of a copy, made into result (empty when a side is below 1).
void copy_rect(const Cell* image, Cell* result, int64_t x, int64_t y, int64_t w, int64_t h) {
    // The casts below need x and y to be non-negative. Every caller in this file passes a column
    // or row that is already clipped to 0 or more.
    if (w < 1 || h < 1) {
        image_set(result, 0);
        return;
    }
    platform_image_copy_part(image, result, uint32_t(x), uint32_t(y), uint32_t(w), uint32_t(h));
}

// Poke of a pixel (pick's position rules): the value must be a tuple.
void poke_pixel(Cell* image, const Cell* position, const Cell* value, W before = W::Poke,
                W after = W::Poked) {
    bool out = false;
    // A position outside the picture raises an error before the value's type is checked. So a bad
    // position wins even when the value is not a tuple.
    uint32_t at = image_offset_index(image, position, true, &out);
    if (out) fire_error(Err::OutOfRange, position);
    if (!value->is(T_TUPLE)) fire_error(Err::InvalidArg, value);
    // The value is rooted so it stays alive while the owner runs its before and after handlers
    // around the write of the single pixel.
    Rooted v(*value);
    notify(image, before, v.get(), int32_t(at), 1);
    platform_image_set_pixel(image_record_node(image), at, image_tuple_pixel(v.get()));
    notify(image, after, v.get(), int32_t(at), 1);
}

Cell pick_pixel(const Cell* image, const Cell* position) {
    bool out = false;
    uint32_t at = image_offset_index(image, position, true, &out);
    // The tail index that image_offset_index can return after clamping is caught here and gives
    // none, not a read.
    if (out || at >= image_pixel_count(image)) return make_none();
    return image_get_pixel(image, at);
}

} // namespace

void image_poke_at(Cell* image, const Cell* position, const Cell* value) {
    // The position is copied so that poke_pixel never sees a cell that changes under it.
    Cell pos = *position;
    Rooted v(*value);
    // After the poke, the image cell is replaced by the value written, so the caller's result is
    // the tuple and not the image.
    poke_pixel(image, &pos, v.get());
    *image = v.value;
}

// ---- Views ---------------------------------------------------------------------------------------

void image_to_binary(const Cell* image, int32_t mode, Cell* result) {
    // The views always cover the whole picture from pixel 0, whatever the head is.
    uint32_t n = image_pixel_count(image);
    if (n == 0) {
        // With no pixels, the store is never locked and the result is the binary made by
        // binary_make with 1.
        binary_make(result, 1);
        return;
    }
    // The store is locked read-only, since nothing is written here.
    const uint32_t* px = platform_image_lock(image, false);
    if (mode == 2) {
        // the store is malloc'd memory: it stays put while the binary is allocated
        binary_load_into(reinterpret_cast<const uint8_t*>(px), uint64_t(n) * 4, result);
        return;
    }
    std::string bytes;
    // The buffer is sized ahead of time: 3 bytes per pixel for rgb and 1 byte for alpha. For
    // example, a 4x2 image gives 24 or 8 bytes.
    bytes.resize(size_t(n) * (mode == 1 ? 3 : 1));
    auto* out = reinterpret_cast<uint8_t*>(bytes.data());
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t p = px[i];
        if (mode == 1) {
            *out++ = uint8_t(p >> 16);
            *out++ = uint8_t(p >> 8);
            *out++ = uint8_t(p);
        } else {
            *out++ = uint8_t(255 - (p >> 24));
        }
    }
    // The bytes are gathered first, so the binary is made once with its final length.
    binary_load_into(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), result);
}

void image_from_binary(Cell* image, const Cell* value, int32_t mode) {
    uint32_t n = image_pixel_count(image);
    bool bytes_value = value->is(T_BINARY);
    // The value's type is checked before the empty-image exit, so a bad value raises an error even
    // for an image without pixels.
    if (!bytes_value && !value->is(T_TUPLE) && !value->is(T_INTEGER)) fire_error(Err::InvalidArg, value);
    if (n == 0) return;
    // The store is locked for writing and unlocked just before the notification below.
    uint32_t* px = platform_image_lock(image, true);
    if (bytes_value) {
        Cell bin = *value;
        uint32_t len = uint32_t(binary_rs_length(&bin));
        const uint8_t* b = binary_rs_head(&bin);
        if (mode == 2) {
            // At most n*4 bytes are copied. A shorter binary overwrites only the leading pixels
            // and leaves the rest as they were.
            std::memcpy(px, b, std::min<uint64_t>(len, uint64_t(n) * 4));
        } else if (mode == 1) {
            // Only whole triples are used, and each pixel keeps its alpha. For example, 7 bytes on
            // a 5-pixel image change 2 pixels.
            uint32_t m = std::min(n, len / 3);
            for (uint32_t i = 0; i < m; ++i, b += 3)
                px[i] = (px[i] & 0xFF000000) | (uint32_t(b[0]) << 16) | (uint32_t(b[1]) << 8) | b[2];
        } else {
            uint32_t m = std::min(n, len);
            // Each byte is a T value, so the pixel's alpha becomes 255 - T while its colour is
            // kept.
            for (uint32_t i = 0; i < m; ++i) px[i] = (px[i] & 0x00FFFFFF) | (uint32_t(255 - b[i]) << 24);
        }
    } else {
        // The bytes start at zero, so a short tuple pads its missing bytes with 0. In argb mode
        // that makes a 3-byte tuple opaque.
        uint8_t b[4] = {0, 0, 0, 0};
        if (value->is(T_TUPLE)) {
            std::memcpy(b, tuple_bytes(value), std::min<uint32_t>(4, tuple_length(value)));
        } else {
            uint32_t i = uint32_t(cell_integer(value));
            // The integer's low byte becomes b[0]. For example, 0x00302010 gives bytes 0x10, 0x20,
            // 0x30, 0x00.
            for (int k = 0; k < 4; ++k) b[k] = uint8_t(i >> (8 * k));
        }
        uint32_t colour = (uint32_t(b[0]) << 16) | (uint32_t(b[1]) << 8) | b[2];
        if (mode == 2) {
            // In argb mode every pixel gets the same colour, with alpha 255 - b[3].
            uint32_t p = (uint32_t(255 - b[3]) << 24) | colour;
            for (uint32_t i = 0; i < n; ++i) px[i] = p;
        } else if (mode == 1) {
            for (uint32_t i = 0; i < n; ++i) px[i] = (px[i] & 0xFF000000) | colour;
        } else {
            // In alpha mode the first byte is the T value. For example, a tuple starting with 64
            // sets every pixel's alpha to 191 and keeps its colour.
            uint32_t a = uint32_t(255 - b[0]) << 24;
            for (uint32_t i = 0; i < n; ++i) px[i] = (px[i] & 0x00FFFFFF) | a;
        }
    }
    platform_image_unlock(image);
    // Only the after-change notification is sent here, and it covers the whole picture: index 0
    // and count n.
    notify(image, W::Changed, value, 0, int32_t(n));
}

void image_resize(const Cell* image, int32_t width, int32_t height, Cell* result) {
    Node node = platform_image_resize(image, width, height);
    // The result sits at index 0. Its size word is built from the requested sides, with negative
    // sides taken as 0.
    Cell r{T_IMAGE, 0, node, image_size_word(uint32_t(std::max(width, 0)), uint32_t(std::max(height, 0)))};
    *result = r;
}

// ---- Actions ---------------------------------------------------------------------------------------

namespace {

// This is declared ahead so that image_to can copy an image! spec.
void image_copy(Cell* series, Cell* result, const Cell* part, bool, const Cell*);

// The pixels of a blank image and its cell, from a size pair and the optional RGB bytes or colour
// and transparency bytes.
void make_from(Cell* out, const Cell* size, const Cell* second, const Cell* third) {
    // A negative side is taken as 0, which gives an image with no pixels.
    int32_t w = std::max(pair_x(size), 0), h = std::max(pair_y(size), 0);
    const uint8_t* rgb = nullptr;
    size_t rgb_len = 0;
    const uint8_t* alpha = nullptr;
    size_t alpha_len = 0;
    uint8_t colour[4];
    uint32_t colour_len = 0;
    // A missing argument becomes none, so it fails both the binary and the tuple test below.
    Cell a = second ? *second : make_none(), b = third ? *third : make_none();
    // A binary supplies RGB bytes from its head. A tuple supplies up to 4 colour bytes instead,
    // and with it the colour pointer passed below is non-null.
    if (a.is(T_BINARY)) {
        rgb_len = size_t(binary_rs_length(&a));
        rgb = binary_rs_head(&a);
    } else if (a.is(T_TUPLE)) {
        colour_len = std::min<uint32_t>(4, tuple_length(&a));
        std::memcpy(colour, tuple_bytes(&a), colour_len);
    }
    // The third argument counts only as a binary of transparency bytes.
    if (b.is(T_BINARY)) {
        alpha_len = size_t(binary_rs_length(&b));
        alpha = binary_rs_head(&b);
    }
    // platform_image_make reads the bytes before it allocates
    Node node = platform_image_make(uint32_t(w), uint32_t(h), rgb, rgb_len, alpha, alpha_len,
                                    colour_len ? colour : nullptr, colour_len);
    *out = Cell{T_IMAGE, 0, node, image_size_word(uint32_t(w), uint32_t(h))};
}

void image_to(Cell* proto, Cell* spec, TypeId) {
    // A face converts only when the hook is set. The result cell is rooted while the hook runs.
    if (spec->is(T_OBJECT) && g_face_to_image) {
        Rooted result(make_none());
        g_face_to_image(spec, result.get());
        *proto = result.value;
        return;
    }
    if (spec->is(T_IMAGE)) {
        Rooted result(make_none());
        // An image! spec gives a full copy, with no /part, starting at the spec's head.
        image_copy(spec, result.get(), nullptr, false, nullptr);
        *proto = result.value;
        return;
    }
    Cell t = make_datatype(T_IMAGE);
    // Any other spec raises bad-to-arg, naming image! as the target.
    fire_error(Err::BadToArg, &t, spec);
}

void image_make(Cell* proto, Cell* spec, TypeId type) {
    // A bare pair makes a blank image of that size.
    if (spec->is(T_PAIR)) {
        Rooted out(make_none());
        make_from(out.get(), spec, nullptr, nullptr);
        *proto = out.value;
        return;
    }
    // Any spec that is neither a pair nor a block falls through to the rules of `to image!`.
    if (!spec->is(T_BLOCK)) return image_to(proto, spec, type);
    Series* s = value_series(spec);
    uint32_t at = series_index(spec);
    // The length counts from the block's index and is 0 when the index lies past the tail.
    uint32_t len = at < s->length() ? s->length() - at : 0;
    if (len == 0) {
        // An empty block copies the prototype when it is an image. Otherwise it is invalid.
        if (proto->is(T_IMAGE)) return image_to(proto, proto, type);
        fire_error(Err::InvalidArg, spec);
    }
    Cell size = *s->cell_at(at);
    // The first element must be the size pair.
    if (!size.is(T_PAIR)) fire_error(Err::InvalidArg, &size);
    Cell second = len > 1 ? *s->cell_at(at + 1) : make_none();
    Cell third = len > 2 ? *s->cell_at(at + 2) : make_none();
    // Only binary or tuple is accepted as the second element, and only binary as the third,
    // matching what make_from reads.
    if (len > 1 && !second.is(T_BINARY) && !second.is(T_TUPLE)) fire_error(Err::InvalidArg, &second);
    if (len > 2 && !third.is(T_BINARY)) fire_error(Err::InvalidArg, &third);
    // the spec block (on the stack) keeps the binaries alive
    Rooted out(make_none());
    make_from(out.get(), &size, len > 1 ? &second : nullptr, len > 2 ? &third : nullptr);
    *proto = out.value;
}

// ---- form and mold ----------------------------------------------------------------------------------

int32_t mold_image(const Cell* value, Cell* buffer, bool only, bool flat, bool part, int32_t budget,
                   int32_t level) {
    // Pixels are written as uppercase hexadecimal, two digits per byte.
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    auto text = [&](const std::string& t) {
        out += t;
        // Every piece of text lowers the budget by its length. A caller asking for part output
        // watches for the budget to reach 0 or below.
        budget -= int32_t(t.size());
    };
    auto indentation = [&](int32_t lv) {
        for (int32_t i = 0; i < lv * 4; ++i) out += ' ';
        // A negative level writes no spaces and does not lower the budget. For form, this is what
        // happens at level - 1 = -1.
        budget -= std::max(lv, 0) * 4;
    };
    auto hex = [&](uint32_t byte) {
        out += digits[(byte >> 4) & 15];
        out += digits[byte & 15];
    };
    // With only, the `make image! [` wrapper and its closing bracket are left out.
    if (!only) text("make image! [");
    // The size is written as WxH, for example 640x480.
    text(std::to_string(image_width(value)) + "x" + std::to_string(image_height(value)));
    // An image without a record is molded as its size followed by an empty binary.
    if (!image_record_node(value)) {
        text(" #{}");
        if (!only) text("]");
        string_append_bytes(buffer, reinterpret_cast<const uint8_t*>(out.data()), out.size());
        return budget;
    }
    uint32_t n = image_pixel_count(value);
    uint32_t from = head_of(value);
    uint32_t count = n - from;
    // Molding starts at the head, so pixels before the head are left out and count is the number
    // from the head to the tail.
    const uint32_t* px = platform_image_source(value, false) + from;
    // The pixel bytes are broken into lines when the molded pixels fill more than 30 bytes, which
    // means 8 or more pixels, unless flat is set.
    bool lines = uint64_t(count) * 4 > 30 && !flat;
    bool translucent = false;
    text(" #{");
    if (lines) {
        out += '\n';
        budget -= 1;
        indentation(level);
    }
    for (uint32_t i = 0; i < count; ++i) {
        // In part mode the output stops as soon as the budget is spent. The text so far is
        // appended without its closing braces.
        if (part && budget <= 0) {
            string_append_bytes(buffer, reinterpret_cast<const uint8_t*>(out.data()), out.size());
            return budget;
        }
        uint32_t p = px[i];
        // Each pixel is written as six hex digits, R then G then B. The alpha goes to the separate
        // block below.
        hex(p >> 16);
        hex(p >> 8);
        hex(p);
        budget -= 6;
        // Any pixel whose alpha is not 255 makes the mold add a second binary with the T bytes.
        if ((p >> 24) != 255) translucent = true;
        // A line break comes after every 10 pixels, but never after the last pixel.
        if (lines && (i + 1) % 10 == 0 && i + 1 < count) {
            out += '\n';
            budget -= 1;
            indentation(level);
        }
    }
    if (lines) {
        out += '\n';
        budget -= 1;
        // The closing brace is indented one level less than the pixel lines.
        indentation(level - 1);
    }
    text("}");
    if (translucent) {
        // The T block is always broken into lines. Neither flat nor the part budget stops it.
        text(" #{\n");
        indentation(level);
        for (uint32_t i = 0; i < count; ++i) {
            // Each pixel is written as its T value, 255 - alpha, in two hex digits.
            hex(255 - (px[i] >> 24));
            budget -= 2;
            if ((i + 1) % 10 == 0 && i + 1 < count) {
                out += '\n';
                budget -= 1;
                indentation(level);
            }
        }
        out += '\n';
        budget -= 1;
        indentation(level - 1);
        text("}");
    }
    if (!only) text("]");
    string_append_bytes(buffer, reinterpret_cast<const uint8_t*>(out.data()), out.size());
    return budget;
}

int32_t image_mold(const Cell* value, Cell* buffer, bool only, bool, bool flat, bool part, int32_t budget,
                   int32_t indent) {
    // Mold indents the pixel lines one level deeper than the caller's indent.
    return mold_image(value, buffer, only, flat, part, budget, indent + 1);
}

int32_t image_form(const Cell* value, Cell* buffer, bool part, int32_t budget) {
    // Form gives the full `make image! [...]` text at level 0, so its pixel lines have no indent.
    return mold_image(value, buffer, false, false, part, budget, 0);
}

// ---- Path access -----------------------------------------------------------------------------------

void image_eval_path(Cell* parent, const PathStep& step) {
    const Cell* el = step.element;
    // An integer or pair element picks or pokes one pixel, using one-based positions measured from
    // the head.
    if (el->is(T_INTEGER) || el->is(T_PAIR)) {
        if (!step.value) {
            *parent = pick_pixel(parent, el);
        } else {
            Rooted v(*step.value);
            // A set-path writes the pixel, and then the path's result is the value that was
            // written.
            poke_pixel(parent, el, v.get());
            *parent = v.value;
        }
        return;
    }
    int32_t mode = -1;
    bool size = false;
    if (el->is(T_WORD)) {
        // Resolved symbols are compared, not the raw word symbols.
        uint32_t s = symbol_resolve(word_symbol(el));
        if (s == symbol_resolve(sym(Sym::Size))) size = true;
        else if (s == symbol_resolve(sym(Sym::Rgb))) mode = 1;
        else if (s == symbol_resolve(sym(Sym::Alpha))) mode = 0;
        else if (s == symbol_resolve(sym(Sym::Argb))) mode = 2;
    }
    // An unknown word raises an error, and so does an attempt to set size. Without a path cell the
    // error is cannot-use. With one it is invalid-path.
    if ((!size && mode < 0) || (size && step.value)) {
        if (!step.path) fire_error(Err::CannotUse, el, parent);
        fire_error(Err::InvalidPath, step.path, el);
    }
    if (size) {
        *parent = make_pair(int32_t(image_width(parent)), int32_t(image_height(parent)));
        return;
    }
    if (!step.value) {
        Rooted result(make_none());
        // Reading rgb, alpha or argb gives a new binary of the whole picture.
        image_to_binary(parent, mode, result.get());
        *parent = result.value;
        return;
    }
    Rooted v(*step.value);
    // Setting rgb, alpha or argb writes through image_from_binary, which sends the changed
    // notification.
    image_from_binary(parent, v.get(), mode);
    *parent = v.value;
}

// ---- compare ---------------------------------------------------------------------------------------

int32_t image_compare(const Cell* a, const Cell* b, int32_t op) {
    // An image compares only with another image.
    if (!b->is(T_IMAGE)) return CMP_NOT_COMPARABLE;
    // Two cells are the same only when they share a record and a head.
    bool same = image_record_node(a) == image_record_node(b) && series_index(a) == series_index(b);
    // The same-ness test returns 0 for the same image and -1 otherwise. It never returns 1.
    if (op == CMP_SAME) return same ? 0 : -1;
    bool eq_op = op == CMP_EQUAL || op == CMP_NOT_EQUAL || op == CMP_STRICT_EQUAL;
    // Only the equality and sort or search orderings are supported. Any other operation gives
    // not-comparable.
    if (!eq_op && op != CMP_SORT && op != CMP_CASE_SORT && op != CMP_SEARCH) return CMP_NOT_COMPARABLE;
    if (eq_op && same) return 0;
    uint32_t na = image_pixel_count(a), nb = image_pixel_count(b);
    // Images are ordered by pixel count first. For example, 2x3 (6 pixels) comes before 4x2 (8
    // pixels).
    if (na != nb) return na < nb ? -1 : 1;
    // one pixel count, another shape: ordered by width, then by height
    if (image_width(a) != image_width(b)) return image_width(a) < image_width(b) ? -1 : 1;
    if (image_height(a) != image_height(b)) return image_height(a) < image_height(b) ? -1 : 1;
    // Two images with equal sizes and no pixels are equal, and no store is read.
    if (na == 0) return 0;
    // The stores are compared byte for byte from pixel 0, ignoring the heads, in the memory order
    // of the 32-bit words.
    int c = std::memcmp(platform_image_source(a, false), platform_image_source(b, false), size_t(na) * 4);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// ---- Series actions --------------------------------------------------------------------------------

void image_at(Cell* s, const Cell* offset) { series_set_index(s, image_offset_index(s, offset, true, nullptr)); }
// skip is zero-based, so skip 1 moves the head one pixel on. Both at and skip clamp the head to 0
// .. pixel count.
void image_skip(Cell* s, const Cell* offset) { series_set_index(s, image_offset_index(s, offset, false, nullptr)); }
void image_next(Cell* s) {
    // next stops at the tail and never moves past it.
    if (series_index(s) < image_pixel_count(s)) series_set_index(s, series_index(s) + 1);
}
void image_tail(Cell* s) { series_set_index(s, image_pixel_count(s)); }
// The cell is overwritten with the logic result.
void image_tail_q(Cell* s) { *s = make_logic(series_index(s) >= image_pixel_count(s)); }
// The length is the whole pixel count, whatever the head is.
int32_t image_length_q(const Cell* s) { return int32_t(image_pixel_count(s)); }

void image_pick(Cell* series, int32_t index, const Cell* index_value) {
    // A given index value, such as a pair, is used as it stands. Otherwise the integer index is
    // boxed.
    Cell pos = index_value ? *index_value : make_integer(index);
    *series = pick_pixel(series, &pos);
}

void image_poke(Cell* series, int32_t index, const Cell* value) {
    // The integer index is treated as one-based from the head, as it is in pick.
    Cell pos = make_integer(index);
    image_poke_at(series, &pos, value);
}

void image_copy(Cell* series, Cell* result, const Cell* part, bool, const Cell*) {
    int64_t w = image_width(series), h = image_height(series);
    int64_t n = image_pixel_count(series);
    int64_t i = series_index(series);
    // A zero width or height, or a missing record, gives an empty result.
    if (w == 0 || h < 1 || !image_record_node(series)) {
        image_set(result, 0);
        return;
    }
    if (!part) {
        // Without /part, a copy at head 0 copies the whole picture. Otherwise it copies the
        // rectangle from the head's column and row to the bottom-right corner. For example, a 4x3
        // image at head 5 gives a 3x2 copy from (1,1).
        if (i == 0) platform_image_copy(series, result);
        else copy_rect(series, result, i % w, i / w, w - i % w, h - i / w);
        return;
    }
    // An integer /part is not supported and raises not-done.
    if (part->is(T_INTEGER)) fire_error(Err::NotDone);
    if (part->is(T_PAIR)) {
        int64_t px = pair_x(part), py = pair_y(part);
        int64_t col = i % w, row = i / w;
        // A positive pair gives a rectangle starting at the head, clipped to the edges. For
        // example, 4x3 at head 5 with /part 5x1 gives 3x1 at (1,1).
        if (px >= 1 && py >= 1 && i < n) {
            copy_rect(series, result, col, row, std::min(w - col, px), std::min(h - row, py));
        } else if (px < 0 && py < 0 && i >= 1) {
            // A negative pair gives a rectangle that ends just before the head's column and
            // includes the head's row. A head in column 0 takes the full width as its right edge.
            // For example, 4x3 at head 6 with -1x-1 gives 1x1 at (1,1).
            int64_t right = col == 0 ? w : col;
            int64_t bottom = std::min(row + 1, h);
            int64_t left = std::max<int64_t>(0, right + px), top = std::max<int64_t>(0, bottom + py);
            copy_rect(series, result, left, top, right - left, bottom - top);
        } else {
            // A pair with mixed signs or a zero side, or a pair not matching the head's
            // conditions, gives an empty image.
            image_set(result, 0);
        }
        return;
    }
    if (part->is(T_IMAGE)) {
        // An image used as /part must share this image's record.
        if (image_record_node(part) != image_record_node(series))
            fire_error(Err::InvalidRefineArg, runtime_refinement(R::Part), part);
        int64_t j = std::min<int64_t>(series_index(part), n);
        int64_t lo = std::min(std::min(i, n), j), hi = std::max(std::min(i, n), j);
        // The two heads are the opposite corners, taken as columns and rows. For example, in a 4x3
        // image, heads 1 and 10 give corners (1,0) and (2,2), so the copy is 1x2. A right corner
        // left of the left one gives an empty copy.
        int64_t x0 = lo % w, y0 = lo / w, x1 = hi % w, y1 = hi / w;
        copy_rect(series, result, x0, y0, x1 - x0, y1 - y0);
        return;
    }
    fire_error(Err::InvalidRefineArg, runtime_refinement(R::Part), part);
}

void image_change(Cell* series, const Cell* value, int32_t part, bool, int32_t dup) {
    // Change with /part or /dup is not supported.
    if (part != -1 || dup >= 2) fire_error(Err::NotDone);
    if (value->is(T_TUPLE)) {
        Cell pos = make_integer(1);
        Rooted v(*value);
        // A tuple replaces the pixel at the head, with change and changed notifications, and then
        // the head moves on by one. A head at the tail raises out-of-range.
        poke_pixel(series, &pos, v.get(), W::Change, W::Changed);
        series_set_index(series, series_index(series) + 1);
        return;
    }
    if (!value->is(T_IMAGE)) fire_invalid_type(value);
    uint32_t w = image_width(series), h = image_height(series);
    uint32_t n = image_pixel_count(series);
    uint32_t i = series_index(series);
    // With the head at the tail, nothing is written and no notification is sent.
    if (i >= n) return;
    uint32_t col = i % w, row = i / w;
    uint32_t sw = image_width(value), sh = image_height(value);
    // The source is clipped to the space right and below the head. A source without a record
    // writes nothing.
    uint32_t cols = image_record_node(value) ? std::min(sw, w - col) : 0;
    uint32_t rows = image_record_node(value) ? std::min(sh, h - row) : 0;
    Rooted src(*value);
    // The before notification is sent even when nothing will be copied, with a count of cols*rows
    // that may be 0.
    notify(series, W::Change, src.get(), int32_t(i), int32_t(cols * rows));
    if (cols && rows) {
        // The source is read from its pixel 0, not from its head.
        const uint32_t* from = platform_image_lock(src.get(), false);
        uint32_t* to = platform_image_lock(series, true);
        // an image changed with its own picture reads a copy of the rows it takes
        std::vector<uint32_t> own;
        if (from == to) {
            // When both locks give the same store, the source rows are copied out first: rows - 1
            // full source rows plus cols. This keeps the writes from altering pixels that have not
            // yet been read.
            own.assign(from, from + size_t(rows - 1) * sw + cols);
            from = own.data();
        }
        for (uint32_t r = 0; r < rows; ++r)
            std::memcpy(to + size_t(row + r) * w + col, from + size_t(r) * sw, size_t(cols) * 4);
        platform_image_unlock(series);
        // The head moves just past the last pixel written. For example, a 4x3 target at head 5
        // changed with a 2x2 source ends with its head at 2*4 + 1 + 2 = 11.
        series_set_index(series, (row + rows - 1) * w + col + cols);
    }
    notify(series, W::Changed, src.get(), int32_t(i), int32_t(cols * rows));
}

} // namespace

void image_init() {
    ActionEntries e = action_entries(UNSUPPORTED);
    // These actions come from the series parent. The table is indexed from 0 while action numbers
    // start at 1.
    for (Action a : {A_BACK, A_HEAD, A_HEAD_Q, A_INDEX_Q, A_MODIFY}) e[a - 1] = INHERIT;
    set_entry<A_MAKE>(e, image_make);
    set_entry<A_TO>(e, image_to);
    set_entry<A_FORM>(e, image_form);
    set_entry<A_MOLD>(e, image_mold);
    set_entry<A_EVAL_PATH>(e, image_eval_path);
    set_entry<A_COMPARE>(e, image_compare);
    set_entry<A_AT>(e, image_at);
    set_entry<A_CHANGE>(e, image_change);
    set_entry<A_COPY>(e, image_copy);
    set_entry<A_LENGTH_Q>(e, image_length_q);
    set_entry<A_NEXT>(e, image_next);
    set_entry<A_PICK>(e, image_pick);
    set_entry<A_POKE>(e, image_poke);
    set_entry<A_SKIP>(e, image_skip);
    set_entry<A_TAIL>(e, image_tail);
    set_entry<A_TAIL_Q>(e, image_tail_q);
    register_datatype(T_IMAGE, T_SERIES, "image!", e);
    // The platform layer is started only after the datatype is registered. The collector then gets
    // the layer's mark function so that image records are marked.
    platform_image_init();
    collector_set_image_mark(platform_image_mark);
}

} // namespace kel
