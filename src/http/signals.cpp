#include "signals.h"

#include <signal.h>
#include <unistd.h>

#include <initializer_list>

namespace http {
namespace {

void endAsByDefault(int sig) {
  // SA_RESETHAND has already restored the default action and SA_NODEFER
  // leaves the signal unblocked, so this raise takes effect at once. PID 1
  // of a namespace is not ended by its own default action: the kernel drops
  // the signal, and under qemu-user (an arm64 agent on an amd64 node) the
  // emulator's own end-by-signal path then waits for ever; exit at once.
  if (::getpid() != 1) ::raise(sig);
  ::_exit(128 + sig);
}

}  // namespace

void installTerminationHandlers() {
  struct sigaction action {};
  action.sa_handler = endAsByDefault;
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGHUP, SIGTERM}) ::sigaction(sig, &action, nullptr);
}

void ignoreBrokenPipes() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace http
