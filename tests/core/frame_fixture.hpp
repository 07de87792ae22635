// Shared by the module, dispatch and event tests: a running runtime, a session-like module
// context over a real outbound queue, captured JSON log lines and a scripted command module.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async.hpp"
#include "base/log.hpp"
#include "core/module.hpp"
#include "core/outbound.hpp"
#include "support/fake_gpu_provider.hpp"

namespace quorvel::testing {

namespace asio = boost::asio;

class FrameTest : public ::testing::Test {
 protected:
  FrameTest() : runtime_(2) {
    runtime_.start();
    base::log::install_for_tests(base::log::Config{base::log::Filter::info(), base::log::Format::json, false});
    base::log::set_sink_for_tests([this](std::string_view line) {
      std::lock_guard lock(log_mutex_);
      log_lines_.emplace_back(line);
    });
  }
  ~FrameTest() override {
    base::log::set_sink_for_tests({});
    base::log::uninstall_for_tests();
  }

  template <typename T>
  T run(asio::awaitable<T> op) {
    return runtime_.block_on(std::move(op));
  }

  // A fresh session context whose outbound queue holds `capacity` messages.
  void open_session(std::size_t capacity = core::kOutboundQueueCapacity) {
    auto [sender, receiver] = core::make_outbound_queue(runtime_.executor(), capacity);
    receiver_.emplace(std::move(receiver));
    gpu_ = std::make_shared<FakeGpuProvider>();
    ctx_ = std::make_shared<core::ModuleContext>(core::ModuleContext{
        .node_id = "node-7",
        .config = {},
        .manifest_path = "/nonexistent/frame-test/node-manifest.json",
        .runtime_dir = "/nonexistent/frame-test",
        .started_at = std::chrono::steady_clock::now(),
        .gpu = gpu_,
        .outbound = std::move(sender),
        .reconnect = std::make_shared<base::Notify>(),
    });
  }

  // Every message queued so far, taken out of the queue.
  std::vector<core::WsMessage> drain() {
    std::vector<core::WsMessage> out;
    while (auto message = receiver_->try_recv()) out.push_back(std::move(*message));
    return out;
  }

  // Whether the reconnect notifier holds a permit (taken if so).
  bool reconnect_requested() {
    auto reconnect = ctx_->reconnect;
    return run(base::with_deadline(std::chrono::milliseconds(20), reconnect->notified()));
  }

  std::vector<core::Json> log_json() {
    std::lock_guard lock(log_mutex_);
    std::vector<core::Json> out;
    for (const auto& line : log_lines_) out.push_back(core::Json::parse(line));
    return out;
  }

  // Lines whose message is `message`.
  std::vector<core::Json> log_lines_with(std::string_view message) {
    std::vector<core::Json> out;
    for (auto& line : log_json()) {
      if (line["fields"]["message"] == message) out.push_back(std::move(line));
    }
    return out;
  }

  base::Runtime runtime_;
  std::shared_ptr<FakeGpuProvider> gpu_;
  std::shared_ptr<core::ModuleContext> ctx_;
  std::optional<core::OutboundReceiver> receiver_;

 private:
  std::mutex log_mutex_;
  std::vector<std::string> log_lines_;
};

// A module whose status, snapshot and handler the test sets. The handler runs synchronously
// inside `handle`, after `gate` (when set) has been notified; `entered` is notified first.
class ScriptedModule : public core::WorkerModule {
 public:
  using Handler = std::function<core::CommandResult(std::string_view type, const core::Json& payload)>;

  ScriptedModule(std::string_view name, std::vector<std::string_view> commands)
      : name_(name), commands_(std::move(commands)), status_{"ready", name, true} {}

  std::string_view name() const override { return name_; }
  std::span<const std::string_view> commands() const override { return commands_; }

  asio::awaitable<core::CommandResult> handle(std::string_view type, core::Json payload,
                                              const core::ModuleContext&) override {
    handled.fetch_add(1);
    entered->notify_one();
    if (gate) co_await gate->notified();
    co_return handler ? handler(type, payload) : core::CommandResult(core::Json(nullptr));
  }

  core::ModuleStatus status(const core::ModuleContext&) override {
    status_calls.fetch_add(1);
    if (on_status) on_status();
    return status_;
  }

  std::optional<core::Json> snapshot(const core::ModuleContext&) override { return snapshot_value; }

  void set_status(bool available, std::string detail) { status_ = core::ModuleStatus{std::move(detail), name_, available}; }

  Handler handler;
  // Runs inside status(), on whatever thread asks; it may block, as a hung driver call does.
  std::function<void()> on_status;
  std::shared_ptr<base::Notify> gate;
  std::shared_ptr<base::Notify> entered = std::make_shared<base::Notify>();
  std::optional<core::Json> snapshot_value;
  std::atomic<int> handled{0};
  std::atomic<int> status_calls{0};

 private:
  std::string_view name_;
  std::vector<std::string_view> commands_;
  core::ModuleStatus status_;
};

}  // namespace quorvel::testing
