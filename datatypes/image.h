// image!: a two-dimensional picture treated as a series of pixels in row order.
//
// Cell: word 1 the head index in pixels from the top-left pixel, word 2 the node of the platform
// image record (datatypes/image-store.h) or 0 for an image without pixels, word 3 the size word (width in
// the low 16 bits, height in the high 16). In the language a pixel is a 4-byte tuple R.G.B.T with
// T = 255 - alpha (0 opaque); the views of a whole image are `rgb` (3 bytes a pixel), `alpha` (T,
// one byte a pixel) and `argb` (the stored bytes B, G, R, A).
#pragma once

#include "core/cell.h"
#include "core/memory.h"

#include <cstddef>
#include <cstdint>

namespace kel {

inline Node image_record_node(const Cell* c) { return c->data2; }
inline uint32_t image_width(const Cell* c) { return c->data3 & 0xFFFF; }
inline uint32_t image_height(const Cell* c) { return c->data3 >> 16; }
// The size word: height in the high half, width in the low.
inline void image_set_size_word(Cell* c, uint32_t size) { c->data3 = size; }
inline uint32_t image_pixel_count(const Cell* c) { return image_record_node(c) ? image_width(c) * image_height(c) : 0; }

// The cell becomes an image! at index 0 over the record (0: an empty image of size 0).
Cell* image_set(Cell* cell, Node record);

// `to image!` of a face: set by the GUI; writes the captured image! (or none) into result. Without
// it an object is no image's source (bad-to-arg).
extern void (*g_face_to_image)(const Cell* face, Cell* result);
// The pixel word as a 4-byte tuple R.G.B.T, and back (a 3-byte tuple is opaque).
Cell image_pixel_tuple(uint32_t pixel);
uint32_t image_tuple_pixel(const Cell* tuple);
// The pixel at an absolute index as a tuple, none at width × height.
Cell image_get_pixel(const Cell* image, uint32_t index);

// poke at a position that is an integer! or pair!: out-of-range outside the picture, invalid-arg
// for a value other than a tuple!; the image receives the value.
void image_poke_at(Cell* image, const Cell* position, const Cell* value);

// A new image scaled by nearest neighbour into result.
void image_resize(const Cell* image, int32_t width, int32_t height, Cell* result);

// The views: mode 0 one T byte a pixel, 1 R, G, B, 2 the stored B, G, R, A; result a new binary!.
void image_to_binary(const Cell* image, int32_t mode, Cell* result);
// Writes every pixel from a binary!, tuple! or integer! in one of those modes.
void image_from_binary(Cell* image, const Cell* value, int32_t mode);

// Position arithmetic of at (one_based), pick and poke (one_based) and skip: the new head index,
// clipped to 0 .. width × height; out_of_range (when given) is set for a position outside the
// picture.
uint32_t image_offset_index(const Cell* image, const Cell* position, bool one_based, bool* out_of_range);

} // namespace kel
