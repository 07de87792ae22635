// The Docker Engine API client: HTTP/1.1 over the engine's Unix socket, API version 1.45 in
// every request target, one time-out per request. `connect_docker` is the one way the
// worker obtains a client; copies share one pool of idle connections, so a task takes its
// own copy and uses it concurrently with others. Pooled connections belong to the runtime
// (io_context) whose task opened them: drop every copy of a client before that runtime ends.
//
//   auto client = connect_docker();                    // no request is sent yet
//   if (!client) return fail(client.error());          // "docker socket unavailable: ..."
//   auto running = co_await client->list_containers(ListContainersOptions{});  // running only
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "docker/api_path.hpp"
#include "docker/container_summary.hpp"
#include "docker/docker_error.hpp"
#include "docker/image_summary.hpp"

namespace quorvel::docker {

inline constexpr std::string_view kDockerApiVersion = "1.45";
inline constexpr std::chrono::seconds kDockerRequestTimeout{120};
inline constexpr std::string_view kDefaultDockerHost = "unix:///var/run/docker.sock";

template <class T>
using DockerResult = std::expected<T, DockerError>;

namespace detail {
struct DockerClientState;
}

struct DockerRequest {
  std::string method = "GET";
  // Unversioned path ("/containers/json"); outside text in it must come from api_path.hpp.
  std::string path;
  QueryParams query;  // raw keys and values; the client encodes them
  std::optional<std::string> body;  // JSON text, sent as application/json
  std::optional<std::string> registry_auth;  // the X-Registry-Auth header (a secret: never logged)
};

inline DockerRequest engine_request(std::string method, std::string path, QueryParams query = {},
                                    std::optional<std::string> body = std::nullopt) {
  DockerRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.query = std::move(query);
  r.body = std::move(body);
  return r;
}

// The DELETE of a container that keeps its volumes and links; a forced one stops it first.
inline DockerRequest remove_container_request(std::string_view id, bool force = true) {
  return engine_request("DELETE", container_path(id),
                        {{"force", force ? "true" : "false"}, {"v", "false"}, {"link", "false"}});
}

struct DockerResponse {
  unsigned status = 0;
  std::string content_type;
  std::string body;
};

// A response whose body is read as it arrives (log follow, events). Closing it (destroying
// it) drops the connection, which ends the stream on the engine's side.
class DockerStream {
 public:
  struct Impl;
  explicit DockerStream(std::unique_ptr<Impl> impl);
  DockerStream(DockerStream&&) noexcept;
  DockerStream& operator=(DockerStream&&) noexcept;
  ~DockerStream();

  unsigned status() const;
  const std::string& content_type() const;

  // The next bytes of the body (chunk framing removed), nullopt once the body has ended. No
  // time-out of its own: a follow stream waits as long as the engine is quiet, so callers
  // bound it with with_deadline or abort where they need to.
  asio::awaitable<DockerResult<std::optional<std::string>>> read_some();

 private:
  std::unique_ptr<Impl> impl_;
};

class DockerClient {
 public:
  // A client for the Unix socket at `socket_path`; nothing is connected yet.
  explicit DockerClient(std::filesystem::path socket_path,
                        std::chrono::steady_clock::duration timeout = kDockerRequestTimeout);

  const std::filesystem::path& socket_path() const;
  std::chrono::steady_clock::duration timeout() const;

  // Sends one request and reads the whole answer within the time-out. A status outside
  // 200..299 is an error of kind Status carrying the engine's "message".
  asio::awaitable<DockerResult<DockerResponse>> request(DockerRequest request) const;
  // request() whose body is then parsed as JSON (strictly; a bad body is a Decode error).
  asio::awaitable<DockerResult<base::json::Json>> request_json(DockerRequest request) const;
  // Sends the request and waits for the response head within the time-out; the body is
  // read from the stream afterwards. A status outside 200..299 is read whole and returned
  // as the Status error instead.
  asio::awaitable<DockerResult<DockerStream>> open_stream(DockerRequest request) const;

  // GET /_ping.
  asio::awaitable<DockerResult<void>> ping() const;
  // GET /containers/json with `all`, `size` and, when there are any, `filters`.
  asio::awaitable<DockerResult<std::vector<ContainerSummary>>> list_containers(ListContainersOptions options) const;
  // GET /images/json with the engine's default options.
  asio::awaitable<DockerResult<std::vector<ImageSummary>>> list_images() const;

 private:
  std::shared_ptr<detail::DockerClientState> state_;
};

// The socket path a DOCKER_HOST value selects: the text after "unix://" when the value
// begins with it, else the default socket (unset, empty, tcp:// and anything else).
std::string docker_socket_path(std::optional<std::string_view> docker_host);

// connect_docker for a given DOCKER_HOST value: a client when the socket path's metadata
// can be read, else "docker socket unavailable: Socket not found: " + path. Sends nothing.
std::expected<DockerClient, std::string> connect_docker_host(std::optional<std::string_view> docker_host);

// connect_docker_host with the process's DOCKER_HOST.
std::expected<DockerClient, std::string> connect_docker();

}  // namespace quorvel::docker
