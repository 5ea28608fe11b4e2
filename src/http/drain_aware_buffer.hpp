#pragma once

// A buffer for `async_receive` whose read tells the event loop when it emptied the socket.
//
// On Linux the event loop tries a receive at once before it waits, unless it knows the socket
// is empty, and it learns that only from a read of 0 bytes. Between requests every socket is
// empty by then (the answer was just sent, or the request to the back end), so each wait began
// with a receive that failed: two of the nine system calls of a proxied request. A read that
// left neither bytes nor the end of the stream behind emptied the socket: anything later comes
// with a readiness event of its own (epoll is edge-triggered here), which makes the loop try
// again, so waiting at once after such a read loses nothing. A short read alone does not show
// it: a peer's last bytes and its close often come together, and the read that takes the bytes
// leaves the close, whose event has passed. So the read asks the system what it left, which
// sockets set up by `reportWhatReadsLeave` tell; on others it claims nothing, as before.

#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/config.hpp>

namespace tamso::http {

// One buffer, as the sequence of one that Asio's receive takes.
class DrainAwareBuffer {
 public:
  using value_type = boost::asio::mutable_buffer;
  using const_iterator = const value_type*;

  explicit DrainAwareBuffer(value_type buffer) : buffer_(buffer) {}

  [[nodiscard]] const_iterator begin() const { return &buffer_; }
  [[nodiscard]] const_iterator end() const { return &buffer_ + 1; }
  [[nodiscard]] const value_type& buffer() const { return buffer_; }

 private:
  value_type buffer_;
};

}  // namespace tamso::http

#if defined(BOOST_ASIO_HAS_EPOLL)
#include <boost/asio/detail/reactive_socket_recv_op.hpp>
#include <cerrno>

#include "platform/socket_steps_linux.hpp"

namespace boost::asio::detail {

// The receive operation of the epoll event loop for this buffer: Asio's own read, but one that
// emptied the socket says so.
template <>
class reactive_socket_recv_op_base<tamso::http::DrainAwareBuffer> : public reactor_op {
 public:
  reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                               socket_ops::state_type state, const tamso::http::DrainAwareBuffer& buffers,
                               socket_base::message_flags flags, func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_recv_op_base::performRead, complete_func),
        socket_(socket),
        state_(state),
        buffer_(buffers.buffer()),
        flags_(flags) {}

  // As Asio's read: not done while nothing is there, the end of a stream as `eof`, and the
  // socket counted as empty after a read of 0 bytes or a failure.
  static status performRead(reactor_op* base) {
    auto* self = static_cast<reactive_socket_recv_op_base*>(base);
    const bool stream = (self->state_ & socket_ops::stream_oriented) != 0;
    for (;;) {
      tamso::Receipt got = tamso::receiveOnce(self->socket_, self->buffer_.data(), self->buffer_.size(), self->flags_);
      if (got.bytes > 0) {
        self->bytes_transferred_ = static_cast<std::size_t>(got.bytes);
        return got.emptied ? done_and_exhausted : done;
      }
      if (got.bytes < 0) {
        if (got.error == EINTR) continue;
        if (got.error == EAGAIN || got.error == EWOULDBLOCK) return not_done;
        self->ec_ = boost::system::error_code(got.error, boost::asio::error::get_system_category());
      } else if (stream) {
        self->ec_ = boost::asio::error::eof;
      }
      self->bytes_transferred_ = 0;
      return stream ? done_and_exhausted : done;
    }
  }

 private:
  socket_type socket_;
  socket_ops::state_type state_;
  mutable_buffer buffer_;
  socket_base::message_flags flags_;
};

}  // namespace boost::asio::detail
#endif
