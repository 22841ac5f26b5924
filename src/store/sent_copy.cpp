// sent_copy.cpp - filing the copy of a sent message
#include "store/sent_copy.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "accounts/user.h"
#include "config/lang.h"
#include "lib/fd.h"
#include "lib/log.h"
#include "lib/platform.h"
#include "lib/strutil.h"
#include "store/fld.h"

namespace ondral {

namespace {

// read_header - fills rec from the message file's header (up to the first
// empty line) and gives the file's length. false when it cannot be read.
bool read_header(const std::string& path, MessageRecord& rec, long& bytes_r) {
  UniqueFile f(std::fopen(path.c_str(), "rbe"));
  if (!f) return false;
  FldHeaderReader hr;
  char buf[2048];
  bool in_header = true;
  bool continued = false;  // the previous read ended inside a long line
  while (in_header && std::fgets(buf, sizeof buf, f.get()) != nullptr) {
    std::string_view line(buf);
    const bool whole = !line.empty() && line.back() == '\n';
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (!continued) {
      if (line.empty())
        in_header = false;
      else
        (void)fld_header_line(hr, rec, line, false);
    }
    continued = !whole;
  }
  if (std::fseek(f.get(), 0, SEEK_END) != 0) return false;
  bytes_r = std::ftell(f.get());
  return bytes_r >= 0;
}

}  // namespace

int do_copyself(const std::string& path, long lines, bool has_attach) {
  if (!g_ui.xcopyself || !user_folder_ok(g_ui.xcopyfld) || g_ui.xcopyfld <= 0) return 0;
  imsg("Adding message %s to folder %d isattach=%d\n", path.c_str(), g_ui.xcopyfld, has_attach ? 1 : 0);
  MessageRecord rec;
  long bytes = 0;
  if (!read_header(path, rec, bytes)) {
    lmsg("Could not open %s\n", path.c_str());
    return 0;
  }
  rec[kFUidl] = std::to_string(static_cast<long long>(now()));
  rec[kFBytes] = std::to_string(bytes);
  if (lines >= 0) rec[kFLines] = std::to_string(lines);
  if (trim(rec[kFSubject]).empty()) rec[kFSubject] = lang_get("(no subject)");
  if (trim(rec[kFMsgId]).empty()) rec[kFMsgId] = rec[kFUidl];
  rec[kFFlags] = "read,";
  if (has_attach) flag_add(rec[kFFlags], "file,");
  if (!fld_readxov(g_ui.xcopyfld)) return 0;
  const int id = fld_addxov(rec);
  if (id < 0) {
    imsg("Already have a copy in folder so not copying\n");
    return 0;
  }
  const std::string to = fld_item(g_ui.xcopyfld, id);
  if (!lib_copy_file(path, to)) {
    lmsg("Could not copy file %s %s\n", path.c_str(), to.c_str());
    // No record may stay without its message file.
    const int i = fld_findid(id);
    if (i >= 0 && fld_killrec(i)) (void)fld_write(g_ui.xcopyfld);
    return 0;
  }
  return 1;
}

}  // namespace ondral
