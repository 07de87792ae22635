// Container output: "cmd:docker_logs" (the last lines in one reply, at most 2 MiB), and log
// streams that follow a container's output as "worker:log_chunk" events, kept per module in
// a `LogStreamRegistry`.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async_task.hpp"
#include "core/module.hpp"
#include "docker/container_payloads.hpp"
#include "docker/docker_client.hpp"

namespace quorvel::docker {

inline constexpr std::size_t kLogsReplyLimit = 2097152;
inline constexpr std::string_view kLogsTruncatedNote = "\n[GPU Quorvel: log output truncated at 2 MiB]\n";
inline constexpr std::size_t kMaxLogStreams = 32;
inline constexpr std::chrono::milliseconds kLogFlushInterval{500};
inline constexpr std::size_t kLogChunkLimit = 65536;

// Splits the engine's log body into frame payloads. A body that does not start with a
// multiplexing header (a TTY container) is passed through as it comes.
class LogFrameReader {
 public:
  // The payloads completed by `bytes`, in order.
  std::vector<std::string> feed(std::string_view bytes);

 private:
  std::string pending_;
  std::optional<bool> multiplexed_;
};

// Running streams of one module, by stream id. Each entry carries a token so that a stream
// that ends removes only its own entry, never a later stream registered under the same id.
class LogStreamRegistry {
 public:
  enum class Insert : std::uint8_t { inserted, full };
  // Reserves the id for a new stream: a used id aborts the earlier stream. Returns the token.
  std::optional<std::uint64_t> reserve(const std::string& stream_id);
  // Attaches the spawned task to the reservation (unless it was stopped meanwhile).
  void attach(const std::string& stream_id, std::uint64_t token, base::TaskHandle task);
  void remove_own(const std::string& stream_id, std::uint64_t token);
  // Removes and aborts the stream; false when none was registered.
  bool stop(const std::string& stream_id);
  std::size_t size() const;

 private:
  struct Entry {
    std::uint64_t token = 0;
    base::TaskHandle task;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
  std::uint64_t next_token_ = 1;
};

boost::asio::awaitable<core::CommandResult> docker_logs(const DockerClient& client, LogsPayload payload);

struct LogStreamState {
  DockerClient client;
  std::string container_id;
  std::string stream_id;
  std::int64_t tail = 0;
  core::SharedModuleContext ctx;
  std::shared_ptr<LogStreamRegistry> registry;
  std::uint64_t token = 0;
};

boost::asio::awaitable<void> log_stream_task(LogStreamState state);

void emit_log_chunk(const core::ModuleContext& ctx, std::string_view stream_id, std::string_view data,
                    std::uint64_t seq, bool eof, std::optional<std::string> error);

}  // namespace quorvel::docker
