// The port of a url! that is not HTTP: its parts come from the environment's URL parser.
#pragma once

namespace kel {

// Sets the url! code's port maker (start-up, once the environment sources have run).
void url_port_init();

} // namespace kel
