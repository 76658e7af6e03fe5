// The runtime's start-up order: every subsystem, from the memory manager to the services, brought
// up once in one fixed order by runtime_init. The top level (program/main.cpp), the unit tests,
// the fuzz targets and the boot-image generator call it on the runtime thread before anything
// else.
#pragma once

#include <string>
#include <vector>

namespace kel {

// Brings the runtime up, in its fixed order; called once.
void runtime_init();

// Evaluates the embedded environment sources (environment/, then gui-console/); a start-up error
// ends the process with its report on stderr and a non-zero status.
void environment_init();

// The command line, the cache folder and the current folder into the system object, then
// extract-boot-args: system/script/args holds the whole command line rebuilt by
// join_command_line (services/process.h), system/options/args its arguments after the program's name.
void system_options_init(int argc, char** argv);

} // namespace kel
