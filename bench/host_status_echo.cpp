// The reference peer of the host-status benchmark: the least a controller client on the
// worker's own stack (Asio coroutines, Beast WebSocket, OpenSSL) does per command. One
// thread, one connection: read a message, parse it as JSON for its "requestId", answer with
// a response text given up front (the worker's own answer, its request id spliced in), then
// read the next one.
//
//   host_status_echo <port> <ca.pem> <cert.pem> <key.pem> <response-template>
//
// The template is the text of one "worker:command_response"; its first "@ID@" is replaced
// by the command's request id. The process connects to wss://127.0.0.1:<port>/ws/worker and
// runs until the connection ends.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kIdMark = "@ID@";

std::string read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

asio::awaitable<int> serve(std::string port, ssl::context& tls, std::string before, std::string after) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  websocket::stream<ssl::stream<tcp::socket>> ws(ex, tls);
  auto [rec, endpoints] = co_await resolver.async_resolve("127.0.0.1", port, kTuple);
  if (rec) co_return 2;
  auto [cec, endpoint] = co_await asio::async_connect(beast::get_lowest_layer(ws), endpoints, kTuple);
  if (cec) co_return 2;
  auto [tec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, kTuple);
  if (tec) {
    std::fprintf(stderr, "TLS handshake failed: %s\n", tec.message().c_str());
    co_return 2;
  }
  auto [wec] = co_await ws.async_handshake("127.0.0.1:" + port, "/ws/worker", kTuple);
  if (wec) co_return 2;
  ws.text(true);

  beast::flat_buffer buffer;
  std::string response;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, kTuple);
    if (ec) break;
    const auto* data = static_cast<const char*>(buffer.data().data());
    const auto command = nlohmann::json::parse(data, data + buffer.size(), nullptr, false);
    if (!command.is_object()) continue;
    const auto id = command.find("requestId");
    if (id == command.end() || !id->is_string()) continue;
    response.assign(before);
    response.append(id->get_ref<const std::string&>());
    response.append(after);
    auto [wec2, written] = co_await ws.async_write(asio::buffer(response), kTuple);
    if (wec2) break;
  }
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <port> <ca.pem> <cert.pem> <key.pem> <response-template>\n", argv[0]);
    return 2;
  }
  const std::string templ = read_text(argv[5]);
  const auto mark = templ.find(kIdMark);
  if (mark == std::string::npos) {
    std::fprintf(stderr, "the response template has no %s\n", std::string(kIdMark).c_str());
    return 2;
  }
  ssl::context tls(ssl::context::tls_client);
  tls.load_verify_file(argv[2]);
  tls.use_certificate_chain_file(argv[3]);
  tls.use_private_key_file(argv[4], ssl::context::pem);
  tls.set_verify_mode(ssl::verify_peer);

  asio::io_context io(1);
  int status = 1;
  asio::co_spawn(io, serve(argv[1], tls, templ.substr(0, mark), templ.substr(mark + kIdMark.size())),
                 [&status](std::exception_ptr error, int result) { status = error ? 1 : result; });
  io.run();
  return status;
}
