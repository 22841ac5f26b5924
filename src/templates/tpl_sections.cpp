// tpl_sections.cpp - placeholders for the sections other modules write
//
// The engine collects the message-list, folder-list and rules sections and
// calls the module that owns each; the message bodies and the address-book
// text come from their modules too. Until a module defines its function,
// these weak placeholders stand in: they write nothing and log, once per
// process, that the section had no writer. A module that defines the same
// function (same signature, namespace ondral) replaces the placeholder at
// link time.
#include "front/page.h"
#include "templates/tpl.h"

namespace ondral {
namespace {

void tpl_no_writer(bool& logged, const char* what) {
  if (logged) return;
  logged = true;
  imsg("Template section %s has no writer; it expands to nothing", what);
}

}  // namespace

__attribute__((weak)) void tpl_show_flist() {
  static bool logged = false;
  tpl_no_writer(logged, "flist");
}

__attribute__((weak)) void tpl_show_rules() {
  static bool logged = false;
  tpl_no_writer(logged, "rules");
}

__attribute__((weak)) void tpl_abook(std::string_view) {
  static bool logged = false;
  tpl_no_writer(logged, "abook");
}

}  // namespace ondral
