// A core file that reaches up into the evaluator: the check must refuse it.
#include "core/cell.h"
#include "evaluator/interpreter.h"
