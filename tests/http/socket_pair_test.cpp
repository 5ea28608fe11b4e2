// The socket calls under the HTTP engine that differ most between the systems: the pair that
// carries a TLS client's decrypted bytes, the look for a peer's close, and a port that is taken.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "http/listener.hpp"
#include "platform/sockets.hpp"
#include "support/loopback.hpp"

namespace tamso {
namespace {

using namespace std::chrono_literals;

std::string receive(NativeSocket socket, size_t size) {
  std::array<char, 64> buffer{};
  long got = test::receiveSome(socket, std::span(buffer.data(), size));
  return got > 0 ? std::string(buffer.data(), static_cast<size_t>(got)) : std::string();
}

TEST(SocketPair, CarriesBytesBothWaysAndPassesACloseOn) {
  auto pair = connectedSocketPair();
  ASSERT_TRUE(pair) << pair.error().text();
  ASSERT_EQ(test::sendSome(pair->first.get(), "request"), 7);
  ASSERT_EQ(test::sendSome(pair->second.get(), "answer"), 6);
  EXPECT_EQ(receive(pair->second.get(), 7), "request");
  EXPECT_EQ(receive(pair->first.get(), 6), "answer");

  EXPECT_EQ(pendingInput(pair->first.get()), PendingInput::kNothing);
  ASSERT_EQ(test::sendSome(pair->second.get(), "last"), 4);
  pair->second.reset();
  EXPECT_EQ(pendingInput(pair->first.get()), PendingInput::kBytes) << "unread bytes come before the end";
  EXPECT_FALSE(peerClosed(pair->first.get()));
  EXPECT_EQ(receive(pair->first.get(), 4), "last");
  EXPECT_EQ(pendingInput(pair->first.get()), PendingInput::kEnd);
  EXPECT_TRUE(peerClosed(pair->first.get()));
}

// Windows would let a second socket share the port unless the first holds it exclusively.
TEST(ListeningSocket, APortTakenByAnotherSocketIsInUse) {
  auto first = listenIPv4Socket(0, true);
  ASSERT_TRUE(first);
  for (bool loopbackOnly : {true, false}) {
    auto second = listenIPv4Socket(first->port, loopbackOnly);
    ASSERT_FALSE(second) << loopbackOnly;
    EXPECT_TRUE(http::isUnavailablePort(second.error().cause)) << second.error().text();
  }
}

}  // namespace
}  // namespace tamso
