// The containerd client: synchronous gRPC calls on a pool of their own, each under its
// deadline, with the namespace sent as metadata on every request. A containerd that takes
// calls and never answers them holds that pool's threads only: staging, hashing and every
// other blocking job keep the process's pool.
#include "registry/containerd_client.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <grpcpp/alarm.h>
#include <grpcpp/grpcpp.h>

#include <atomic>

#include <boost/asio/this_coro.hpp>

#include "base/async_oneshot.hpp"
#include "base/async_task.hpp"
#include "base/runtime.hpp"
#include "core/config.hpp"
#include "registry/proto/content.grpc.pb.h"
#include "registry/proto/images.grpc.pb.h"

namespace quorvel::registry {

namespace asio = boost::asio;
namespace images = containerd::services::images::v1;
namespace content = containerd::services::content::v1;

class ContainerdChannel {
 public:
  explicit ContainerdChannel(std::shared_ptr<grpc::Channel> channel)
      : channel_(std::move(channel)),
        images_(images::Images::NewStub(channel_)),
        content_(content::Content::NewStub(channel_)) {}

  grpc::Channel& channel() { return *channel_; }
  images::Images::Stub& images() { return *images_; }
  content::Content::Stub& content() { return *content_; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<images::Images::Stub> images_;
  std::unique_ptr<content::Content::Stub> content_;
};

namespace {

// Enough for the mirror's pulls at once (a few layers each for several peers); calls beyond
// that wait for a thread rather than take the process's.
constexpr std::size_t kContainerdThreads = 32;

base::BlockingPool& containerd_pool() {
  // Never destroyed, like the process's pool: a call stuck in containerd must not hold up exit.
  static auto* pool = new base::BlockingPool(kContainerdThreads);
  return *pool;
}

template <typename F>
auto on_containerd_pool(F fn) {
  return base::run_blocking_on(containerd_pool(), std::move(fn));
}

std::chrono::system_clock::time_point deadline_after(std::chrono::steady_clock::duration d) {
  return std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

// Every request names the namespace; a context is good for one call only.
void namespaced(grpc::ClientContext& context) {
  context.AddMetadata("containerd-namespace", std::string(kContainerdNamespace));
}

void namespaced(grpc::ClientContext& context, std::chrono::steady_clock::duration deadline) {
  namespaced(context);
  context.set_deadline(deadline_after(deadline));
}

std::string status_text(const grpc::Status& status) {
  return fmt::format("status: {}, message: \"{}\"", static_cast<int>(status.error_code()), status.error_message());
}

const char* state_text(grpc_connectivity_state state) {
  switch (state) {
    case GRPC_CHANNEL_IDLE: return "idle";
    case GRPC_CHANNEL_CONNECTING: return "connecting";
    case GRPC_CHANNEL_READY: return "ready";
    case GRPC_CHANNEL_TRANSIENT_FAILURE: return "transient failure";
    case GRPC_CHANNEL_SHUTDOWN: return "shut down";
  }
  return "unknown";
}

// Waits until the channel can send; the channel's state when it cannot.
std::optional<std::string> wait_ready(grpc::Channel& channel) {
  if (channel.WaitForConnected(deadline_after(kContainerdCallDeadline))) return std::nullopt;
  return fmt::format("channel not ready ({})", state_text(channel.GetState(false)));
}

std::optional<std::string> unavailable(ContainerdChannel& channel) {
  if (auto error = wait_ready(channel.channel())) return "containerd service unavailable: " + *error;
  return std::nullopt;
}

// One unary call, in the namespace and with the call deadline, once the channel can send;
// `call` makes it on the context given. The channel's failure or the call's status, or nothing.
template <typename Call>
std::optional<std::string> unary_call(ContainerdChannel& channel, Call call) {
  if (auto error = unavailable(channel)) return error;
  grpc::ClientContext context;
  namespaced(context, kContainerdCallDeadline);
  const grpc::Status status = call(context);
  if (!status.ok()) return status_text(status);
  return std::nullopt;
}

std::shared_ptr<grpc::Channel> open_channel(const std::string& path) {
  grpc::ChannelArguments args;
  // Channels are not shared: each caller's channel has its own connection.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, 64 * 1024 * 1024);
  return grpc::CreateCustomChannel("unix:" + path, grpc::InsecureChannelCredentials(), args);
}

}  // namespace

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
  auto job = [candidates = std::move(candidates)]() -> std::expected<SharedContainerdChannel, std::string> {
    std::vector<std::string> failures;
    for (const auto& path : candidates) {
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) continue;
      auto channel = open_channel(path);
      if (auto error = wait_ready(*channel)) {
        failures.push_back(fmt::format("{}: {}", path, *error));
        continue;
      }
      return std::make_shared<ContainerdChannel>(std::move(channel));
    }
    if (failures.empty()) return std::unexpected(std::string("containerd socket not found"));
    return std::unexpected(fmt::format("containerd socket unavailable ({})", fmt::join(failures, "; ")));
  };
  co_return co_await on_containerd_pool(std::move(job));
}

asio::awaitable<std::expected<std::optional<std::string>, std::string>> containerd_image_target(
    SharedContainerdChannel channel, std::string name) {
  auto job = [channel, name = std::move(name)]() -> std::expected<std::optional<std::string>, std::string> {
    images::GetImageRequest request;
    request.set_name(name);
    images::GetImageResponse response;
    if (auto error = unary_call(*channel, [&](grpc::ClientContext& context) {
          return channel->images().Get(&context, request, &response);
        })) {
      return std::unexpected(std::move(*error));
    }
    if (!response.has_image() || !response.image().has_target()) return std::optional<std::string>{};
    return std::optional<std::string>(response.image().target().digest());
  };
  co_return co_await on_containerd_pool(std::move(job));
}

asio::awaitable<std::expected<void, std::string>> containerd_list_images(SharedContainerdChannel channel) {
  auto job = [channel]() -> std::expected<void, std::string> {
    images::ListImagesRequest request;
    images::ListImagesResponse response;
    if (auto error = unary_call(*channel, [&](grpc::ClientContext& context) {
          return channel->images().List(&context, request, &response);
        })) {
      return std::unexpected(std::move(*error));
    }
    return {};
  };
  co_return co_await on_containerd_pool(std::move(job));
}

asio::awaitable<std::expected<std::optional<std::int64_t>, std::string>> containerd_content_size(
    SharedContainerdChannel channel, std::string digest) {
  auto job = [channel, digest = std::move(digest)]() -> std::expected<std::optional<std::int64_t>, std::string> {
    content::InfoRequest request;
    request.set_digest(digest);
    content::InfoResponse response;
    if (auto error = unary_call(*channel, [&](grpc::ClientContext& context) {
          return channel->content().Info(&context, request, &response);
        })) {
      return std::unexpected(std::move(*error));
    }
    if (!response.has_info()) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>(response.info().size());
  };
  co_return co_await on_containerd_pool(std::move(job));
}

namespace {

using Chunk = std::expected<std::optional<std::string>, std::string>;

// One Content/Read call, shared by its stream and the read in flight, which may still be
// running on the pool after the stream has gone.
struct ContentCall {
  SharedContainerdChannel channel;
  // Shared with the inactivity alarm, whose callback may run after the read has returned.
  std::shared_ptr<grpc::ClientContext> context = std::make_shared<grpc::ClientContext>();
  std::unique_ptr<grpc::ClientReader<content::ReadContentResponse>> reader;
  std::chrono::steady_clock::duration inactivity{};
};

// The call's next chunk, its end or its error; blocks in gRPC.
Chunk read_chunk(ContentCall& call) {
  content::ReadContentResponse response;
  // A chunk that does not come within the inactivity deadline cancels the call. The
  // stream has no deadline as a whole: a blob paced for a slow peer may take hours.
  auto silent = std::make_shared<std::atomic<bool>>(false);
  bool got = false;
  {
    grpc::Alarm alarm;
    alarm.Set(deadline_after(call.inactivity), [context = call.context, silent](bool expired) {
      if (!expired) return;
      silent->store(true);
      context->TryCancel();
    });
    got = call.reader->Read(&response);
    alarm.Cancel();
  }
  if (got) return std::optional<std::string>(std::move(*response.mutable_data()));
  const grpc::Status status = call.reader->Finish();
  if (status.ok()) return std::optional<std::string>{};
  if (silent->load()) {
    return std::unexpected(fmt::format(
        "no data from containerd for {} s", std::chrono::duration_cast<std::chrono::seconds>(call.inactivity).count()));
  }
  return std::unexpected(status_text(status));
}

// Reads one chunk on the pool and hands it over; what nobody takes any more is dropped with
// the call. A job of the caller's runtime like any other, so that its shutdown waits for it.
asio::awaitable<void> read_ahead(std::shared_ptr<ContentCall> call, base::Oneshot<Chunk>::Sender out) {
  auto job = [call] { return read_chunk(*call); };
  Chunk chunk = co_await on_containerd_pool(std::move(job));
  out.send(std::move(chunk));
}

}  // namespace

struct ContentStream::Impl {
  std::shared_ptr<ContentCall> call;
  // The chunk after the one handed out last, read while that one is written to the client.
  std::optional<base::Oneshot<Chunk>::Receiver> ahead;
  // The consumer has seen the end or an error.
  bool finished = false;

  void read_next(const asio::any_io_executor& ex) {
    auto [tx, rx] = base::Oneshot<Chunk>::channel();
    ahead.emplace(std::move(rx));
    base::spawn(ex, read_ahead(call, std::move(tx)));
  }
};

ContentStream::ContentStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ContentStream::ContentStream(ContentStream&&) noexcept = default;
ContentStream& ContentStream::operator=(ContentStream&&) noexcept = default;
ContentStream::~ContentStream() {
  // A stream dropped unread (HEAD, an aborted body) is cancelled rather than drained; a read
  // in flight then returns at once and its chunk goes nowhere.
  if (impl_ && impl_->call && impl_->call->reader && !impl_->finished) impl_->call->context->TryCancel();
}

asio::awaitable<std::expected<std::optional<std::string>, std::string>> ContentStream::next() {
  Impl* impl = impl_.get();
  if (impl->finished) co_return std::optional<std::string>{};
  const auto ex = co_await asio::this_coro::executor;
  if (!impl->ahead) impl->read_next(ex);
  // Cancellable: a cancelled wait leaves the chunk for the next call.
  std::optional<Chunk> chunk = co_await impl->ahead->recv();
  impl->ahead.reset();
  if (!chunk) {
    // The read was dropped unfinished (its runtime stopped): the call is of no further use.
    impl->finished = true;
    impl->call->context->TryCancel();
    co_return std::unexpected(std::string("containerd read abandoned"));
  }
  if (!*chunk || !**chunk) {
    impl->finished = true;
    co_return std::move(*chunk);
  }
  impl->read_next(ex);
  co_return std::move(*chunk);
}

asio::awaitable<std::expected<ContentStream, std::string>> containerd_read_content(
    SharedContainerdChannel channel, std::string digest, std::chrono::steady_clock::duration inactivity) {
  auto job = [channel, digest = std::move(digest), inactivity]() -> std::expected<ContentStream, std::string> {
    if (auto error = unavailable(*channel)) return std::unexpected(std::move(*error));
    auto call = std::make_shared<ContentCall>();
    call->channel = channel;
    call->inactivity = inactivity;
    namespaced(*call->context);
    content::ReadContentRequest request;
    request.set_digest(digest);
    request.set_offset(0);
    request.set_size(0);
    call->reader = channel->content().Read(call->context.get(), request);
    auto impl = std::make_unique<ContentStream::Impl>();
    impl->call = std::move(call);
    return ContentStream(std::move(impl));
  };
  co_return co_await on_containerd_pool(std::move(job));
}

}  // namespace quorvel::registry
