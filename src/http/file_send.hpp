#pragma once

// Sending a file once the socket has room again.
//
// A wait for room with `async_wait` costs a system call at every wait on Linux, to arm the
// socket in epoll once more, and the sendfile after it, when the reader has not yet taken
// enough, finds the socket full: such a sendfile reads a pipe's worth of the file's pages only
// to drop them. Asio's own send, queued in the loop instead, waits without arming the socket
// again (it stays registered for writing), and after a send that filled the socket the next one
// waits at once instead of trying first. With `FilePart`, that send is a sendfile.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/config.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>

#include "platform/error.hpp"
#include "platform/sockets.hpp"
#include "platform/unique_fd.hpp"

#if defined(BOOST_ASIO_HAS_EPOLL)
#include <boost/asio/detail/reactive_socket_send_op.hpp>

#include "platform/socket_steps_linux.hpp"

namespace tamso::http {

// A part of a file, as the one-buffer sequence that Asio's send takes. The buffer only carries
// the length, which Asio looks at to see that there is something to send; its bytes are never read.
class FilePart {
 public:
  using value_type = boost::asio::const_buffer;
  using const_iterator = const value_type*;

  FilePart(const UniqueFd& file, std::uint64_t offset, size_t length)
      : file_(&file), offset_(offset), length_(nullptr, length) {}

  [[nodiscard]] const_iterator begin() const { return &length_; }
  [[nodiscard]] const_iterator end() const { return &length_ + 1; }
  [[nodiscard]] const UniqueFd& file() const { return *file_; }
  [[nodiscard]] std::uint64_t offset() const { return offset_; }
  [[nodiscard]] size_t length() const { return length_.size(); }

 private:
  const UniqueFd* file_;
  std::uint64_t offset_;
  value_type length_;
};

}  // namespace tamso::http

namespace boost::asio::detail {

// The send operation of the epoll event loop for a file part: a sendfile, which like Asio's
// own send is not done while the socket has no room, and counts the socket as full after a
// short send, so that the next send waits at once.
template <>
class reactive_socket_send_op_base<tamso::http::FilePart> : public reactor_op {
 public:
  reactive_socket_send_op_base(const boost::system::error_code& success_ec, socket_type socket,
                               socket_ops::state_type /*state*/, const tamso::http::FilePart& part,
                               socket_base::message_flags /*flags*/, func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_send_op_base::performSend, complete_func),
        socket_(socket),
        part_(part) {}

  static status performSend(reactor_op* base) {
    auto* self = static_cast<reactive_socket_send_op_base*>(base);
    const tamso::http::FilePart& part = self->part_;
    auto sent = tamso::sendFilePart(self->socket_, part.file(), part.offset(), part.length());
    if (!sent) {
      self->ec_ = sent.error().cause;
      self->bytes_transferred_ = 0;
      return done;
    }
    if (*sent == 0) return not_done;
    self->bytes_transferred_ = *sent;
    // A short send filled the socket, or met the end of a file that shrank while it was sent.
    // Only the first may wait for room to free up: the second must try again and fail at once.
    bool full = *sent < part.length() && !tamso::hasRoomToSend(self->socket_);
    return full ? done_and_exhausted : done;
  }

 private:
  socket_type socket_;
  tamso::http::FilePart part_;
};

}  // namespace boost::asio::detail
#endif

namespace tamso::http {

// Sends up to `length` bytes of `file` from `offset` to the non-blocking `socket` as soon as it
// has room: how many went. Fails as `sendFilePart` does, or when the wait ends with an error
// (the socket was closed).
inline boost::asio::awaitable<Result<size_t>> sendFileWhenWritable(boost::asio::ip::tcp::socket& socket,
                                                                   const UniqueFd& file, std::uint64_t offset,
                                                                   size_t length) {
  constexpr auto kAwait = boost::asio::as_tuple(boost::asio::use_awaitable);
#if defined(BOOST_ASIO_HAS_EPOLL)
  auto [error, sent] = co_await socket.async_send(FilePart(file, offset, length), kAwait);
  if (error) co_return failSystem("sendfile", error);
  co_return sent;
#else
  // Each send here takes at most one piece read into memory, less than a step, so a short send
  // does not mean the socket is full: it is tried before any wait.
  for (;;) {
    auto sent = sendFilePart(socket.native_handle(), file, offset, length);
    if (!sent || *sent > 0) co_return sent;
    auto [error] = co_await socket.async_wait(boost::asio::socket_base::wait_write, kAwait);
    if (error) co_return failSystem("wait for room", error);
  }
#endif
}

}  // namespace tamso::http
