// mime_fuzz.cpp - libFuzzer entry point for the MIME walker and decoders
//
// The input is a message as the store keeps it: byte 0 chooses the part
// asked for (0-127, so part numbers, 99 and the uuencoded range are all
// reached), the rest is loaded into the message buffer. Every walk runs
// over it (both line readers, part numbering, the attachment list, the
// content-id search, the part decoder), then every header and body decoder
// and the date helpers run over each of its lines.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/ini.h"
#include "mime/buffer.h"
#include "mime/date.h"
#include "mime/decode.h"
#include "mime/walk.h"
#include "reading/item_parts.h"
#include "request/form.h"
#include "request/globals.h"
#include "request/page.h"
#include "templates/tpl.h"

namespace {

using namespace ondral;

void fuzz_reset() {
  globals_reset();
  ini_reset();
  page_reset();
  tpl_reset();
  form_reset();
  mime_reset();
  item_parts_reset();
  ini_set("log", "mime");
  boundary_table().log = true;
}

void decoders(std::string_view line) {
  std::string out;
  (void)decode_rfc1522(line, out, 2000, "");
  (void)rfc1522s(line, "iso-8859-1");
  out.clear();
  (void)decode_base64(line, out);
  (void)decode_base64s(line);
  (void)qp_decode(line, out);
  (void)decode_quote(line);
  (void)decode_uu(line, out);
  (void)sencode_base64(line.substr(0, 60));
  (void)h_trim(line, 40);
  (void)h_date_trim(line);
  (void)h_date_parts(line, "ymd");
  (void)h_date_time(line);
  (void)h_date_t24(line);
  (void)parsedate(line);
  (void)part_clean_name(line);
  (void)strip_brackets(line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_reset();
  if (size == 0) return 0;
  const int want = data[0] & 127;
  std::string_view msg(reinterpret_cast<const char*>(data) + 1, size - 1);
  get_line_reset();
  msg_add(msg);

  std::string name;
  for (int n = 0; (n = part_next(name, n)) > 0;) (void)rfc1522s(name, "");
  (void)part_list("tok en", 1, 2);
  (void)part_find(msg.substr(0, 80));
  PartData d = part_decode(msg_view(), boundary_table(), want);
  (void)part_decode(msg_view(), boundary_table(), want + 1);

  part_rewind();
  while (std::optional<std::string_view> l = part_line()) (void)boundary_check(*l);
  std::string head;
  while (std::optional<std::string_view> l = get_line()) {
    if (!l->empty() && (l->front() == ' ' || l->front() == '\t')) {
      (void)head_cat(*l);
    } else {
      no_last();
      (void)head_get("subject:", head, *l);
    }
    decoders(*l);
  }
  no_last();
  decoders(msg);
  return 0;
}
