// A controller for tests: one TLS listener on 127.0.0.1 serving the worker WebSocket
// ("/ws/worker") and HTTPS routes set by the test ("/enroll", "/renew", ...). It records
// what the worker sends and can misbehave on request (stall, go silent, close, drop).
// It runs its own I/O thread. Every method may be called from any thread; route handlers
// and reply callbacks run on that I/O thread and may call everything but the wait_for_*
// methods (which would wait on themselves). Keep handlers quick: use `delay` for slow
// answers.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The certificate chain (leaf first, then whatever else the controller sends) and its key.
struct ServerTls {
  std::string chain_pem;
  std::string key_pem;
};

enum class ClientCertMode {
  Verify,     // a presented certificate must chain to `client_ca_pem`, else the handshake fails
  AcceptAny,  // any presented certificate is taken
};

struct TestControllerOptions {
  ServerTls server;
  // Certificates trusted to issue worker certificates (root and intermediates, PEM).
  std::string client_ca_pem;
  ClientCertMode client_certs = ClientCertMode::Verify;
  // Port of 127.0.0.1 to listen on; 0 picks an ephemeral one. A port in use makes the
  // constructor throw.
  std::uint16_t port = 0;
};

struct HttpRequest {
  std::string method;
  std::string target;  // as received, query included
  std::string path;    // target without the query
  Headers headers;     // in the order received
  std::string body;
  std::map<std::string, std::string> params;  // values of "{name}" segments of the route
  std::string client_cert_pem;                 // empty when the client presented none

  // First header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  Headers headers{};
  std::string body{};
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool chunked = false;                // Transfer-Encoding: chunked instead of Content-Length
  bool drop = false;                   // close the connection instead of answering

  static HttpResponse json(int status, const nlohmann::ordered_json& body);
  static HttpResponse text(int status, std::string body);
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// One text frame the worker sent.
struct RecordedMessage {
  std::size_t index = 0;       // position among all recorded messages
  std::size_t connection = 0;  // 1 for the first WebSocket connection, 2 for the next...
  std::string text;
  nlohmann::ordered_json json;  // discarded (null) when the text is not JSON
  std::string type;             // the "type" string, empty when there is none
};

struct RecordedPing {
  std::size_t connection = 0;
  std::string payload;
  std::chrono::steady_clock::time_point at;
};

struct ConnectionInfo {
  std::size_t id = 0;
  bool open = true;
  Headers upgrade_headers;      // headers of the upgrade request
  std::string client_cert_pem;  // the certificate the worker presented
  std::optional<std::uint16_t> close_code;  // close frame the worker sent, if any
  std::string close_reason;
  std::string protocol_error;  // why the controller failed the connection, if it did
};

class TestController {
 public:
  // Starts listening on 127.0.0.1 at once (on `options.port`, by default an ephemeral port).
  explicit TestController(TestControllerOptions options);
  ~TestController();
  TestController(const TestController&) = delete;
  TestController& operator=(const TestController&) = delete;

  std::uint16_t port() const;
  std::string ws_url() const;    // "wss://127.0.0.1:PORT/ws/worker"
  std::string base_url() const;  // "https://127.0.0.1:PORT"

  // stop() closes the listener and every connection; start() listens again on the same
  // port. Recordings survive both.
  void stop();
  void start();

  // Take effect for connections accepted afterwards.
  void set_server_tls(ServerTls server);
  void set_client_cert_mode(ClientCertMode mode);
  // The controller moves to another authority: new server chain and new issuers of worker
  // certificates. Open connections are left as they are.
  void replace_ca(ServerTls server, std::string client_ca_pem);
  // Accept TCP connections but never speak TLS on them (until turned off).
  void stall_handshakes(bool stall);

  // ---- HTTPS ----
  // A pattern is an exact path whose "{name}" segments match any one segment.
  // Unmatched requests get 404.
  void on(std::string method, std::string path_pattern, HttpHandler handler);
  void on_post(std::string path_pattern, HttpHandler handler) {
    on("POST", std::move(path_pattern), std::move(handler));
  }
  void on_get(std::string path_pattern, HttpHandler handler) { on("GET", std::move(path_pattern), std::move(handler)); }
  // Every request received, upgrade requests included.
  std::vector<HttpRequest> requests() const;
  // First request (ever received) for that path, waiting for it when there is none yet.
  std::optional<HttpRequest> wait_for_request(std::string_view path, std::chrono::milliseconds timeout) const;

  // ---- WebSocket ----
  // Status given to "/ws/worker" upgrades: 101 accepts them; anything else refuses them
  // with that status.
  void set_upgrade_status(int status);
  std::size_t connection_count() const;  // WebSocket connections accepted so far
  std::size_t open_connections() const;
  std::vector<ConnectionInfo> connections() const;
  bool wait_for_connections(std::size_t count, std::chrono::milliseconds timeout) const;
  // Waits until no WebSocket connection is open.
  bool wait_for_no_connection(std::chrono::milliseconds timeout) const;

  std::vector<RecordedMessage> messages() const;
  // First recorded message that matches, waiting for one when there is none yet. `match`
  // runs under the controller's lock: it must not call the controller.
  std::optional<RecordedMessage> wait_for_message(std::string_view type, std::chrono::milliseconds timeout) const;
  std::optional<RecordedMessage> wait_for_message(const std::function<bool(const RecordedMessage&)>& match,
                                                  std::chrono::milliseconds timeout) const;
  std::vector<RecordedPing> pings() const;
  bool wait_for_pings(std::size_t count, std::chrono::milliseconds timeout) const;

  // Frames to the newest open connection; false when there is none.
  bool send_text(std::string text);
  bool send_binary(std::string data);
  bool send_ping(std::string payload = {});
  bool send_close(std::uint16_t code, std::string reason = {});
  bool send_close_without_code();
  // Closes the newest open connection's socket: no close frame, no TLS close_notify.
  bool drop_connection();

  // Stops reading every connection. Every connection has a small TCP receive buffer
  // (256 KiB), so a worker's write then blocks once that and the worker's own send buffer
  // are full: a write of more than about 5 MiB (Linux grows a send buffer to 4 MiB) stays
  // pending. Frames sent from here are still written.
  void stop_reading();
  void resume_reading();
  // Bytes that arrived on the newest connection and wait unread in its receive buffer (0
  // without one): while reading is stopped, shows that a large write of the worker's is in
  // flight.
  std::size_t unread_bytes();
  // Pongs for the worker's pings (on by default).
  void set_answer_pings(bool answer);
  // No pongs and no automatic replies from now on.
  void go_silent();

  // Whether text frames are kept for messages() and wait_for_message (on by default);
  // replies run either way. Off keeps a long run (a benchmark) from growing without bound.
  void set_recording(bool record);

  // Automatic replies: when a message of `type` arrives, the callback's text (if any) is
  // sent back on the same connection.
  void reply_to(std::string type, std::function<std::optional<std::string>(const RecordedMessage&)> reply);
  void reply_register_ack(nlohmann::ordered_json payload = nlohmann::ordered_json::object());
  void reply_register_rejected(nlohmann::ordered_json payload = nlohmann::ordered_json::object());

  // An envelope as the controller writes it: "type", optional ids, "payload", "timestamp".
  static std::string envelope(std::string_view type, const nlohmann::ordered_json& payload,
                              std::optional<std::string> request_id = {},
                              std::optional<std::string> correlation_id = {});

  // TLS handshakes that failed (client certificate refused, protocol error...), with why.
  std::vector<std::string> tls_failures() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorvel::testing
