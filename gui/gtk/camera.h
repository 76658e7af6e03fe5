// The camera face on its view (see camera.cpp); the devices and the capture thread are in
// camera-device.h.
#pragma once

#include "core/cell.h"

#include <cstdint>

typedef struct _cairo cairo_t;

namespace kel {

// A camera view made: its devices into `data` ("No video capture hardware" printed when there
// are none), then the device `selected` names started. Nothing for a view of another type.
void camera_setup(uint32_t view, const Cell* face);
// The changed facets of a camera view (change-flag bits): `selected` starts, switches or stops
// the capture (access cannot-open for an index outside the devices); `image` set to none grabs
// the next frame into it.
void camera_update(uint32_t view, const Cell* face, uint32_t changed);
// The next frame as a new image!, or none (no capture, or no frame within 3 seconds).
void camera_grab(uint32_t view, Cell* image);
// The capture stopped and joined, the view's record gone (its queued notices are then dropped).
void camera_destroy(uint32_t view);
// An MJPEG frame decoded into width × height BGRA words; false when it cannot be, or is of
// another size.
bool camera_mjpeg_to_bgra(const uint8_t* src, size_t length, uint32_t width, uint32_t height, uint32_t* out);
// Paints the latest frame, centred at the largest size of its shape that fits.
void camera_paint(uint32_t view, cairo_t* cr, int width, int height);

} // namespace kel
