// The drawing devices and their renewal (see graphics.cpp).
#pragma once

#include <cstdint>

namespace kel {

// Drops every image's render cache and has every window paint itself again.
void gui_create_devices();
// The platform routine toggle-GPU.
void routine_toggle_gpu(bool check, const int32_t* refinements);

} // namespace kel
