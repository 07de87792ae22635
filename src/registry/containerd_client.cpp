// The containerd client: gRPC calls on one HTTP/2 connection per channel, each unary call
// under its deadline and every content chunk under the stream's inactivity deadline, the
// namespace sent as metadata on every request. Everything is asynchronous on the caller's
// runtime: a containerd that takes calls and never answers them holds no thread, so staging,
// hashing and every other blocking job keep the process's pool.
#include "registry/containerd_client.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/namespaces.hpp"
#include "core/config.hpp"
#include "registry/grpc_wire.hpp"
#include "registry/proto/content.pb.h"
#include "registry/proto/images.pb.h"

namespace quorvel::registry {

namespace images = containerd::services::images::v1;
namespace content = containerd::services::content::v1;
using Clock = std::chrono::steady_clock;

// Ties the connection's life to the shared channel handles: when the last one goes, the destructor
// closes the connection, and calls still open on it fail. Copying is deleted so that one channel
// object stands for one connection.
class ContainerdChannel {
 public:
  explicit ContainerdChannel(std::shared_ptr<wire::GrpcConnection> connection) : connection_(std::move(connection)) {}
  // The connection's read and write loops hold references of their own, so dropping connection_
  // would not end them; the explicit close does.
  ~ContainerdChannel() { wire::close_grpc_connection(*connection_); }
  ContainerdChannel(const ContainerdChannel&) = delete;
  ContainerdChannel& operator=(const ContainerdChannel&) = delete;

  const std::shared_ptr<wire::GrpcConnection>& connection() const { return connection_; }

 private:
  std::shared_ptr<wire::GrpcConnection> connection_;
};

namespace {

constexpr std::string_view kImagesGet = "/containerd.services.images.v1.Images/Get";
constexpr std::string_view kImagesList = "/containerd.services.images.v1.Images/List";
constexpr std::string_view kContentInfo = "/containerd.services.content.v1.Content/Info";
constexpr std::string_view kContentRead = "/containerd.services.content.v1.Content/Read";

// The call, once the channel can still send; the channel's failure otherwise.
std::expected<wire::GrpcCallHandle, std::string> start_call(ContainerdChannel& channel, std::string_view method,
                                                            const google::protobuf::MessageLite& request,
                                                            wire::AnswerKind kind) {
  // Gives a broken channel one fixed wording. The connection tests its state again under its lock
  // when the call starts, so a break between the two steps is still reported, then with its
  // recorded reason.
  if (wire::grpc_connection_broken(*channel.connection())) {
    return std::unexpected(std::string("containerd service unavailable: channel not ready (transient failure)"));
  }
  auto call = wire::start_grpc_call(channel.connection(), method, request.SerializeAsString(), kind);
  if (!call) return std::unexpected("containerd service unavailable: " + call.error());
  return call;
}

// One unary call under the call deadline; its answer's message.
asio::awaitable<std::expected<std::string, std::string>> unary_call(ContainerdChannel& channel, std::string_view method,
                                                                    const google::protobuf::MessageLite& request,
                                                                    wire::AnswerKind kind = wire::AnswerKind::whole) {
  // The handle lives in this coroutine's frame until the answer is in; if the coroutine is
  // destroyed earlier, the handle's destructor cancels the call.
  auto call = start_call(channel, method, request, kind);
  if (!call) co_return std::unexpected(std::move(call.error()));
  co_return co_await call->answer(Clock::now() + kContainerdCallDeadline);
}

// A unary call whose answer is decoded as `Response`.
template <typename Response>
asio::awaitable<std::expected<Response, std::string>> decoded_call(ContainerdChannel& channel, std::string_view method,
                                                                   const google::protobuf::MessageLite& request) {
  auto answer = co_await unary_call(channel, method, request);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  Response response;
  // A call that succeeds without sending a message yields an empty string, which parses as a
  // response with no fields set. The has_ tests in the callers turn that into an empty result.
  if (!response.ParseFromString(*answer)) {
    co_return std::unexpected(wire::grpc_status_text(wire::kGrpcInternal, "Error parsing the answer"));
  }
  co_return response;
}

}  // namespace

// The order is the order of trying: a socket named in the environment goes first but does not
// replace the two defaults, which remain as fallbacks.
std::vector<std::string> containerd_socket_path() {
  std::vector<std::string> out;
  if (auto value = core::env_non_blank("VREL_CONTAINERD_SOCKET")) out.push_back(std::move(*value));
  out.emplace_back("/run/containerd/containerd.sock");
  out.emplace_back("/run/docker/containerd/containerd.sock");
  return out;
}

asio::awaitable<std::expected<SharedContainerdChannel, std::string>> connect_containerd() {
  co_return co_await connect_containerd(containerd_socket_path());
}

asio::awaitable<std::expected<SharedContainerdChannel, std::string>> connect_containerd(
    std::vector<std::string> candidates) {
  std::vector<std::string> failures;
  // Each existing candidate gets a full deadline of its own, so three sockets that accept and stay
  // silent take 3 x 30 = 90 seconds before this fails.
  for (const auto& path : candidates) {
    struct stat st {};
    // A path that stat fails on is skipped without a record, so an empty failures list after the
    // loop means that no connection was attempted.
    if (::stat(path.c_str(), &st) != 0) continue;
    auto connection = co_await wire::open_grpc_connection(path, Clock::now() + kContainerdCallDeadline);
    if (!connection) {
      failures.push_back(fmt::format("{}: {}", path, connection.error()));
      continue;
    }
    co_return std::make_shared<ContainerdChannel>(std::move(*connection));
  }
  if (failures.empty()) co_return std::unexpected(std::string("containerd socket not found"));
  co_return std::unexpected(fmt::format("containerd socket unavailable ({})", fmt::join(failures, "; ")));
}

asio::awaitable<std::expected<std::optional<std::string>, std::string>> containerd_image_target(
    SharedContainerdChannel channel, std::string name) {
  images::GetImageRequest request;
  request.set_name(name);
  auto response = co_await decoded_call<images::GetImageResponse>(*channel, kImagesGet, request);
  if (!response) co_return std::unexpected(std::move(response.error()));
  // An unset target would otherwise read as an empty digest; the empty optional keeps "no such
  // field" apart from both a digest and an error.
  if (!response->has_image() || !response->image().has_target()) co_return std::optional<std::string>{};
  co_return std::optional<std::string>(response->image().target().digest());
}

asio::awaitable<std::expected<void, std::string>> containerd_list_images(SharedContainerdChannel channel) {
  images::ListImagesRequest request;
  // With the ignored kind the message bytes are counted off but not stored, and the message size
  // limit does not apply, so a long image list neither costs memory nor fails the call.
  auto answer = co_await unary_call(*channel, kImagesList, request, wire::AnswerKind::ignored);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<std::optional<std::int64_t>, std::string>> containerd_content_size(
    SharedContainerdChannel channel, std::string digest) {
  content::InfoRequest request;
  request.set_digest(digest);
  auto response = co_await decoded_call<content::InfoResponse>(*channel, kContentInfo, request);
  if (!response) co_return std::unexpected(std::move(response.error()));
  // Without this test a missing info would be reported as an object of size 0.
  if (!response->has_info()) co_return std::optional<std::int64_t>{};
  co_return std::optional<std::int64_t>(response->info().size());
}

// Members are destroyed in reverse order, so the call is cancelled before the channel is released,
// which may close the connection.
struct ContentStream::Impl {
  SharedContainerdChannel channel;
  wire::GrpcCallHandle call;
  Clock::duration inactivity{};
};

ContentStream::ContentStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defaulted here, where Impl is complete, as unique_ptr needs
// that to destroy it. A moved-from stream has no Impl, so next and reuse must not be called on it.
ContentStream::ContentStream(ContentStream&&) noexcept = default;
ContentStream& ContentStream::operator=(ContentStream&&) noexcept = default;
// A stream dropped unread (HEAD, an aborted body) is cancelled rather than drained: its call
// handle resets the stream.
ContentStream::~ContentStream() = default;

asio::awaitable<std::expected<std::optional<std::string>, std::string>> ContentStream::next() {
  co_return co_await impl_->call.next_chunk(impl_->inactivity);
}

void ContentStream::reuse(std::string&& chunk) { impl_->call.reuse(std::move(chunk)); }

asio::awaitable<std::expected<ContentStream, std::string>> containerd_read_content(
    SharedContainerdChannel channel, std::string digest, Clock::duration inactivity) {
  content::ReadContentRequest request;
  request.set_digest(digest);
  request.set_offset(0);
  // Offset 0 with size 0 asks for the whole object; size 0 is not an empty read.
  request.set_size(0);
  auto call = start_call(*channel, kContentRead, request, wire::AnswerKind::content);
  if (!call) co_return std::unexpected(std::move(call.error()));
  // The stream takes over the channel reference, so the connection stays open while the stream is
  // read even if the caller drops its own.
  auto impl = std::make_unique<ContentStream::Impl>(ContentStream::Impl{std::move(channel), std::move(*call), inactivity});
  co_return ContentStream(std::move(impl));
}

}  // namespace quorvel::registry
