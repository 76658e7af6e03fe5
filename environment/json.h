// The JSON codec's routines: string escapes decoded in place, and the decoder's and the encoder's
// hot paths.
#pragma once

namespace kel {

// Binds `_json-unescape`, `_json-decode` and `_json-encode` (start-up, before the environment
// sources run).
void json_routines_init();

} // namespace kel
