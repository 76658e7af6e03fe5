// The JSON decoder's string routine: escapes decoded in place.
#pragma once

namespace kel {

// Binds `_json-unescape` (start-up, before the environment sources run).
void json_routines_init();

} // namespace kel
