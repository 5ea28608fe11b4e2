#include "http/socket_steps.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/sockets.hpp"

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
    reportWhatReadsLeave(ours.native_handle());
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

// A receive that skips its first try after a read that emptied the socket must still see every
// byte and the end of the stream: what came before, after a full read or a peek, what comes
// later, and a close that came with the last bytes.
TEST(SocketSteps, ReceivesAfterEmptyingTheSocketMissNothing) {
  LoopbackPair sockets;
  asio::steady_timer pause(sockets.context);
  auto sendSoon = [&](std::string bytes, bool thenClose = false) {
    pause.expires_after(std::chrono::milliseconds(20));
    pause.async_wait([&, bytes, thenClose](boost::system::error_code) {
      asio::write(sockets.theirs, asio::buffer(bytes));
      if (thenClose) sockets.theirs.shutdown(tcp::socket::shutdown_send);
    });
  };
  auto receive = [&](size_t size, asio::socket_base::message_flags flags = 0) -> asio::awaitable<std::string> {
    std::string bytes(size, '\0');
    auto [error, got] = co_await sockets.ours.async_receive(DrainAwareBuffer(asio::buffer(bytes)), flags,
                                                            asio::as_tuple(asio::use_awaitable));
    if (error) co_return error == asio::error::eof ? "(end)" : error.message();
    bytes.resize(got);
    co_return bytes;
  };
  bool finished = false;
  asio::co_spawn(
      sockets.context,
      [&]() -> asio::awaitable<void> {
        sendSoon("0123456789");
        // The wait takes the readiness event of these bytes; later reads have none left.
        EXPECT_EQ(co_await receive(4), "0123");
        EXPECT_EQ(co_await receive(4), "4567") << "a full read left bytes behind";
        EXPECT_EQ(co_await receive(16), "89");
        sendSoon("later");
        EXPECT_EQ(co_await receive(16), "later");
        sendSoon("peeked");
        EXPECT_EQ(co_await receive(16, asio::socket_base::message_peek), "peeked");
        EXPECT_EQ(co_await receive(16), "peeked") << "a peek takes nothing";
        sendSoon("last", true);
        EXPECT_EQ(co_await receive(16), "last");
        EXPECT_EQ(co_await receive(16), "(end)");
        finished = true;
      },
      asio::detached);
  sockets.context.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(finished) << "a receive waited for bytes that had already come";
}

}  // namespace
}  // namespace tamso::http
