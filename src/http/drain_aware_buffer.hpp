#pragma once

// A buffer for `async_receive` whose short read tells the event loop that the socket is empty.
//
// On Linux the event loop tries a receive at once before it waits, unless it knows the socket
// is empty, and it learns that only from a read of 0 bytes. Between requests every socket is
// empty by then (the answer was just sent, or the request to the back end), so each wait began
// with a receive that failed: two of the nine system calls of a proxied request. A read that
// returned less than it asked for emptied the socket: the kernel queues anything later as a new
// readiness event (epoll is edge-triggered here), which makes the loop try again, so waiting
// after such a read loses nothing. A peek leaves its bytes in the socket and keeps the old rule.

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

namespace boost::asio::detail {

// The receive operation of the epoll event loop for this buffer: the same read, with a short one
// reported as having emptied the socket.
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

  static status performRead(reactor_op* base) {
    auto* self = static_cast<reactive_socket_recv_op_base*>(base);
    const bool stream = (self->state_ & socket_ops::stream_oriented) != 0;
    if (!socket_ops::non_blocking_recv1(self->socket_, self->buffer_.data(), self->buffer_.size(), self->flags_, stream,
                                        self->ec_, self->bytes_transferred_))
      return not_done;
    const bool peek = (self->flags_ & socket_base::message_peek) != 0;
    const size_t emptyBelow = peek ? 1 : self->buffer_.size();
    return stream && self->bytes_transferred_ < emptyBelow ? done_and_exhausted : done;
  }

 private:
  socket_type socket_;
  socket_ops::state_type state_;
  mutable_buffer buffer_;
  socket_base::message_flags flags_;
};

}  // namespace boost::asio::detail
#endif
