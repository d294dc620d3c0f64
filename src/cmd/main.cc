// Process entry of the vantle executable.
#include <csignal>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/dispatch.h"
#include "net/http_client.h"

namespace {

// Writes to a closed pipe fail with EPIPE instead of ending the process. A
// handler rather than SIG_IGN, so that programs this process starts get the
// default disposition back when they are executed.
void ignoreSignal(int) {}

void ignoreSIGPIPE() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = ignoreSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  ignoreSIGPIPE();
  vantle::InitHTTPClientLibrary();  // before any thread starts
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return vantle::cmd::Run(args, std::cout, std::cerr);
}
