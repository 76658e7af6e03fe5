// The CSV codec's routines: the reader's and the writer's hot paths beside csv.kel.
#pragma once

namespace kel {

// Binds `_csv-load` and `_csv-encode` (start-up, before the environment sources run).
void csv_routines_init();

} // namespace kel
