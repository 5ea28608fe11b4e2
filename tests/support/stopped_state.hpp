#pragma once

#include <chrono>
#include <thread>

#include "http/listener.hpp"
#include "preview/server_manager.hpp"

namespace tamso::test {

// Asks for the state until the server has stopped on its own (for at most about 5 s) and checks
// what such a stop leaves: not running, no port, "error.serverStopped", and the port free.
inline ServerState expectStoppedOnItsOwn(ServerManager& manager, int port) {
  ServerState state;
  for (int i = 0; i < 100 && (state = manager.State()).running; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(state.running);
  EXPECT_EQ(state.port, 0);
  EXPECT_EQ(state.error, "error.serverStopped");
  EXPECT_TRUE(http::listenIPv4(port)) << "the preview port is free again";
  return state;
}

}  // namespace tamso::test
