// HTTP/1.1 exchanges with the Docker engine over its Unix socket. Idle keep-alive
// connections go back to a small pool shared by every copy of a client; a pooled connection
// the engine closed meanwhile is detected on the next write or head read and the request is
// sent once more on a fresh connection.
#include "docker/docker_client.hpp"

#include <sys/stat.h>

#include <array>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "base/async_time.hpp"
#include "core/config.hpp"

namespace quorvel::docker {

namespace beast = boost::beast;
namespace http = beast::http;
using Local = asio::local::stream_protocol;

namespace {

// With as_tuple each awaited operation returns its error code as the first tuple element instead
// of throwing, so cancellation arrives as an ordinary code too and has to be checked for
// separately after each await.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// Limits idle connections in one client's pool, across all runtimes that use it. It does not limit
// how many requests run at once.
constexpr std::size_t kMaxIdleConnections = 8;
// An idle connection older than this is closed instead of reused.
constexpr std::chrono::seconds kIdleLifetime{30};
// Whole replies (listings, inspect) stay far below this; it bounds a misbehaving engine.
constexpr std::uint64_t kMaxResponseBytes = 64ull << 20;
// The error body of a refused stream is read whole, up to this.
constexpr std::size_t kMaxErrorBodyBytes = 1u << 20;
// Upper bound of one piece returned by DockerStream.
constexpr std::size_t kStreamChunkBytes = 64u << 10;

// A socket together with its read buffer. They must travel as a pair, because reading a response
// head may already have pulled body bytes into the buffer.
struct Connection {
  explicit Connection(const asio::any_io_executor& ex)
      : socket(ex), context(&asio::query(ex, asio::execution::context)) {}

  Local::socket socket;
  beast::flat_buffer buffer;
  // Not owned; take_idle compares it by address to find a connection of the calling runtime.
  asio::execution_context* context;
  std::chrono::steady_clock::time_point idle_since{};
};

}  // namespace

namespace detail {

// State behind every copy of one client. `mu` guards `idle`; `path` and `timeout` are set in the
// client's constructor and only read afterwards, so they need no lock.
struct DockerClientState {
  std::filesystem::path path;
  std::chrono::steady_clock::duration timeout;
  std::mutex mu;
  std::vector<std::unique_ptr<Connection>> idle;  // most recently used last

  // Moves out the expired connections first, then searches from the back for the most recently
  // returned one of this context. Returns null when there is none, and the caller then connects
  // afresh.
  std::unique_ptr<Connection> take_idle(asio::execution_context* context) {
    const auto now = std::chrono::steady_clock::now();
    std::unique_ptr<Connection> found;
    std::vector<std::unique_ptr<Connection>> expired;
    {
      std::lock_guard lock(mu);
      for (auto it = idle.begin(); it != idle.end();) {
        // Strictly greater: a connection idle for exactly 30 s may still be reused.
        if (now - (*it)->idle_since > kIdleLifetime) {
          expired.push_back(std::move(*it));
          it = idle.erase(it);
        } else {
          ++it;
        }
      }
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        // A socket stays bound to the io_context it was created on, so a task of another runtime
        // must not pick it up.
        if ((*it)->context == context) {
          found = std::move(*it);
          // A reverse iterator's base() is one past the element it denotes, so the next one's
          // base() is the element itself. With three entries, rbegin() denotes index 2 while its
          // base() is end(); std::next(it).base() is index 2. The loop must stop here because
          // erase invalidates its iterators.
          idle.erase(std::next(it).base());
          break;
        }
      }
    }
    return found;  // expired ones close here, outside the lock
  }

  // Takes ownership of a connection whose reply has been read completely. With 8 already idle, the
  // one at the front makes room, so the pool stays at 8.
  void give_back(std::unique_ptr<Connection> conn) {
    conn->idle_since = std::chrono::steady_clock::now();
    // Declared before the lock so that it is destroyed after it: the evicted socket closes with
    // the mutex already released.
    std::unique_ptr<Connection> evicted;
    std::lock_guard lock(mu);
    if (idle.size() >= kMaxIdleConnections) {
      evicted = std::move(idle.front());
      idle.erase(idle.begin());
    }
    idle.push_back(std::move(conn));
  }
};

}  // namespace detail

namespace {

using State = detail::DockerClientState;

// Whole seconds print as seconds and the rest as milliseconds: 120000 ms gives "120 s", 1500 ms
// gives "1500 ms". Anything below a millisecond is cut off.
std::string duration_text(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d);
  if (ms.count() % 1000 == 0) return fmt::format("{} s", ms.count() / 1000);
  return fmt::format("{} ms", ms.count());
}

// The detail begins with the path because DockerError::message() puts "at " directly before it.
DockerError connect_error(const std::filesystem::path& path, const boost::system::error_code& ec) {
  return DockerError{DockerError::Kind::Connect, 0, path.string() + ": " + ec.message()};
}

DockerError io_error(const boost::system::error_code& ec) {
  // Both codes mean the engine closed too early, before any reply byte or in the middle of the
  // reply, so they share one text.
  if (ec == http::error::end_of_stream || ec == http::error::partial_message)
    return DockerError{DockerError::Kind::Io, 0, "connection closed before the reply was complete"};
  return DockerError{DockerError::Kind::Io, 0, ec.message()};
}

DockerError timeout_error(std::chrono::steady_clock::duration timeout) {
  return DockerError{DockerError::Kind::Timeout, 0, "no complete answer within " + duration_text(timeout)};
}

// `op` bounded by the client's time-out, which it fails with when it takes longer.
template <class T>
asio::awaitable<DockerResult<T>> within_timeout(std::chrono::steady_clock::duration timeout,
                                                asio::awaitable<DockerResult<T>> op) {
  // Two layers of result: the outer one is empty when the deadline passed, the inner one is the
  // operation's own success or error and goes through unchanged.
  auto result = co_await base::with_deadline(timeout, std::move(op));
  if (!result) co_return std::unexpected(timeout_error(timeout));
  co_return std::move(*result);
}

// The engine's own words for a refused request: the "message" of its JSON error body, else
// the body's text, else the status's reason phrase.
std::string engine_message(unsigned status, std::string_view body) {
  // A body that is not a JSON object, or whose "message" is not a string, falls through to the
  // plain text below.
  if (auto doc = base::json::parse(body); doc && doc->is_object()) {
    for (const auto& [key, value] : doc->items())
      if (key == "message" && value.is_string()) return value.get<std::string>();
  }
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r' || body.back() == ' ')) body.remove_suffix(1);
  // Capped at 4096 bytes so that a large error page does not end up in a message.
  if (!body.empty()) return std::string(body.substr(0, 4096));
  // An empty body with status 404 gives "Not Found".
  return std::string(http::obsolete_reason(http::int_to_status(status)));
}

DockerError status_error(unsigned status, std::string_view body) {
  return DockerError{DockerError::Kind::Status, static_cast<std::uint16_t>(status), engine_message(status, body)};
}

// Redirects and 304 count as failures too, so a caller that accepts 304 has to look at the error's
// status.
bool is_success(unsigned status) { return status >= 200 && status <= 299; }

DockerRequest get_request(std::string path) {
  DockerRequest r;
  r.path = std::move(path);
  return r;
}

// A pooled connection that the engine had closed fails like this before any reply byte.
bool is_stale_connection_error(const boost::system::error_code& ec) {
  // end_of_stream is what the head read reports when the connection closes before the first byte.
  // A head cut off midway gives partial_message, which is not listed, so that request is not sent
  // again.
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::connection_aborted;
}

// An operation that returned because the caller was cancelled (its deadline, an abort)
// must end the coroutine, not turn into an error value the caller would take as the answer.
void throw_if_cancelled(const asio::cancellation_state& cs) {
  // Call this after each await and before looking at the operation's error code; otherwise
  // operation_aborted would be reported as an Io or Connect error.
  if (cs.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

http::request<http::string_body> build_request(const DockerRequest& r) {
  http::request<http::string_body> req;
  req.method_string(r.method);
  // The path "/_ping" gives a target that begins with "/v1.45/_ping".
  req.target(fmt::format("/v{}{}{}", kDockerApiVersion, r.path, encode_query(r.query)));
  // 11 is HTTP/1.1, where connections stay open by default; pooling relies on that.
  req.version(11);
  // HTTP/1.1 requires a Host header, and a Unix socket has no host name to put there, so a fixed
  // word is sent.
  req.set(http::field::host, "docker");
  req.set(http::field::user_agent, "gpu-quorvel-worker");
  if (r.registry_auth) req.set("X-Registry-Auth", *r.registry_auth);
  if (r.body) {
    req.set(http::field::content_type, "application/json");
    req.body() = *r.body;
  }
  // Derives Content-Length from the body, so it has to come after the body is set. A POST without
  // a body gets a length of 0.
  req.prepare_payload();
  return req;
}

// Connects (or reuses a pooled connection), writes the request and reads the response head
// into a fresh `parser`.
template <class Body>
asio::awaitable<DockerResult<std::unique_ptr<Connection>>> send_and_read_head(
    State& state, const http::request<http::string_body>& req, std::optional<http::response_parser<Body>>& parser,
    std::optional<std::uint64_t> body_limit) {
  const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::unique_ptr<Connection> conn = state.take_idle(&asio::query(ex, asio::execution::context));
  // Runs at most twice. Only a pooled connection can lead to `continue`, and the second round
  // always connects afresh, so any failure there is final.
  for (;;) {
    const bool reused = conn != nullptr;
    if (!conn) {
      conn = std::make_unique<Connection>(ex);
      Local::endpoint endpoint;
      try {
        // The constructor throws when the path is too long for a Unix socket address; that becomes
        // a Connect error like any other.
        endpoint = Local::endpoint(state.path.string());
      } catch (const boost::system::system_error& e) {
        co_return std::unexpected(connect_error(state.path, e.code()));
      }
      auto [ec] = co_await conn->socket.async_connect(endpoint, kAwait);
      throw_if_cancelled(cs);
      if (ec) co_return std::unexpected(connect_error(state.path, ec));
    }
    auto [ec, written] = co_await http::async_write(conn->socket, req, kAwait);
    throw_if_cancelled(cs);
    if (!ec) {
      // A parser handles one message only, so each attempt starts with a new one. The limit is set
      // before the head is read because a Content-Length is checked against it there.
      parser.emplace();
      if (body_limit) {
        parser->body_limit(*body_limit);
      } else {
        // Without this call Beast would apply its own default limit to the body.
        parser->body_limit(boost::none);
      }
      // Body bytes that arrive with the head stay in conn->buffer, so later reads must go on with
      // this same buffer and parser.
      auto [read_ec, read] = co_await http::async_read_header(conn->socket, conn->buffer, *parser, kAwait);
      throw_if_cancelled(cs);
      if (!read_ec) co_return std::move(conn);
      ec = read_ec;
    }
    // For example, a broken pipe on a pooled connection leads to a new connection and a second
    // send, while the same error on a new connection is returned as Io.
    if (reused && is_stale_connection_error(ec)) {
      conn.reset();
      continue;
    }
    co_return std::unexpected(io_error(ec));
  }
}

// Holds the state by shared_ptr so that the pool outlives the exchange even if the last client
// copy is destroyed while it is suspended.
asio::awaitable<DockerResult<DockerResponse>> exchange(std::shared_ptr<State> state, DockerRequest request) {
  const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  const auto req = build_request(request);
  std::optional<http::response_parser<http::string_body>> parser;
  auto conn = co_await send_and_read_head(*state, req, parser, kMaxResponseBytes);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  auto [ec, read] = co_await http::async_read((*conn)->socket, (*conn)->buffer, *parser, kAwait);
  throw_if_cancelled(cs);
  if (ec) co_return std::unexpected(io_error(ec));

  auto message = parser->release();
  // Runs before the status check, so a refused request also returns its connection. Leftover bytes
  // in the buffer would be taken for the start of the next reply, so such a connection is closed
  // instead.
  if (message.keep_alive() && (*conn)->buffer.size() == 0) state->give_back(std::move(*conn));
  const unsigned status = message.result_int();
  if (!is_success(status)) co_return std::unexpected(status_error(status, message.body()));
  DockerResponse response;
  response.status = status;
  response.content_type = std::string(message[http::field::content_type]);
  response.body = std::move(message.body());
  co_return response;
}

}  // namespace

// ---- DockerStream ----

struct DockerStream::Impl {
  // Never goes back to the pool; it closes together with the stream.
  std::unique_ptr<Connection> conn;
  // buffer_body writes into memory supplied before each read, which allows the body to be taken
  // piece by piece.
  std::optional<http::response_parser<http::buffer_body>> parser;
  unsigned status = 0;
  std::string content_type;
  std::unique_ptr<std::array<char, kStreamChunkBytes>> chunk = std::make_unique<std::array<char, kStreamChunkBytes>>();
  // Set at the end of the body and after a read error, so an error is reported once and later
  // calls return nullopt.
  bool ended = false;

  // The next piece of body; empty optional at its end.
  asio::awaitable<DockerResult<std::optional<std::string>>> next() {
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    // A read can consume chunk framing without yielding body bytes, so it repeats until there is
    // data, an error or the end.
    while (!ended) {
      // Checked before reading because a reply with an empty body is already complete after its
      // head.
      if (parser->is_done()) {
        ended = true;
        break;
      }
      auto& body = parser->get().body();
      // The parser moves both fields forward as it writes, so they are set again for each read.
      body.data = chunk->data();
      body.size = chunk->size();
      auto [ec, read] = co_await http::async_read_some(conn->socket, conn->buffer, *parser, kAwait);
      throw_if_cancelled(cs);
      // need_buffer only says that the chunk is full; the rest comes with the next call.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        ended = true;
        co_return std::unexpected(io_error(ec));
      }
      // After the read, body().size is the space left: 65536 minus 65000 left means 536 bytes
      // arrived.
      const std::size_t got = chunk->size() - parser->get().body().size;
      if (got > 0) co_return std::optional<std::string>(std::string(chunk->data(), got));
    }
    co_return std::optional<std::string>();
  }
};

// The special members are defined here because Impl is an incomplete type in the header.
DockerStream::DockerStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DockerStream::DockerStream(DockerStream&&) noexcept = default;
DockerStream& DockerStream::operator=(DockerStream&&) noexcept = default;
DockerStream::~DockerStream() = default;

// This and content_type() need a stream that has not been moved from; read_some() reports the end
// for one that has.
unsigned DockerStream::status() const { return impl_->status; }
const std::string& DockerStream::content_type() const { return impl_->content_type; }

// The stream must stay alive until the read finishes, and reads must not overlap, since they share
// one parser and one chunk.
asio::awaitable<DockerResult<std::optional<std::string>>> DockerStream::read_some() {
  if (!impl_) co_return std::optional<std::string>();
  co_return co_await impl_->next();
}

namespace {

asio::awaitable<DockerResult<DockerStream>> open(std::shared_ptr<State> state, DockerRequest request) {
  const auto req = build_request(request);
  auto impl = std::make_unique<DockerStream::Impl>();
  // A follow stream has no natural end, so its body has no size limit either.
  auto conn = co_await send_and_read_head(*state, req, impl->parser, std::nullopt);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  impl->conn = std::move(*conn);
  impl->status = impl->parser->get().result_int();
  impl->content_type = std::string(impl->parser->get()[http::field::content_type]);
  if (!is_success(impl->status)) {
    std::string body;
    // The size is checked before each piece, so the body can exceed 1 MiB by less than one 64 KiB
    // piece.
    while (body.size() < kMaxErrorBodyBytes) {
      auto piece = co_await impl->next();
      // A read error only ends the loop: the status is already known and is reported with whatever
      // text arrived.
      if (!piece || !*piece) break;
      body += **piece;
    }
    co_return std::unexpected(status_error(impl->status, body));
  }
  co_return DockerStream(std::move(impl));
}

}  // namespace

// ---- DockerClient ----

DockerClient::DockerClient(std::filesystem::path socket_path, std::chrono::steady_clock::duration timeout)
    : state_(std::make_shared<State>()) {
  state_->path = std::move(socket_path);
  state_->timeout = timeout;
}

const std::filesystem::path& DockerClient::socket_path() const { return state_->path; }
std::chrono::steady_clock::duration DockerClient::timeout() const { return state_->timeout; }

asio::awaitable<DockerResult<DockerResponse>> DockerClient::request(DockerRequest request) const {
  // Not a coroutine itself: the state is copied into the exchange, so the returned awaitable does
  // not depend on this client object.
  return within_timeout(state_->timeout, exchange(state_, std::move(request)));
}

asio::awaitable<DockerResult<base::json::Json>> DockerClient::request_json(DockerRequest request) const {
  // `this->` is needed because the parameter hides the method of the same name.
  auto response = co_await this->request(std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto doc = base::json::parse(response->body);
  if (!doc) co_return std::unexpected(DockerError{DockerError::Kind::Decode, 0, std::move(doc.error())});
  co_return std::move(*doc);
}

asio::awaitable<DockerResult<DockerStream>> DockerClient::open_stream(DockerRequest request) const {
  // The time-out covers connecting, the head and, for a refused request, the error body; it is
  // over once the stream is returned.
  return within_timeout(state_->timeout, open(state_, std::move(request)));
}

asio::awaitable<DockerResult<void>> DockerClient::ping() const {
  auto response = co_await request(get_request("/_ping"));
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return DockerResult<void>{};
}

namespace {

template <class T>
DockerResult<std::vector<T>> decode_list(const base::json::Json& doc) {
  auto items = base::json::vector_of([](const base::json::Json& v) { return T::decode_json(v); })(doc);
  if (!items) return std::unexpected(DockerError{DockerError::Kind::Decode, 0, std::move(items.error())});
  return std::move(*items);
}

}  // namespace

asio::awaitable<DockerResult<std::vector<ContainerSummary>>> DockerClient::list_containers(
    ListContainersOptions options) const {
  DockerRequest req = get_request("/containers/json");
  req.query.emplace_back("all", options.all ? "true" : "false");
  req.query.emplace_back("size", options.size ? "true" : "false");
  // The filters travel as one JSON text, such as {"status":["running"]}, left raw here because
  // build_request encodes the query.
  if (!options.filters.empty()) {
    base::json::Json filters = base::json::Json::object();
    for (const auto& [key, values] : options.filters) filters[key] = values;
    req.query.emplace_back("filters", filters.dump());
  }
  auto doc = co_await request_json(std::move(req));
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  co_return decode_list<ContainerSummary>(*doc);
}

asio::awaitable<DockerResult<std::vector<ImageSummary>>> DockerClient::list_images() const {
  auto doc = co_await request_json(get_request("/images/json"));
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  co_return decode_list<ImageSummary>(*doc);
}

// ---- connect_docker ----

std::string docker_socket_path(std::optional<std::string_view> docker_host) {
  constexpr std::string_view kScheme = "unix://";
  std::string_view chosen = kDefaultDockerHost;
  if (docker_host && docker_host->starts_with(kScheme)) chosen = *docker_host;
  return std::string(chosen.substr(kScheme.size()));
}

std::expected<DockerClient, std::string> connect_docker_host(std::optional<std::string_view> docker_host) {
  const std::string path = docker_socket_path(docker_host);
  struct stat st {};
  // Only shows that something exists at the path. A file that is not a socket, or an engine that
  // is not listening, appears as a Connect error on the first request.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected("docker socket unavailable: Socket not found: " + path);
  return DockerClient(path);
}

std::expected<DockerClient, std::string> connect_docker() {
  const auto host = core::env_text("DOCKER_HOST");
  if (!host) return connect_docker_host(std::nullopt);
  return connect_docker_host(std::string_view(*host));
}

}  // namespace quorvel::docker
