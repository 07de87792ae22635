// A small read-only client of containerd's Images and Content services over its Unix socket,
// always in the namespace Docker keeps its images in. Each caller opens its own channel for
// one piece of work; every call has a deadline of its own, and every chunk of a content
// stream one too. The calls are asynchronous on the caller's executor and hold no thread
// while containerd takes its time, so the process's blocking pool stays free.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace quorvel::registry {

inline constexpr std::string_view kContainerdNamespace = "moby";
// Unary calls and the wait for a connection.
inline constexpr std::chrono::seconds kContainerdCallDeadline{30};
// The longest a content stream may go without sending a chunk while it is read. A stream as a
// whole has no deadline: a blob body is paced for peers and may take long.
inline constexpr std::chrono::seconds kContainerdStreamInactivity{30};

// VREL_CONTAINERD_SOCKET (when not blank), then the two default sockets.
std::vector<std::string> containerd_socket_path();

class ContainerdChannel;
using SharedContainerdChannel = std::shared_ptr<ContainerdChannel>;

// The first candidate socket that accepts a connection; "containerd socket not found" or
// "containerd socket unavailable (path: error; ...)".
boost::asio::awaitable<std::expected<SharedContainerdChannel, std::string>> connect_containerd();
// The same over an explicit candidate list.
boost::asio::awaitable<std::expected<SharedContainerdChannel, std::string>> connect_containerd(
    std::vector<std::string> candidates);

// Images/Get: the image's target digest; nothing when the answer has no image or target.
boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> containerd_image_target(
    SharedContainerdChannel channel, std::string name);
// Images/List without filters: only success counts.
boost::asio::awaitable<std::expected<void, std::string>> containerd_list_images(SharedContainerdChannel channel);
// Content/Info: the object's size; nothing when the answer has no info.
boost::asio::awaitable<std::expected<std::optional<std::int64_t>, std::string>> containerd_content_size(
    SharedContainerdChannel channel, std::string digest);

// One Content/Read stream of a whole object; chunks as containerd sends them. The next chunk
// is read while the caller deals with the last one (and no further: a slow caller holds
// containerd back); dropping the stream cancels the call, that read included.
class ContentStream {
 public:
  struct Impl;
  explicit ContentStream(std::unique_ptr<Impl> impl);
  ContentStream(ContentStream&&) noexcept;
  ContentStream& operator=(ContentStream&&) noexcept;
  ~ContentStream();
  // The next chunk's bytes, nothing at the end, or the stream's error. Cancellable: a wait
  // given up leaves its chunk to the next call.
  boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> next();
  // A chunk `next` yielded that the caller is done with: its storage takes a later chunk.
  void reuse(std::string&& chunk);

 private:
  std::unique_ptr<Impl> impl_;
};

// Reading waits at most `inactivity` for each chunk: a stream that sends nothing for that
// long ends with an error, however long it has been moving before.
boost::asio::awaitable<std::expected<ContentStream, std::string>> containerd_read_content(
    SharedContainerdChannel channel, std::string digest,
    std::chrono::steady_clock::duration inactivity = kContainerdStreamInactivity);

}  // namespace quorvel::registry
