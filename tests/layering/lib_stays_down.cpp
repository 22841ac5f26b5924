// lib_stays_down.cpp - the same probe calling only its own layer: this one
// links, which shows the failure of lib_calls_up.cpp comes from the call
// that runs upward and from nothing else.
#include "lib/log.h"

namespace ondral {

void layering_probe_down() { imsg("below"); }

}  // namespace ondral
