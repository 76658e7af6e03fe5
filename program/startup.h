// The runtime's start-up order: every subsystem, from the memory manager to the services, brought
// up once in one fixed order by runtime_init. The top level (program/main.cpp), the unit tests,
// the fuzz targets and the boot-image generator call it on the runtime thread before anything
// else.
#pragma once

#include "core/memory.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kel {

// Brings the runtime up, in its fixed order; called once.
void runtime_init();

// Installs the embedded heap image (the environment as the build evaluated it), attaches the C++
// entries (environment_attach) and starts the GUI. An image that does not fit this runtime ends
// the process with "Error: Not a Kelbin file!" on stderr and status 1.
void environment_init();

// environment_init's first step: installs a heap image, or ends the process with "Error: Not a
// Kelbin file!" on stderr and status 1 when it is damaged or does not fit this runtime.
void environment_install(const uint8_t* image, size_t size);

// The build's side (kel_boot_gen): evaluates the environment from the compact boot image of its
// sources, whose source blocks are named by source_names in order; a start-up error ends the
// process with its report on stderr and a non-zero status. Then the heap image of what it left:
// `fingerprint` of the runtime before the evaluation, `keep` the nodes start-up makes itself and
// the evaluation left as they were.
void environment_evaluate(const uint8_t* image, size_t image_size, const char* const* source_names,
                          size_t source_count);
std::vector<uint8_t> environment_heap_image(uint32_t fingerprint, const std::vector<Node>& keep);

// What follows the environment's heap on both sides: the C++ entries attached by their table
// index (routines, the URL port), the natives' layouts sealed.
void environment_attach();

// The command line, the cache folder and the current folder into the system object, then
// extract-boot-args: system/script/args holds the whole command line rebuilt by
// join_command_line (services/process.h), system/options/args its arguments after the program's name.
void system_options_init(int argc, char** argv);

} // namespace kel
