#pragma once

// Socket steps that first do what the socket allows at once and only then wait in the event
// loop. An asynchronous step that completes at once is still queued through the loop, which
// polls for events before running it: for a small answer those polls were a large part of the
// cost of a request. The socket must be in non-blocking mode (`non_blocking(true)`), so that
// the immediate attempt never blocks a thread.

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/read.hpp>
#include <tuple>

#include "http/drain_aware_buffer.hpp"

namespace tamso::http {

enum class ReadUntil { kHeader, kSome };

namespace detail {

// Steps done at once never pass through the event loop, so a client that always has a request
// ready (pipelining) or a relay whose both ends keep pace could hold the thread while its other
// connections and the deadline sweep wait. After this many such steps in a row on a thread,
// the next one lets the loop run first.
inline constexpr int kStepsBeforeYield = 64;

inline int& stepsWithoutLoop() {
  thread_local int count = 0;
  return count;
}

// Whether the loop should have a turn before the next step; a step that has to wait resets the count.
inline bool loopTurnDue() {
  if (++stepsWithoutLoop() < kStepsBeforeYield) return false;
  stepsWithoutLoop() = 0;
  return true;
}

// Fault injection for tests, after Beast's fail_count but over a whole server: the socket
// step this many steps from now fails as if the peer had reset the connection, once. Negative
// (the default) turns it off; a step then costs one relaxed load.
inline std::atomic<int>& faultCountdown() {
  static std::atomic<int> countdown{-1};
  return countdown;
}

inline bool stepFails() {
  if (faultCountdown().load(std::memory_order_relaxed) < 0) return false;
  return faultCountdown().fetch_sub(1) == 0;
}

}  // namespace detail

// Makes the `n`-th socket step from now fail (1: the next one); 0 turns injection off.
inline void failSocketStep(int n) { detail::faultCountdown() = n - 1; }

// Writes all of `buffers`; false when the connection failed. Each wait for room in the socket
// is bracketed by `waiting(true)` and `waiting(false)`, where a caller arms a deadline.
template <typename Buffers, typename Waiting>
boost::asio::awaitable<bool> writeAll(boost::asio::ip::tcp::socket& socket, const Buffers& buffers, Waiting waiting) {
  if (detail::stepFails()) co_return false;
  if (detail::loopTurnDue()) co_await boost::asio::post(socket.get_executor(), boost::asio::use_awaitable);
  boost::system::error_code error;
  size_t written = boost::asio::write(socket, buffers, error);
  if (error != boost::asio::error::would_block) co_return !error;
  detail::stepsWithoutLoop() = 0;
  boost::beast::buffers_suffix<Buffers> rest(buffers);
  rest.consume(written);
  while (boost::beast::buffer_bytes(rest) > 0) {
    waiting(true);
    auto [failure, sent] = co_await socket.async_write_some(rest, boost::asio::as_tuple(boost::asio::use_awaitable));
    waiting(false);
    if (failure) co_return false;
    rest.consume(sent);
  }
  co_return true;
}

template <typename Buffers>
boost::asio::awaitable<bool> writeAll(boost::asio::ip::tcp::socket& socket, const Buffers& buffers) {
  return writeAll(socket, buffers, [](bool) {});
}

namespace detail {

// One read of what the socket holds now into `parser`, without waiting: until its header is
// complete, or some progress was made. would_block when the socket ran dry first.
template <ReadUntil until, typename Parser>
boost::system::error_code readNow(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                  Parser& parser) {
  namespace bhttp = boost::beast::http;
  boost::system::error_code error;
  if constexpr (until == ReadUntil::kHeader) {
    bhttp::read_header(socket, buffer, parser, error);
  } else {
    // Whatever was parsed before the socket ran dry is the progress asked for.
    if (bhttp::read_some(socket, buffer, parser, error) > 0 && error == boost::asio::error::would_block) error = {};
  }
  return error;
}

}  // namespace detail

// Waits for the next bytes and reads them into `parser` as `readMessage` does: for when nothing
// can have arrived yet, such as the answer to a request just sent. The wait is a plain receive,
// which the event loop tries once before it waits; the parse then reads on only if the bytes
// received were not enough.
template <ReadUntil until, typename Parser>
boost::asio::awaitable<boost::system::error_code> awaitMessage(boost::asio::ip::tcp::socket& socket,
                                                               boost::beast::flat_buffer& buffer, Parser& parser) {
  constexpr size_t kReadLimit = 64 * 1024;
  boost::system::error_code error = boost::asio::error::would_block;
  while (error == boost::asio::error::would_block) {
    if (buffer.size() >= buffer.max_size()) co_return boost::beast::http::error::buffer_overflow;
    auto [failure, received] =
        co_await socket.async_receive(DrainAwareBuffer(buffer.prepare(boost::beast::read_size(buffer, kReadLimit))),
                                      boost::asio::as_tuple(boost::asio::use_awaitable));
    // The end of the stream is the parser's to judge: a message may end with it.
    if (failure && failure != boost::asio::error::eof) co_return failure;
    buffer.commit(received);
    detail::stepsWithoutLoop() = 0;
    error = detail::readNow<until>(socket, buffer, parser);
  }
  co_return error;
}

// Reads into `parser` until its header is complete or some progress was made: first from what
// the socket holds, then waiting for more.
template <ReadUntil until, typename Parser>
boost::asio::awaitable<boost::system::error_code> readMessage(boost::asio::ip::tcp::socket& socket,
                                                              boost::beast::flat_buffer& buffer, Parser& parser) {
  if (detail::stepFails()) co_return boost::asio::error::connection_reset;
  if (detail::loopTurnDue()) co_await boost::asio::post(socket.get_executor(), boost::asio::use_awaitable);
  boost::system::error_code error = detail::readNow<until>(socket, buffer, parser);
  if (error != boost::asio::error::would_block) co_return error;
  co_return co_await awaitMessage<until>(socket, buffer, parser);
}

}  // namespace tamso::http
