// Test controller: Beast HTTP over Asio SSL on one I/O thread. The WebSocket side speaks
// the frame format itself instead of using Beast's stream, because a test controller must
// be able to do what a well-behaved stream never does: leave pings unanswered, stop
// reading mid-connection, and put a close frame on the wire without waiting for a reply.
#include "support/test_controller.hpp"
#include "support/openssl_error.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace quorvel::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Stream = ssl::stream<beast::tcp_stream>;
// With this token a failed operation hands its error code back as a tuple element instead of
// throwing, so a cancelled timer or a dropped peer is an ordinary value for the coroutines below
// to test.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::chrono::seconds kHandshakeTimeout{10};
constexpr std::chrono::seconds kHttpIdleTimeout{60};
constexpr std::size_t kMaxHttpBody = 64u << 20;
// Worker messages may be up to 64 MiB; anything far beyond is a fault, not a test.
constexpr std::uint64_t kMaxMessage = 128u << 20;
constexpr std::size_t kReadChunk = 64 * 1024;
// Set on the listener, so accepted sockets start with it and their window scale fits it:
// a stalled connection then holds at most about twice this much (Linux doubles it) on our
// side, instead of the tens of MiB autotuning would grow to. Shrinking the buffer of an
// established connection instead leaves its window below one loopback segment for good,
// which slows every later transfer to a crawl.
constexpr int kReceiveBuffer = 256 * 1024;

// Values are the WebSocket wire opcodes. Those from 8 upwards are control frames, which
// parse_frame relies on when it applies the stricter rules for them.
enum Opcode : std::uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// One deleter serves all three OpenSSL types: the overload is picked by the pointer's type.
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

// Returns the certificates in the order they stand in the text; text without any gives an empty
// vector, which make_context rejects for the server chain but accepts for the client CA. The
// memory BIO reads straight from `pem` without copying it.
std::vector<std::unique_ptr<X509, X509Free>> read_certs(const std::string& pem) {
  std::vector<std::unique_ptr<X509, X509Free>> out;
  std::unique_ptr<BIO, X509Free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(c);
  ERR_clear_error();  // the loop ends on a "no start line" error
  return out;
}

std::string cert_pem(X509* cert) {
  std::unique_ptr<BIO, X509Free> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  // The pointer leads into the BIO's own memory and the text has no terminator, so it is copied by
  // length before the BIO is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Builds a complete new context and throws if the chain or key is unusable. Contexts are replaced
// as a whole, never edited: each connection holds a shared pointer to the one it started with, so
// a switch affects only connections accepted afterwards.
std::shared_ptr<ssl::context> make_context(const ServerTls& server, const std::string& client_ca,
                                           ClientCertMode mode) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* raw = ctx->native_handle();
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  // Send exactly the configured chain: without this OpenSSL completes a leaf-only chain
  // from the client-CA store, which would hide the "leaf only" case from the worker.
  SSL_CTX_set_mode(raw, SSL_MODE_NO_AUTO_CHAIN);

  // The first certificate must be the leaf; the others are sent after it in the given order.
  // OpenSSL takes its own reference to each, so the owners here may free theirs at the end of the
  // function.
  auto chain = read_certs(server.chain_pem);
  if (chain.empty()) throw std::runtime_error("test controller: server chain has no certificate");
  if (SSL_CTX_use_certificate(raw, chain.front().get()) != 1)
    throw std::runtime_error("test controller: server certificate: " + openssl_error());
  for (std::size_t i = 1; i < chain.size(); ++i)
    if (SSL_CTX_add1_chain_cert(raw, chain[i].get()) != 1)
      throw std::runtime_error("test controller: chain certificate: " + openssl_error());
  std::unique_ptr<BIO, X509Free> bio(BIO_new_mem_buf(server.key_pem.data(), static_cast<int>(server.key_pem.size())));
  std::unique_ptr<EVP_PKEY, X509Free> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  // The last check compares the key with the leaf set above, so a mismatched pair fails here and
  // not in the middle of a handshake.
  if (!key || SSL_CTX_use_PrivateKey(raw, key.get()) != 1 || SSL_CTX_check_private_key(raw) != 1)
    throw std::runtime_error("test controller: server key: " + openssl_error());

  X509_STORE* store = SSL_CTX_get_cert_store(raw);
  for (auto& c : read_certs(client_ca)) X509_STORE_add_cert(store, c.get());
  // OpenSSL servers that ask for client certificates need a session id context, or a client's
  // attempt to resume a session makes the handshake fail. The length leaves out the terminating
  // zero.
  static const unsigned char kSessionContext[] = "quorvel-test-controller";
  SSL_CTX_set_session_id_context(raw, kSessionContext, sizeof kSessionContext - 1);
  // A certificate is asked for but not required: enrollment comes without one.
  ctx->set_verify_mode(ssl::verify_peer);
  // In AcceptAny mode each verification error is overridden, so an expired or foreign certificate
  // still completes the handshake. In the other modes OpenSSL's own verdict stands.
  ctx->set_verify_callback(
      [mode](bool preverified, ssl::verify_context&) { return mode == ClientCertMode::AcceptAny || preverified; });
  return ctx;
}

// Proves to the client that its key was read: SHA-1 over the key and the fixed GUID of the
// protocol, in base64.
std::string websocket_accept(std::string_view key) {
  std::string input = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr);
  // For the 20-byte digest this reserves 4 * 7 + 1 = 29 characters. EVP_EncodeBlock writes 28 and
  // a terminating zero, which the resize below cuts off.
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(len));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A server frame: never masked.
std::string encode_frame(std::uint8_t opcode, std::string_view payload) {
  std::string out;
  // The high bit is FIN: each message goes out as one unfragmented frame.
  out.push_back(static_cast<char>(0x80 | opcode));
  std::uint64_t n = payload.size();
  // The shortest length form must be used. A payload of 300 bytes gives 126, then 1 and 44 (256 +
  // 44); from 65536 bytes on, 127 is followed by eight bytes, highest first.
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xffff) {
    out.push_back(126);
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  } else {
    out.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  out.append(payload);
  return out;
}

// The code goes first in network order, so 1002 becomes 0x03 0xEA. A control frame holds at most
// 125 bytes, which leaves 123 for the reason; a longer one is cut.
std::string close_payload(std::uint16_t code, std::string_view reason) {
  std::string p;
  p.push_back(static_cast<char>(code >> 8));
  p.push_back(static_cast<char>(code & 0xff));
  p.append(reason.substr(0, 123));
  return p;
}

struct Frame {
  bool fin = false;
  std::uint8_t opcode = 0;
  std::string payload;
};

// Outcome of one parsing attempt. `frame` is filled only with kFrame and `error` only with kError;
// `needed` stays 0 until the whole length field has arrived.
struct Parse {
  enum { kNeedMore, kFrame, kError } status = kNeedMore;
  Frame frame;
  std::size_t needed = 0;  // total bytes of the frame, once known
  std::string error;
};

// Takes one client frame off the front of the buffer when it is complete.
Parse parse_frame(beast::flat_buffer& buf) {
  // Bytes are consumed only when a whole frame is present. On kNeedMore the buffer is untouched
  // and the header is simply decoded again on the next call, so no state has to survive between
  // calls.
  Parse r;
  auto data = static_cast<const unsigned char*>(buf.data().data());
  std::size_t have = buf.size();
  if (have < 2) return r;
  bool fin = (data[0] & 0x80) != 0;
  std::uint8_t opcode = data[0] & 0x0f;
  bool masked = (data[1] & 0x80) != 0;
  // Values up to 125 are the length itself; 126 and 127 announce a 2-byte or 8-byte length after
  // the first two bytes.
  std::uint64_t len = data[1] & 0x7f;
  std::size_t pos = 2;
  if (len == 126) {
    if (have < 4) return r;
    len = (std::uint64_t{data[2]} << 8) | data[3];
    pos = 4;
  } else if (len == 127) {
    if (have < 10) return r;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | data[2 + i];
    pos = 10;
  }
  auto error = [&](std::string why) {
    r.status = Parse::kError;
    r.error = std::move(why);
    return r;
  };
  // These checks need only the header, so a bad frame is refused before its body arrives, and an
  // absurd length never reaches the reader's buffer reservation.
  if ((data[0] & 0x70) != 0) return error("reserved bits set without an extension");
  if (!masked) return error("unmasked client frame");
  if (opcode >= 8 && (!fin || len > 125)) return error("fragmented or oversized control frame");
  if (len > kMaxMessage) return error("frame too large");
  // Header, 4 mask bytes and payload: a 5-byte text frame needs 2 + 4 + 5 = 11 bytes. The size
  // limit checked just above keeps this sum from overflowing.
  r.needed = pos + 4 + static_cast<std::size_t>(len);
  if (have < r.needed) return r;
  const unsigned char* mask = data + pos;
  const unsigned char* body = data + pos + 4;
  r.frame.fin = fin;
  r.frame.opcode = opcode;
  r.frame.payload.resize(static_cast<std::size_t>(len));
  // The payload is unmasked with the 4-byte key repeated along it. It is copied out before
  // consume(), which gives up the bytes `data` points to.
  for (std::size_t i = 0; i < len; ++i) r.frame.payload[i] = static_cast<char>(body[i] ^ mask[i % 4]);
  buf.consume(r.needed);
  r.status = Parse::kFrame;
  return r;
}

struct Route {
  std::string method;
  std::vector<std::string> segments;
  HttpHandler handler;
};

// Empty segments are kept: "/a/b" gives "", "a", "b" and "/a/" gives "", "a", "". A trailing slash
// therefore makes a different path, and the empty path gives one empty segment.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    out.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// A segment such as "{id}" takes whatever non-empty text stands in its place; other segments must
// be equal. `params` is written only on success, so a route that fails halfway leaves nothing
// behind for the next candidate.
bool match_route(const Route& route, std::string_view method, const std::vector<std::string>& segments,
                 std::map<std::string, std::string>& params) {
  if (route.method != method || route.segments.size() != segments.size()) return false;
  std::map<std::string, std::string> found;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string& want = route.segments[i];
    if (want.size() > 2 && want.front() == '{' && want.back() == '}') {
      if (segments[i].empty()) return false;
      found[want.substr(1, want.size() - 2)] = segments[i];
    } else if (want != segments[i]) {
      return false;
    }
  }
  params = std::move(found);
  return true;
}

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

struct ControllerConn;

// State falls into two groups. Fields under `mu` may be used from any thread; the I/O-only ones
// have no lock and are reached from test threads through on_io. The constructor's call to listen()
// is the exception, made before the I/O thread exists.
struct TestController::Impl {
  // ---- shared with the test's threads, under mu ----
  mutable std::mutex mu;
  // Shared by every wait: whoever records something notifies all, and each waiter checks its own
  // predicate again.
  mutable std::condition_variable cv;
  ServerTls server;
  std::string client_ca;
  ClientCertMode mode = ClientCertMode::Verify;
  std::shared_ptr<ssl::context> ssl_ctx;
  std::vector<Route> routes;
  // Keyed by message type. on_message copies the function out and calls it without the lock.
  std::map<std::string, std::function<std::optional<std::string>(const RecordedMessage&)>> replies;
  bool replies_on = true;
  bool answer_pings = true;
  bool recording = true;
  bool stall = false;
  // 101 lets the upgrade go ahead; another value is sent as the refusal status.
  int upgrade_status = 101;
  std::vector<HttpRequest> requests;
  std::vector<RecordedMessage> messages;
  std::vector<RecordedPing> pings;
  std::vector<ConnectionInfo> connections;
  std::vector<std::string> tls_failures;
  // 0 asks the system for a free port. listen() stores the real one, so a restart binds the same
  // port and URLs handed out earlier still work.
  std::atomic<std::uint16_t> port{0};

  // ---- I/O thread only ----
  std::shared_ptr<tcp::acceptor> acceptor;
  // Weak pointers: the coroutines own the connections, and these lists must not keep finished ones
  // alive.
  std::vector<std::weak_ptr<ControllerConn>> live;     // every accepted TCP connection
  std::vector<std::weak_ptr<ControllerConn>> sockets;  // WebSocket connections, oldest first
  bool reading_paused = false;

  std::thread thread;
  // Last member: destroyed first, so coroutine frames it still holds go before the state
  // above does.
  asio::io_context ioc;

  template <class F>
  auto on_io(F f) -> decltype(f()) {
    // A handler or reply function already runs on the I/O thread; posting and waiting from there
    // would block the very thread that has to run the task.
    if (ioc.get_executor().running_in_this_thread()) return f();
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    // Capturing the local task by reference works because get() does not return until it has run;
    // get() also rethrows what `f` threw. Do not call on_io with `mu` held: the posted work may
    // need that lock, as ControllerConn::close does.
    asio::post(ioc, [&task] { task(); });
    return result.get();
  }

  template <class P>
  bool wait(std::chrono::milliseconds timeout, P pred) const {
    // The predicate runs with `mu` held, so it may read the recorded state directly but must not
    // call a controller method that locks again. A wait on the I/O thread would hold up the events
    // it is waiting for.
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, pred);
  }

  void listen();
  void close_all();
  std::shared_ptr<ControllerConn> newest_socket();
  asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acc);
  asio::awaitable<void> serve(tcp::socket socket);
  asio::awaitable<void> serve_websocket(std::shared_ptr<ControllerConn> c, const http::request<http::string_body>& req);
  asio::awaitable<void> write_loop(std::shared_ptr<ControllerConn> c);
  asio::awaitable<void> read_loop(std::shared_ptr<ControllerConn> c);
  void on_message(const std::shared_ptr<ControllerConn>& c, std::string text);
  HttpResponse route(HttpRequest& request);
};

// One accepted TCP connection, through its TLS, HTTP and WebSocket phases. It is used on the I/O
// thread only and kept alive by the shared pointers in its coroutines.
struct ControllerConn {
  ControllerConn(TestController::Impl* owner, tcp::socket socket, std::shared_ptr<ssl::context> context)
      : impl(owner),
        ctx(std::move(context)),
        stream(beast::tcp_stream(std::move(socket)), *ctx),
        out_signal(stream.get_executor()),
        resume_signal(stream.get_executor()),
        timer(stream.get_executor()) {}

  TestController::Impl* impl;
  // Must stay declared before `stream`: members are built in this order and destroyed in reverse,
  // so the context exists for the stream's whole life.
  std::shared_ptr<ssl::context> ctx;  // the stream refers to it
  Stream stream;
  // Used for HTTP and WebSocket alike, so frame bytes that arrive together with the upgrade
  // request are still here when read_loop starts.
  beast::flat_buffer buf;
  asio::steady_timer out_signal;     // wakes the writer
  asio::steady_timer resume_signal;  // wakes a paused reader
  asio::steady_timer timer;          // answer delays and stalled handshakes
  std::deque<std::pair<std::string, bool>> out;  // encoded frames; true for a close frame
  // The 1-based position in Impl::connections; 0 until the connection becomes a WebSocket.
  std::size_t ws_id = 0;
  bool closed = false;
  // Set once the close frame has been written, not when it is queued.
  bool sent_close = false;
  bool close_after_write = false;  // a close frame was received or the connection failed


  // Only queues the frame, then cancels the timer an idle writer sleeps on. If the writer is busy
  // the cancel does nothing, and it finds the frame when it next looks at the queue.
  void send(std::uint8_t opcode, std::string_view payload) {
    if (closed) return;
    out.emplace_back(encode_frame(opcode, payload), opcode == kClose);
    out_signal.cancel();
  }

  void close() {
    if (closed) return;
    // Set before the cancels, so that each coroutine they wake sees the connection as closed and
    // leaves. It also makes repeated calls harmless, which matters because reader, writer and
    // tests may all end up here.
    closed = true;
    beast::get_lowest_layer(stream).close();
    out_signal.cancel();
    resume_signal.cancel();
    timer.cancel();
    // Only WebSocket connections have a record to mark. This takes `mu`, so close() must not be
    // called with the lock held.
    if (ws_id != 0) {
      std::lock_guard lock(impl->mu);
      impl->connections[ws_id - 1].open = false;
      impl->cv.notify_all();
    }
  }
};

// Ends TLS with close_notify before the socket closes, as a WebSocket close handshake
// expects; a peer that never answers gets two seconds.
static asio::awaitable<void> shutdown_tls(std::shared_ptr<ControllerConn> c) {
  if (!c->closed) {
    beast::get_lowest_layer(c->stream).expires_after(std::chrono::seconds(2));
    co_await c->stream.async_shutdown(kTuple);
  }
  c->close();
}

void TestController::Impl::listen() {
  auto acc = std::make_shared<tcp::acceptor>(ioc);
  tcp::endpoint ep(asio::ip::address_v4::loopback(), port.load());
  acc->open(ep.protocol());
  // Lets start() bind the same port again while connections from before stop() still linger in
  // TIME_WAIT.
  acc->set_option(asio::socket_base::reuse_address(true));
  acc->set_option(asio::socket_base::receive_buffer_size(kReceiveBuffer));
  acc->bind(ep);
  acc->listen();
  // With port 0 this is where the port chosen by the system becomes known.
  port = acc->local_endpoint().port();
  acceptor = acc;
  asio::co_spawn(ioc, accept_loop(acc), asio::detached);
}

// Drops the listener and every connection but keeps what was recorded. Resetting `acceptor` is
// what tells start() to listen again.
void TestController::Impl::close_all() {
  if (acceptor) {
    boost::system::error_code ec;
    acceptor->close(ec);
    acceptor.reset();
  }
  for (auto& w : live)
    if (auto c = w.lock()) c->close();
  live.clear();
}

// Searches from the newest backwards and skips connections that are gone or closed, so after a
// reconnect scripted frames go to the new socket.
std::shared_ptr<ControllerConn> TestController::Impl::newest_socket() {
  for (auto it = sockets.rbegin(); it != sockets.rend(); ++it)
    if (auto c = it->lock(); c && !c->closed) return c;
  return nullptr;
}

asio::awaitable<void> TestController::Impl::accept_loop(std::shared_ptr<tcp::acceptor> acc) {
  for (;;) {
    auto [ec, socket] = co_await acc->async_accept(kTuple);
    // The loop tests the acceptor it was given, not the member, which may already be a new one
    // after stop() and start(). Other accept errors concern a single connection and are passed
    // over.
    if (ec == asio::error::operation_aborted || !acc->is_open()) co_return;
    if (ec) continue;
    asio::co_spawn(ioc, serve(std::move(socket)), asio::detached);
  }
}

// Runs one connection from accept to close: handshake, then HTTP requests in turn, until the peer
// leaves, an answer ends the connection or an upgrade hands it to serve_websocket.
asio::awaitable<void> TestController::Impl::serve(tcp::socket socket) {
  std::shared_ptr<ssl::context> ctx;
  bool stalled;
  {
    // Settings are copied once per connection, so later changes by a test leave this one as it is.
    std::lock_guard lock(mu);
    ctx = ssl_ctx;
    stalled = stall;
  }
  auto c = std::make_shared<ControllerConn>(this, std::move(socket), ctx);
  std::erase_if(live, [](const std::weak_ptr<ControllerConn>& w) { return w.expired(); });
  live.push_back(c);

  // The TCP connection is accepted but the client's hello is never answered. The wait has no end
  // of its own; close() cancels it.
  if (stalled) {
    c->timer.expires_at(asio::steady_timer::time_point::max());
    co_await c->timer.async_wait(kTuple);
    c->close();
    co_return;
  }

  beast::get_lowest_layer(c->stream).expires_after(kHandshakeTimeout);
  auto [hec] = co_await c->stream.async_handshake(ssl::stream_base::server, kTuple);
  if (hec) {
    std::string why = hec.message();
    // The handshake error alone often says only that verification failed; the verify result adds
    // the actual reason, such as an expired certificate.
    long verify = SSL_get_verify_result(c->stream.native_handle());
    if (verify != X509_V_OK) why += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
    {
      std::lock_guard lock(mu);
      tls_failures.push_back(why);
      cv.notify_all();
    }
    c->close();
    co_return;
  }
  std::string client_cert;
  // The call returns a reference of its own, which is freed here once the PEM copy is made. The
  // text stays empty when the client sent no certificate.
  if (X509* peer = SSL_get1_peer_certificate(c->stream.native_handle())) {
    client_cert = cert_pem(peer);
    X509_free(peer);
  }

  while (!c->closed) {
    http::request_parser<http::string_body> parser;
    // Beast's default limit for request bodies is 1 MiB, so larger uploads need it raised. A
    // parser handles one message, hence a new one per request.
    parser.body_limit(kMaxHttpBody);
    beast::get_lowest_layer(c->stream).expires_after(kHttpIdleTimeout);
    auto [rec, n] = co_await http::async_read(c->stream, c->buf, parser, kTuple);
    // A client that ends the connection between requests lands here too, and goes on to the
    // orderly TLS shutdown below.
    if (rec) break;
    http::request<http::string_body> req = parser.release();

    HttpRequest record;
    record.method = std::string(req.method_string());
    record.target = std::string(req.target());
    record.path = record.target.substr(0, record.target.find('?'));
    for (const auto& field : req) record.headers.emplace_back(field.name_string(), field.value());
    record.body = req.body();
    record.client_cert_pem = client_cert;

    // The request is recorded before the upgrade is judged, so refused upgrades show up in
    // requests() as well.
    if (record.path == "/ws/worker" && beast::websocket::is_upgrade(req)) {
      {
        std::lock_guard lock(mu);
        requests.push_back(record);
        cv.notify_all();
      }
      co_await serve_websocket(c, req);
      co_return;
    }

    // The handler runs before the request is recorded. When wait_for_request returns, the handler
    // has therefore finished and the path parameters are part of the record.
    HttpResponse answer = route(record);
    {
      std::lock_guard lock(mu);
      requests.push_back(record);
      cv.notify_all();
    }
    // Waiting on a timer leaves the I/O thread free for other connections. stop() cancels it,
    // which is why `closed` is checked afterwards.
    if (answer.delay.count() > 0) {
      c->timer.expires_after(answer.delay);
      co_await c->timer.async_wait(kTuple);
      if (c->closed) co_return;
    }
    // The client sees its connection close without a response.
    if (answer.drop) {
      c->close();
      co_return;
    }

    http::response<http::string_body> res{static_cast<http::status>(answer.status), req.version()};
    for (auto& [name, value] : answer.headers) res.insert(name, value);
    res.body() = std::move(answer.body);
    res.keep_alive(req.keep_alive());
    // A chunked body carries no length; otherwise prepare_payload sets Content-Length from the
    // body.
    if (answer.chunked)
      res.chunked(true);
    else
      res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(c->stream, res, kTuple);
    if (wec || !res.keep_alive()) break;
  }
  if (!c->closed) {
    beast::get_lowest_layer(c->stream).expires_after(std::chrono::seconds(2));
    co_await c->stream.async_shutdown(kTuple);
  }
  c->close();
}

// The first registered route that matches wins. The handler is copied and called after the lock is
// released, so it may use the controller's own methods; a standard exception from it becomes a 500
// answer.
HttpResponse TestController::Impl::route(HttpRequest& request) {
  HttpHandler handler;
  {
    std::lock_guard lock(mu);
    auto segments = split_path(request.path);
    for (const auto& r : routes) {
      if (match_route(r, request.method, segments, request.params)) {
        handler = r.handler;
        break;
      }
    }
  }
  if (!handler) return HttpResponse::text(404, "not found");
  try {
    return handler(request);
  } catch (const std::exception& e) {
    return HttpResponse::text(500, std::string("handler failed: ") + e.what());
  }
}

asio::awaitable<void> TestController::Impl::serve_websocket(std::shared_ptr<ControllerConn> c,
                                                            const http::request<http::string_body>& req) {
  int status;
  {
    std::lock_guard lock(mu);
    status = upgrade_status;
  }
  // Sends a plain HTTP answer and ends the connection. The lambda is a coroutine that captures by
  // reference, so it must be awaited right here, while this function's locals still exist.
  auto refuse = [&](int code, std::string body) -> asio::awaitable<void> {
    http::response<http::string_body> res{static_cast<http::status>(code), req.version()};
    res.set(http::field::content_type, "text/plain");
    res.body() = std::move(body);
    res.keep_alive(false);
    res.prepare_payload();
    co_await http::async_write(c->stream, res, kTuple);
    beast::get_lowest_layer(c->stream).expires_after(std::chrono::seconds(2));
    co_await c->stream.async_shutdown(kTuple);
    c->close();
  };
  std::string key(req[http::field::sec_websocket_key]);
  // The scripted status comes first, so a test gets its refusal whatever the request's headers or
  // certificate look like.
  if (status != 101) co_return co_await refuse(status, "upgrade refused");
  if (req[http::field::sec_websocket_version] != "13" || key.empty())
    co_return co_await refuse(400, "bad WebSocket upgrade");
  // TLS lets clients in without a certificate for enrollment, so the requirement is enforced here
  // for workers.
  X509* peer = SSL_get1_peer_certificate(c->stream.native_handle());
  if (peer == nullptr) co_return co_await refuse(401, "client certificate required");
  std::string client_cert = cert_pem(peer);
  X509_free(peer);

  // Silence is for the tests to script: no idle timeout on a WebSocket connection.
  beast::get_lowest_layer(c->stream).expires_never();
  // Known before the worker can see the answer, so a test that saw the worker connect
  // can script frames at once; the writer puts them on the wire after the answer.
  {
    std::lock_guard lock(mu);
    ConnectionInfo info;
    info.id = connections.size() + 1;
    for (const auto& field : req) info.upgrade_headers.emplace_back(field.name_string(), field.value());
    info.client_cert_pem = client_cert;
    connections.push_back(std::move(info));
    c->ws_id = connections.size();
    cv.notify_all();
  }
  sockets.push_back(c);
  // The answer goes through the writer's queue like any frame. That keeps write_loop the only one
  // writing, as a TLS stream allows one write at a time, and puts the answer ahead of every frame.
  c->out.emplace_front(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " + websocket_accept(key) + "\r\n\r\n",
      false);
  asio::co_spawn(ioc, write_loop(c), asio::detached);
  co_await read_loop(c);
  // With close_after_write set, the writer still has to send the close frame and end TLS; closing
  // here would cut it off.
  if (!c->close_after_write) c->close();
}

asio::awaitable<void> TestController::Impl::write_loop(std::shared_ptr<ControllerConn> c) {
  while (!c->closed) {
    if (c->out.empty()) {
      // No wake-up can get lost between the empty check and the wait: both happen on the I/O
      // thread without a suspension in between, and send() runs on that thread too.
      c->out_signal.expires_at(asio::steady_timer::time_point::max());
      co_await c->out_signal.async_wait(kTuple);
      continue;
    }
    // The frame is moved out first because send() may add to the queue while the write is
    // suspended. The bytes then live in this coroutine until the write is done.
    auto [bytes, is_close] = std::move(c->out.front());
    c->out.pop_front();
    auto [ec, n] = co_await asio::async_write(c->stream, asio::buffer(bytes), kTuple);
    if (ec) break;
    if (is_close) c->sent_close = true;
    // Ends TLS only once the queue is empty, so frames queued before the close frame still go out.
    if (c->close_after_write && c->out.empty()) co_return co_await shutdown_tls(c);
  }
  c->close();
}

// Reads frames, joins fragments into messages and answers control frames. It returns when the
// connection ends; who closes then depends on close_after_write.
asio::awaitable<void> TestController::Impl::read_loop(std::shared_ptr<ControllerConn> c) {
  std::string message;
  std::uint8_t message_opcode = 0;
  bool in_message = false;
  std::size_t id = c->ws_id;
  // Records the fault for the test and leaves the rest to the writer, which sends close code 1002
  // (protocol error) and shuts down. Callers must return at once, as reading does not go on after
  // it.
  auto fail = [&](std::string why) {
    {
      std::lock_guard lock(mu);
      connections[id - 1].protocol_error = why;
      cv.notify_all();
    }
    c->close_after_write = true;
    c->send(kClose, close_payload(1002, ""));
  };
  for (;;) {
    // The flag is looked at only between reads, so a read already waiting when stop_reading() is
    // called may still deliver one chunk of up to 64 KiB. After that, data piles up in the
    // kernel's buffer.
    while (reading_paused && !c->closed) {
      c->resume_signal.expires_at(asio::steady_timer::time_point::max());
      co_await c->resume_signal.async_wait(kTuple);
    }
    if (c->closed) co_return;

    Parse p = parse_frame(c->buf);
    if (p.status == Parse::kError) co_return fail(p.error);
    if (p.status == Parse::kNeedMore) {
      // Once the frame's size is known the buffer grows in a single step, instead of again and
      // again as a large message comes in.
      if (p.needed > c->buf.size()) c->buf.reserve(p.needed);
      auto [ec, n] = co_await c->stream.async_read_some(c->buf.prepare(kReadChunk), kTuple);
      if (ec) co_return;
      c->buf.commit(n);
      continue;
    }
    Frame& f = p.frame;
    switch (f.opcode) {
      case kText:
      case kBinary:
        if (in_message) co_return fail("new message inside a fragmented one");
        in_message = true;
        message_opcode = f.opcode;
        message = std::move(f.payload);
        break;
      case kContinuation:
        if (!in_message) co_return fail("continuation without a message");
        // parse_frame limits each frame; this limits the sum, which many small fragments could
        // otherwise push past it.
        if (message.size() + f.payload.size() > kMaxMessage) co_return fail("message too large");
        message += f.payload;
        break;
      // Control frames may arrive between the fragments of a message. The `continue` skips the FIN
      // handling below, which would otherwise take the ping's own FIN as the end of that message.
      case kPing: {
        bool answer;
        {
          std::lock_guard lock(mu);
          pings.push_back({id, f.payload, std::chrono::steady_clock::now()});
          answer = answer_pings;
          cv.notify_all();
        }
        if (answer) c->send(kPong, f.payload);
        continue;
      }
      case kPong:
        continue;
      case kClose: {
        // A close body is either empty or starts with a two-byte code, so a single byte cannot be
        // valid.
        if (f.payload.size() == 1) co_return fail("close frame with a one-byte body");
        std::optional<std::uint16_t> code;
        // The code is in network order: bytes 0x03 0xE8 give 1000. The casts to unsigned keep
        // bytes from 0x80 up from turning negative.
        if (f.payload.size() >= 2)
          code = static_cast<std::uint16_t>((static_cast<unsigned char>(f.payload[0]) << 8) |
                                            static_cast<unsigned char>(f.payload[1]));
        {
          std::lock_guard lock(mu);
          connections[id - 1].close_code = code;
          connections[id - 1].close_reason = f.payload.size() > 2 ? f.payload.substr(2) : std::string();
          cv.notify_all();
        }
        // When our close frame is already out, this one is the reply to it and the handshake is
        // complete. Otherwise the peer began, and the same code is sent back without the reason,
        // or an empty body if it gave none.
        if (c->sent_close) co_return co_await shutdown_tls(c);
        // Reading stops here; the writer answers and then ends TLS.
        c->close_after_write = true;
        c->send(kClose, code ? close_payload(*code, "") : std::string());
        co_return;
      }
      default:
        co_return fail("unknown opcode");
    }
    // Only text messages are passed on; binary ones are assembled and then dropped. clear() gives
    // the moved-from string a known state.
    if (f.fin) {
      in_message = false;
      if (message_opcode == kText) on_message(c, std::move(message));
      message.clear();
    }
  }
}

void TestController::Impl::on_message(const std::shared_ptr<ControllerConn>& c, std::string text) {
  RecordedMessage m;
  m.connection = c->ws_id;
  // Parsing does not throw. Text that is not JSON is still recorded, with a null `json` and its
  // raw text.
  m.json = nlohmann::ordered_json::parse(text, nullptr, false);
  if (m.json.is_discarded()) m.json = nullptr;
  if (m.json.is_object() && m.json.contains("type") && m.json["type"].is_string())
    m.type = m.json["type"].get<std::string>();
  m.text = std::move(text);
  std::function<std::optional<std::string>(const RecordedMessage&)> reply;
  {
    std::lock_guard lock(mu);
    // The position this message takes in messages(). With recording off the list does not grow, so
    // the index repeats.
    m.index = messages.size();
    if (recording) messages.push_back(m);
    if (replies_on)
      if (auto it = replies.find(m.type); it != replies.end()) reply = it->second;
    cv.notify_all();
  }
  // Called without the lock, so the function may use the controller itself. Returning nullopt
  // sends no answer.
  if (reply)
    if (auto answer = reply(m)) c->send(kText, *answer);
}

// ---- public API ----

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  // Names compare without regard to case, as HTTP requires; of repeated headers the first is
  // returned.
  for (const auto& [n, v] : headers)
    if (beast::iequals(n, name)) return v;
  return std::nullopt;
}

HttpResponse HttpResponse::json(int status, const nlohmann::ordered_json& body) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = body.dump();
  return r;
}

HttpResponse HttpResponse::text(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain");
  r.body = std::move(body);
  return r;
}

TestController::TestController(TestControllerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->server = std::move(options.server);
  impl_->client_ca = std::move(options.client_ca_pem);
  impl_->mode = options.client_certs;
  impl_->port = options.port;
  impl_->ssl_ctx = make_context(impl_->server, impl_->client_ca, impl_->mode);
  // Listening starts before the thread does, so port() is valid once the constructor returns, and
  // a failed bind throws while there is no thread to join.
  impl_->listen();
  impl_->thread = std::thread([impl = impl_.get()] {
    // The guard keeps run() going when no work is left, as after stop(); without it the thread
    // would end and a later on_io would wait forever.
    auto guard = asio::make_work_guard(impl->ioc);
    impl->ioc.run();
  });
}

TestController::~TestController() {
  // Connections are closed on their own thread first, then the loop is stopped and joined.
  // Coroutines that have not finished by then are destroyed with the io_context.
  impl_->on_io([this] { impl_->close_all(); });
  impl_->ioc.stop();
  impl_->thread.join();
}

std::uint16_t TestController::port() const { return impl_->port.load(); }
std::string TestController::ws_url() const { return "wss://127.0.0.1:" + std::to_string(port()) + "/ws/worker"; }
std::string TestController::base_url() const { return "https://127.0.0.1:" + std::to_string(port()); }

void TestController::stop() {
  impl_->on_io([this] { impl_->close_all(); });
}

void TestController::start() {
  // Does nothing while already listening.
  impl_->on_io([this] {
    if (!impl_->acceptor) impl_->listen();
  });
}

void TestController::set_server_tls(ServerTls server) {
  std::lock_guard lock(impl_->mu);
  // The new context is made before the settings are stored, so if it throws, the old settings and
  // context stay in force together.
  impl_->ssl_ctx = make_context(server, impl_->client_ca, impl_->mode);
  impl_->server = std::move(server);
}

void TestController::set_client_cert_mode(ClientCertMode mode) {
  std::lock_guard lock(impl_->mu);
  impl_->ssl_ctx = make_context(impl_->server, impl_->client_ca, mode);
  impl_->mode = mode;
}

void TestController::replace_ca(ServerTls server, std::string client_ca_pem) {
  std::lock_guard lock(impl_->mu);
  impl_->ssl_ctx = make_context(server, client_ca_pem, impl_->mode);
  impl_->server = std::move(server);
  impl_->client_ca = std::move(client_ca_pem);
}

void TestController::stall_handshakes(bool stall) {
  std::lock_guard lock(impl_->mu);
  impl_->stall = stall;
}

void TestController::on(std::string method, std::string path_pattern, HttpHandler handler) {
  std::lock_guard lock(impl_->mu);
  auto segments = split_path(path_pattern);
  // Registering the same method and pattern again replaces the handler and moves the route to the
  // end. "/x/{a}" and "/x/{b}" count as different patterns, so both stay and the earlier one wins.
  std::erase_if(impl_->routes, [&](const Route& r) { return r.method == method && r.segments == segments; });
  impl_->routes.push_back({std::move(method), std::move(segments), std::move(handler)});
}

std::vector<HttpRequest> TestController::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::optional<HttpRequest> TestController::wait_for_request(std::string_view path,
                                                            std::chrono::milliseconds timeout) const {
  std::optional<HttpRequest> found;
  // Searches from the oldest request, so one that came in before the call counts too. The result
  // is a copy, because the list may grow once the lock is released.
  impl_->wait(timeout, [&] {
    for (const auto& r : impl_->requests)
      if (r.path == path) {
        found = r;
        return true;
      }
    return false;
  });
  return found;
}

void TestController::set_upgrade_status(int status) {
  std::lock_guard lock(impl_->mu);
  impl_->upgrade_status = status;
}

std::size_t TestController::connection_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections.size();
}

std::size_t TestController::open_connections() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<std::size_t>(
      std::count_if(impl_->connections.begin(), impl_->connections.end(), [](const auto& c) { return c.open; }));
}

std::vector<ConnectionInfo> TestController::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

bool TestController::wait_for_connections(std::size_t count, std::chrono::milliseconds timeout) const {
  // Counts every WebSocket connection so far, including closed ones; a test waiting for a
  // reconnect passes the old count plus one.
  return impl_->wait(timeout, [&] { return impl_->connections.size() >= count; });
}

bool TestController::wait_for_no_connection(std::chrono::milliseconds timeout) const {
  // True at once when no WebSocket connection was ever made.
  return impl_->wait(timeout, [&] {
    return std::none_of(impl_->connections.begin(), impl_->connections.end(), [](const auto& c) { return c.open; });
  });
}

std::vector<RecordedMessage> TestController::messages() const {
  std::lock_guard lock(impl_->mu);
  return impl_->messages;
}

std::optional<RecordedMessage> TestController::wait_for_message(std::string_view type,
                                                                std::chrono::milliseconds timeout) const {
  return wait_for_message([type](const RecordedMessage& m) { return m.type == type; }, timeout);
}

std::optional<RecordedMessage> TestController::wait_for_message(
    const std::function<bool(const RecordedMessage&)>& match, std::chrono::milliseconds timeout) const {
  std::optional<RecordedMessage> found;
  // `match` is called with `mu` held and may see the same message again after each notification,
  // so it should not lock the controller or count its calls.
  impl_->wait(timeout, [&] {
    for (const auto& m : impl_->messages)
      if (match(m)) {
        found = m;
        return true;
      }
    return false;
  });
  return found;
}

std::vector<RecordedPing> TestController::pings() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pings;
}

bool TestController::wait_for_pings(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] { return impl_->pings.size() >= count; });
}

namespace {
// True means the frame was queued on the newest open connection, not that the worker has received
// it; false means there was no open connection.
bool send_on_newest(TestController::Impl& impl, std::uint8_t opcode, std::string payload) {
  return impl.on_io([&] {
    auto c = impl.newest_socket();
    if (!c) return false;
    c->send(opcode, payload);
    return true;
  });
}
}  // namespace

bool TestController::send_text(std::string text) { return send_on_newest(*impl_, kText, std::move(text)); }
bool TestController::send_binary(std::string data) { return send_on_newest(*impl_, kBinary, std::move(data)); }
bool TestController::send_ping(std::string payload) { return send_on_newest(*impl_, kPing, std::move(payload)); }
bool TestController::send_close(std::uint16_t code, std::string reason) {
  // The reader keeps running after this. It records the worker's own close frame when that arrives
  // and then ends TLS.
  return send_on_newest(*impl_, kClose, close_payload(code, reason));
}
bool TestController::send_close_without_code() { return send_on_newest(*impl_, kClose, {}); }

bool TestController::drop_connection() {
  return impl_->on_io([this] {
    auto c = impl_->newest_socket();
    if (!c) return false;
    // Closes the socket with neither a close frame nor a TLS close_notify, as a lost connection
    // would look.
    c->close();
    return true;
  });
}

void TestController::stop_reading() {
  impl_->on_io([this] { impl_->reading_paused = true; });
}

void TestController::resume_reading() {
  impl_->on_io([this] {
    // Cleared before the wake-ups, since a reader checks the flag again and would go back to
    // sleep.
    impl_->reading_paused = false;
    for (auto& w : impl_->sockets)
      if (auto c = w.lock()) c->resume_signal.cancel();
  });
}

std::size_t TestController::unread_bytes() {
  return impl_->on_io([this]() -> std::size_t {
    auto c = impl_->newest_socket();
    if (!c) return 0;
    int pending = 0;
    // Counts what the kernel holds for the socket, which is still encrypted; bytes already read
    // into the connection's buffer are not included.
    if (::ioctl(beast::get_lowest_layer(c->stream).socket().native_handle(), FIONREAD, &pending) != 0) return 0;
    return static_cast<std::size_t>(std::max(pending, 0));
  });
}

void TestController::set_answer_pings(bool answer) {
  std::lock_guard lock(impl_->mu);
  impl_->answer_pings = answer;
}

void TestController::set_recording(bool record) {
  std::lock_guard lock(impl_->mu);
  impl_->recording = record;
}

void TestController::go_silent() {
  std::lock_guard lock(impl_->mu);
  // Incoming pings and messages are still read and recorded, and frames sent explicitly by the
  // test still go out.
  impl_->answer_pings = false;
  impl_->replies_on = false;
}

void TestController::reply_to(std::string type,
                              std::function<std::optional<std::string>(const RecordedMessage&)> reply) {
  std::lock_guard lock(impl_->mu);
  impl_->replies[std::move(type)] = std::move(reply);
}

void TestController::reply_register_ack(nlohmann::ordered_json payload) {
  // The envelope is built for each registration, so every answer has a fresh timestamp. The
  // rejecting variant uses the same message type, so whichever of the two was called last applies.
  reply_to("worker:register", [payload = std::move(payload)](const RecordedMessage&) -> std::optional<std::string> {
    return envelope("controller:register_ack", payload);
  });
}

void TestController::reply_register_rejected(nlohmann::ordered_json payload) {
  reply_to("worker:register", [payload = std::move(payload)](const RecordedMessage&) -> std::optional<std::string> {
    return envelope("controller:register_rejected", payload);
  });
}

std::string TestController::envelope(std::string_view type, const nlohmann::ordered_json& payload,
                                     std::optional<std::string> request_id,
                                     std::optional<std::string> correlation_id) {
  // The ordered type keeps the fields in the order they are set here. An id that was not given is
  // left out rather than sent as null.
  nlohmann::ordered_json j;
  j["type"] = type;
  if (request_id) j["requestId"] = *request_id;
  if (correlation_id) j["correlationId"] = *correlation_id;
  j["payload"] = payload;
  j["timestamp"] = now_ms();
  return j.dump();
}

std::vector<std::string> TestController::tls_failures() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tls_failures;
}

}  // namespace quorvel::testing
