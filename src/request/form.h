// form.h - the query and form stores: decoding and lookups
//
// A request carries fields in the query string and, for a POST, in the body
// (URL-encoded or multipart with file uploads). Both are decoded into
// name/value stores kept in arrival order; lookups look in the form store
// first, then in the query store. Uploaded files go to temporary files in
// four upload slots, and the field names the file.
//
// State:    FormState (query store, form store, upload slots), owned here;
//           reset by form_reset(). Values returned as references stay valid
//           until the same entry is replaced by form_put/query_put.
// Limits:   kQueryMax = 2048 bytes of query string; kQueryPairs = 1000;
//           kFormEntries = 999; kPairMax = 1999 bytes per query pair;
//           kNameMax = 511; kMimeValueMax = 59999 bytes per multipart field;
//           kMimeLineMax = 400 bytes per multipart line (longer lines are
//           taken in pieces); kUploadSlots = 4.
// Failures: an over-long query string is refused whole (query_get 0); a body
//           shorter than CONTENT_LENGTH ends the decoding where it ends; a
//           missing boundary reports E9; nothing throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondral {

inline constexpr std::size_t kQueryPairs = 1000;
inline constexpr std::size_t kFormEntries = 999;
inline constexpr std::size_t kPairMax = 1999;
inline constexpr std::size_t kNameMax = 511;
inline constexpr std::size_t kMimeValueMax = 59999;
inline constexpr std::size_t kMimeLineMax = 400;
inline constexpr int kUploadSlots = 4;
// A URL-encoded body is read up to kFormBodyMax bytes; the rest is not read
// (logged). Multipart bodies need no such cap: each field value is held to
// kMimeValueMax and uploads go to disk.
inline constexpr long kFormBodyMax = 32L * 1024 * 1024;
// Multipart lines are logged (with the ini key log containing "form") until
// this many bytes have been logged after each delimiter.
inline constexpr std::size_t kMimeLogBytes = 100;
// A multipart text field keeps taking lines while it holds at most this many
// bytes.
inline constexpr std::size_t kMimeValueTake = 59600;

struct FormEntry {
  std::string name;
  std::string value;
};

struct UploadSlot {
  std::string path;       // temporary file, made on first use
  std::string a_name;     // the uploaded file's name
  std::string a_type;     // its content type
  bool uploaded = false;  // an upload of this request was written to path
  bool kept = false;      // a command took the file: it outlives the request
};

// The stores are created with room for kQueryPairs / kFormEntries entries
// and never grow past that, so an entry never moves once appended.
struct FormState {
  std::vector<FormEntry> query;
  std::vector<FormEntry> form;
  UploadSlot slots[kUploadSlots];
  std::string upload_dir;  // where uploads go unless ini temp_area names a place
  long upload_bytes = 0;   // bytes of uploads this request has written
};

[[nodiscard]] FormState& form_state();
void form_reset();

// url_decode - '+' to blank and "%XY" to one byte as the request decoder
// reads them (a '%' with fewer than two bytes after it stays).
[[nodiscard]] std::string url_decode(std::string_view s);

// query_get - decodes QUERY_STRING (or the -query text). 0 when it is longer
// than kQueryMax (nothing is stored), else 1.
[[nodiscard]] int query_get();

// query_parse - decodes a query text into the query store (no length check).
void query_parse(std::string_view qs);

// form_get - decodes the POST body (CONTENT_LENGTH bytes of body_input()).
void form_get();

// form_get_mime - the multipart decoder, reading up to `length` bytes.
void form_get_mime(std::string_view content_type, long length);

// Lookups. "" means the empty text; std::nullopt means absent.
[[nodiscard]] const std::string& query_find(std::string_view name);
[[nodiscard]] std::optional<std::string_view> nquery_find(std::string_view name);
void query_put(std::string_view name, std::string_view value);
void query_log();
[[nodiscard]] const std::string& form_find(std::string_view name);
[[nodiscard]] std::optional<std::string_view> nform_find(std::string_view name);
[[nodiscard]] std::optional<std::string_view> form_findn(std::string_view prefix);
[[nodiscard]] const std::string& form_findi(std::string_view name, int n);
[[nodiscard]] std::optional<std::string_view> nform_findi(std::string_view name, int n);
[[nodiscard]] const std::string& form_find_i(std::string_view name, int n);
[[nodiscard]] int form_true(std::string_view name);
[[nodiscard]] int form_truei(std::string_view name, int n);
void form_put(std::string_view name, std::string_view value);
[[nodiscard]] int form_n();

// form_get_pair - copies entry `index` of the form store (name and value,
// each cut to kNameMax bytes). false when the index is outside the store.
[[nodiscard]] bool form_get_pair(int index, std::string& name_r, std::string& value_r);

// form_get_list - the field's lines (split at CR and LF, empty lines
// skipped) in reverse order; false when the field is absent.
bool form_get_list(std::string_view name, std::vector<std::string>& lines_r);

// form_find_list - the lines of the last form entry of that name (or the
// query value), in order.
void form_find_list(std::string_view name, std::vector<std::string>& lines_r);

// ispressed - 1 when the button's field (form, then query) is non-empty, or
// else its image-button field "<name>.x" is; logs "p=%s" with the field.
[[nodiscard]] int ispressed(std::string_view name);
int form_user_prefix();
int query_user_prefix();
int clear_vars();

// Upload slots (a slot outside 0..3 means 0).
[[nodiscard]] const std::string& attach_fname(int slot);
[[nodiscard]] const std::string& attach_name(int slot);
[[nodiscard]] const std::string& attach_type(int slot);

// form_set_upload_gate - asked when a request's first uploaded file
// begins: false drops the file's bytes unwritten (a request without a
// session may not store anything). Without a gate nothing is stored.
using UploadGate = bool (*)();
void form_set_upload_gate(UploadGate gate);

// form_uploads_remove - deletes every temporary file of this request's
// upload slots that no command kept (the end of every request).
void form_uploads_remove();

// form_is_upload_path - true only when path is the temporary file of a slot
// that received an upload in this request. A field value is request data:
// anyone can post "attach=/etc/passwd" as a plain field, so code that opens
// or deletes the file a field names must check it here first.
[[nodiscard]] bool form_is_upload_path(std::string_view path);

}  // namespace ondral
