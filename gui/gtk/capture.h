// What a face shows, captured into a new image!: the `to image!` of a face (see capture.cpp).
#pragma once

#include "core/cell.h"

namespace kel {

// result becomes the image, or none.
void face_capture(const Cell* face, Cell* result);

} // namespace kel
