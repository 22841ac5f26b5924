// warden.h - the Warden settings: the per-user file and its page
//
// Warden, the mail server's sender screening, keeps one settings file per
// user ("wardenuser.dat" in the user's directory) that it reads and
// updates on its own; this program shows it on the Warden page and saves
// the user's changes. A user without a file gets one made from
// "wardendefault.dat" in the work area.
//
// The file: one setting a line, the key, one blank, the value; lines
// beginning with '#' and unknown keys are skipped (and not written back);
// numbers are decimal; a list key adds one entry per line; an
// "intro_header" line holds a text and three numbers. Written form (line
// ends CR LF), in this order: three comment lines naming the writer, the
// numbers, each list under its heading comment, then report_id and
// offer_id:
//
//   # ini file written by Ondral 2.8a
//   # library: WCOM2 v1.2c
//
//   # Lines starting with # are comments
//
//   smtp_address mail.example.org
//   last_check 0
//   ...
//
//   # List of Friends
//   friend ann@example.org
//   ...
//   report_id 1234
//   offer_id 567
//
//   WardenRecord w;
//   wardenuser_init(w);
//   (void)wardenuser_read(w, wardenuser_file());
//   w.friend_.push_back("ann@example.org");
//   w.changed = true;
//   if (!wardenuser_write(w, wardenuser_file(), kWardenTag)) ...
//
// State:    none kept between calls; the handlers work on a record of
//           their own.
// Reads:    the form fields warden_report_days, warden_hold_days,
//           warden_check_mins, warden_offer, warden_friends,
//           warden_wild_friends, warden_hostile, warden_wild_hostile,
//           refresh, newframe; g_ui (reply address, real name, refresh).
// Limits:   kWardenFileMax bytes of a file are read (the rest is
//           ignored); values are cut to kField bytes; kWardenIdMax is the
//           largest random id.
// Failures: a file that cannot be read is made anew from the defaults.
//           The file is replaced atomically (a temporary file beside it,
//           synced, renamed over it), so a failed or interrupted write
//           leaves the old file as it was; failures are logged with the
//           texts beside wardenuser_write and reported on the "ok" page.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ondral {

inline constexpr std::size_t kWardenFileMax = 1 << 20;
inline constexpr int kWardenIdMax = 32000;
inline constexpr int kWardenWriteTries = 5;
inline constexpr const char* kWardenTag = "Ondral 2.8a";

struct WardenIntro {
  std::string text;
  int n1 = 0, n2 = 0, n3 = 0;
};

struct WardenRecord {
  std::string smtp_address;
  long last_check = 0;
  int check_mins = 60;
  long last_report = 0;
  int report_days = 5;
  int hold_days = 5;
  int intros_sent = 0;
  int report_id = 0;
  int offer_id = 0;
  int hostiles_removed = 0;
  int current_held = 0;
  std::vector<std::string> offer, mpoh, report, nir, nirm, ifoa;
  std::vector<std::string> friends, gen_friend, hostile, gen_hostile;
  std::vector<WardenIntro> intro_header;
  bool changed = false;  // not stored
};

// wardenuser_init - the defaults: the numbers of the table, random report
// and offer ids (1 to kWardenIdMax), empty lists, not changed.
void wardenuser_init(WardenRecord& w);
// wardenuser_clear - empties every list.
void wardenuser_clear(WardenRecord& w);

// wardenuser_parse - reads the text of a file into w (pure but for the
// random ids: an id of 0 after reading gets one, and w is marked changed).
void wardenuser_parse(WardenRecord& w, std::string_view text);

// wardenuser_read - wardenuser_parse of the file (its first kWardenFileMax
// bytes). 1, or 0 when it cannot be opened.
[[nodiscard]] int wardenuser_read(WardenRecord& w, const std::string& path);

// wardenuser_format - the file's bytes as wardenuser_write writes them
// (pure).
[[nodiscard]] std::string wardenuser_format(const WardenRecord& w, std::string_view tag);

// wardenuser_write - when w is changed, replaces the file atomically with
// wardenuser_format; 1 (also when unchanged) or 0: a missing directory at
// once; a temporary file that cannot be made after kWardenWriteTries tries
// (logged "Cannot write wardenuser data (%s) (%s)"); a write that fails
// (logged "Unable to write user data file %s"); a close or rename that
// fails (logged "Unable to close user data file %s"). On 0 the old file is
// as it was.
[[nodiscard]] int wardenuser_write(const WardenRecord& w, const std::string& path, std::string_view tag);

// wardenuser_file / wardenuser_default - the user's file, the defaults file.
[[nodiscard]] std::string wardenuser_file();
[[nodiscard]] std::string wardenuser_default();

// f_wardenconf - the Warden page (commands wardenconf, dfltwardenconf with
// defaults): template "wardenconfig". 1, or 0 after reporting.
int f_wardenconf(bool defaults);

// r_wardenconf - saves the page (savewardenconf), then the message list
// (or the frame set), or the "ok" page with the failure. 1, or 0.
int r_wardenconf();

}  // namespace ondral
