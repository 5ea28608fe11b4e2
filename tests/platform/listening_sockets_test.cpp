// The table of listening sockets that the start of a run time watches: a socket shows up with its
// port once it listens, and whether other machines can reach it.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/listening_sockets.hpp"
#include "platform/sockets.hpp"

namespace tamso {
namespace {

const TcpListener* find(const std::vector<TcpListener>& listeners, int port) {
  auto found = std::ranges::find(listeners, port, &TcpListener::port);
  return found == listeners.end() ? nullptr : &*found;
}

TEST(ListeningSockets, ListsEachListenerWithItsPortAndReach) {
  for (bool loopbackOnly : {true, false}) {
    auto socket = listenIPv4Socket(0, loopbackOnly);
    ASSERT_TRUE(socket);
    auto listeners = tcpListeners();
    ASSERT_TRUE(listeners);
    const TcpListener* listener = find(*listeners, socket->port);
    ASSERT_NE(listener, nullptr) << loopbackOnly;
    EXPECT_EQ(listener->loopback, loopbackOnly);
    EXPECT_EQ(listener->address, (loopbackOnly ? "127.0.0.1:" : "0.0.0.0:") + std::to_string(socket->port));

    int port = socket->port;
    socket->socket.reset();
    EXPECT_EQ(find(tcpListeners().value(), port), nullptr) << "a closed socket no longer listens";
  }
}

}  // namespace
}  // namespace tamso
