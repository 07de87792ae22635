// An engine on loopback for the relay tests, served from a thread of its own.
#pragma once

#include <atomic>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

namespace quorvel::gateway::testing_support {

// An engine on loopback: records each request head and answers by path. "/stream" sends
// server-sent events in chunks; "/later" sends its head and first event, then the rest a
// moment later (so that the gateway streams what it has); "/hold" sends one event and keeps
// the response open until the client goes away; "/empty" answers 204.
class FakeEngine {
  using tcp = boost::asio::ip::tcp;

 public:
  FakeEngine() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { run(); });
  }
  ~FakeEngine() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string last_head() {
    std::lock_guard lock(mu_);
    return last_head_;
  }
  std::size_t last_body_size() {
    std::lock_guard lock(mu_);
    return last_body_;
  }

 private:
  void run() {
    while (!stop_) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stop_) continue;
      serve(socket);
    }
  }
  void serve(tcp::socket& socket) {
    boost::system::error_code ec;
    boost::asio::streambuf buffer;
    const std::size_t head_size = boost::asio::read_until(socket, buffer, "\r\n\r\n", ec);
    if (ec) return;
    std::string head(boost::asio::buffers_begin(buffer.data()), boost::asio::buffers_begin(buffer.data()) + head_size);
    buffer.consume(head_size);
    std::size_t length = 0;
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto at = lower.find("content-length:"); at != std::string::npos) length = std::stoul(lower.substr(at + 15));
    std::size_t have = buffer.size();
    if (have < length) boost::asio::read(socket, buffer, boost::asio::transfer_exactly(length - have), ec);
    {
      std::lock_guard lock(mu_);
      last_head_ = head;
      last_body_ = length;
    }
    const std::string target = head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
    auto send = [&](const std::string& text) { boost::asio::write(socket, boost::asio::buffer(text), ec); };
    if (target == "/empty") {
      send("HTTP/1.1 204 No Content\r\nX-Engine: yes\r\nConnection: close\r\n\r\n");
      return;
    }
    if (target == "/stream" || target == "/hold" || target == "/later") {
      send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\nX-Engine: yes\r\n"
           "Connection: close, x-engine-private\r\nX-Engine-Private: 1\r\n\r\n");
      const int events = target == "/hold" ? 1 : 5;
      for (int i = 0; i < events && !ec; ++i) {
        const std::string event = "data: event-" + std::to_string(i) + "\n\n";
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", event.size());
        send(size + event + "\r\n");
      }
      if (target == "/hold") {
        // Until the gateway closes its side.
        char c;
        socket.read_some(boost::asio::buffer(&c, 1), ec);
        return;
      }
      send("0\r\n\r\n");
      return;
    }
    const std::string body = target.starts_with("/metrics") ? "engine_requests 1\n" : "engine says " + target;
    send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body);
  }

  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string last_head_;
  std::size_t last_body_ = 0;
};

}  // namespace quorvel::gateway::testing_support
