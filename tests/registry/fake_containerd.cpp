// The containerd stand-in: a synchronous gRPC server, so that a silent stream is simply a
// handler that waits, one server thread each.
#include "fake_containerd.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include <grpcpp/grpcpp.h>

#include "registry/proto/content.grpc.pb.h"

namespace quorvel::registry::fake {

namespace content = containerd::services::content::v1;

// The text is fixed by the index, so a caller can compute what a stream must deliver. Indexes 0 to
// 9 give 29 bytes, index 10 gives 30.
std::string fake_chunk(std::size_t index) { return "chunk " + std::to_string(index) + " of a scripted stream;"; }

namespace {

class ScriptedContent final : public content::Content::Service {
 public:
  explicit ScriptedContent(std::map<std::string, ReadScript> scripts) : scripts_(std::move(scripts)) {}

  grpc::Status Read(grpc::ServerContext* context, const content::ReadContentRequest* request,
                    grpc::ServerWriter<content::ReadContentResponse>* writer) override {
    // An unscripted digest returns before the counters move, so it shows up in neither of them.
    const auto it = scripts_.find(request->digest());
    if (it == scripts_.end()) return {grpc::StatusCode::NOT_FOUND, "no such content"};
    const ReadScript& script = it->second;
    ++started_;
    ++open_;
    // Lowers the open count on every way out of the handler, early returns included.
    struct Closed {
      std::atomic<std::size_t>& open;
      ~Closed() { --open; }
    } closed{open_};
    std::int64_t offset = 0;
    for (std::size_t i = 0; i < script.chunks; ++i) {
      // A gap of zero skips the pause and with it the look for a stop or cancel; then only a
      // failed Write ends the loop early.
      if (script.gap.count() > 0 && !pause(*context, script.gap)) return stopped();
      content::ReadContentResponse response;
      response.set_offset(offset);
      response.set_data(fake_chunk(i));
      // Offsets run on from the bytes sent: 0, 29, 58 for the first three chunks.
      offset += static_cast<std::int64_t>(response.data().size());
      if (!writer->Write(response)) return {grpc::StatusCode::CANCELLED, "client went away"};
    }
    if (!script.stall) return grpc::Status::OK;
    // The hour is no limit: when it passes, pause returns true and the wait starts again.
    while (pause(*context, std::chrono::hours(1))) {
    }
    return stopped();
  }

  void stop() {
    {
      // Setting the flag under the mutex keeps a handler from missing the wake between its check
      // and its wait.
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
  }

  std::size_t started() const { return started_; }
  std::size_t open() const { return open_; }

 private:
  static grpc::Status stopped() { return {grpc::StatusCode::UNAVAILABLE, "fake containerd stopped"}; }

  // Waits `how_long`; false as soon as the client has cancelled or the fake stops. The
  // synchronous API tells a handler of a cancel only when asked, hence the short looks.
  bool pause(grpc::ServerContext& context, std::chrono::steady_clock::duration how_long) {
    // The end is fixed once, so early wakes don't lengthen the pause.
    const auto end = std::chrono::steady_clock::now() + how_long;
    std::unique_lock lock(mu_);
    for (;;) {
      if (stopping_ || context.IsCancelled()) return false;
      const auto now = std::chrono::steady_clock::now();
      if (now >= end) return true;
      // A 50 ms pause waits about 20, 20 and 10 ms. The wait releases the mutex, so other handlers
      // and stop() can take it.
      wake_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(20)));
    }
  }

  const std::map<std::string, ReadScript> scripts_;
  std::atomic<std::size_t> started_{0};
  std::atomic<std::size_t> open_{0};
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
};

}  // namespace

struct FakeContainerd::Impl {
  explicit Impl(std::map<std::string, ReadScript> scripts) : service(std::move(scripts)) {}
  // Declared before the server, which keeps a plain pointer to it, and so destroyed after it.
  ScriptedContent service;
  std::unique_ptr<grpc::Server> server;
  std::once_flag stopped;
};

FakeContainerd::FakeContainerd(const std::filesystem::path& socket, std::map<std::string, ReadScript> scripts)
    : impl_(std::make_unique<Impl>(std::move(scripts))) {
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + socket.string(), grpc::InsecureServerCredentials());
  builder.RegisterService(&impl_->service);
  impl_->server = builder.BuildAndStart();
  // A throw here skips the destructor, so stop() never meets a null server.
  if (!impl_->server) throw std::runtime_error("fake containerd could not listen on " + socket.string());
}

FakeContainerd::~FakeContainerd() { stop(); }

void FakeContainerd::stop() {
  // Makes the destructor harmless after an explicit stop().
  std::call_once(impl_->stopped, [this] {
    // Waiting handlers are woken first, so that they are already leaving when the server shuts
    // down.
    impl_->service.stop();
    impl_->server->Shutdown(std::chrono::system_clock::now());
    impl_->server->Wait();
  });
}

std::size_t FakeContainerd::reads_started() const { return impl_->service.started(); }
std::size_t FakeContainerd::reads_open() const { return impl_->service.open(); }

}  // namespace quorvel::registry::fake
