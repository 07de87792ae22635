// A message with its whole body as one buffer: one write, and over TLS one record, instead of
// one for the head and one per piece. The relay's request to an engine and the HTTP/1.1
// server's buffered answers go out this way.
#pragma once

#include <string>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>

namespace quorvel::gateway {

template <bool IsRequest>
std::string serialized(boost::beast::http::message<IsRequest, boost::beast::http::string_body>& message) {
  namespace beast = boost::beast;
  std::string wire;
  beast::http::serializer<IsRequest, beast::http::string_body> serializer{message};
  beast::error_code ec;
  while (!ec && !serializer.is_done()) {
    serializer.next(ec, [&](beast::error_code&, const auto& buffers) {
      for (const auto piece : beast::buffers_range_ref(buffers)) wire.append(static_cast<const char*>(piece.data()), piece.size());
      serializer.consume(beast::buffer_bytes(buffers));
    });
  }
  return wire;
}

}  // namespace quorvel::gateway
