// The GUI's start and its routines: the `event!` type, the globals `event?`, `find-flag?` and
// `send-event-os`, the routine slots of system/reze/platform, the external-resource kinds "font"
// and "com-object", and the backend start that the platform's `init` runs.
//
// With DISPLAY unset or empty nothing of the toolkit, Cairo or Pango is loaded: there are no
// screens, and making a view takes the failure path (a printed "*** Reze Error" line, no view).
#pragma once

namespace kel {

// Start-up, once the environment is loaded: registers everything above and runs the platform's
// `init`.
void gui_start();

// True when the toolkit runs (a display is open).
bool gui_toolkit_running();

} // namespace kel
