// pop_hooks.cpp - the places where the new-mail fetch hands over to sender
// screening, parent accounts, filtering rules and the pick list. These
// versions do nothing; the modules that own those features replace them.
#include "retrieval/pop.h"

namespace ondral {

ScreenAction pop_hook_screen(const MessageRecord& /*rec*/) { return ScreenAction::kAdd; }

int pop_hook_parent_fwd(MessageRecord& /*rec*/) { return 0; }

void pop_hook_rules(MessageRecord& /*rec*/) {}

void pop_hook_autoadd(std::string_view /*from*/) {}

}  // namespace ondral
