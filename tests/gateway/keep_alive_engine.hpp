// An engine on loopback that keeps its connections alive, for the relay's connection-pool
// tests: it counts the connections it accepted and still holds, records every request, and
// answers by path with the framings a real engine may choose:
//   "/ok..."     200 with Content-Length (HEAD: the head alone)
//   "/chunked"   200 in two chunks
//   "/empty"     204
//   "/close"     200 with Content-Length and "Connection: close", then closes a moment later
//   "/eof"       200 without length, ended by closing
//   "/http10"    an HTTP/1.0 answer with Content-Length, then closes a moment later
//   "/extra"     200 with Content-Length followed by bytes of no answer
//   "/sse"       server-sent events: one, then the rest once `release_events` was called
// A connection idle for `idle_close` is closed by the engine; with `drop_kept_requests` every
// request after a connection's first is read and left unanswered, the connection closed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::gateway::testing_support {

struct KeepAliveEngineOptions {
  std::chrono::milliseconds idle_close{0};  // 0: kept until the client closes
  bool drop_kept_requests = false;
};

class KeepAliveEngine {
 public:
  explicit KeepAliveEngine(KeepAliveEngineOptions options = {}) : options_(options) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("keep-alive engine: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~KeepAliveEngine() {
    stop_ = true;
    release_events();
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& thread : connections_) thread.join();
    ::close(listener_);
  }
  KeepAliveEngine(const KeepAliveEngine&) = delete;
  KeepAliveEngine& operator=(const KeepAliveEngine&) = delete;

  std::uint16_t port() const { return port_; }
  std::size_t accepted() const { return accepted_.load(); }
  std::size_t open_connections() {
    std::lock_guard lock(mu_);
    return open_.size();
  }
  // Connections the engine closed because they stayed idle for `idle_close`.
  std::size_t idle_closed() const { return idle_closed_.load(); }
  // How often "METHOD target" arrived.
  std::size_t seen(const std::string& request_line) {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count(requests_.begin(), requests_.end(), request_line));
  }
  void release_events() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    released_cv_.notify_all();
  }

 private:
  void accept_loop() {
    while (!stop_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stop_) return;
        continue;
      }
      ++accepted_;
      std::lock_guard lock(mu_);
      open_.push_back(fd);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string buffer;
    for (std::size_t served = 0; !stop_; ++served) {
      std::string head;
      std::size_t length = 0;
      if (!read_request(fd, buffer, head, length)) break;
      const auto first_space = head.find(' ');
      const std::string method = head.substr(0, first_space);
      const std::string target = head.substr(first_space + 1, head.find(' ', first_space + 1) - first_space - 1);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(method + " " + target);
      }
      if (options_.drop_kept_requests && served > 0) break;
      if (!answer(fd, method, target)) break;
    }
    std::lock_guard lock(mu_);
    std::erase(open_, fd);
    ::close(fd);
  }

  // One request head and its Content-Length body; false when the client closed, the read
  // failed, or the connection stayed idle for `idle_close`.
  bool read_request(int fd, std::string& buffer, std::string& head, std::size_t& length) {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(fd, buffer, buffer.empty())) return false;
    }
    head = buffer.substr(0, end + 4);
    buffer.erase(0, end + 4);
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    length = 0;
    if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) length = std::stoul(lower.substr(at + 17));
    while (buffer.size() < length) {
      if (!fill(fd, buffer, false)) return false;
    }
    buffer.erase(0, length);
    return true;
  }

  bool fill(int fd, std::string& buffer, bool between_requests) {
    if (between_requests && options_.idle_close.count() > 0) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(options_.idle_close.count())) == 0) {
        ++idle_closed_;
        return false;
      }
    }
    char chunk[16384];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  static bool send_all(int fd, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
      const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  static std::string chunk(const std::string& data) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
  }

  // False when the connection ends with this answer.
  bool answer(int fd, const std::string& method, const std::string& target) {
    const std::string body = "ok " + target;
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    std::string last;
    if (target == "/close") last = "HTTP/1.1 200 OK\r\n" + length + "Connection: close\r\n\r\n" + body;
    if (target == "/eof") last = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body;
    if (target == "/http10") last = "HTTP/1.0 200 OK\r\n" + length + "\r\n" + body;
    if (!last.empty()) {
      send_all(fd, last);
      // Reads nothing more but is not closed at once: a client that sent another request on
      // it would wait for an answer that never comes.
      if (target != "/eof") std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return false;
    }
    if (target == "/extra") return send_all(fd, "HTTP/1.1 200 OK\r\n" + length + "\r\n" + body + "HTTP/1.1 200 OK\r\n");
    if (target == "/empty") return send_all(fd, "HTTP/1.1 204 No Content\r\n\r\n");
    if (target == "/chunked") {
      return send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("ok ") + chunk("/chunked") + "0\r\n\r\n");
    }
    if (target == "/sse") {
      if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
                            chunk("data: event-0\n\n"))) {
        return false;
      }
      {
        std::unique_lock lock(mu_);
        released_cv_.wait_for(lock, std::chrono::seconds(30), [&] { return released_; });
      }
      return send_all(fd, chunk("data: event-1\n\n") + chunk("data: event-2\n\n") + "0\r\n\r\n");
    }
    if (method == "HEAD") return send_all(fd, "HTTP/1.1 200 OK\r\n" + length + "\r\n");
    return send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + length + "\r\n" + body);
  }

  KeepAliveEngineOptions options_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> idle_closed_{0};
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> connections_;
  std::vector<std::string> requests_;
  bool released_ = false;
  std::condition_variable released_cv_;
};

}  // namespace quorvel::gateway::testing_support
