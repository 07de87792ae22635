// The transport-neutral request and response the listeners' handlers see: the same shapes
// for HTTP/1.1 and HTTP/2, with request bodies read on demand and response bodies streamed.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace quorvel::gateway {

struct HttpHeader {
  std::string name;
  std::string value;
};

// The first header named `name` (ASCII case-insensitive), or null.
const HttpHeader* find_header(const std::vector<HttpHeader>& headers, std::string_view name);

enum class BodyReadError : std::uint8_t {
  too_large,         // more than the cap
  budget_exhausted,  // the process-wide budget for buffered bodies is spent
  failed,            // the client stream failed or was reset
};

struct BodyReadFailure {
  BodyReadError kind = BodyReadError::failed;
  std::string text;
};

// A request body held in memory with its share of the process-wide budget for buffered
// bodies; the share is given back when the value goes away.
struct BufferedBody {
  std::string bytes;
  std::shared_ptr<void> budget_share;
};

class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // The whole body, at most `cap` bytes.
  virtual boost::asio::awaitable<std::expected<BufferedBody, BodyReadFailure>> read_all(std::size_t cap) = 0;
};

// A response body produced piece by piece. `next` yields the next piece, nothing at the end,
// or an error text that aborts the response (HTTP/1: the connection; HTTP/2: the stream).
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() = 0;

  // The rest of the body as a span of an open file, for a transport that can send it straight
  // from the file (plain HTTP/1.1) instead of calling `next`; nothing for other bodies.
  struct FileSpan {
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  virtual std::optional<FileSpan> file_span() const { return std::nullopt; }
  // Awaited before each `n` bytes of the span are sent from the file (pacing).
  virtual boost::asio::awaitable<void> before_file_send(std::uint64_t n) {
    (void)n;
    co_return;
  }

  // The whole rest of the body when all of it has arrived already, taken from the stream
  // (`next` then yields the end), so that a transport can send it with its head in one
  // write; nothing while more is to come, and then `next` yields what was looked at first.
  virtual std::optional<std::string> take_if_complete() { return std::nullopt; }

  // A piece `next` yielded, handed back by a transport that has written it, so that the
  // stream can fill its storage again instead of allocating the next piece afresh.
  virtual void reuse(std::string&& piece) { (void)piece; }
};

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<HttpHeader> headers;
  std::shared_ptr<RequestBody> body;  // never null

  const HttpHeader* header(std::string_view name) const { return find_header(headers, name); }
  // The target without its query; "/" when empty.
  std::string_view path() const;
};

struct HttpResponse {
  unsigned status = 200;
  std::vector<HttpHeader> headers;
  std::string body;                    // used when `stream` is null: a fixed-length body
  std::unique_ptr<BodyStream> stream;  // a streamed body
  // With a stream: its exact length when known (sent as Content-Length; a stream that ends
  // early or late aborts the response), else the body is framed by the transport.
  std::optional<std::uint64_t> stream_length;
};

using HttpHandler = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest)>;

}  // namespace quorvel::gateway
