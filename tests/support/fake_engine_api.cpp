/*
 * Answers HTTP requests on a Unix socket with scripted replies, in place of a Docker engine. One
 * background thread runs the accept loop and a coroutine for each connection. A request is parsed,
 * matched against the registered routes, given to the handler found and recorded; the reply is
 * then written with the delays, chunks or hang-up it asks for. The test thread adds routes and
 * reads the records while the server runs, so `mu` guards the routes, the records and the
 * connection count.
 */
#include "support/fake_engine_api.hpp"

#include <boost/asio.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace quorvel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Local = asio::local::stream_protocol;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: tolower is undefined for a negative char.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An incomplete or invalid escape is kept as it stands: "%2F" becomes "/", while "%2" and "%zz"
// pass through. A "+" is not turned into a space.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Empty pieces are kept, so "a//b" gives three and an empty text gives one. The views point into
// `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t pos = text.find(sep, start);
    out.push_back(text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

// Fills version, path, segments and query from the raw target.
void parse_target(EngineApiRequest& r) {
  std::string_view target = r.target;
  std::string_view query;
  if (const auto q = target.find('?'); q != std::string_view::npos) {
    query = target.substr(q + 1);
    target = target.substr(0, q);
  }
  // "/v1.45/containers/json" gives version "1.45" and path "/containers/json". A path such as
  // "/volumes/x" also begins with "/v", but "olumes" is not made of digits and dots, so it stays
  // whole.
  if (target.starts_with("/v")) {
    const auto end = target.find('/', 1);
    const std::string_view version = target.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
    if (!version.empty() && std::all_of(version.begin(), version.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; })) {
      r.version = std::string(version);
      target = end == std::string_view::npos ? std::string_view("/") : target.substr(end);
    }
  }
  r.path = std::string(target);
  std::string_view rest = target;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  // Decoding comes after the split, so an escaped slash stays inside its segment:
  // "/images/local%2Fbox/json" has three segments, the second being "local/box". The path above
  // keeps its escapes.
  for (const auto seg : split(rest, '/')) r.segments.push_back(percent_decode(seg));
  if (!query.empty()) {
    for (const auto pair : split(query, '&')) {
      const auto eq = pair.find('=');
      // Without a "=", eq is npos and the key is the whole pair, with an empty value.
      const std::string_view key = pair.substr(0, eq);
      const std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      r.query.emplace_back(percent_decode(key), percent_decode(value));
    }
  }
}

struct EngineRoute {
  std::string method;
  std::vector<std::string> pattern;  // segments; "{name}" captures
  EngineApiHandler handler;
};

// The pattern containers/{id}/json matches containers/abc/json with id = "abc". A capture takes
// exactly one segment, so the counts must be equal.
bool match(const EngineRoute& route, EngineApiRequest& r) {
  if (route.method != r.method || route.pattern.size() != r.segments.size()) return false;
  std::map<std::string, std::string> params;
  for (std::size_t i = 0; i < route.pattern.size(); ++i) {
    const std::string& p = route.pattern[i];
    if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
      params[p.substr(1, p.size() - 2)] = r.segments[i];
    } else if (p != r.segments[i]) {
      return false;
    }
  }
  // Stored only after a full match, so a route that fails halfway leaves no captures behind in the
  // request.
  r.params = std::move(params);
  return true;
}

std::string head_of(const EngineApiReply& reply, bool chunked) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\nApi-Version: 1.45\r\nContent-Type: {}\r\n", reply.status,
                                 std::string(http::obsolete_reason(http::int_to_status(reply.status))),
                                 reply.content_type);
  // A reply carries one of the two framings, never both, since the client finds the end of the
  // body by it.
  if (chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else {
    head += fmt::format("Content-Length: {}\r\n", reply.body.size());
  }
  head += "\r\n";
  return head;
}

// The size is in hex: 26 bytes are announced as "1a". Size 0 marks the end of a chunked body, so
// `data` should not be empty.
std::string chunk_of(std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

}  // namespace

std::optional<std::string> EngineApiRequest::query_value(std::string_view key) const {
  // The first entry wins when a key is repeated.
  for (const auto& [k, v] : query)
    if (k == key) return v;
  return std::nullopt;
}

std::optional<std::string> EngineApiRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

nlohmann::ordered_json EngineApiRequest::json() const {
  // Parsing without exceptions: a body that is empty or not JSON yields a null value, so a handler
  // on the server thread does not throw here.
  auto doc = nlohmann::ordered_json::parse(body, nullptr, false);
  return doc.is_discarded() ? nlohmann::ordered_json() : doc;
}

EngineApiReply EngineApiReply::json(unsigned status, const nlohmann::ordered_json& body) {
  EngineApiReply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

EngineApiReply EngineApiReply::text(unsigned status, std::string body) {
  EngineApiReply r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::move(body);
  return r;
}

EngineApiReply EngineApiReply::error(unsigned status, std::string message) {
  return json(status, nlohmann::ordered_json{{"message", std::move(message)}});
}

std::string docker_log_frame(std::uint8_t stream, std::string_view bytes) {
  // The header is the stream number, three zero bytes and the length with its highest byte first;
  // 300 bytes give 0, 0, 1, 44 in the last four.
  std::string out(8, '\0');
  out[0] = static_cast<char>(stream);
  const auto n = static_cast<std::uint32_t>(bytes.size());
  out[4] = static_cast<char>((n >> 24) & 0xff);
  out[5] = static_cast<char>((n >> 16) & 0xff);
  out[6] = static_cast<char>((n >> 8) & 0xff);
  out[7] = static_cast<char>(n & 0xff);
  out.append(bytes);
  return out;
}

struct FakeEngineApi::State : std::enable_shared_from_this<FakeEngineApi::State> {
  std::filesystem::path path;
  asio::io_context io;
  // Declared after `io`, which it is built on, and therefore destroyed before it.
  Local::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<EngineRoute> routes;
  std::vector<EngineApiRequest> recorded;
  std::size_t accepted = 0;

  EngineApiReply dispatch(EngineApiRequest& r) {
    EngineApiHandler handler;
    {
      std::lock_guard lock(mu);
      // Searched from the newest route back, so a test can replace an earlier answer, the built-in
      // /_ping included, by registering the same pattern again.
      for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
        if (match(*it, r)) {
          handler = it->handler;
          break;
        }
      }
    }
    // Called without the lock, so a handler may itself use on() or requests() without a deadlock.
    // It runs on the only server thread, and one that blocks holds up every connection.
    EngineApiReply reply = handler ? handler(r) : EngineApiReply::error(404, "page not found");
    {
      std::lock_guard lock(mu);
      // Recorded after the handler has run, with its captures, and also when no route matched.
      // Whoever wakes on the count knows the handler is done, but the reply may not have been sent
      // yet.
      recorded.push_back(r);
    }
    changed.notify_all();
    return reply;
  }

  asio::awaitable<void> serve(Local::socket socket) {
    // Kept across requests, because a read may already have taken in the start of the next one.
    beast::flat_buffer buffer;
    asio::steady_timer timer(socket.get_executor());
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(socket, buffer, req, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      EngineApiRequest r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      for (const auto& field : req) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      r.body = std::move(req.body());
      parse_target(r);
      EngineApiReply reply = dispatch(r);

      // A timer instead of a sleep, so the other connections on this thread go on being served.
      if (reply.delay.count() > 0) {
        timer.expires_after(reply.delay);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      // Returning destroys the socket: the client sees the connection close without a byte of
      // reply, though the request has been recorded.
      if (reply.drop) co_return;
      // A reply held open has no known length, so it must be chunked even when it lists no chunks.
      const bool chunked = !reply.chunks.empty() || reply.keep_open;
      std::string out = head_of(reply, chunked);
      if (!chunked) {
        out += reply.body;
      } else if (!reply.body.empty()) {
        out += chunk_of(reply.body);
      }
      auto [wec, w] = co_await asio::async_write(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
      for (const auto& chunk : reply.chunks) {
        if (reply.chunk_interval.count() > 0) {
          timer.expires_after(reply.chunk_interval);
          co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        // A named string, because the buffer only refers to it and it must live until the write is
        // complete.
        const std::string framed = chunk_of(chunk);
        auto [cec, c] = co_await asio::async_write(socket, asio::buffer(framed), asio::as_tuple(asio::use_awaitable));
        if (cec) co_return;
      }
      if (reply.keep_open) {
        // Held until the client hangs up (or the server stops).
        char sink[256];
        for (;;) {
          // Reading is how the hang-up gets noticed; bytes that do arrive are thrown away. The
          // loop is left only by an error, so the closing chunk below is never sent for such a
          // reply.
          auto [rec, got] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
          if (rec) co_return;
        }
      }
      if (chunked) {
        auto [eec, e] = co_await asio::async_write(socket, asio::buffer(std::string_view("0\r\n\r\n")),
                                                   asio::as_tuple(asio::use_awaitable));
        if (eec) co_return;
      }
      if (reply.hang_up_after || !req.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        // Only a cancelled or closed acceptor ends the loop; after another error it accepts again.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        continue;
      }
      {
        std::lock_guard lock(mu);
        ++accepted;
      }
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

FakeEngineApi::FakeEngineApi(std::filesystem::path socket_path) : state_(std::make_shared<State>()) {
  state_->path = std::move(socket_path);
  std::error_code ec;
  // A socket file left by an earlier run would make bind fail with the address in use; a missing
  // file is no error here.
  std::filesystem::remove(state_->path, ec);
  const Local::endpoint endpoint(state_->path.string());
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.bind(endpoint);
  // Listening starts before the constructor returns, so a client can connect at once and waits in
  // the backlog until the thread accepts it.
  state_->acceptor.listen();
  on("GET", "/_ping", [](const EngineApiRequest&) { return EngineApiReply::text(200, "OK"); });
  // Spawned before the thread starts, since run() returns at once when it has no work.
  asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
  state_->thread = std::thread([state = state_] { state->io.run(); });
}

FakeEngineApi::~FakeEngineApi() {
  // stop() makes run() return without waiting for open connections, even those held open, so the
  // join waits at most for a handler that is running now.
  state_->io.stop();
  state_->thread.join();
  std::error_code ec;
  std::filesystem::remove(state_->path, ec);
}

const std::filesystem::path& FakeEngineApi::socket_path() const { return state_->path; }
std::string FakeEngineApi::docker_host() const { return "unix://" + state_->path.string(); }

void FakeEngineApi::on(std::string method, std::string pattern, EngineApiHandler handler) {
  EngineRoute route{std::move(method), {}, std::move(handler)};
  std::string_view rest = pattern;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  // The pattern is not percent-decoded, so it is compared with decoded request segments and must
  // be written in plain text. The pieces are copied, since `pattern` ends with this call.
  for (const auto seg : split(rest, '/')) route.pattern.emplace_back(seg);
  std::lock_guard lock(state_->mu);
  state_->routes.push_back(std::move(route));
}

std::vector<EngineApiRequest> FakeEngineApi::requests() const {
  std::lock_guard lock(state_->mu);
  // A copy made under the lock, which later requests do not change.
  return state_->recorded;
}

std::size_t FakeEngineApi::connections_accepted() const {
  std::lock_guard lock(state_->mu);
  return state_->accepted;
}

bool FakeEngineApi::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // The count covers what is already recorded, so the call returns at once if enough has come in,
  // and false if the time runs out first.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->recorded.size() >= count; });
}

void FakeEngineApi::clear_requests() {
  std::lock_guard lock(state_->mu);
  // wait_for_requests counts from zero again after this; the number of accepted connections is
  // left as it is.
  state_->recorded.clear();
}

}  // namespace quorvel::testing
