// The environment's C++ routines: the routine! values the library sources call for what only the
// runtime can do (ending the process, quiet assignment, directories, the data and call stacks, the
// collector's figures), the type predicates, and the codec entries of system/codecs.
//
// Every routine is made from the text of its spec block (doc string, arguments, return) and a
// registered C++ entry (datatypes/function.h). Global routines are bound before the environment
// sources run, so that the sources may call them; the routines that live in objects of `system`
// (its state's query and collector figures, the codecs' entries) are stored there once the sources
// have made those objects.
#pragma once

#include "core/cell.h"
#include "datatypes/function.h"

#include <cstdint>

namespace kel {

// Binds the global routines and the type predicates (start-up, after the natives).
void environment_routines_init();

// Stores the object routines into the objects the sources made, and an object over the global
// context into system/words (start-up, after the sources ran).
void environment_routines_attach();


} // namespace kel
