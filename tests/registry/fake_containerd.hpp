// A containerd stand-in on a Unix socket for the client's slow and silent paths. Its
// Content/Read streams follow a script per digest: some chunks, a pause before each, and
// then either the end of the stream or silence until the client cancels or the fake stops.
// Everything else it answers is "unimplemented". The gRPC headers stay in its own file, so
// the test binaries keep the tree's shared precompiled header.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace quorvel::registry::fake {

struct ReadScript {
  std::size_t chunks = 0;
  std::chrono::milliseconds gap{0};  // before each chunk
  bool stall = false;                // after the chunks: send nothing more and never end
};

// The bytes of chunk `index` of every scripted stream.
std::string fake_chunk(std::size_t index);

class FakeContainerd {
 public:
  FakeContainerd(const std::filesystem::path& socket, std::map<std::string, ReadScript> scripts);
  // Ends every stream still open (the client sees them cancelled) and stops serving.
  ~FakeContainerd();
  FakeContainerd(const FakeContainerd&) = delete;
  FakeContainerd& operator=(const FakeContainerd&) = delete;

  // Content/Read calls for a scripted digest so far, and those not yet over.
  std::size_t reads_started() const;
  std::size_t reads_open() const;
  // What the destructor does, earlier.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::registry::fake
