// The engine relay: plain HTTP/1.1 to the engine through Beast, the request body buffered
// under its cap, the response streamed back as the engine produces it.
#include "gateway/engine_relay.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "core/gateway_stream_gate.hpp"
#include "docker/engine_route_table.hpp"
#include "gateway/data_gateway.hpp"
#include "gateway/gateway_error.hpp"
#include "gateway/grant.hpp"
#include "gateway/traffic.hpp"
#include "gateway/wire.hpp"

namespace quorvel::gateway {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::size_t kRelayChunk = 64 * 1024;

HttpResponse error(GatewayError::Kind kind) { return gateway_error_response(GatewayError::of(kind)); }

struct Upstream {
  explicit Upstream(const asio::any_io_executor& executor) : stream(executor) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
};

class RelayBody final : public BodyStream {
 public:
  RelayBody(std::unique_ptr<Upstream> upstream, core::EngineStreamTicket stream_ticket, InferenceTicket inference)
      : upstream_(std::move(upstream)), stream_ticket_(std::move(stream_ticket)), inference_(std::move(inference)) {}

  asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() override {
    if (!held_.empty()) co_return std::optional<std::string>(std::exchange(held_, {}));
    if (failure_) co_return std::unexpected(*failure_);
    auto& parser = upstream_->parser;
    while (!parser.is_done()) {
      parser.get().body().data = chunk_.get();
      parser.get().body().size = kRelayChunk;
      error_code ec;
      co_await http::async_read_some(upstream_->stream, upstream_->buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return std::unexpected(ec.message());
      const std::size_t n = kRelayChunk - parser.get().body().size;
      if (n > 0) co_return std::optional<std::string>(std::in_place, chunk_.get(), n);
    }
    co_return std::optional<std::string>{};
  }

  // Most answers come whole with their head: what the head's read left in the buffer is
  // parsed here without waiting for the engine.
  std::optional<std::string> take_if_complete() override {
    auto& parser = upstream_->parser;
    auto& buffer = upstream_->buffer;
    while (!failure_ && !parser.is_done() && buffer.size() > 0) {
      parser.get().body().data = chunk_.get();
      parser.get().body().size = kRelayChunk;
      error_code ec;
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      const std::size_t n = kRelayChunk - parser.get().body().size;
      held_.append(chunk_.get(), n);
      if (ec == http::error::need_more) break;
      if (ec && ec != http::error::need_buffer) failure_ = ec.message();
      if (used == 0 && n == 0) break;
    }
    if (failure_ || !parser.is_done()) return std::nullopt;
    return std::exchange(held_, {});
  }

 private:
  std::unique_ptr<Upstream> upstream_;
  // Parsed by take_if_complete before the body was complete: yielded first.
  std::string held_;
  std::optional<std::string> failure_;
  // Filled by the parser and copied out by the length read: most answers are far smaller
  // than a chunk, so zeroing one per read would cost more than the answer.
  std::unique_ptr<char[]> chunk_ = std::make_unique_for_overwrite<char[]>(kRelayChunk);
  // Destroyed in reverse order: the inference count goes first, then the stream's.
  core::EngineStreamTicket stream_ticket_;
  InferenceTicket inference_;
};

bool authorized(const HttpRequest& request, const RelayState& state, const std::string& token) {
  const auto data_token = state.data_token.load();
  const bool data_ok = data_token && tokens_equal_ct(token, *data_token);
  bool metrics_ok = false;
  if (request.method == "GET" && request.path().ends_with("/metrics")) {
    if (const auto scrape = state.metrics_scrape_token.load()) metrics_ok = tokens_equal_ct(token, *scrape);
  }
  return data_ok || metrics_ok;
}

// Installed once before the gateway serves, then only read.
std::unique_ptr<const RegistryRoutes>& registry_routes_cell() {
  static std::unique_ptr<const RegistryRoutes> cell;
  return cell;
}

const RegistryRoutes* registry_routes() { return registry_routes_cell().get(); }

}  // namespace

void install_registry_routes(RegistryRoutes routes) {
  registry_routes_cell() = routes ? std::make_unique<const RegistryRoutes>(std::move(routes)) : nullptr;
}

asio::awaitable<HttpResponse> relay_router(HttpRequest request, std::shared_ptr<RelayState> state,
                                           std::optional<std::string> peer_worker_id) {
  const std::string_view path = request.path();
  if (path.starts_with("/v2/")) {
    const RegistryRoutes* routes = registry_routes();
    if (routes == nullptr) co_return error(GatewayError::Kind::not_found);
    co_return co_await (*routes)(std::move(request), std::move(state), std::move(peer_worker_id));
  }
  if (path.starts_with("/files/")) co_return error(GatewayError::Kind::not_found);
  const auto token = bearer_token(request.headers);
  if (!token || !authorized(request, *state, *token)) co_return error(GatewayError::Kind::unauthorized);
  const auto target = parse_relay_target(request.target);
  if (!target) co_return error(GatewayError::Kind::not_found);
  std::string address;
  {
    const auto routes = docker::read_engine_routes();
    const docker::EngineRoute* route = routes.find(target->port);
    if (route == nullptr) co_return error(GatewayError::Kind::not_found);
    address = route->address;
  }
  auto& gate = core::GatewayStreamGate::process();
  if (!gate.begin_engine_stream()) co_return error(GatewayError::Kind::draining);
  core::EngineStreamTicket stream_ticket(gate);

  const auto connection_tokens = connection_header_tokens(request.headers);
  http::request<http::string_body> upstream_request;
  upstream_request.version(11);
  upstream_request.method_string(request.method);
  upstream_request.target(target->tail);
  for (const auto& header : request.headers) {
    const std::string lower = lower_ascii(header.name);
    if (is_hop_by_hop(lower, connection_tokens)) continue;
    if (lower == "host" || lower == "authorization" || lower == "content-length" || lower == "accept-encoding" ||
        lower == "expect") {
      continue;
    }
    upstream_request.insert(header.name, header.value);
  }
  upstream_request.set(http::field::host, fmt::format("{}:{}", address, target->port));
  upstream_request.keep_alive(false);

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
  upstream_request.body() = std::move(body->bytes);
  const bool has_body = !upstream_request.body().empty() || request.header("content-length") != nullptr ||
                        request.header("transfer-encoding") != nullptr;
  if (has_body) upstream_request.content_length(upstream_request.body().size());

  const auto executor = co_await asio::this_coro::executor;
  auto upstream = std::make_unique<Upstream>(executor);
  error_code ec;
  // Engine addresses are mostly IP literals: those skip the resolver, whose lookups all queue
  // on one thread of their own.
  std::vector<tcp::endpoint> endpoints;
  if (const auto literal = asio::ip::make_address(address, ec); !ec) {
    endpoints.emplace_back(literal, target->port);
  } else {
    ec = {};
    tcp::resolver resolver(executor);
    const auto resolved = co_await resolver.async_resolve(address, std::to_string(target->port),
                                                          asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return gateway_error_response(GatewayError::bad_gateway(ec.message()));
    for (const auto& entry : resolved) endpoints.push_back(entry.endpoint());
  }
  upstream->stream.expires_after(state->engine_connect_timeout);
  co_await upstream->stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  upstream->stream.expires_never();
  if (ec) co_return gateway_error_response(GatewayError::bad_gateway(ec.message()));
  error_code nodelay_error;
  upstream->stream.socket().set_option(tcp::no_delay(true), nodelay_error);
  co_await http::async_write(upstream->stream, upstream_request, asio::redirect_error(asio::use_awaitable, ec));
  upstream_request = {};
  // The body counted against the budget until now: it was held while the engine was reached.
  body->budget_share.reset();
  if (ec) co_return gateway_error_response(GatewayError::bad_gateway(ec.message()));
  upstream->parser.body_limit(boost::none);
  if (request.method == "HEAD") upstream->parser.skip(true);
  co_await http::async_read_header(upstream->stream, upstream->buffer, upstream->parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return gateway_error_response(GatewayError::bad_gateway(ec.message()));

  HttpResponse response;
  const auto& head = upstream->parser.get();
  response.status = head.result_int();
  std::vector<HttpHeader> engine_headers;
  for (const auto& field : head) engine_headers.push_back({std::string(field.name_string()), std::string(field.value())});
  const auto response_tokens = connection_header_tokens(engine_headers);
  for (auto& header : engine_headers) {
    const std::string lower = lower_ascii(header.name);
    if (is_hop_by_hop(lower, response_tokens) || lower == "content-length") continue;
    response.headers.push_back(std::move(header));
  }
  response.stream = std::make_unique<RelayBody>(std::move(upstream), std::move(stream_ticket), std::move(inference));
  co_return response;
}

}  // namespace quorvel::gateway
