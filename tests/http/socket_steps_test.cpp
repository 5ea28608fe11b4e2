#include "http/socket_steps.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <functional>
#include <optional>
#include <string>

namespace tamso::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

struct LoopbackPair {
  asio::io_context context;
  tcp::socket ours{context};
  tcp::socket theirs{context};
  LoopbackPair() {
    tcp::acceptor acceptor(context, {asio::ip::make_address_v4("127.0.0.1"), 0});
    ours.connect(acceptor.local_endpoint());
    theirs = acceptor.accept();
    ours.non_blocking(true);
  }
};

constexpr int kSteps = 1000;

// Runs `step` kSteps times, each completing at once, after posting another handler; returns
// how many steps ran before that handler got its turn.
int stepsBeforeOtherWork(LoopbackPair& sockets, std::function<asio::awaitable<void>()> step) {
  std::optional<int> stepsDone;
  int steps = 0;
  asio::co_spawn(
      sockets.context,
      [&]() -> asio::awaitable<void> {
        asio::post(sockets.context, [&] { stepsDone = steps; });
        for (; steps < kSteps; ++steps) co_await step();
      },
      asio::detached);
  sockets.context.run();
  return stepsDone.value_or(-1);
}

// Steps that complete at once bypass the event loop; a client that always has the next request
// ready must still not keep the thread from its other connections.
TEST(SocketSteps, StepsDoneAtOnceStillLetTheLoopRun) {
  LoopbackPair writes;
  int afterWrites = stepsBeforeOtherWork(writes, [&]() -> asio::awaitable<void> {
    bool sent = co_await writeAll(writes.ours, asio::buffer("x", 1));
    EXPECT_TRUE(sent);
  });
  EXPECT_GE(afterWrites, 0);
  EXPECT_LT(afterWrites, kSteps);

  LoopbackPair reads;
  std::string pipelined;
  for (int i = 0; i < kSteps; ++i) pipelined += "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::write(reads.theirs, asio::buffer(pipelined));
  boost::beast::flat_buffer buffer;
  int afterReads = stepsBeforeOtherWork(reads, [&]() -> asio::awaitable<void> {
    bhttp::request_parser<bhttp::empty_body> parser;
    auto error = co_await readMessage<ReadUntil::kHeader>(reads.ours, buffer, parser);
    EXPECT_FALSE(error) << error.message();
  });
  EXPECT_GE(afterReads, 0);
  EXPECT_LT(afterReads, kSteps);
}

}  // namespace
}  // namespace tamso::http
