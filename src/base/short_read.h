// Reads that tell Asio's epoll reactor when they have emptied their socket or
// pipe. Included after Asio, by the one file that does the server's I/O.
//
// The reactor tries a read at once, before it waits for readiness, unless it
// knows the descriptor to be empty; it learns that from a read that reports
// it has exhausted the descriptor, and forgets it at the next readiness
// event, under the same lock. Asio's own reads report it only at the end of
// the stream, so every request and every engine reply was followed by a read
// that found nothing (EAGAIN). A read that comes back shorter than its
// buffer has emptied a stream socket or a pipe for the moment (epoll(7)),
// and bytes that arrive after it raise a new edge; the reads here report
// exactly that, so the next one waits for the edge instead of trying.
//
// Only reads given a ShortReadBuffer behave so: Asio's read operations are
// specialised for that buffer type. The specialisations mirror the members
// of Boost 1.81's operations; with another Boost or reactor ShortReadBuffer
// is an ordinary buffer and the reads are Asio's own.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/version.hpp>

namespace korvo {

struct ShortReadBuffer : boost::asio::mutable_buffer {
  explicit ShortReadBuffer(boost::asio::mutable_buffer b) : boost::asio::mutable_buffer(b) {}
};

}  // namespace korvo

#if BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define KORVO_SHORT_READS_REPORTED 1

#include <boost/asio/detail/descriptor_ops.hpp>
#include <boost/asio/detail/descriptor_read_op.hpp>
#include <boost/asio/detail/reactive_socket_recv_op.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>

namespace boost::asio::detail {

// A socket's receive.
template <>
class reactive_socket_recv_op_base<korvo::ShortReadBuffer> : public reactor_op {
 public:
  reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                               socket_ops::state_type state, const korvo::ShortReadBuffer& buffer,
                               socket_base::message_flags flags, func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
        socket_(socket),
        state_(state),
        buffer_(buffer),
        flags_(flags) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    const bool stream = (o->state_ & socket_ops::stream_oriented) != 0;
    if (!socket_ops::non_blocking_recv1(o->socket_, o->buffer_.data(), o->buffer_.size(), o->flags_, stream,
                                        o->ec_, o->bytes_transferred_)) {
      return not_done;
    }
    // Short, or the end, or an error: nothing is left to try at once.
    return stream && o->bytes_transferred_ < o->buffer_.size() ? done_and_exhausted : done;
  }

 private:
  socket_type socket_;
  socket_ops::state_type state_;
  korvo::ShortReadBuffer buffer_;
  socket_base::message_flags flags_;
};

// A descriptor's read (a pipe).
template <>
class descriptor_read_op_base<korvo::ShortReadBuffer> : public reactor_op {
 public:
  descriptor_read_op_base(const boost::system::error_code& success_ec, int descriptor,
                          const korvo::ShortReadBuffer& buffer, func_type complete_func)
      : reactor_op(success_ec, &descriptor_read_op_base::do_perform, complete_func),
        descriptor_(descriptor),
        buffer_(buffer) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<descriptor_read_op_base*>(base);
    if (!descriptor_ops::non_blocking_read1(o->descriptor_, o->buffer_.data(), o->buffer_.size(), o->ec_,
                                            o->bytes_transferred_)) {
      return not_done;
    }
    return o->bytes_transferred_ < o->buffer_.size() ? done_and_exhausted : done;
  }

 private:
  int descriptor_;
  korvo::ShortReadBuffer buffer_;
};

}  // namespace boost::asio::detail

#endif
