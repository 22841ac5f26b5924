// chpass.h - the password-change pages
//
// The preferences page's "change password" buttons open a form for one
// POP3 account (its host and user name, the old password and the new one
// twice); posting it asks the account's poppassd server (net.h) to change
// the password and, when it did, stores the new password in every account
// slot with the same host and user name.
//
//   f_ch_pass(0);   // the change page of the user's own mailbox
//   r_ch_pass();    // the posted form (do_ch_pass)
//
// State:    none of its own; r_ch_pass changes g_ui (the slots' passwords)
//           and writes it back at once.
// Reads:    the form fields pop_name, pop_user, old_pass, new_pass1,
//           new_pass2, newframe; ini poppass_port (106 unless set); g_ui
//           pop slots; xisframes.
// Limits:   slots 0 to kChPassSlots - 1 have a change page; the host and
//           user name are cut to kField bytes.
// Failures: every failure shows the change page again with a message
//           ("Change password failed. Error <text>"); the passwords are
//           never logged or shown, and neither reaches the server when a
//           field holds a line break. A request whose session token came
//           only in a cookie changes nothing.
#pragma once

namespace ondral {

inline constexpr int kChPassSlots = 4;

// The page a site can install a password-change server from, named in the
// failure message.
inline constexpr const char* kPoppassdSource = "the poppassd package of the operating system";

// f_ch_pass - the change page of an account slot (0 to 3): page variables
// pop_name and pop_user, template "ch_pass". 1, or 0 after reporting.
int f_ch_pass(int slot);

// r_ch_pass - changes the password as the posted form asks, then shows the
// message list (the frame set when asked), or the change page again with
// the reason. 1, or 0 after reporting.
int r_ch_pass();

}  // namespace ondral
