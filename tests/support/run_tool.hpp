#pragma once

#include <string>
#include <vector>

namespace tamso::test {

struct ToolRun {
  int exitCode = -1;   // -1 when the program could not be started or did not exit normally
  std::string output;  // standard output and standard error, interleaved
};

// Runs `arguments` (the program, found on PATH, then its arguments) without a shell and waits.
ToolRun runTool(const std::vector<std::string>& arguments);

}  // namespace tamso::test
