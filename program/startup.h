// The runtime's start-up order: every subsystem, from the memory manager to the services, brought
// up once in one fixed order by runtime_init. The top level (program/main.cpp), the unit tests,
// the fuzz targets and the boot-image generator call it on the runtime thread before anything
// else.
#pragma once

namespace kel {

// Brings the runtime up, in its fixed order; called once.
void runtime_init();

} // namespace kel
