// userdir.h - where every user's files and the shared work files live
//
// A user name (the login identity "local@pophost", host renaming applied)
// is turned into a directory below the work area by a computed rule:
//
//   method 1 ("u_" directories):  u_<first N chars>/<cleaned name>
//   method 2 ("n_" directories):  n_<letter><digit>/<letter><digit>/<escaped name>
//
//   user_dir("fred") == "<work>/n_u3/v4/fred"         (hash_method 2)
//   user_dir("fred") == "<work>/u_fr/fred"            (hash_method 1, hash_num 2)
//
// The naming rule. A new user's directory comes from a reversible form of
// the name (name_clean under method 1, name_escape under method 2), so two
// distinct names never get one directory:
//
//   method 1  "john.doe" -> u_jo/john+Idoe     "john_doe" -> u_jo/john+_doe
//   method 2  "jos\xc3\xa9" -> n_f7/y1/jos_xc3_xa9   "jos" -> n_w1/l1/jos
//
// Plain names keep the directory they always had: under method 1 a name
// of letters, digits, '@' and '%' (and '.', '-' where allow. and allow-
// keep them, a first '.' excepted), under method 2 any name of printable
// ASCII. Earlier versions used a lossy form for the rest (user_dir_rel_old:
// makenice3 turned every other byte into '_', rencode dropped control and
// high bytes), under which "john.doe" and "john_doe" shared u_jo/john_doe.
// A new name that is not plain never equals an old name of anyone: it
// holds '+' (method 1) or "_x" (method 2), which the old forms never wrote.
//
// Which directory a name uses (user_dir), when its old and new directory
// differ:
//   1. the old one when its identity file names this user;
//   2. else the new one when it exists;
//   3. else the old one when it has no identity file and its user.dat's
//      own POP account (slot 0: user name and host; the user name alone
//      with peruser_pophost) is this user's;
//   4. else the new one (made at the first sign-in).
// So an old directory goes only to the name its settings show as the
// owner. One whose owner cannot be told (no identity file, no POP account
// in user.dat) is left alone by a name that is not plain (a log line says
// so); it stays with a plain name for which it is also the new directory.
// An administrator hands a directory to a user by writing the identity
// file in it (and removing the new directory if one was made meanwhile).
//
// Ownership. A user directory holds the file "identity": the login
// identity it belongs to, one line, written at the sign-in that first uses
// the directory (user_identity_keep). user_dir_claimant names who else
// holds a user's directory: the identity its file names, or, without one,
// the POP account of its user.dat when the old rule puts that account's
// directory at the same place (for example the old directory of
// "jos\xc3\xa9" is where "jos" lives under both rules). The settings
// reader refuses such a user. Two identities are the same when they are
// equal or name one user at the old and new name of a renamed host
// (same_identity).
//
// Every path built from a user name, a folder number, a file name or a
// template name is formed here and nowhere else. Outside text never leaves
// its directory: a user name is always one component (or, in an old
// directory name made with `allow/`, components none of which is "." or
// ".."); a file name that is empty, is
// "." or "..", contains '/' (where one file is meant), or contains NUL is
// refused, and the builder then returns the empty path, which every open,
// mkdir, rename or remove rejects.
//
// State:    the hash method and hash_num (read once per process), the
//           current user (set by the login step) and the directory chosen
//           for it; owned here, reset by userdir_reset().
// Reads:    ini workarea, templates, work ranges (ini_state().work),
//           hash_method, hash_num, pophost, original_pophost, allow.,
//           allow-, allow/, no_rename, peruser_pophost; get_tpl_dir();
//           the identity file and user.dat of user directories.
// Limits:   kPathMax = 511 bytes per path (longer paths are cut, never to a
//           "." or ".." last component); kRencodeCap = 512 for the escape
//           (511 bytes of output); kNhashMax = 503 escaped bytes per
//           method-2 name; kCreateDirMax (lib/fileio.h) bytes of a path given to
//           create_dir.
//           Names whose cleaned or escaped form is cut (longer than
//           kHash1Max - N or kNhashMax bytes) may meet; such directory names
//           are longer than file systems take (255 bytes) anyway, and the
//           identity file refuses a second name.
// Failures: the mapping itself cannot fail. Refused names give the empty
//           path (logged at information level). Directory creation ignores
//           errors; the later open reports them. Finding which directory a
//           name uses reads the identity file and user.dat of its old
//           directory (once per request for the current user); what
//           cannot be read counts as absent.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ondral {

inline constexpr std::size_t kPathMax = 511;
inline constexpr std::size_t kRencodeCap = 512;
inline constexpr std::size_t kNhashMax = 503;
inline constexpr std::size_t kHash1Max = 508;  // cleaned name plus N first chars
inline constexpr int kDefaultHashNum = 2;

// ---------------------------------------------------------------- pure cores

// rencode - the file-name escape: bytes below 0x20 and from 0x80 up are
// dropped, ASCII letters and digits copied, every other byte becomes '_' and
// its code letter (':' -> "_0", ' ' -> "_4", '.' -> "_I", '/' -> "_J",
// '_' -> "__", '@' -> "_P" ...). At most cap - 1 bytes are written; when
// there is room for the '_' but not its code, the output ends in a lone '_'.
[[nodiscard]] std::string rencode(std::string_view text, std::size_t cap = kRencodeCap);

// rencodew - as rencode, but '*' passes unchanged: a user-name wildcard
// becomes a directory-name wildcard.
[[nodiscard]] std::string rencodew(std::string_view text, std::size_t cap = kRencodeCap);

// rdecode - undoes rencode and name_escape: "_" + code letter gives the
// character back ("x_0y" -> "x:y", "__" -> "_"), "_x" + two hex digits the
// byte. A '_' followed by a letter that is no code is kept with that
// letter; a lone '_' at the very end is dropped.
[[nodiscard]] std::string rdecode(std::string_view text);

// name_escape - the method-2 form of a name for new directories: as
// rencode, but a byte below 0x20 or from 0x80 up is written "_x" and two
// lower-case hex digits instead of being dropped ("caf\xe9" ->
// "caf_xe9"), so distinct names give distinct forms. Every byte of a code
// is written while room remains (at most cap - 1 bytes), so a cut form may
// end in part of a code.
[[nodiscard]] std::string name_escape(std::string_view text, std::size_t cap = kRencodeCap);

// rencode_code - the code letter of a byte that the escape writes as
// '_' + code, or 0 for a byte that is copied or dropped.
[[nodiscard]] char rencode_code(unsigned char c);

// nhash - the method-2 relative directory of an escaped name: "n_", letter
// and digit of the sum of the bytes at even positions mod 256, '/', letter
// and digit of the odd-position sum, '/', the name; only the first
// kNhashMax bytes are used. letter(x) = 'a' + x/10, digit(x) = '0' + x%10.
// nhash("fred") == "n_u3/v4/fred", nhash("") == "n_a0/a0/".
[[nodiscard]] std::string nhash(std::string_view escaped);

// Which characters the method-1 cleaning keeps besides letters, digits,
// '@' and '%'.
struct NiceAllow {
  bool dot = false;    // allow.
  bool dash = false;   // allow-
  bool slash = false;  // allow/
};

// makenice3 - the method-1 cleaning: every byte that is not kept becomes
// '_'. When '.' is kept, a component made only of dots ("." or "..") has
// its dots turned into '_' as well, so the name can never climb out of the
// work area. The one-argument form reads the allow settings.
[[nodiscard]] std::string makenice3(std::string_view text, const NiceAllow& allow);
[[nodiscard]] std::string makenice3(std::string_view text);

// name_clean - the method-1 form of a name for new directories: letters,
// digits, '@' and '%' are copied, '.' too when allow. is on (except as the
// first byte), '-' too when allow- is on; every other byte becomes '+' and
// its rencode code letter ("+I" for '.', "+_" for '_', "+J" for '/', "+F"
// for '+'), a byte below 0x20 or from 0x80 up "+x" and two lower-case hex
// digits. The result is never "." or "..", holds no '/' (allow/ makes no
// subdirectories for new users) and is reversible (name_unclean). The
// one-argument form reads the allow settings.
[[nodiscard]] std::string name_clean(std::string_view text, const NiceAllow& allow);
[[nodiscard]] std::string name_clean(std::string_view text);

// name_unclean - undoes name_clean: "+" + code letter gives the character,
// "+x" + two hex digits the byte; other text is kept as it stands.
[[nodiscard]] std::string name_unclean(std::string_view text);

// hash1_dir - the method-1 relative directory of a cleaned name: "u_", the
// first n bytes, '/', the name cut to kHash1Max - n bytes; a name shorter
// than n gives "u_" + name (one level). n below 1 counts as 2.
[[nodiscard]] std::string hash1_dir(std::string_view cleaned, int n);

// host_rename - the name used for the directory: when pophost and
// original_pophost are both set and differ, and the text after the last
// '@' of user is non-empty and begins with pophost (ASCII case ignored),
// "%s@%s" of the local part and original_pophost; otherwise user.
[[nodiscard]] std::string host_rename(std::string_view user, std::string_view pophost,
                                      std::string_view original_pophost);

// path_join - base and name joined with one '/' (none added when base
// already ends in '/' or '\'); an empty base gives name alone. Cut to
// kPathMax without leaving "." or ".." as the last component.
[[nodiscard]] std::string path_join(std::string_view base, std::string_view name);

// name_is_component - 1 when name can stand as one path component: not
// empty, not "." or "..", no '/' and no NUL.
[[nodiscard]] bool name_is_component(std::string_view name);

// name_is_relative - 1 when name is a relative path that stays below its
// directory: not empty, does not start with '/', no NUL, and no component
// equal to "..". Inner '/' are allowed (subdirectories).
[[nodiscard]] bool name_is_relative(std::string_view name);

// ------------------------------------------------------------ path builders

// hash_method - 1 or 2 (ini hash_method "nhash" in any case or "2" gives 2);
// read once per process and then remembered.
[[nodiscard]] int hash_method();

// user_dir_rel - the directory a new user of that name gets, relative to
// its work area, by the current hash method (host renaming applied, no
// work range): nhash(name_escape(name)) or hash1_dir(name_clean(name), N).
[[nodiscard]] std::string user_dir_rel(std::string_view user);

// user_dir_rel_old - the same by the older, lossy rule:
// nhash(rencode(name)) or hash1_dir(makenice3(name), N).
[[nodiscard]] std::string user_dir_rel_old(std::string_view user);

// user_dir_fresh / user_dir_old - user_dir_rel and user_dir_rel_old below
// the user's work base: the work range whose bounds hold the user name as
// given (first <= user < end, byte order, file order), else the work area.
[[nodiscard]] std::string user_dir_fresh(std::string_view user);
[[nodiscard]] std::string user_dir_old(std::string_view user);

// user_dir - the user's directory: user_dir_fresh or user_dir_old, chosen
// as the naming rule above says (no file is read when both are the same).
// For the current user the choice is made once and remembered until
// user_set_current or userdir_reset.
[[nodiscard]] std::string user_dir(std::string_view user);

// ---------------------------------------------------------------- ownership

inline constexpr const char* kIdentityFile = "identity";

// same_identity - two login identities name one owner: equal, or the same
// local part at hosts each of which is pophost or original_pophost (ASCII
// case ignored; both set and different): the two names of a renamed host.
// Host renaming also sends a host that merely begins with pophost to the
// same directory; such a name is not the same identity, so it is refused
// there.
[[nodiscard]] bool same_identity(std::string_view a, std::string_view b);

// dir_identity - the identity stored in a directory's identity file (its
// first line, at most kField bytes), "" when there is none.
[[nodiscard]] std::string dir_identity(const std::string& dir);

// The POP account of a user.dat, slot 0, as the settings reader takes it
// (its last "pophost 0" line; one without four fields clears the slot);
// found only with a user name.
struct SettingsOwner {
  bool found = false;
  std::string user;  // POP user name
  std::string host;  // POP host
};
[[nodiscard]] SettingsOwner settings_owner(const std::string& dir);

// settings_owner_is - the account is the one of that login identity:
// user@host is the same identity; with peruser_pophost (the host is then
// the user's own setting, not the login's) the identity begins with
// "user@".
[[nodiscard]] bool settings_owner_is(const SettingsOwner& owner, std::string_view user);

// user_dir_claimant - "" when user may use its directory (user_dir), else
// the identity that holds it: the one its identity file names when that
// is another; without an identity file, the POP account of its user.dat
// ("user@host") when that is not user's and either rule puts that
// account's directory at the same place. A directory that does not exist
// is nobody's.
[[nodiscard]] std::string user_dir_claimant(std::string_view user);

// user_identity_keep - writes user into the identity file of its
// directory when there is none (atomically, through identity_<pid>.tmp,
// making the directory when needed). An existing identity file is left
// as it is. False, logged, when the file could not be written.
bool user_identity_keep(std::string_view user);

// user_file - "%s/user.dat" on the user directory.
[[nodiscard]] std::string user_file(std::string_view user);

// user_file_new - "%s/user_%d.tmp" (process id) on the user directory;
// "%s/user_%d.dat" when no_rename is on.
[[nodiscard]] std::string user_file_new(std::string_view user);

// user_set_current / user_current - the login identity whose directory
// user_fname, fld_file and fld_file_new work on. The login step sets it;
// setting it forgets the remembered directory choice.
void user_set_current(std::string_view user);
[[nodiscard]] const std::string& user_current();

// user_fname - "%s/%s": the current user's directory and one file name.
// Empty path when fname is not one component (see name_is_component).
// The two-argument form names the user explicitly.
[[nodiscard]] std::string user_fname(std::string_view fname);
[[nodiscard]] std::string user_fname(std::string_view user, std::string_view fname);

// fld_file - "%s/%d/%s": the current user's directory, the folder number
// ("held" for -1) and one file name. An empty fname gives the folder
// directory with a trailing '/'. Empty path when fname is "." / ".." or
// holds '/' or NUL.
[[nodiscard]] std::string fld_file(int folder, std::string_view fname);
[[nodiscard]] std::string fld_file(std::string_view user, int folder, std::string_view fname);

// fld_file_new - "%s/%d/index%d.tmp" (folder, process id) on the current
// user's directory; "%s/held/index%d.tmp" for -1.
[[nodiscard]] std::string fld_file_new(int folder);
[[nodiscard]] std::string fld_file_new(std::string_view user, int folder);

// user_default - "default.dat" in the work area.
[[nodiscard]] std::string user_default();

// file_work_dir - the work area: ini workarea, else templates.
[[nodiscard]] std::string file_work_dir();

// file_work - the name in the work area (ini workarea, else templates).
// The name may hold subdirectories but no ".." component, no leading '/'
// and no NUL; otherwise the empty path.
[[nodiscard]] std::string file_work(std::string_view name);

// file_work2 - the name in dir; an empty dir falls back to the work area.
// The same rule for the name as file_work.
[[nodiscard]] std::string file_work2(std::string_view dir, std::string_view name);

// file_tpl - the name in the template directory of the current template
// set. The same rule for the name as file_work: no ".." component, no
// leading '/', no NUL.
[[nodiscard]] std::string file_tpl(std::string_view name);

// --------------------------------------------------------------- directories

// lib_mkdir - creates one directory (mode 0700). 1 when it was created,
// 0 otherwise (also when it already exists).
int lib_mkdir(std::string_view path);

// One user directory found in the store.
struct UserDirEntry {
  std::string dir;   // path of the user directory
  std::string user;  // the user name it belongs to (rdecode under method 2,
                     // name_unclean under method 1)
};

// user_dir_list - the user directories of the work area whose directory
// name matches wild (a directory-name wildcard: under method 2 turn a
// user-name wildcard into one with rencodew first). Method 1 lists "u_*"
// and the directories in each; a "u_*" directory that holds user.dat
// itself is a one-level user directory. Method 2 lists "n_*", every
// directory in each, and the directories in those. Entries whose name
// begins with '.' and entries that are not directories are skipped. At most
// kUserListMax directories are looked at in each listed directory.
inline constexpr int kUserListMax = 50000;
[[nodiscard]] std::vector<UserDirEntry> user_dir_list(std::string_view wild);

// userdir_reset - forgets the remembered hash method, hash_num, the
// current user and its directory choice.
void userdir_reset();

}  // namespace ondral
