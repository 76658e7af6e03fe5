// The embedded boot images, written at build time by tools/kelbin-boot-gen.cpp: the compact image
// of the environment sources, with the sources' names in evaluation order, and the heap that
// evaluating them leaves, which start-up installs. Kept apart from the rest of the runtime library
// because the generator is itself built from that library.
#include "services/kelbin.h"

#include "boot-heap-stamp.h"

namespace kel {

namespace {
#include "boot-image.inc"
}

// The heap image's bytes, taken in whole by the assembler; the stamp (its checksum) makes this
// file's text change with them.
#define KEL_STRINGIFY2(x) #x
#define KEL_STRINGIFY(x) KEL_STRINGIFY2(x)
__asm__(".section .rodata\n"
        ".balign 64\n"
        "kel_boot_heap_start:\n"
        ".incbin \"" KEL_BOOT_HEAP_PATH "\"\n"
        "kel_boot_heap_end:\n"
        ".byte 0\n"
        ".previous\n"
        "# heap " KEL_STRINGIFY(KEL_BOOT_HEAP_STAMP) "\n");
extern "C" const uint8_t kel_boot_heap_start[] __asm__("kel_boot_heap_start");
extern "C" const uint8_t kel_boot_heap_end[] __asm__("kel_boot_heap_end");

const uint8_t* kelbin_boot_image(size_t* size, const char* const** names, size_t* count) {
    *size = sizeof k_boot_image_bytes;
    *names = k_boot_source_names;
    *count = sizeof k_boot_source_names / sizeof k_boot_source_names[0];
    return k_boot_image_bytes;
}

const uint8_t* kelbin_boot_heap(size_t* size) {
    *size = size_t(kel_boot_heap_end - kel_boot_heap_start);
    return kel_boot_heap_start;
}

} // namespace kel
