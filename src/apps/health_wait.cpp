/*
 * Decides whether a newly started container counts as up, by polling docker and probing HTTP until
 * there is a verdict or time runs out. Each round inspects the container: a docker health verdict
 * or an exited container ends the wait, otherwise a GET of /health is tried over a plain socket. A
 * failed probe only leaves its text for the final message. At the limit, a container that is
 * running and was not seen restarting is still accepted.
 */
#include "apps/health_wait.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "apps/docker_cli.hpp"
#include "base/fs.hpp"
#include "base/utf8.hpp"

namespace quorvel::apps {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  std::uint16_t value = 0;
  // from_chars takes no sign or leading space and reports overflow, and the end check refuses
  // trailing text: "8080" gives 8080, while "70000" and "80x" give nothing.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::uint16_t health_probe_port(const core::Manifest& manifest) {
  const bool worker = manifest.mode == "worker";
  const std::initializer_list<const char*> worker_keys = {"VREL_WORKER_HEALTH_PORT"};
  const std::initializer_list<const char*> app_keys = {"VREL_PORT", "PORT"};
  for (const char* key : worker ? worker_keys : app_keys) {
    auto it = manifest.env.find(key);
    if (it == manifest.env.end()) continue;
    // An unusable value does not end the search: VREL_PORT "abc" with PORT "3000" gives 3000.
    if (auto port = parse_port(it->second)) return *port;
  }
  return worker ? 8001 : 8080;
}

namespace {

}  // namespace

std::expected<std::string, std::string> probe_health(std::string_view host, std::uint16_t port) {
  const std::string address = fmt::format("{}:{}", host, port);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  // Only a dotted IPv4 address passes; no name is looked up, so "localhost" is refused here.
  if (::inet_pton(AF_INET, std::string(host).c_str(), &sa.sin_addr) != 1) {
    return std::unexpected(fmt::format("bad address {}: invalid socket address syntax", address));
  }
  base::fs::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(fmt::format("connect {}: {}", address, base::fs::errno_text(errno)));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(fmt::format("connect {}: {}", address, base::fs::errno_text(errno)));
    pollfd p{fd.get(), POLLOUT, 0};
    const int ready = ::poll(&p, 1, 2000);
    if (ready == 0) return std::unexpected(fmt::format("connect {}: connection timed out", address));
    // The socket also becomes writable when the connection was refused, so the real result of the
    // connect has to be fetched from SO_ERROR.
    int error = 0;
    socklen_t len = sizeof error;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len);
    if (ready < 0 || error != 0) return std::unexpected(fmt::format("connect {}: {}", address, base::fs::errno_text(ready < 0 ? errno : error)));
  }
  const std::string request = fmt::format("GET {} HTTP/1.0\r\nHost: {}\r\nConnection: close\r\n\r\n", "/health", host);
  std::size_t sent = 0;
  while (sent < request.size()) {
    pollfd p{fd.get(), POLLOUT, 0};
    if (::poll(&p, 1, 3000) <= 0) return std::unexpected("write: timed out");
    // MSG_NOSIGNAL turns a peer that has already closed into an ordinary error instead of a
    // SIGPIPE. A partial send moves `sent` on and the loop sends the rest.
    const ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(fmt::format("write: {}", base::fs::errno_text(errno)));
    }
    sent += static_cast<std::size_t>(n);
  }
  char buf[256];
  ssize_t got = -1;
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 3000) <= 0) return std::unexpected("read: timed out");
    // One successful read of up to 256 bytes is used, as the status line comes first. A peer that
    // closes without answering gives 0 bytes, which ends in the parse error below.
    got = ::recv(fd.get(), buf, sizeof buf, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    break;
  }
  if (got < 0) return std::unexpected(fmt::format("read: {}", base::fs::errno_text(errno)));
  const std::string text = base::utf8_lossy(std::string_view(buf, static_cast<std::size_t>(got)));
  const std::string_view line = std::string_view(text).substr(0, text.find('\n'));
  // The second white-space separated word of the status line.
  std::size_t i = 0;
  auto skip_space = [&] { while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i; };
  auto skip_word = [&] { while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i; };
  skip_space();
  skip_word();
  skip_space();
  // For "HTTP/1.0 200 OK" the word starts at 9 and skip_word stops at 12, so digits is "200".
  const std::size_t word = i;
  skip_word();
  unsigned code = 0;
  const std::string_view digits = line.substr(word, i - word);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) {
    return std::unexpected("could not parse HTTP status line");
  }
  if (code == 200) return fmt::format("HTTP 200 on {}:{}/health", host, port);
  return std::unexpected(fmt::format("HTTP {} on {}:{}/health", code, host, port));
}

std::expected<std::string, std::string> wait_host_app_healthy(const core::Manifest& manifest, std::string_view container,
                                                              HealthWaitTiming timing) {
  const std::uint16_t port = health_probe_port(manifest);
  const bool host_network = manifest.network_mode == "host";
  std::string last_error;
  bool restarting_seen = false;
  bool running = false;
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    // Checked only between rounds, so a probe under way can run past the limit by its own
    // timeouts. A limit of zero does no round at all and reports a timeout.
    if (std::chrono::steady_clock::now() - started >= timing.limit) break;
    const AppContainerState state = inspect_app_container(container);
    running = state.running;
    if (state.status == "exited" || state.status == "dead") {
      return std::unexpected(fmt::format("container exited (status: {})", state.status));
    }
    // Remembered for the whole wait: a container in a restart loop may happen to be running at the
    // last look, and must not be accepted for that.
    if (state.status == "restarting") restarting_seen = true;
    if (state.health == "healthy") return std::string("docker healthcheck: healthy");
    if (state.health == "unhealthy") return std::unexpected(std::string("docker healthcheck reports unhealthy"));
    // Reached with no health check and also while docker still reports one as "starting". Under
    // host networking the app listens on the host's own loopback; without an address the round is
    // spent waiting.
    std::optional<std::string> host = host_network ? std::optional<std::string>("127.0.0.1") : state.address;
    if (host) {
      auto probed = probe_health(*host, port);
      if (probed) return probed;
      last_error = std::move(probed.error());
    }
    std::this_thread::sleep_for(timing.interval);
  }
  // `running` comes from the last inspection, so this accepts an app that is alive but did not
  // answer /health with 200.
  if (running && !restarting_seen) {
    return fmt::format("running but health probe inconclusive ({}); accepted as up", last_error);
  }
  return std::unexpected(fmt::format("timed out after {}s ({})", timing.limit.count(), last_error));
}

}  // namespace quorvel::apps
