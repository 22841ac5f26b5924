// prefs.h - the preferences page: the user's settings, the extra POP
//           accounts and the persistent-login cookie
//
// "config" shows the settings kept in user.dat on the template named by the
// field "page" ("config" by default; the shipped set keeps the six POP
// accounts on a second page, "accounts", and links the rules page);
// "saveconfig" takes a posted form back into the record and saves it.
// Fields with a slot or row number carry it as a decimal suffix:
//
//   pop_name1=pop.example.org  pop_port1=995  pop_user1=fred
//   pop_pass1=********  pop_tls1=implicit  pop_del1=on  pop_reply1=...
//   real_name=Fred  dflt_reply=fred@example.org  sig=...  refresh=300
//   max_download_kbytes=2000  sort_on=-datetime  popall=on  setcookie=true
//
// Saving takes only what the form carries, so a page that shows part of
// the settings leaves the rest alone. A check box is sent only when ticked:
// the shipped pages put a hidden field of the same name with the value "no"
// after each box, so an unticked box still arrives (the first value of a
// name counts). An account slot is taken only when its "pop_name" field is
// not empty; its password only when the field is not empty and holds no
// "***" (the page shows a stored password as kPrefsPassShown, never the
// password itself). A host must be a plain host name or address and, when
// the ini key valid_pop is not empty, match it; with force_primary on, the
// main account keeps its host. An account whose host changes forgets its
// stored password unless a new one comes with it, so a changed setting can
// never send a password to a server it was not typed for. Filtering rule
// rows ("r_header0" ...) are taken as the rules page takes them; a child
// account (one with a parent) keeps its accept-from and reject-from lists.
// Download limits are capped by the administrator's default_max_dkbytes and
// default_max_dmsgs, a refresh below fetch_min is raised to it.
//
// State:    none of its own; changes g_ui (and ini_state().tpl_set, the
//           template set) and the response's cookie lines (session/login.h).
// Reads:    form fields of the table above, "fld", "tpl_set" ("tpl_set1" to
//           "tpl_set29"), "pop_cur", "accept_from", "reject_from", "usex",
//           "uage", "nm_sound", "nosortpick", "nosortaddr", "wysiwyg",
//           "set_cookie" (stored as "cookie") or "setcookie", "page_size",
//           "wml_page_size", "page", "newframe"; ini port, pop_delete_default,
//           valid_pop, force_primary, noedit_reply_to, noedit_real_name,
//           fetch_min, default_max_dkbytes, default_max_dmsgs, no_delete;
//           gwml, xisframes.
// Limits:   texts cut as the record keeps them (real_name and dflt_reply
//           kRealNameMax, sig kSigMax, nm_sound kSoundMax, other fields and
//           list entries kField); kPrefsHostMax bytes of host name;
//           kPrefsListMax entries per accept-from or reject-from list (the
//           rest is left out, with a message); page sizes 0 to
//           kPrefsPageSizeMax.
// Failures: a refused value is reported through f_error with the texts
//           below, the rest of the form is still saved and the page shown;
//           a failed save logs and shows "Failed to save new settings".
//           A save without the session token in the request changes
//           nothing. Nothing throws.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ondral {

inline constexpr std::size_t kPrefsHostMax = 255;
inline constexpr int kPrefsListMax = 500;
inline constexpr long kPrefsPageSizeMax = 10000;
inline constexpr int kPrefsTplSetFields = 29;
inline constexpr const char* kPrefsPassShown = "********";

// f_config - the preferences page ("config"; the template named by "page"
// when set). 0 without a page when the session check fails.
int f_config();

// r_config - saves the posted preferences (see the file comment) and shows
// the next page: in frames mode with "newframe" the frame set; else the
// template named by "page" (the preferences variables filled in for
// "config" and "accounts", with "Your settings have been saved"), or the
// message list. 0 when the session check fails or the request carries no
// session token of its own (nothing is changed then).
int r_config();

// sort_on_pick - the page variable "<sort order>selected" = "selected"
// for the current sort order; nothing when the order is the default.
void sort_on_pick();

// config_vars - the page variables of the preferences pages: "fld",
// "tpl_set", "tpl_set<N>" ("checked" for the current set when defined),
// "tpl_sets" (options of the defined sets, "" when there is only the
// main one), per slot N "pop_name<N>", "pop_port<N>", "pop_user<N>",
// "pop_reply<N>" (escaped), "pop_pass<N>" (kPrefsPassShown when a password
// is stored, else ""), "pop_del<N>" ("checked" or ""), "pop_del_on<N>" ("on" or "no"), "pop_tls<N>" (the
// setting, "" to follow the site) and "pop_tls_opts<N>" (its options),
// the same for the slot the field "slot" names (1 to 5, else 1) as
// "a_n" (its number), "a_name", "a_port", "a_user", "a_pass", "a_reply",
// "a_del", "a_del_on", "a_tls" and "a_tls_opts";
// "accept_from", "reject_from", "children" (one escaped entry a line),
// "dflt_reply", "real_name", "sig", "nm_sound" (escaped), "refresh",
// "usex", "uage", "cookie_on" ("on" or "no"), "<flag>_on" likewise for
// nosortpick, nosortaddr, popall and wysiwyg, "child" ("true" for an
// account with a parent).
void config_vars();

// ---------------------------------------------------------- pure cores

// prefs_capped - asked, or limit when limit is above 0 and asked is over it.
[[nodiscard]] long prefs_capped(long asked, long limit);

// prefs_refresh - the refresh interval stored for asked seconds: a
// negative value is 0, a positive one below fetch_min becomes fetch_min.
[[nodiscard]] long prefs_refresh(long asked, long fetch_min);

// prefs_password_given - a password field that holds a new password: not
// empty and without "***" (the page's stand-in for a stored one).
[[nodiscard]] bool prefs_password_given(std::string_view field);

// prefs_host_ok - a host name or address a POP account may name: 1 to
// kPrefsHostMax bytes of letters, digits, '.', '-', '_', ':', '[' and ']'
// (no blank, no control byte, nothing that could split a settings line).
[[nodiscard]] bool prefs_host_ok(std::string_view host);

// prefs_port_ok - a port number: decimal digits only, 1 to 65535.
[[nodiscard]] bool prefs_port_ok(std::string_view port);

// prefs_tls_value - the account's TLS setting for a posted value ("" to
// follow the site's pop_tls; "auto", "stls", "implicit", "off", any case,
// blanks around ignored) in lower case; false for any other value.
[[nodiscard]] bool prefs_tls_value(std::string_view posted, std::string& value_r);

}  // namespace ondral
