// The preflight checks of companion applications: Docker, disk, port, memory, proxy and kernel.
#include "apps/preflight_checks.hpp"

#include <charconv>
#include <limits>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "apps/engine_requests.hpp"
#include "apps/proxy_url.hpp"
#include "apps/tcp_probe.hpp"
#include "base/async_time.hpp"
#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "cache/disk_space.hpp"
#include "core/module.hpp"
#include "docker/docker_client.hpp"

namespace quorvel::apps {

using core::CommandError;

namespace {

// Gives the checks one result shape; without a remedy, `fix` is an empty string and not a missing
// key. In the checks below, "unknown" stands for something that could not be measured or compared,
// and "fail" for a check that was made and not met.
Json check(std::string_view id, std::string_view verdict, std::string detail, std::string_view fix = {}) {
  return Json{{"id", id}, {"verdict", verdict}, {"detail", std::move(detail)}, {"fix", fix}};
}

}  // namespace

// Having a client does not show that the daemon is running, so a pass also needs an answer to the
// ping. The two failures are kept apart because their remedies differ: install Docker or start it.
asio::awaitable<Json> docker_check() {
  auto client = docker::connect_docker();
  if (!client) {
    co_return check("docker", "fail",
                    fmt::format("no Docker socket on this node: {}", CommandError::unavailable(client.error()).message()),
                    "Install Docker on this node, or pick another one.");
  }
  auto pinged = co_await client->ping();
  if (!pinged) {
    co_return check("docker", "fail", fmt::format("the Docker daemon did not answer: {}", pinged.error().message()),
                    "Start Docker on this node, then try again.");
  }
  co_return check("docker", "pass", "the Docker daemon answers");
}

Json disk_check(const std::string& data_root, std::uint64_t needed) {
  if (data_root.empty()) {
    return check("disk", "unknown", "this node's manifest declares no data root, so free space cannot be measured");
  }
  auto free = cache::free_space_bytes(data_root);
  if (!free) return check("disk", "unknown", fmt::format("free space on {} could not be read", data_root));
  // Compares exact bytes, so free space equal to the need passes. The texts are rounded to one
  // decimal: 9.96 GiB free against 10 GiB needed fails although both read "10.0 GiB".
  if (*free < needed) {
    return check("disk", "fail", fmt::format("only {} free on {}, {} needed", size_text(*free), data_root, size_text(needed)),
                 "Free disk space on this node, or install on a node with more room.");
  }
  return check("disk", "pass", fmt::format("{} free on {}, {} needed", size_text(*free), data_root, size_text(needed)));
}

// Tests the port by really listening on it. The acceptor is local, so the port is released on
// return and the result holds only for that moment. Each step runs only if the one before it
// succeeded, so `ec` keeps the first failure for the detail text.
Json port_check(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(asio::ip::tcp::v4(), ec);
  // Without this option, old connections still in TIME_WAIT could make a port with no listener
  // look taken.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  // Binding to the wildcard address also collides with a listener on a single IPv4 address of the
  // node.
  if (!ec) acceptor.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::any(), port), ec);
  // With address reuse on Linux, bind can succeed beside another socket that set the same option;
  // listen then exposes a port that is already being listened on.
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return check("port", "fail", fmt::format("port {} is already in use ({})", port, ec.message()),
                 "Stop whatever holds that port on this node, or uninstall the application that took it.");
  }
  return check("port", "pass", fmt::format("port {} is free", port));
}

Json memory_check(std::uint64_t needed) {
  auto text = base::fs::read_file("/proc/meminfo");
  // An unreadable file and a missing or malformed MemAvailable line both end up as nullopt, and so
  // as "unknown".
  auto available = text ? mem_available_bytes(*text) : std::nullopt;
  if (!available) return check("memory", "unknown", "available memory could not be read on this node");
  if (*available < needed) {
    return check("memory", "fail", fmt::format("only {} available, {} needed", size_text(*available), size_text(needed)),
                 "Free memory on this node, or install on a node with more.");
  }
  return check("memory", "pass", fmt::format("{} available, {} needed", size_text(*available), size_text(needed)));
}

// Finds the address to try, then attempts a TCP connection from the node. Failing to work out an
// address gives "unknown"; "fail" is kept for an address that was tried without a connection.
asio::awaitable<Json> proxy_check(std::string url) {
  constexpr std::string_view kFix =
      "Publish the proxy port on an address this node can reach, or the application will start and serve nothing.";
  auto target = parse_proxy_url(url);
  if (!target) co_return check("proxy", "unknown", fmt::format("{} is not an address this check can parse", url));
  std::string host = target->host;
  std::string shown = fmt::format("{}:{}", target->host, target->port);
  // This name is meant for use inside containers, so the node does not look it up itself. The
  // gateway of Docker's bridge network is taken as the host's address instead.
  if (target->host == "host.docker.internal") {
    auto client = docker::connect_docker();
    if (!client) {
      co_return check("proxy", "unknown",
                      fmt::format("the host gateway could not be resolved without Docker: {}",
                                  CommandError::unavailable(client.error()).message()));
    }
    docker::DockerRequest bridge = docker::engine_request("GET", network_path("bridge"));
    auto inspected = co_await client->request_json(std::move(bridge));
    std::string gateway;
    if (inspected && inspected->is_object()) {
      auto ipam = inspected->find("IPAM");
      if (ipam != inspected->end() && ipam->is_object()) {
        auto config = ipam->find("Config");
        if (config != ipam->end() && config->is_array()) {
          // The first entry with a text gateway wins. The reply's shape is checked at each level,
          // so a failed request or an unexpected reply merely leaves `gateway` empty and ends in
          // "unknown" below.
          for (const auto& entry : *config) {
            auto gw = entry.is_object() ? entry.find("Gateway") : entry.end();
            if (entry.is_object() && gw != entry.end() && gw->is_string()) {
              gateway = gw->get<std::string>();
              break;
            }
          }
        }
      }
    }
    if (gateway.empty()) {
      co_return check("proxy", "unknown", fmt::format("the address {} resolves to on this node is unknown", "host.docker.internal"));
    }
    host = gateway;
    // Shows both the configured name and the gateway actually tried, so the detail can be matched
    // with the settings.
    shown = fmt::format("{} ({}:{})", "host.docker.internal", gateway, target->port);
  }
  const auto limit = std::chrono::seconds(3);
  auto probe = tcp_probe(host, target->port, limit);
  // The limit is passed to the probe and also set around it as a whole. An empty result counts as
  // no connection and falls through to the "fail" at the end.
  auto result = co_await base::with_deadline(limit, std::move(probe));
  if (result && *result == ProbeResult::connected) co_return check("proxy", "pass", fmt::format("the proxy answers at {}", shown));
  if (result && *result == ProbeResult::no_address) {
    co_return check("proxy", "unknown", fmt::format("{} could not be resolved from this node", shown));
  }
  co_return check("proxy", "fail", fmt::format("the application would not reach the proxy at {}", shown), kFix);
}

// `from` is the first refused version, so this is an upper bound, unlike the minimums for disk and
// memory. `reason` is placed after "and" in the detail and must read as a clause.
Json kernel_check(const std::string& from, const std::string& reason) {
  auto text = base::fs::read_file("/proc/sys/kernel/osrelease");
  if (!text) return check("kernel", "unknown", fmt::format("cannot read the kernel version: {}", text.error().message()));
  const std::string running_text(base::trim_ascii_whitespace(*text));
  auto running = parse_kernel_version(running_text);
  auto limit = parse_kernel_version(from);
  if (!running || !limit) return check("kernel", "unknown", fmt::format("cannot compare kernel {} with {}", running_text, from));
  // Pairs compare the major number first and then the minor, as numbers and not as text. With a
  // limit of 6.10, version 6.9 passes while 6.10, 6.12 and 7.0 fail.
  if (*running >= *limit) {
    return check("kernel", "fail", fmt::format("this node runs Linux {}.{}, and {}", running->first, running->second, reason),
                 "Install this application on a node with an older kernel, or wait for a compatible image upstream.");
  }
  return check("kernel", "pass",
               fmt::format("Linux {}.{} is below the {} this install refuses", running->first, running->second, from));
}

// Divides by 1024 three times, so 1610612736 bytes read "1.5 GiB".
std::string size_text(std::uint64_t bytes) {
  return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / 1024.0 / 1024.0 / 1024.0);
}

// Reads only the first two numbers: "6.8.0-45-generic" gives {6, 8} and "6" gives {6, 0}. Text
// that does not start with a digit has no version.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_kernel_version(std::string_view text) {
  text = base::trim_ascii_whitespace(text);
  // Moves `i` past a run of digits and returns that run, which is empty when no digit stands
  // there.
  auto piece = [&](std::size_t& i) {
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return text.substr(start, i - start);
  };
  auto number = [](std::string_view digits) -> std::optional<std::uint32_t> {
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // Rejects an empty run and a number too large for 32 bits. For the major part this voids the
    // whole version; for the minor part it becomes 0.
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return v;
  };
  std::size_t i = 0;
  auto major = number(piece(i));
  if (!major) return std::nullopt;
  std::uint32_t minor = 0;
  if (i < text.size()) {
    // Whatever single character follows the major number is skipped, not just a dot, so "6-rc1"
    // gives {6, 0}.
    ++i;  // the separator
    minor = number(piece(i)).value_or(0);
  }
  return std::pair{*major, minor};
}

std::optional<std::uint64_t> mem_available_bytes(std::string_view meminfo) {
  while (!meminfo.empty()) {
    const auto nl = meminfo.find('\n');
    std::string_view line = meminfo.substr(0, nl);
    // The last line may lack a newline; the rest then becomes empty, which ends the loop.
    meminfo = nl == std::string_view::npos ? std::string_view{} : meminfo.substr(nl + 1);
    if (!line.starts_with("MemAvailable:")) continue;
    // 13 is the length of "MemAvailable:".
    line = base::trim_ascii_whitespace(line.substr(13));
    while (line.ends_with(" kB")) line.remove_suffix(3);
    line = base::trim_ascii_whitespace(line);
    // The kernel's kB here means 1024 bytes: "MemAvailable: 2048 kB" is cut down to 2048 and
    // returned as 2097152. A malformed number gives nullopt at once, without looking at further
    // lines.
    std::uint64_t kib = 0;
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), kib);
    if (line.empty() || ec != std::errc{} || end != line.data() + line.size()) return std::nullopt;
    // Caps the value, because a wrapped product would look like very little memory and fail the
    // check.
    if (kib > std::numeric_limits<std::uint64_t>::max() / 1024) return std::numeric_limits<std::uint64_t>::max();
    return kib * 1024;
  }
  return std::nullopt;
}

}  // namespace quorvel::apps
