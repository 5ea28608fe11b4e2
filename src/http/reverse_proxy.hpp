#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "http/exchange.hpp"

namespace tamso::http {

// Forwards the exchange's request to the back end on 127.0.0.1:`port` and relays its answer,
// both bodies streamed in bounded pieces: each piece is written before the next is read, so a
// slow side slows the other instead of filling memory. The Host header is kept; Forwarded and
// X-Forwarded-* are replaced by our own. Headers the handler set come before the back end's.
// Answers 502 when the back end cannot be reached or fails before its header arrived.
boost::asio::awaitable<void> forwardRequest(Exchange& exchange, int port);

// Lets go of this thread's kept-alive connections to back ends that have closed them, sent
// something on them, or kept them past their use. Each I/O thread runs it now and then, so that
// no closed connection is held until the next request.
void releaseIdleUpstreams();

}  // namespace tamso::http
