// lib_anchor.cpp - keeps the services library non-empty while it has no other member.
namespace ondral {
int lib_anchor() { return 0; }
}  // namespace ondral
