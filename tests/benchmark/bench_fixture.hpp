// What the benchmark tests share: a runtime, a session context whose outbound queue the test
// reads, a loopback HTTP server standing in for the controller's release endpoint, a fake
// benchmark tool (a shell script signed with the real minisign) and an engine launched as a
// process workload of the process runtime.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "benchmark/engine.hpp"
#include "core/build_info.hpp"
#include "core/module.hpp"
#include "core/outbound.hpp"
#include "support/fake_gpu_provider.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "update/minisign_fixture.hpp"
#include "workload/process_workloads.hpp"

namespace quorvel::benchmark::testing {

namespace stdfs = std::filesystem;
using base::json::Json;
// An upper bound only: the waiting helpers return as soon as their condition holds, so a passing
// test does not spend it.
inline constexpr std::chrono::seconds kWait{30};

// One runtime for the whole test process, started on first use. It is never deleted, so objects
// destroyed late during exit can still refer to its executor.
inline base::Runtime& bench_runtime() {
  static base::Runtime* runtime = [] {
    auto* r = new base::Runtime(2);
    r->start();
    return r;
  }();
  return *runtime;
}

// Polls `done` until it holds or the wait runs out.
template <class F>
bool eventually(F done, std::chrono::seconds limit = kWait) {
  // The steady clock keeps the limit correct if the system time is changed during the wait.
  const auto until = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so even a limit of zero checks it once.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A session context with a runtime folder and a queue the test reads.
class BenchNode {
 public:
  BenchNode() {
    stdfs::create_directories(runtime_dir());
    auto [tx, rx] = core::make_outbound_queue(bench_runtime().executor(), 1024);
    // The test side keeps the receiving end while the context owns the sender, so whatever a
    // module sends through the context can be read by wait_for.
    rx_ = std::make_unique<core::OutboundReceiver>(std::move(rx));
    ctx_ = std::make_shared<core::ModuleContext>(core::ModuleContext{.node_id = "node-b",
                                                                     .config = {},
                                                                     .manifest_path = dir_.path() / "manifest.json",
                                                                     .runtime_dir = runtime_dir(),
                                                                     .started_at = std::chrono::steady_clock::now(),
                                                                     .gpu = std::make_shared<quorvel::testing::FakeGpuProvider>(),
                                                                     .outbound = std::move(tx),
                                                                     .reconnect = nullptr});
  }

  stdfs::path dir() const { return dir_.path(); }
  stdfs::path runtime_dir() const { return dir_.path() / "run"; }
  const core::ModuleContext& ctx() const { return *ctx_; }
  // For code that outlives the call, such as a coroutine: the shared pointer keeps the context
  // alive, whereas the reference from ctx() is good only as long as an owner remains.
  core::SharedModuleContext shared_ctx() const { return ctx_; }

  // Messages of `type` until `count` of them arrived or the wait ran out; others are kept.
  std::vector<core::WsMessage> wait_for(std::string_view type, std::size_t count, std::chrono::seconds limit = kWait) {
    // Returned messages stay in seen_, so counts run from the start of the test: if one message of
    // a type was already returned, asking for two waits for just one more. On a timeout the result
    // is shorter than asked, so callers must check its size. seen_ has no lock; call this from one
    // thread.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (auto m = rx_->try_recv()) seen_.push_back(std::move(*m));
      // Rebuilt on each pass from everything seen so far, so no message is counted twice.
      std::vector<core::WsMessage> out;
      for (const auto& m : seen_)
        if (m.type == type) out.push_back(m);
      if (out.size() >= count || std::chrono::steady_clock::now() >= until) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // A count of zero is met on the first pass, so this drains the queue and returns without
  // sleeping.
  std::vector<core::WsMessage> seen(std::string_view type) { return wait_for(type, 0, std::chrono::seconds(0)); }

 private:
  quorvel::testing::TempDir dir_;
  std::unique_ptr<core::OutboundReceiver> rx_;
  std::shared_ptr<core::ModuleContext> ctx_;
  std::vector<core::WsMessage> seen_;
};

// Serves fixed bodies by path on 127.0.0.1 (404 for others) and counts requests.
class ReleaseServer {
 public:
  ReleaseServer() {
    // Close-on-exec keeps the listening socket out of the tools and engines that tests start as
    // child processes.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    // The address was bound with port 0, which lets the kernel pick a free port; getsockname reads
    // back which one, so parallel test runs do not collide.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because serve() uses the listening socket from its first step.
    thread_ = std::thread([this] { serve(); });
  }
  ~ReleaseServer() {
    // The flag is set, the thread joined and only then the socket closed, so serve() never polls a
    // closed descriptor.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/releases"; }
  void put(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    // Paths are stored under the prefix that base_url() ends with: put("/corpus/chat.jsonl")
    // answers "/api/releases/corpus/chat.jsonl". A second put for a path replaces its body.
    bodies_["/api/releases" + path] = std::move(body);
  }
  int hits(const std::string& path) {
    std::lock_guard lock(mu_);
    // A path never requested reads as 0, since the map lookup creates a zero entry.
    return hits_["/api/releases" + path];
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout lets an idle loop notice stop_; without it the destructor would wait for
      // another connection.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      // A request may arrive in pieces, so reading goes on until the blank line that ends the
      // headers.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      const auto sp1 = head.find(' ');
      const auto sp2 = head.find(' ', sp1 + 1);
      // Takes the text between the first two spaces: "GET /api/releases/x HTTP/1.1" gives
      // "/api/releases/x". A request without a space gives an empty path and so a 404.
      const std::string path = sp1 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
      std::optional<std::string> body;
      {
        // The body is copied under the lock and sent after it is released, so a slow client does
        // not block put() or hits(). Requests that end in 404 are counted too.
        std::lock_guard lock(mu_);
        ++hits_[path];
        if (auto it = bodies_.find(path); it != bodies_.end()) body = it->second;
      }
      std::string reply = body ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body->size()) +
                                     "\r\nConnection: close\r\n\r\n" + *body
                               : std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      std::size_t off = 0;
      while (off < reply.size()) {
        // send may take only part of a large body, hence the loop. MSG_NOSIGNAL turns a client
        // that hangs up early into an error here; otherwise SIGPIPE would end the test process.
        const ssize_t n = ::send(c, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because the destructor sets it while the server thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards bodies_ and hits_, which the test and the server thread both use.
  std::mutex mu_;
  std::map<std::string, std::string> bodies_;
  std::map<std::string, int> hits_;
};

// The trusted comment of a tool release as new as the running worker.
inline std::string current_tool_comment() { return "gpu-quorvel-bench@" + std::string(core::build_id()); }

// A shell-script tool, signed, placed as VREL_BENCH_BIN with its ".minisig" beside it.
class FakeTool {
 public:
  FakeTool(const update::test::MinisignKey& key, const stdfs::path& dir, const std::string& body,
           const std::string& comment = current_tool_comment())
      : path_(dir / "gpu-quorvel-bench") {
    // The "#!/bin/sh" line is part of the signed bytes, so bytes() equals the file on disk, not
    // just the body passed in.
    bytes_ = "#!/bin/sh\n" + body;
    update::test::spit(path_, bytes_);
    // Only the two files are written here; the test itself points VREL_BENCH_BIN at path().
    update::test::spit(path_.string() + ".minisig", key.sign(bytes_, comment));
  }
  const stdfs::path& path() const { return path_; }
  const std::string& bytes() const { return bytes_; }

 private:
  stdfs::path path_;
  std::string bytes_;
};

// A process-runtime engine: a shell `script` run as a process workload (the table the process
// runtime's handle watches, reads, stops and removes), answering as if on `port`.
inline EngineLauncher process_engine_launcher(std::string script, std::shared_ptr<std::atomic<int>> launches) {
  // The captures live in the lambda object, not in the coroutine, so the launcher must stay alive
  // until the launch it started has finished.
  return [script, launches](Json, core::SharedModuleContext ctx) -> boost::asio::awaitable<staging::RecipeLaunchResult> {
    // Counted before the spawn, so a launch that fails is counted as well.
    launches->fetch_add(1);
    workload::SpawnRecipe recipe;
    recipe.program = "/bin/sh";
    recipe.args = {"-c", script};
    auto spawned = workload::spawn_engine_process(bench_runtime().executor(), recipe);
    if (!spawned) co_return std::unexpected(staging::RecipeLaunchFailure::infrastructure(spawned.error().text, "engine.launch"));
    // The id comes from the pid: process 4242 becomes "process-4242". The table record and the
    // launch result must carry the same id, or the runtime's handle would not find the engine.
    const std::string id = "process-" + std::to_string(spawned->child->pid());
    {
      // The table lock is held only for this block, so it is free again before the caller receives
      // the result and looks up the engine.
      auto table = co_await workload::ProcessWorkloadTable::process().lock();
      workload::ProcessWorkload record;
      record.child = spawned->child;
      // The child's pid doubles as the group id, which requires the child to lead its own process
      // group.
      record.pgid = spawned->child->pid();
      record.recipe = recipe;
      record.launch_name = "bench-engine";
      record.output = spawned->output;
      record.port = 18080;
      record.context = ctx;
      table.records.emplace(id, std::move(record));
    }
    staging::LaunchedRecipe launched;
    launched.runtime = "process";
    launched.workload_id = id;
    launched.workload_name = "bench-engine";
    launched.engine_host = "::1";
    // Must match the port in the table record. Nothing here checks that the script really listens
    // on it.
    launched.port = 18080;
    co_return launched;
  };
}

}  // namespace quorvel::benchmark::testing
