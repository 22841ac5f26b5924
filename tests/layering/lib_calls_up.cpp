// lib_calls_up.cpp - a source of the bottom layer that calls the request
// layer above it. It is never part of the program: the layering test links
// it as the bottom layer's archive is linked, and the link must fail.
#include "lib/log.h"
#include "request/page.h"

namespace ondral {

void layering_probe_up() {
  imsg("below");        // the layer's own: fine
  f_error("%s", "up");  // the request layer: no definition below it
}

}  // namespace ondral
