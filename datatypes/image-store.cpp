// The platform image layer (see image.h): records, stores, the premultiplied form, the render
// cache, and the pixel transforms (copy, crop, flip, nearest-neighbour scaling).
//
// Every constructor prepares its pixels in malloc'd memory first and allocates the record last,
// so that nothing it reads (a binary's bytes, another image's store) can move under it, and a
// failed allocation frees the pixels it took.
#include "datatypes/image-store.h"

#include "core/errors.h"
#include "core/extres.h"
#include "core/gc.h"
#include "core/output.h"
#include "datatypes/compound.h"
#include "datatypes/image.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kel {

namespace {

// The resource kind number that extres_register_kind gave "image"; it stays 0 until
// platform_image_init has run.
uint32_t g_kind = 0;
// While no release function is set, release_cache only forgets the cache pointer and calls
// nothing.
ImageCacheRelease g_cache_release = nullptr;
// Every live store is on one list: the resource table forgets its objects when the runtime is torn
// down without releasing them, and the stores of images alive at that point stay reachable here.
ImageStore* g_stores = nullptr;
// Pixel memory lies outside the collector's heap, so allocating it does not bring a collection
// nearer: after this many bytes of new pixels the next image runs one itself, which releases the
// stores of images no value reaches any more.
constexpr uint64_t PIXEL_BYTES_PER_COLLECTION = 64u << 20;
// Bytes of pixels allocated since this file last ran a collection. Example: one 4096 × 4096 image
// adds 4096 × 4096 × 4 = 67,108,864 bytes, which alone reaches the threshold.
uint64_t g_pixel_bytes = 0;

// The pointer is cleared in every case, so a second call finds null and does nothing.
void release_cache(ImageStore* st) {
    if (st->cache && g_cache_release) g_cache_release(st->cache);
    st->cache = nullptr;
}

// The release callback of the "image" kind: runs inside the collector's sweep.
void release_store(uint32_t, uint32_t, void* object) {
    // platform_image_new also calls this directly to undo a half-made image, with unused kind and
    // slot arguments. Unlinking writes the list head when the store has no predecessor.
    auto* st = static_cast<ImageStore*>(object);
    if (!st) return;
    (st->prev ? st->prev->next : g_stores) = st->next;
    if (st->next) st->next->prev = st->prev;
    release_cache(st);
    std::free(st->pixels);
    std::free(st->premul);
    std::free(st);
}

// Each colour channel is scaled by a / 255, rounded to nearest. Example: a = 128, c = 255 gives
// (32640 + 127) / 255 = 128. Opaque words come back unchanged and fully transparent ones become 0.
inline uint32_t premultiply(uint32_t p) {
    uint32_t a = p >> 24;
    if (a == 255) return p;
    if (a == 0) return 0;
    auto ch = [a](uint32_t c) { return (c * a + 127) / 255; };
    return (a << 24) | (ch((p >> 16) & 255) << 16) | (ch((p >> 8) & 255) << 8) | ch(p & 255);
}

// Each side is at most 65535, so the product stays below 2^32 and fits the uint32_t.
uint32_t pixel_count(const ImageRecord* r) { return size_width(r->size) * size_height(r->size); }

// A released record has slot -1, and so has no store.
ImageStore* store_of(const ImageRecord* r) {
    return r->slot >= 0 ? static_cast<ImageStore*>(extres_object(r->slot)) : nullptr;
}

[[noreturn]] void bad_media() { fire_error(Err::BadMedia); }

// The record and store of a value, or nulls for an image without a record.
ImageRecord* record_of(const Cell* image) { return image_record_node(image) ? image_record(image_record_node(image)) : nullptr; }

// Straight pixels from the premultiplied form after drawing.
void rebuild_straight(ImageRecord* r, ImageStore* st) {
    // Without a separate premultiplied copy, drawing went into the pixel store itself, which is
    // read and rewritten in place.
    uint32_t n = pixel_count(r);
    const uint32_t* from = st->premul ? st->premul : st->pixels;
    for (uint32_t i = 0; i < n; ++i) st->pixels[i] = image_unpremultiply(from[i]);
    // the store served as its own premultiplied form: it is straight again now
    if (!st->premul) r->flags &= ~(IMG_PREMULTIPLIED | IMG_DRAW_TARGET);
    r->flags = (r->flags & ~IMG_DRAWN) | IMG_PIXELS_VALID;
}

} // namespace

// Inverse of premultiply, rounded to nearest and capped at 255. A drawn channel may exceed its
// alpha. Example: a = 128, c = 128 gives (32640 + 64) / 128 = 255.
uint32_t image_unpremultiply(uint32_t p) {
    uint32_t a = p >> 24;
    if (a == 255) return p;
    if (a == 0) return 0;
    auto ch = [a](uint32_t c) {
        uint32_t v = (c * 255 + a / 2) / a;
        return v > 255 ? 255u : v;
    };
    return (a << 24) | (ch((p >> 16) & 255) << 16) | (ch((p >> 8) & 255) << 8) | ch(p & 255);
}

void platform_image_set_cache_release(ImageCacheRelease release) { g_cache_release = release; }

void platform_image_init() { g_kind = extres_register_kind("image", release_store); }
uint32_t platform_image_kind() { return g_kind; }

bool image_size_fits(uint64_t width, uint64_t height) {
    // The product is taken in 64 bits, so it cannot wrap. Example: 65535 × 32768 = 2,147,450,880
    // fits; 65535 × 32769 = 2,147,516,415 reaches 2^31 and fails.
    return width <= IMAGE_SIDE_MAX && height <= IMAGE_SIDE_MAX && width * height < IMAGE_PIXELS_LIMIT;
}

bool image_check_size(int64_t width, int64_t height) {
    // Negative sides count as 0, so they answer false rather than raise.
    if (width < 0) width = 0;
    if (height < 0) height = 0;
    if (!image_size_fits(uint64_t(width), uint64_t(height))) {
        // Each side is clamped to INT32_MAX so the error's pair can be built from any int64 input.
        Cell size = make_pair(int32_t(std::min<int64_t>(width, INT32_MAX)),
                              int32_t(std::min<int64_t>(height, INT32_MAX)));
        fire_error(Err::OutOfRange, &size);
    }
    return width > 0 && height > 0;
}

uint32_t* image_alloc_pixels(uint32_t width, uint32_t height) {
    size_t n = size_t(width) * height;
    // A zero pixel count still asks for one word, so success always gives a non-null pointer.
    auto* p = static_cast<uint32_t*>(std::malloc(n ? n * 4 : 4));
    if (!p) fire_error(Err::NoMemory);
    return p;
}

// ---- Construction ----------------------------------------------------------------------------------

Node platform_image_new(uint32_t* pixels, uint32_t flags, uint32_t width, uint32_t height) {
    // calloc leaves premul, cache and prev null. The store goes on the live list before anything
    // that can raise, so the catch below can unlink it with release_store.
    auto* st = static_cast<ImageStore*>(std::calloc(1, sizeof(ImageStore)));
    if (!st) {
        std::free(pixels);
        fire_error(Err::NoMemory);
    }
    st->pixels = pixels;
    st->next = g_stores;
    if (g_stores) g_stores->prev = st;
    g_stores = st;
    Node node;
    try {
        // the new store is not in the resource table yet: a collection here leaves it alone
        g_pixel_bytes += uint64_t(width) * height * 4;
        if (g_pixel_bytes >= PIXEL_BYTES_PER_COLLECTION && g_collector_enabled) {
            g_pixel_bytes = 0;
            collector_run();
        }
        // If the collection or this allocation raises, the catch frees the store and the pixels it
        // took over, then passes the error on.
        node = alloc_bytes(sizeof(ImageRecord));
    } catch (...) {
        release_store(0, 0, st);
        throw;
    }
    // nothing allocates from here on: the record is filled and its slot taken at once
    ImageRecord* r = image_record(node);
    r->flags = flags;
    r->size = image_size_word(width, height);
    r->spare = 0;
    // From here on the resource slot owns the store; its release callback frees it once no value
    // reaches the record.
    r->slot = extres_alloc(st, g_kind);
    return node;
}

Node platform_image_make(uint32_t width, uint32_t height, const uint8_t* rgb, size_t rgb_len,
                         const uint8_t* alpha, size_t alpha_len, const uint8_t* color,
                         uint32_t color_len) {
    // A zero side answers 0 before any pixels are allocated.
    if (!image_check_size(width, height)) return 0;
    uint32_t* px = image_alloc_pixels(width, height);
    size_t n = size_t(width) * height;
    if (color && color_len >= 3) {
        // The fourth byte is transparency, so alpha is its complement. Example: bytes 255, 0, 0,
        // 64 give alpha 191 and the word 0xBFFF0000.
        uint32_t a = color_len >= 4 ? 255u - color[3] : 255u;
        uint32_t v = (a << 24) | (uint32_t(color[0]) << 16) | (uint32_t(color[1]) << 8) | color[2];
        for (size_t i = 0; i < n; ++i) px[i] = v;
    } else {
        // Only whole triples count: 7 bytes give 2 pixels of colour, the last byte is ignored, and
        // later pixels are white.
        size_t triples = rgb ? rgb_len / 3 : 0;
        if (!alpha) alpha_len = 0;
        for (size_t i = 0; i < n; ++i) {
            uint32_t a = i < alpha_len ? 255u - alpha[i] : 255u;
            uint32_t c = 0xFFFFFF;
            if (i < triples) {
                const uint8_t* t = rgb + i * 3;
                c = (uint32_t(t[0]) << 16) | (uint32_t(t[1]) << 8) | t[2];
            }
            px[i] = (a << 24) | c;
        }
    }
    // The changed flag keeps platform_image_source from treating a premultiplied form as current
    // before it has ever been built.
    return platform_image_new(px, IMG_PIXELS_VALID | IMG_PIXELS_CHANGED, width, height);
}

Node platform_image_from_pixels(uint32_t width, uint32_t height, size_t stride, const uint32_t* px) {
    if (!image_check_size(width, height)) return 0;
    if (stride == 0) stride = size_t(width) * 4;
    uint32_t* out = image_alloc_pixels(width, height);
    const auto* row = reinterpret_cast<const uint8_t*>(px);
    // Rows are copied one by one, so any padding between source rows past width × 4 bytes is
    // dropped.
    for (uint32_t y = 0; y < height; ++y, row += stride)
        std::memcpy(out + size_t(y) * width, row, size_t(width) * 4);
    return platform_image_new(out, IMG_PIXELS_VALID, width, height);
}

Node platform_image_flip_vertical(Node image) {
    if (!image) return 0;
    uint32_t w = platform_image_width(image), h = platform_image_height(image);
    // Reading through platform_image_pixels first rebuilds a drawn image's straight pixels; output
    // row y takes source row h - 1 - y.
    const uint32_t* src = platform_image_pixels(image);
    uint32_t* out = image_alloc_pixels(w, h);
    for (uint32_t y = 0; y < h; ++y)
        std::memcpy(out + size_t(y) * w, src + size_t(h - 1 - y) * w, size_t(w) * 4);
    return platform_image_new(out, IMG_PIXELS_VALID, w, h);
}

Node platform_image_resize(const Cell* image, int32_t width, int32_t height) {
    if (!image_check_size(width, height)) return 0;
    ImageRecord* r = record_of(image);
    uint32_t sw = r ? size_width(r->size) : 0, sh = r ? size_height(r->size) : 0;
    uint32_t w = uint32_t(width), h = uint32_t(height);
    uint32_t* out = image_alloc_pixels(w, h);
    // An image without a record, or with a zero side, scales to opaque white.
    if (sw == 0 || sh == 0) {
        for (size_t i = 0; i < size_t(w) * h; ++i) out[i] = 0xFFFFFFFF;
    } else {
        const uint32_t* src = platform_image_pixels(image_record_node(image));
        for (uint32_t y = 0; y < h; ++y) {
            // Nearest neighbour in 64-bit arithmetic: source row y × sh / h and column x × sw / w.
            // Example: sw = 4, w = 8 maps columns 0..7 to 0,0,1,1,2,2,3,3.
            const uint32_t* srow = src + size_t(uint64_t(y) * sh / h) * sw;
            uint32_t* orow = out + size_t(y) * w;
            for (uint32_t x = 0; x < w; ++x) orow[x] = srow[uint64_t(x) * sw / w];
        }
    }
    return platform_image_new(out, IMG_PIXELS_VALID, w, h);
}

void platform_image_copy(const Cell* image, Cell* result) {
    ImageRecord* r = record_of(image);
    uint32_t w = r ? size_width(r->size) : 0, h = r ? size_height(r->size) : 0;
    platform_image_copy_part(image, result, 0, 0, w, h);
}

void platform_image_copy_part(const Cell* image, Cell* result, uint32_t x, uint32_t y,
                              uint32_t width, uint32_t height) {
    ImageRecord* r = record_of(image);
    uint32_t sw = r ? size_width(r->size) : 0, sh = r ? size_height(r->size) : 0;
    // the rectangle is clipped to the image
    if (x > sw) x = sw;
    if (y > sh) y = sh;
    // x is clamped first, so sw - x cannot wrap. Example: sw = 10, x = 8, width 5 gives width 2.
    if (width > sw - x) width = sw - x;
    if (height > sh - y) height = sh - y;
    Node node = 0;
    if (width && height) {
        const uint32_t* src = platform_image_pixels(image_record_node(image));
        uint32_t* out = image_alloc_pixels(width, height);
        for (uint32_t row = 0; row < height; ++row)
            std::memcpy(out + size_t(row) * width, src + size_t(y + row) * sw + x, size_t(width) * 4);
        node = platform_image_new(out, IMG_PIXELS_VALID | IMG_PIXELS_CHANGED, width, height);
    } else {
        // An empty rectangle yields an image! cell with node 0 and size 0 × 0.
        width = height = 0;
    }
    *result = Cell{T_IMAGE, 0, node, image_size_word(width, height)};
}

// ---- Access ------------------------------------------------------------------------------------------

uint32_t platform_image_width(Node image) { return image ? size_width(image_record(image)->size) : 0; }
uint32_t platform_image_height(Node image) { return image ? size_height(image_record(image)->size) : 0; }

ImageStore* platform_image_store(Node image) { return image ? store_of(image_record(image)) : nullptr; }

uint32_t* platform_image_pixels(Node image) {
    ImageRecord* r = image_record(image);
    ImageStore* st = store_of(r);
    if (!st) bad_media();
    // Pixels are rebuilt when drawing happened or the straight form is marked invalid.
    if ((r->flags & IMG_DRAWN) || !(r->flags & IMG_PIXELS_VALID)) rebuild_straight(r, st);
    return st->pixels;
}

const uint32_t* platform_image_source(const Cell* image, bool premultiplied) {
    ImageRecord* r = record_of(image);
    if (!r) return nullptr;
    ImageStore* st = store_of(r);
    if (!st) return nullptr;
    if (!premultiplied) return platform_image_pixels(image_record_node(image));
    // The stored form is reused only while it is premultiplied and no lock or set_pixel has
    // changed the pixels since.
    bool current = (r->flags & IMG_PREMULTIPLIED) && !(r->flags & IMG_PIXELS_CHANGED);
    if (current) return st->premul ? st->premul : st->pixels;
    if (r->flags & IMG_DRAWN) rebuild_straight(r, st);
    uint32_t n = pixel_count(r);
    bool opaque = true;
    // The scan stops at the first pixel that is not fully opaque.
    for (uint32_t i = 0; i < n && opaque; ++i) opaque = (st->pixels[i] >> 24) == 255;
    // The render cache was made from the old pixels, so it is dropped before the form is rebuilt.
    release_cache(st);
    if (opaque) {
        std::free(st->premul);
        st->premul = nullptr;
    } else {
        // An existing copy is reused, since the pixel count of a record does not change.
        if (!st->premul) {
            st->premul = static_cast<uint32_t*>(std::malloc(size_t(n) * 4));
            if (!st->premul) fire_error(Err::NoMemory);
        }
        for (uint32_t i = 0; i < n; ++i) st->premul[i] = premultiply(st->pixels[i]);
    }
    r->flags = (r->flags & ~(IMG_PIXELS_CHANGED | IMG_DRAW_TARGET)) | IMG_PREMULTIPLIED;
    return st->premul ? st->premul : st->pixels;
}

uint32_t* platform_image_premultiplied_bitmap(const Cell* image) {
    const uint32_t* p = platform_image_source(image, true);
    if (!p) return nullptr;
    // For an all-opaque image this hands out the straight store itself; rebuild_straight then
    // clears the premultiplied flags after drawing.
    image_record(image_record_node(image))->flags |= IMG_DRAW_TARGET;
    return const_cast<uint32_t*>(p);
}

uint32_t* platform_image_lock(const Cell* image, bool write) {
    if (!image_record_node(image)) bad_media();
    uint32_t* px = platform_image_pixels(image_record_node(image));
    // A write marks the premultiplied form stale for the next platform_image_source.
    if (write) image_record(image_record_node(image))->flags |= IMG_PIXELS_CHANGED;
    return px;
}

// Nothing to undo: the lock hands out the store's own pixels and copies nothing.
void platform_image_unlock(const Cell*) {}

uint32_t platform_image_get_pixel(Node image, uint32_t index) { return platform_image_pixels(image)[index]; }

void platform_image_set_pixel(Node image, uint32_t index, uint32_t pixel) {
    platform_image_pixels(image)[index] = pixel;
    image_record(image)->flags |= IMG_PIXELS_CHANGED;
}

// ---- Render cache --------------------------------------------------------------------------------

void platform_image_mark_drawn(const Cell* image) {
    ImageRecord* r = record_of(image);
    if (!r) return;
    // The next pixel access rebuilds straight pixels from the drawn form; the cache shows the old
    // picture and is released.
    r->flags |= IMG_DRAWN;
    if (ImageStore* st = store_of(r)) release_cache(st);
}

void* platform_image_cached_bitmap(const Cell* image) {
    ImageRecord* r = record_of(image);
    ImageStore* st = r ? store_of(r) : nullptr;
    if (!st || !st->cache) return nullptr;
    // The flag lets the cache outlive the next collection's mark.
    r->flags |= IMG_CACHE_HANDED;
    return st->cache;
}

void platform_image_set_cached_bitmap(const Cell* image, void* cache) {
    ImageRecord* r = record_of(image);
    ImageStore* st = r ? store_of(r) : nullptr;
    if (!st) return;
    // Storing the same cache again does not release it.
    if (st->cache != cache) release_cache(st);
    st->cache = cache;
}

void platform_image_drop_cache(Node image) {
    if (ImageStore* st = platform_image_store(image)) release_cache(st);
}

void platform_image_drop_all_caches() {
    extres_for_each(g_kind, [](uint32_t, uint32_t, void* store) { release_cache(static_cast<ImageStore*>(store)); });
}

void platform_image_mark(Node image) {
    ImageRecord* r = image_record(image);
    // Only the first mark of a record in a cycle goes on; a cache unused since the last cycle is
    // released, and a handed-out one is kept once.
    if (r->slot < 0 || !extres_mark(r->slot)) return;
    if (r->flags & IMG_CACHE_HANDED) r->flags &= ~IMG_CACHE_HANDED;
    else if (ImageStore* st = store_of(r)) release_cache(st);
}

void platform_image_release(Node image) {
    if (!image) return;
    ImageRecord* r = image_record(image);
    // With the slot set to -1 and the flags cleared, a later platform_image_pixels finds no store
    // and raises bad-media.
    if (r->slot >= 0) r->slot = extres_free(r->slot, true);
    r->flags = 0;
}

} // namespace kel
