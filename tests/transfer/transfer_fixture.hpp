// Shared pieces of the transfer tests: a runtime to drive the coroutines, files of known
// content, and an nginx on loopback serving a hub-like tree with the behaviours downloads
// must cope with (ranges off, rate limits, 401, 429, 416, redirects), with a log of each
// request's span for counting what ran at once.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/runtime.hpp"
#include "support/free_port.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::transfer::testing {

namespace stdfs = std::filesystem;

inline std::string pattern_bytes(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  std::mt19937_64 rng(seed);
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t v = rng();
    for (std::size_t j = 0; j < 8 && i + j < size; ++j) out[i + j] = static_cast<char>(v >> (8 * j));
  }
  return out;
}

inline void write_bytes(const stdfs::path& path, std::string_view bytes) {
  stdfs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_bytes(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline bool port_answers(const char* address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &sa.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// One request as nginx logged it when it ended: its span in Unix seconds (millisecond
// resolution), the body bytes it sent and its Range header.
struct TimedRequest {
  std::string uri;
  double start = 0;
  double end = 0;
  std::uint64_t body_bytes = 0;
  std::string range;
};

inline std::vector<TimedRequest> parse_timing_log(const std::string& text) {
  std::vector<TimedRequest> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    TimedRequest r;
    double took = 0;
    std::string range;
    if (!(fields >> r.uri >> r.end >> took >> r.body_bytes >> range)) continue;
    r.start = r.end - took;
    if (range.starts_with("range=[") && range.ends_with("]")) r.range = range.substr(7, range.size() - 8);
    out.push_back(std::move(r));
  }
  return out;
}

// The most requests that were being served at one moment; overlaps shorter than `slack`
// (one request ending as the next begins, within the log's resolution) do not count.
inline std::size_t most_at_once(const std::vector<TimedRequest>& requests, double slack) {
  std::size_t most = 0;
  for (const TimedRequest& at : requests) {
    const auto during = std::count_if(requests.begin(), requests.end(), [&](const TimedRequest& r) {
      return r.start <= at.start && r.end > at.start + slack;
    });
    most = std::max(most, static_cast<std::size_t>(during));
  }
  return most;
}

// nginx with its own prefix folder; files under root() are served at /hub/ (and through the
// other locations).
class NginxPeer {
 public:
  NginxPeer() : port_(quorvel::testing::free_port()) {
    const stdfs::path dir = temp_.path();
    stdfs::create_directories(dir / "www" / "hub");
    stdfs::create_directories(dir / "logs");
    const std::string conf = fmt::format(R"(daemon off;
master_process on;
worker_processes 2;
user root;
pid {dir}/nginx.pid;
error_log {dir}/logs/error.log warn;
events {{ worker_connections 512; }}
http {{
  log_format probe '$request_uri range=[$http_range] auth=[$http_authorization] status=$status';
  access_log {dir}/logs/access.log probe;
  log_format timing '$uri $msec $request_time $body_bytes_sent range=[$http_range]';
  access_log {dir}/logs/timing.log timing;
  client_body_temp_path {dir}/tmp-body;
  proxy_temp_path {dir}/tmp-proxy;
  fastcgi_temp_path {dir}/tmp-fcgi;
  uwsgi_temp_path {dir}/tmp-uwsgi;
  scgi_temp_path {dir}/tmp-scgi;
  sendfile on;
  server {{
    listen 127.0.0.1:{port};
    root {dir}/www;
    location /hub/ {{ }}
    location /norange/ {{ alias {dir}/www/hub/; max_ranges 0; }}
    location /slow/ {{ alias {dir}/www/hub/; limit_rate 1m; }}
    location /paced/ {{ alias {dir}/www/hub/; limit_rate 4m; }}
    location /auth/ {{
      alias {dir}/www/hub/;
      if ($http_authorization != "Bearer fresh-grant") {{ return 401; }}
    }}
    location /throttle/ {{ add_header Retry-After 0 always; return 429; }}
    location /unsatisfiable/ {{ return 416; }}
    location /missing/ {{ return 404; }}
    location /redirect-away/ {{ return 302 http://127.0.0.2:{port}/echo/; }}
    location /redirect-same/ {{ return 302 http://127.0.0.1:{port}/echo/; }}
    location /redirect-ftp/ {{ return 302 ftp://127.0.0.1:{port}/x; }}
    location /echo/ {{ return 200 "auth=[$http_authorization]"; }}
  }}
  server {{
    listen 127.0.0.2:{port};
    location /echo/ {{ return 200 "auth=[$http_authorization]"; }}
  }}
}}
)",
                                         fmt::arg("dir", dir.string()), fmt::arg("port", port_));
    write_bytes(dir / "nginx.conf", conf);
    quorvel::testing::ProcessOptions options;
    options.args = {"-p", dir.string(), "-c", (dir / "nginx.conf").string()};
    child_.emplace(quorvel::testing::ChildProcess::start("/usr/sbin/nginx", options));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!port_answers("127.0.0.1", port_) || !port_answers("127.0.0.2", port_)) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "nginx did not start: " << read_bytes(dir / "logs" / "error.log") << child_->err();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~NginxPeer() {
    if (child_) {
      child_->send_signal(SIGTERM);
      child_->wait(std::chrono::seconds(30));
    }
  }

  std::uint16_t port() const { return port_; }
  stdfs::path root() const { return temp_.path() / "www" / "hub"; }
  std::string url(std::string_view location, std::string_view file) const {
    return fmt::format("http://127.0.0.1:{}/{}/{}", port_, location, file);
  }
  std::string access_log() const { return read_bytes(temp_.path() / "logs" / "access.log"); }
  std::vector<TimedRequest> timed_requests() const { return parse_timing_log(read_bytes(temp_.path() / "logs" / "timing.log")); }

 private:
  quorvel::testing::TempDir temp_;
  std::uint16_t port_;
  std::optional<quorvel::testing::ChildProcess> child_;
};

// One runtime per test, running on two threads.
struct RuntimeFixture : ::testing::Test {
  base::Runtime runtime{2};
  void SetUp() override { runtime.start(); }
  void TearDown() override {
    runtime.stop();
    runtime.join();
  }
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return runtime.block_on(std::move(task));
  }
};

}  // namespace quorvel::transfer::testing
