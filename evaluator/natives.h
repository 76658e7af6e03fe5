// Filling the natives table (datatypes/function.h): natives_init puts the not-done stub in every
// named slot, then each group of the evaluator's natives puts its own in their slots. The services
// put theirs at their own start-up, later in the start-up order.
#pragma once

#include "datatypes/function.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kel {

// Fills every slot with the not-done stub, then lets each group put its natives in their slots.
void natives_init();

// Groups of natives, each in evaluator/natives-<group>.cpp.
void natives_control_register();   // control flow, loops, do, non-local exits and error natives, transcode and apply
void natives_function_register();   // function-making, binding and word-access natives
void natives_compare_register();   // comparison, logic, reduce/compose and set-operation natives
void natives_print_register();   // print natives
void natives_value_register();   // value-making, coercion and word natives
void natives_system_register();   // natives that reach the operating system
void natives_math_register();   // numeric natives: max, min, shift, to-hex, trigonometry, logarithms, zero?
void natives_encoding_register();   // text encodings, checksums and compression

// The UTF-8 text of a string-kind value from its index, or of a word's spelling; nullopt when the
// text holds NUL.
std::optional<std::string> text_of(Cell* v);


} // namespace kel
