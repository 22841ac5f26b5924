// fd.h - owning handles for descriptors, stdio streams and one-off cleanups
//
// State:    none.
// Failures: none; close errors are ignored (there is nothing left to do).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <utility>

namespace ondral {

// UniqueFd - a file descriptor closed when the handle goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct FcloseDeleter {
  void operator()(std::FILE* f) const { (void)std::fclose(f); }
};
using UniqueFile = std::unique_ptr<std::FILE, FcloseDeleter>;

// ScopeExit - runs a callable when the scope ends, unless cancelled.
template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (armed_) f_();
  }
  void cancel() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace ondral
