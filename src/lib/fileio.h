// fileio.h - reading and writing files whole, and replacing them in one step
//
// A file that others read while it changes (user.dat, a folder index, a
// message file) is never rewritten in place: the new version is written
// to a temporary file beside it, made durable with fsync, and renamed over
// the old one, so a reader sees the old file or the new one and never a
// part of either, and a crash leaves at worst a stray temporary file.
//
//   UniqueFd fd(file_create(tmp, false));
//   ok = fd.valid() && write_all(fd.get(), text) && file_commit(fd)
//        && file_install(tmp, path, tries, wait_ms);
//
// State:    none.
// Limits:   create_dir takes at most kCreateDirMax bytes of a path.
// Failures: every function reports failure by its result with errno set
//           (the caller words the message); nothing throws and nothing is
//           logged here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/fd.h"

namespace ondral {

inline constexpr std::size_t kCreateDirMax = 503;

// create_dir - makes every directory along a path (0700), up to the last
// '/': "a/b/c" makes "a" and "a/b". Directories that exist are fine. The
// path is cut to kCreateDirMax bytes first. Returns 1.
int create_dir(std::string_view path);

// write_all - writes the whole text to fd (interrupted writes resumed).
// False, with errno set, when a write fails.
[[nodiscard]] bool write_all(int fd, std::string_view s);

// read_all - appends what fd holds from its offset to its end. A regular
// file takes one read of the size it has (and one more byte, which shows
// its end) unless it grows meanwhile; anything else is read until a read
// gives nothing. False, with errno set, when a read fails (what was read
// is kept).
[[nodiscard]] bool read_all(int fd, std::string& out_r);

// file_create - opens path for writing, private (0600) and close-on-exec:
// a fresh file when exclusive (an existing one is an error), else emptied.
// Missing directories along the path are made. -1 with errno on failure.
[[nodiscard]] int file_create(const std::string& path, bool exclusive);

// file_commit - makes what was written to fd durable (fsync) and closes it.
// The descriptor is closed either way; false with errno on failure.
[[nodiscard]] bool file_commit(UniqueFd& fd);

// file_install - renames tmp over path in one step, trying up to `tries`
// times wait_ms apart, then (sync_dir) syncs the directory so the new name
// survives a crash; a caller installing many files into one directory may
// leave that to the last of them. False with errno when every try failed
// (tmp is left in place).
[[nodiscard]] bool file_install(const std::string& tmp, const std::string& path, int tries = 1, int wait_ms = 0,
                                bool sync_dir = true);

// file_replace - the whole text as the new content of path, through tmp:
// create, write, commit, install. On failure tmp is removed and path is
// untouched; false with errno.
[[nodiscard]] bool file_replace(const std::string& path, const std::string& tmp, std::string_view text);

}  // namespace ondral
