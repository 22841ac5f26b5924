// forward.h - forwarding stored messages unchanged: the forward page, the
//             forward of one or several messages, and the forward that
//             filtering rules and parent accounts use
//
// A message is forwarded as it was received: its header and body are
// copied, and the forward adds Resent- lines, a new date and message-id,
// and the loop marker of this installation. A note typed on the forward
// page becomes the first part of the message (the original's own boundary
// is kept for a multipart message; a single-part message becomes the
// second part of a new multipart/mixed, its own content headers moved to
// that part, so its body is never re-encoded).
//
//   cmd=forward&item=12&fld=0            the "forward" page (or "page")
//   (list page, button "forward", sel_N)  ... for the selected messages
//   cmd=doforward (posted)               forwards every message of
//                                        "fwd_list", then "sentok"
//
//   ForwardArgs a{.to = "bob@example.org", .sender = reply, .resent_from = reply};
//   if (!forward_loop_seen(msg_view()) && forward_msg(a)) ...   // a rule
//
// The forward goes through the same SMTP path as the compose page
// (send_smtp_open: login and TLS as the settings say) and the SMTP data
// sink (dot-stuffing, line length). A server connection that is open when
// forward_msg starts (a POP3 session during a fetch) is set aside and
// given back afterwards.
//
// Loop marker: every forward adds "X-Ondral-Forwarded: site=<tag>;
// by=<sender>", the tag made from this machine's name and the work area
// (forward_site_tag). forward_loop_seen finds it in the header of a
// message, so that a filtering rule never forwards a message this
// installation has forwarded already (also one that came back from
// another mailbox).
//
// Header lines: every value the forward writes (subject, Resent- lines,
// From, To) goes through write_header: a CR or LF that an encoded word
// decodes to is never written; the stored header lines are copied as they
// are (a line longer than a mail server takes goes on as continuation
// lines).
//
// State:    none of its own. Reads and changes g_ui (v_myfrom, xcopyself,
//           the daily counter, address book adds); the folder index; the
//           message buffer (the message forwarded).
// Reads:    form fields fwd_list, fld, item, sel_N, to, tolist, cc, bcc,
//           subject, fwd_note, v_myfrom, copyself, send_autocc,
//           action_senddel, page; ini fix_from, valid_to, max_sends,
//           timezone, send_wrap, workarea and the SMTP settings.
// Limits:   kFwdListMax = 1000 messages per forward; kFwdSubjectMax = 511
//           bytes of subject; kToMax / kCcMax (send.h) of recipients.
// Failures: every refusal sets the error text (f_error) and returns 0; a
//           forward that fails stops the forward of a list: the messages
//           forwarded before it stay forwarded and flagged, and none is
//           deleted.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sending/sink.h"

namespace ondral {

inline constexpr std::size_t kFwdListMax = 1000;
inline constexpr std::size_t kFwdSubjectMax = 511;

// What forward_msg sends: recipients (To, Cc and Bcc lists, "to", "cc" and
// "bcc" typed as such count as empty), the subject ("" or the translated
// "(From message)": the stored subject; the translated "(Fwd: From
// message)": "Fwd: " and the stored subject), the sender (MAIL FROM and,
// with v_myfrom, the From line), the Resent-from value and the nwflags of
// a message passed to a parent (bit 1: the Received lines are dropped and
// X-Child-To names the user).
struct ForwardArgs {
  std::string to, subject, sender, resent_from, cc, bcc;
  std::optional<std::string> nwflags;
};

// r_forward - the "forward" command: the forward page for the message
// "item" of folder "fld", or for the messages selected on the list page
// ("sel_<id>" = "on"). Page variables "fwd_list" (ids, each followed by
// ','), "nfwd", "h_subject_raw" (of the first), the pick lists. 1, or 0
// after reporting ("No items selected\n").
int r_forward();

// r_doforward - the "doforward" command: forwards the messages of
// "fwd_list" in folder "fld" one after the other (a stub's body fetched
// first), flags each "forwarded,", then, with "action_senddel", deletes
// them (through the trash, and on the server in the inbox), and shows
// "sentok" (or "page"). 1, or 0 after reporting.
int r_doforward();

// forward_msg_form - forwards the message in the message buffer with the
// posted form's recipients and subject, the reply address as sender and
// Resent-from; the user's password is checked against the POP3 server
// first. 1 when the server accepted it.
int forward_msg_form();

// forward_msg - forwards the message in the message buffer (mime/buffer.h)
// unchanged, with Resent- lines, the loop marker and the request field
// "fwd_note" as a first part when it is not empty. 1 when the server
// accepted the message, 0 after reporting.
int forward_msg(const ForwardArgs& a);

// forward_loop_seen - the header of message_text carries this
// installation's loop marker.
[[nodiscard]] bool forward_loop_seen(std::string_view message_text);

// ---------------------------------------------------------- pure cores

// forward_site_tag - this installation's tag: 16 hexadecimal digits made
// from the machine's name and the work area.
[[nodiscard]] std::string forward_site_tag();

// forward_marker_seen - the header of message_text (up to its first empty
// line) has an "X-Ondral-Forwarded:" field (any case, continuation lines
// unfolded) naming "site=<tag>".
[[nodiscard]] bool forward_marker_seen(std::string_view message_text, std::string_view tag);

// Everything forward_write adds to a stored message.
struct ForwardPlan {
  std::string subject;                       // as asked (see ForwardArgs)
  std::string from_message = "(From message)";
  std::string fwd_from_message = "(Fwd: From message)";
  std::string to, cc, resent_from;           // the Resent-to, -cc and -from values
  bool myfrom = false;                       // the user's own From, To and Date
  std::string own_from;                      // the From value with myfrom
  std::string date, message_id;
  std::optional<std::string> nwflags;
  std::string child;                         // X-Child-To (nwflags bit 1)
  std::string marker;                        // the X-Ondral-Forwarded value
  std::string note;                          // "" for none
  std::string note_boundary;                 // for a single-part message with a note
  std::string banner_multi = "****** Forwarded Message is in next mime section *******";
};

// forward_write - the message to send: msg (a stored message, CR LF or LF
// line ends) with its header rewritten as the plan says, the note part
// when there is a note, then the rest as it stands. Dropped from the
// header with their continuation lines: Subject (its value is the stored
// subject), Message-ID, Status, X-UIDL, Nwflags, Delivered-To and
// Ondral_flags; with myfrom To, Date, Reply, Reply-To, Sender and Cc (From
// is replaced); Received when nwflags has bit 1; with a note the
// MIME-Version and the top Content-Type (and, for a single-part message,
// its Content-Transfer-Encoding, which goes to the original's part). Then
// Subject, Resent-to, (To), Resent-cc, Resent-from, Date or Resent-date,
// Message-id, X-Child-To and Nwflags, the marker, and the MIME lines of a
// note. A note is wrapped (send_wrap), labelled with its charset and sent
// quoted-printable when it is not plain printable text.
void forward_write(std::string_view msg, const ForwardPlan& p, MailSink& out);

// forward_parse_list - the message ids of a "fwd_list" text (numbers
// separated by ',' and blanks), at most kFwdListMax, each once.
[[nodiscard]] std::vector<int> forward_parse_list(std::string_view list);

}  // namespace ondral
