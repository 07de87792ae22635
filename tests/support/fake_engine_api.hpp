// A fake Docker Engine API server on a Unix socket, for what the real dockerd of the test
// peers cannot show: API-1.45-only behaviour, GPU device requests, hostile ids, stalls,
// dropped connections and error replies. Handlers are registered per method and path
// pattern; every request is recorded. It runs its own I/O thread; handlers run on it and
// must be quick (use `delay` and `chunk_interval` for slow answers).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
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

struct EngineApiRequest {
  std::string method;
  std::string target;   // as received, version prefix and query included
  std::string version;  // "1.45" of a "/v1.45/..." target; empty when unversioned
  std::string path;     // the target without version prefix and query, still encoded
  std::vector<std::string> segments;                         // path segments, each decoded
  std::vector<std::pair<std::string, std::string>> query;    // decoded, in order
  std::map<std::string, std::string> params;                 // decoded "{name}" segments of the route
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;

  std::optional<std::string> query_value(std::string_view key) const;  // first of that key
  std::optional<std::string> header(std::string_view name) const;      // case-insensitive
  nlohmann::ordered_json json() const;                                 // null when not JSON
};

struct EngineApiReply {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::chrono::milliseconds delay{0};  // wait this long before answering
  // A streamed body: chunked encoding, one chunk per entry (after `body`, when not empty),
  // `chunk_interval` apart.
  std::vector<std::string> chunks;
  std::chrono::milliseconds chunk_interval{0};
  bool keep_open = false;      // after the chunks, hold the stream open until the client leaves
  bool drop = false;           // close the connection instead of answering
  bool hang_up_after = false;  // answer as keep-alive, then close the connection unannounced

  static EngineApiReply json(unsigned status, const nlohmann::ordered_json& body);
  static EngineApiReply text(unsigned status, std::string body);
  // The engine's error form: {"message": message}.
  static EngineApiReply error(unsigned status, std::string message);
};

using EngineApiHandler = std::function<EngineApiReply(const EngineApiRequest&)>;

// One frame of a multiplexed (non-TTY) log stream: stream byte (1 stdout, 2 stderr), three
// zero bytes, the big-endian 32-bit length, then the bytes.
std::string docker_log_frame(std::uint8_t stream, std::string_view bytes);

class FakeEngineApi {
 public:
  // Listens on `socket_path` (replacing a stale socket file) until destroyed. Answers
  // GET /_ping with "OK" and everything unrouted with 404 {"message":"page not found"}.
  explicit FakeEngineApi(std::filesystem::path socket_path);
  ~FakeEngineApi();
  FakeEngineApi(const FakeEngineApi&) = delete;
  FakeEngineApi& operator=(const FakeEngineApi&) = delete;

  const std::filesystem::path& socket_path() const;
  std::string docker_host() const;  // "unix://" + socket path

  // `pattern` is an unversioned path like "/containers/{id}/json", matched segment by
  // segment against the decoded segments of the request; the latest matching route wins.
  void on(std::string method, std::string pattern, EngineApiHandler handler);

  std::vector<EngineApiRequest> requests() const;
  std::size_t connections_accepted() const;
  // Waits until at least `count` requests were recorded.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  void clear_requests();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quorvel::testing
