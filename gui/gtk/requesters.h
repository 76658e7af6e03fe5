// The file, folder and font requesters: platform routines (see requesters.cpp).
#pragma once

#include <cstdint>

namespace kel {

// request-file: title name filter save? multi? → file!, block of file!, or none.
void routine_request_file(bool check, const int32_t* refinements);
// request-dir: title dir filter keep? multi? → a folder's file! (ending in "/") or none.
void routine_request_dir(bool check, const int32_t* refinements);
// request-font: font selected mono? → the font object filled, or none.
void routine_request_font(bool check, const int32_t* refinements);

} // namespace kel
