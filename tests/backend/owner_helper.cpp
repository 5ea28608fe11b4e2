// Starts a Node.js back end for the project folder given as argument, marks the folder "ready",
// and waits to be killed: the test then checks that nothing of the back end survives it.
#include <unistd.h>

#include <fstream>

#include "backend/backend.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto handler = tamso::startBackend(argv[1], {.mode = "node"});
  if (!handler) return 1;
  std::ofstream(std::filesystem::path(argv[1]) / "ready") << "ready";
  while (true) ::pause();
}
