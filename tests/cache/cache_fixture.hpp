// Shared fixtures of the cache tests: repositories in the hub layout on real files, small
// fixed-size tmpfs mounts, and a runtime to drive the async operations.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/runtime.hpp"
#include "cache/layout.hpp"
#include "cache/weights.hpp"
#include "core/module.hpp"
#include "core/outbound.hpp"
#include "support/temp_dir.hpp"
#include "support/tmpfs_mount.hpp"

namespace quorvel::cache::testing {

namespace stdfs = std::filesystem;

inline void write_text(const stdfs::path& path, const std::string& text) {
  stdfs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string read_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string revision_of(char c) { return std::string(40, c); }

// A repository in `root`'s hub: refs/main, and each file stored as a blob with a relative
// snapshot link (the hub's own layout) or, with `links` false, as a plain snapshot file.
inline stdfs::path make_repo(const stdfs::path& root, const std::string& repo_id, const std::string& revision,
                             const std::map<std::string, std::string>& files, bool links = true) {
  const stdfs::path repo = hub_repo_dir(root, repo_id);
  write_text(repo / "refs" / "main", revision);
  const stdfs::path snapshot = repo / "snapshots" / revision;
  stdfs::create_directories(snapshot);
  for (const auto& [rel, content] : files) {
    const stdfs::path file = snapshot / rel;
    stdfs::create_directories(file.parent_path());
    if (!links) {
      write_text(file, content);
      continue;
    }
    const std::string blob = base::crypto::sha256_hex(content);
    write_text(repo / "blobs" / blob, content);
    std::string up;
    for (std::size_t depth = std::count(rel.begin(), rel.end(), '/') + 2; depth > 0; --depth) up += "../";
    stdfs::create_symlink(up + "blobs/" + blob, file);
  }
  return repo;
}

// The manifest of in-memory files.
inline WeightsManifest manifest_of(const std::map<std::string, std::string>& files) {
  WeightsManifest m;
  for (const auto& [rel, content] : files) {
    m.files.push_back(ManifestFile{rel, base::crypto::sha256_hex(content), content.size()});
    m.total_size += content.size();
  }
  m.root_sha256 = manifest_root_hash(m.files);
  return m;
}

using quorvel::testing::TmpfsMount;

// Fills a file of `bytes` bytes (real blocks, not a hole).
inline void fill_file(const stdfs::path& path, std::uint64_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string block(1 << 20, 'x');
  while (bytes > 0) {
    const std::uint64_t n = std::min<std::uint64_t>(bytes, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    bytes -= n;
  }
}

// One runtime per test binary process, started on first use.
inline base::Runtime& test_runtime() {
  static base::Runtime* runtime = [] {
    auto* r = new base::Runtime(2);
    r->start();
    return r;
  }();
  return *runtime;
}

// A session context whose outbound queue is `tx`.
inline std::shared_ptr<core::ModuleContext> make_context(core::OutboundSender tx, const stdfs::path& manifest,
                                                         std::string node_id = "node-t") {
  return std::make_shared<core::ModuleContext>(core::ModuleContext{
      .node_id = std::move(node_id),
      .config = {},
      .manifest_path = manifest,
      .runtime_dir = {},
      .started_at = std::chrono::steady_clock::now(),
      .gpu = nullptr,
      .outbound = std::move(tx),
      .reconnect = nullptr});
}

// A context with a queue nobody reads.
inline std::shared_ptr<core::ModuleContext> make_context(const stdfs::path& manifest) {
  auto [tx, rx] = core::make_outbound_queue(test_runtime().executor(), 64);
  return make_context(std::move(tx), manifest);
}

}  // namespace quorvel::cache::testing
