// The listed callbacks are let through.
#include "evaluator/callbacks.h"
