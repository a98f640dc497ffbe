#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "support/ShellQuote.h"

namespace arvane::test {

struct CommandResult {
  int status = -1;
  std::string output;
};

// Runs a shell command and captures its standard output (and exit status).
inline CommandResult runCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return result;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) result.output.append(buf, n);
  const int rc = ::pclose(pipe);
  result.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return result;
}

using kordo::testsupport::shellQuote;

}  // namespace arvane::test
