// tpl_vars.cpp - the common page variables set before every page
//
// Placeholder: the variables themselves are still to be written here. The
// engine reset that starts every page is already in place.
#include "templates/tpl.h"

namespace ondral {

void tpl_init() {
  tpl_mode_reset();  // normal mode, collection buffers emptied
}

}  // namespace ondral
