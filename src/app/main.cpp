// main.cpp - the ondral CGI program
#include "app/dispatch.h"

#ifdef ONDRAL_DEFER_CPU_PROBE
// The TLS library's start-up code probes the processor (cpuid, which a
// virtual machine's host traps, several times) before main, in every
// request, whether it uses TLS or not. The program is linked with
// --wrap=OPENSSL_cpuid_setup: the call from the start-up code lands here
// and does nothing, and the library's own set-up (which every TLS
// connection and digest goes through) calls the probe when it is needed.
// Until then the library's processor table is zero, which selects its
// plain code paths: never a wrong result.
namespace {
bool g_main_started = false;
}  // namespace
extern "C" void __real_OPENSSL_cpuid_setup();   // NOLINT(bugprone-reserved-identifier)
extern "C" void __wrap_OPENSSL_cpuid_setup() {  // NOLINT(bugprone-reserved-identifier)
  if (g_main_started) __real_OPENSSL_cpuid_setup();
}
#endif

int main(int argc, char** argv) {
#ifdef ONDRAL_DEFER_CPU_PROBE
  g_main_started = true;
#endif
  return ondral::request_main(argc, argv);
}
