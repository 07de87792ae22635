// Engine handles: the Docker Engine API for containers, the process-workload table for engines
// run as host processes.
#include "staging/engine_handle.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "docker/api_path.hpp"
#include "docker/container_payloads.hpp"
#include "docker/docker_client.hpp"
#include "docker/log_stream.hpp"
#include "link/process_facts.hpp"
#include "workload/process_workloads.hpp"

namespace quorvel::staging {

namespace {

// The last `tail` lines of `text` (a final line without "\n" counts as one).
std::string last_lines(std::string text, unsigned tail) {
  if (tail == 0) return {};
  std::size_t pos = text.size();
  // A closing newline ends the last line and does not start another. For "a\nb\n" and a tail of 1,
  // the search starts before the final newline, finds the one after "a" and returns "b\n".
  if (pos > 0 && text[pos - 1] == '\n') --pos;
  unsigned seen = 0;
  while (pos > 0) {
    // Starting at pos - 1 keeps the newline found last from being counted twice; the loop
    // condition keeps that from wrapping below zero.
    const auto nl = text.rfind('\n', pos - 1);
    // Fewer lines than asked for: the whole text is the tail.
    if (nl == std::string::npos) return text;
    if (++seen == tail) return text.substr(nl + 1);
    pos = nl;
  }
  return text;
}

// Empty for a missing or non-integer value, so an unknown exit code stays distinct from 0. The
// presence test must come first, as reading an absent key of a const object is undefined.
std::optional<std::int64_t> json_int(const Json& obj, const char* key) {
  if (!obj.contains(key) || !obj[key].is_number_integer()) return std::nullopt;
  return obj[key].get<std::int64_t>();
}

// Keeps nothing but the client: each call is a new request for the given container id, so one
// handle can serve many engines.
class DockerEngineHandle final : public EngineHandle {
 public:
  explicit DockerEngineHandle(docker::DockerClient client) : client_(std::move(client)) {}

  std::string_view runtime() const override { return "docker"; }

  asio::awaitable<std::expected<EngineState, std::string>> inspect(std::string workload_id) const override {
    auto answered = co_await client_.request_json(docker::engine_request("GET", docker::container_path(workload_id, "json")));
    if (!answered) co_return std::unexpected("inspect_container: " + answered.error().message());
    EngineState state;
    // A reply without a "State" object is not an error; the caller gets the state with its
    // defaults.
    if (!answered->is_object() || !answered->contains("State") || !(*answered)["State"].is_object()) co_return state;
    const Json& s = (*answered)["State"];
    state.running = s.contains("Running") && s["Running"].is_boolean() && s["Running"].get<bool>();
    // Stays unset when Docker does not report it; watch then takes it as false.
    if (s.contains("OOMKilled") && s["OOMKilled"].is_boolean()) state.oom_killed = s["OOMKilled"].get<bool>();
    // Docker reports 0 for a container that is still running, so the code means something only
    // once running is false.
    state.exit_code = json_int(s, "ExitCode");
    co_return state;
  }

  asio::awaitable<std::expected<std::string, std::string>> logs(std::string workload_id, unsigned tail) const override {
    // A tail of 0 is raised to one line here, while the process handle returns no text for it.
    docker::LogsPayload payload{std::move(workload_id), static_cast<std::int64_t>(tail == 0 ? 1 : tail)};
    auto read = co_await docker::docker_logs(client_, std::move(payload));
    if (!read) co_return std::unexpected(read.error().message());
    co_return read->is_string() ? read->get<std::string>() : std::string();
  }

  asio::awaitable<void> stop(std::string workload_id) const override {
    (void)co_await client_.request(docker::engine_request("POST", docker::container_path(workload_id, "stop")));
  }

  asio::awaitable<void> remove(std::string workload_id) const override {
    (void)co_await client_.request(docker::remove_container_request(workload_id));
  }

 private:
  docker::DockerClient client_;
};

class ProcessEngineHandle final : public EngineHandle {
 public:
  std::string_view runtime() const override { return "process"; }

  asio::awaitable<std::expected<EngineState, std::string>> inspect(std::string workload_id) const override {
    const auto progress = co_await workload::check_process_workload(std::move(workload_id));
    EngineState state;
    state.running = progress.state == workload::WorkloadProgress::State::running;
    // A process that did not exit normally, such as one ended by a signal, leaves the exit code
    // empty.
    if (progress.exit && progress.exit->exited_normally) state.exit_code = progress.exit->code;
    co_return state;
  }

  asio::awaitable<std::expected<std::string, std::string>> logs(std::string workload_id, unsigned tail) const override {
    // The table is locked only while the buffer pointer is copied. The shared pointer keeps the
    // output alive after the inner block, so the text is read and cut without holding up other
    // users of the table.
    std::shared_ptr<workload::EngineOutputBuffer> output;
    {
      auto table = co_await workload::ProcessWorkloadTable::process().lock();
      if (auto it = table.records.find(workload_id); it != table.records.end()) output = it->second.output;
    }
    // An id without a record gives empty text, not an error.
    if (!output) co_return std::string();
    co_return last_lines(workload::read_output_text(*output), tail);
  }

  asio::awaitable<void> stop(std::string workload_id) const override {
    co_await workload::stop_process_workload(std::move(workload_id), true);
  }

  asio::awaitable<void> remove(std::string workload_id) const override {
    // The same call as in stop; only the flag differs.
    co_await workload::stop_process_workload(std::move(workload_id), false);
  }
};

}  // namespace

asio::awaitable<EngineExitNotice> EngineHandle::watch(std::string workload_id, std::chrono::milliseconds period) const {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The wait comes first, so even an engine that has already exited is reported only after one
    // period.
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
    auto state = co_await inspect(workload_id);
    // Only a successful inspect that says not running ends the watch. A failed one, such as a
    // Docker request that got no answer, is retried next period so that it is not taken for an
    // exit.
    if (!state || state->running) continue;
    co_return EngineExitNotice{state->exit_code, state->oom_killed.value_or(false)};
  }
}

std::expected<std::shared_ptr<EngineHandle>, std::string> engine_handle(std::string_view runtime_kind) {
  // Only "process" selects the process table; other values mean Docker. This branch opens no
  // connection, so it cannot return an error.
  if (runtime_kind == "process") return std::make_shared<ProcessEngineHandle>();
  auto client = docker::connect_docker();
  if (!client) return std::unexpected(std::move(client.error()));
  // The handle takes over the client, so the connection lives as long as the last shared pointer
  // to it.
  return std::make_shared<DockerEngineHandle>(std::move(*client));
}

std::expected<std::shared_ptr<EngineHandle>, std::string> engine_handle() {
  return engine_handle(link::engine_runtime_kind());
}

}  // namespace quorvel::staging
