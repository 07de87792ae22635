// The engine relay: plain HTTP/1.1 to the engine through Beast, the request body buffered
// under its cap, the response streamed back as the engine produces it, over kept-alive engine
// connections where the engine's answer allows.
#include "gateway/engine_relay.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "base/ascii.hpp"
#include "base/name_lookup.hpp"
#include "core/gateway_stream_gate.hpp"
#include "docker/engine_route_table.hpp"
#include "gateway/data_gateway.hpp"
#include "gateway/engine_pool.hpp"
#include "gateway/field_arena.hpp"
#include "gateway/gateway_error.hpp"
#include "gateway/grant.hpp"
#include "gateway/traffic.hpp"
#include "gateway/wire.hpp"

namespace quorvel::gateway {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::size_t kRelayChunk = 64 * 1024;

HttpResponse error(GatewayError::Kind kind) { return gateway_error_response(GatewayError::of(kind)); }

struct Upstream {
  explicit Upstream(tcp::socket s)
      : socket(std::move(s)), parser(std::piecewise_construct, std::make_tuple(), std::make_tuple(fields.allocator())) {}
  tcp::socket socket;
  beast::flat_buffer buffer;
  // Declared before the parser, which allocates from it.
  FieldArena fields;
  http::response_parser<http::buffer_body, FieldAllocator> parser;
};

// Only a complete HTTP/1.1 keep-alive answer whose end its own framing marks leaves the
// connection in a state a next request can use.
bool answer_keeps_connection(const Upstream& upstream) {
  const auto& head = upstream.parser.get();
  return head.version() == 11 && upstream.parser.keep_alive() && head.result_int() >= 200 &&
         head.result() != http::status::switching_protocols;
}

class RelayBody final : public BodyStream {
 public:
  RelayBody(std::unique_ptr<Upstream> upstream, EnginePool& pool, EngineKey key, core::EngineStreamTicket stream_ticket,
            InferenceTicket inference)
      : upstream_(std::move(upstream)),
        pool_(&pool),
        key_(std::move(key)),
        keeps_connection_(answer_keeps_connection(*upstream_)),
        stream_ticket_(std::move(stream_ticket)),
        inference_(std::move(inference)) {
    settle();
  }

  asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() override {
    if (!held_.empty()) co_return std::optional<std::string>(std::exchange(held_, {}));
    if (failure_) co_return std::unexpected(*failure_);
    // Only answers that stream need the chunk.
    if (!chunk_) chunk_ = std::make_unique_for_overwrite<char[]>(kRelayChunk);
    while (upstream_) {
      auto& parser = upstream_->parser;
      parser.get().body().data = chunk_.get();
      parser.get().body().size = kRelayChunk;
      error_code ec;
      co_await http::async_read_some(upstream_->socket, upstream_->buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        upstream_.reset();
        co_return std::unexpected(ec.message());
      }
      const std::size_t n = kRelayChunk - parser.get().body().size;
      settle();
      if (n > 0) co_return std::optional<std::string>(std::in_place, chunk_.get(), n);
    }
    co_return std::optional<std::string>{};
  }

  // Most answers come whole with their head: what the head's read left in the buffer is
  // parsed here without waiting for the engine.
  std::optional<std::string> take_if_complete() override {
    while (upstream_ && !failure_ && upstream_->buffer.size() > 0) {
      auto& parser = upstream_->parser;
      auto& buffer = upstream_->buffer;
      // The body parsed out of what is buffered is no longer than that: it goes straight into
      // the held text, without the streaming chunk.
      const std::size_t at = held_.size();
      const std::size_t room = buffer.size();
      held_.resize(at + room);
      parser.get().body().data = held_.data() + at;
      parser.get().body().size = room;
      error_code ec;
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      const std::size_t n = room - parser.get().body().size;
      held_.resize(at + n);
      if (ec == http::error::need_more) break;
      if (ec && ec != http::error::need_buffer) {
        failure_ = ec.message();
        upstream_.reset();
        break;
      }
      settle();
      if (used == 0 && n == 0) break;
    }
    if (failure_ || upstream_) return std::nullopt;
    return std::exchange(held_, {});
  }

 private:
  // Once the answer is complete the connection goes back to the pool at once (or is closed),
  // before the client has even been sent the last piece.
  void settle() {
    if (!upstream_ || !upstream_->parser.is_done()) return;
    // Bytes past the answer's end belong to no request of ours.
    if (keeps_connection_ && upstream_->buffer.size() == 0) pool_->give_back(key_, std::move(upstream_->socket));
    upstream_.reset();
  }

  // Null once the answer is complete or failed.
  std::unique_ptr<Upstream> upstream_;
  EnginePool* pool_;
  EngineKey key_;
  bool keeps_connection_;
  // Parsed by take_if_complete before the body was complete: yielded first.
  std::string held_;
  std::optional<std::string> failure_;
  // Filled by the parser and copied out by the length read when the answer streams: most
  // answers are far smaller than a chunk, so zeroing one per read would cost more than the
  // answer, and most come whole with their head and need none (a 64 KiB block taken and
  // freed per request also makes the allocator consolidate its free lists each time).
  std::unique_ptr<char[]> chunk_;
  // Destroyed in reverse order: the inference count goes first, then the stream's.
  core::EngineStreamTicket stream_ticket_;
  InferenceTicket inference_;
};

// Methods whose request may reach the engine twice without changing the outcome (the body is
// always held whole by then, so it can be sent again).
bool may_replay(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" || method == "PUT" ||
         method == "DELETE";
}

// A kept connection the engine had closed: it ended or was reset before one byte of an answer.
bool closed_before_answer(const error_code& ec, const Upstream& upstream) {
  if (upstream.parser.got_some() || upstream.buffer.size() > 0) return false;
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe;
}

asio::awaitable<std::expected<tcp::socket, std::string>> connect_engine(const asio::any_io_executor& executor,
                                                                        const std::string& address, std::uint16_t port,
                                                                        std::chrono::milliseconds timeout) {
  error_code ec;
  // Engine addresses are mostly IP literals: those need no lookup.
  std::vector<tcp::endpoint> endpoints;
  if (const auto literal = asio::ip::make_address(address, ec); !ec) {
    endpoints.emplace_back(literal, port);
  } else {
    ec = {};
    auto resolved = co_await base::lookup_name(address, std::to_string(port), timeout);
    if (!resolved) co_return std::unexpected(resolved.error().message());
    endpoints = std::move(*resolved);
  }
  // The stream only for its connect deadline: exchanges have none.
  beast::tcp_stream stream(executor);
  stream.expires_after(timeout);
  co_await stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  stream.expires_never();
  if (ec) co_return std::unexpected(ec.message());
  tcp::socket socket = stream.release_socket();
  error_code nodelay_error;
  socket.set_option(tcp::no_delay(true), nodelay_error);
  co_return std::move(socket);
}

// The request for the engine as it goes out, made once for every attempt, with the body's
// share of the buffered-body budget.
struct EngineRequest {
  std::string wire;
  std::shared_ptr<void> budget_share;
  bool head = false;
  bool replayable = false;

  // Once no further attempt can follow: the body no longer needs memory or a share.
  void release() {
    wire = {};
    budget_share.reset();
  }
};

// The request line and head fields as HTTP/1.1 writes them ("name: value" lines, a blank
// line), straight into the text the body then follows: no message object is built and then
// serialized for every relayed request.
class WireHead {
 public:
  WireHead(std::string& out, std::string_view method, std::string_view target) : out_(&out) {
    out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  }
  void field(std::string_view name, std::string_view value) { out_->append(name).append(": ").append(value).append("\r\n"); }
  // The two fields made of numbers, without a formatted text made for each.
  void host(std::string_view address, std::uint16_t port) {
    out_->append("Host: ").append(address).append(":");
    number(port);
  }
  void content_length(std::uint64_t length) {
    out_->append("Content-Length: ");
    number(length);
  }
  void end() { out_->append("\r\n"); }

 private:
  void number(std::uint64_t value) {
    char digits[24];
    const auto last = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out_->append(digits, last).append("\r\n");
  }

  std::string* out_;
};

// What one send takes of `wire` at once without waiting (most requests fit a socket's buffer
// whole): no asynchronous write, and no trip through the context's queue, for those.
std::size_t send_now(tcp::socket& socket, std::string_view wire, error_code& ec) {
  std::size_t sent = 0;
  while (sent < wire.size()) {
    const ssize_t n = ::send(socket.native_handle(), wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) ec.assign(errno, boost::system::system_category());
    break;
  }
  return sent;
}

asio::awaitable<error_code> send_and_read_head(Upstream& upstream, EngineRequest& request, bool last_attempt) {
  error_code ec;
  const std::size_t sent = send_now(upstream.socket, request.wire, ec);
  if (!ec && sent < request.wire.size()) {
    co_await asio::async_write(upstream.socket, asio::buffer(request.wire.data() + sent, request.wire.size() - sent),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  if (last_attempt) request.release();
  if (ec) co_return ec;
  upstream.parser.body_limit(boost::none);
  if (request.head) upstream.parser.skip(true);
  co_await http::async_read_header(upstream.socket, upstream.buffer, upstream.parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// The engine's answer head, on a kept connection when the pool has one that works, else on a
// fresh one. A kept connection found closed is given up for a fresh one only when the
// request may be sent twice: the engine may have acted on it before closing.
asio::awaitable<std::expected<std::unique_ptr<Upstream>, std::string>> engine_exchange(
    const asio::any_io_executor& executor, EnginePool& pool, const EngineKey& key, EngineRequest& request,
    std::chrono::milliseconds connect_timeout) {
  if (auto kept = pool.take(key)) {
    auto upstream = std::make_unique<Upstream>(std::move(*kept));
    const error_code ec = co_await send_and_read_head(*upstream, request, !request.replayable);
    if (!ec) co_return std::move(upstream);
    if (!request.replayable || !closed_before_answer(ec, *upstream)) co_return std::unexpected(ec.message());
  }
  auto fresh = co_await connect_engine(executor, key.address, key.port, connect_timeout);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  auto upstream = std::make_unique<Upstream>(std::move(*fresh));
  const error_code ec = co_await send_and_read_head(*upstream, request, true);
  if (ec) co_return std::unexpected(ec.message());
  co_return std::move(upstream);
}

bool authorized(const HttpRequest& request, const RelayState& state, const std::string& token) {
  const auto data_token = state.data_token.load();
  const bool data_ok = data_token && tokens_equal_ct(token, *data_token);
  bool metrics_ok = false;
  if (request.method == "GET" && request.path().ends_with("/metrics")) {
    if (const auto scrape = state.metrics_scrape_token.load()) metrics_ok = tokens_equal_ct(token, *scrape);
  }
  return data_ok || metrics_ok;
}

}  // namespace

asio::awaitable<HttpResponse> relay_router(HttpRequest request, std::shared_ptr<RelayState> state,
                                           std::optional<std::string> peer_worker_id) {
  const std::string_view path = request.path();
  if (path.starts_with("/v2/")) {
    const RegistryRoutes& routes = state->registry_routes;
    if (!routes) co_return error(GatewayError::Kind::not_found);
    co_return co_await routes(std::move(request), state, std::move(peer_worker_id));
  }
  if (path.starts_with("/files/")) co_return error(GatewayError::Kind::not_found);
  const auto token = bearer_token(request.headers);
  if (!token || !authorized(request, *state, *token)) co_return error(GatewayError::Kind::unauthorized);
  const auto target = parse_relay_target(request.target);
  if (!target) co_return error(GatewayError::Kind::not_found);
  EngineKey engine;
  {
    const auto routes = docker::read_engine_routes();
    const docker::EngineRoute* route = routes.find(target->port);
    if (route == nullptr) co_return error(GatewayError::Kind::not_found);
    engine.owner = route->owner;
    engine.address = route->address;
    engine.port = target->port;
  }
  auto& gate = core::GatewayStreamGate::process();
  if (!gate.begin_engine_stream()) co_return error(GatewayError::Kind::draining);
  core::EngineStreamTicket stream_ticket(gate);

  InferenceTicket inference;
  auto body = co_await request.body->read_all(kRelayBodyCap);
  if (!body) {
    switch (body.error().kind) {
      case BodyReadError::too_large: co_return error(GatewayError::Kind::payload_too_large);
      case BodyReadError::budget_exhausted: co_return error(GatewayError::Kind::body_budget_exhausted);
      case BodyReadError::failed:
        co_return gateway_error_response(GatewayError::bad_gateway("read request body: " + body.error().text));
    }
  }
  const bool has_body = !body->bytes.empty() || request.header("content-length") != nullptr ||
                        request.header("transfer-encoding") != nullptr;

  const auto connection_tokens = connection_header_tokens(request.headers);
  EngineRequest outgoing;
  std::size_t head_size = request.method.size() + target->tail.size() + engine.address.size() + 64;
  for (const auto& header : request.headers) head_size += header.name.size() + header.value.size() + 4;
  outgoing.wire.reserve(head_size + body->bytes.size());
  WireHead head(outgoing.wire, request.method, target->tail);
  for (const auto& header : request.headers) {
    const std::string lower = base::ascii_lowercase(header.name);
    if (is_hop_by_hop(lower, connection_tokens)) continue;
    if (lower == "host" || lower == "authorization" || lower == "content-length" || lower == "accept-encoding" ||
        lower == "expect") {
      continue;
    }
    head.field(header.name, header.value);
  }
  head.host(engine.address, target->port);
  // No Connection header: the client's (a "close", say) was dropped above, as its connection
  // is the server's business, and the engine connection stays open when the answer allows.
  if (has_body) head.content_length(body->bytes.size());
  head.end();
  outgoing.wire.append(body->bytes);
  body->bytes = {};

  outgoing.budget_share = std::move(body->budget_share);
  outgoing.head = request.method == "HEAD";
  outgoing.replayable = may_replay(request.method);

  const auto executor = co_await asio::this_coro::executor;
  EnginePool& pool = engine_pool_of(executor);
  auto exchanged = co_await engine_exchange(executor, pool, engine, outgoing, state->engine_connect_timeout);
  // The body counted against the budget until it was sent for the last time.
  outgoing.release();
  if (!exchanged) co_return gateway_error_response(GatewayError::bad_gateway(exchanged.error()));
  std::unique_ptr<Upstream> upstream = std::move(*exchanged);

  HttpResponse response;
  const auto& answer = upstream->parser.get();
  response.status = answer.result_int();
  // Only the Connection fields are needed to know which others are hop-by-hop.
  std::vector<HttpHeader> connection_fields;
  std::size_t fields = 0;
  for (const auto& field : answer) {
    ++fields;
    if (field.name() == http::field::connection) {
      connection_fields.push_back({std::string(field.name_string()), std::string(field.value())});
    }
  }
  const auto response_tokens = connection_header_tokens(connection_fields);
  response.headers.reserve(fields);
  for (const auto& field : answer) {
    const std::string lower = base::ascii_lowercase(field.name_string());
    if (is_hop_by_hop(lower, response_tokens) || lower == "content-length") continue;
    response.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  response.stream =
      std::make_unique<RelayBody>(std::move(upstream), pool, std::move(engine), std::move(stream_ticket), std::move(inference));
  co_return response;
}

}  // namespace quorvel::gateway
