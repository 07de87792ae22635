// What the staging benchmarks share: files and folders around the run, the figures of several
// runs, and when the worker's progress counted every byte of a staged file.
#pragma once

#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "gateway/gateway_worker.hpp"

namespace quorvel::bench {

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::uint64_t free_bytes(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

inline void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

inline std::uint64_t size_or_zero(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

inline std::int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// "min-max" of the runs, to read the median against.
inline std::string spread(std::vector<double> v, const char* format = "%.2f") {
  std::sort(v.begin(), v.end());
  char low[32], high[32];
  std::snprintf(low, sizeof low, format, v.front());
  std::snprintf(high, sizeof high, format, v.back());
  return std::string(low) + "-" + high;
}

// SHA-256 of data already in memory, in bytes per second on this process's CPUs: the rate at
// which the digest of a staged file can go once its bytes are on hand. A block that fits in
// the CPU caches gives the hash's own top rate; a large one, the rate from memory.
inline double sha256_rate(std::size_t block_bytes = 64 << 20, int rounds = 8) {
  const std::string block(block_bytes, '\x5a');
  base::crypto::Sha256 hasher;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) hasher.update(block.data(), block.size());
  (void)hasher.finish_hex();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(block.size()) * rounds / seconds;
}

// Seconds from `sent_ms` to the first progress event of `operation` that counts every byte
// of the file: the transfer is over, the digest of what is not hashed yet, the publication and
// the reply remain.
inline std::optional<double> all_bytes_counted_after(gateway::testing_support::GatewayWorker& worker,
                                                     const std::string& operation, std::int64_t sent_ms) {
  for (const auto& m : worker.controller().messages()) {
    if (m.type != "worker:activity" || m.json["payload"].value("operationId", "") != operation) continue;
    const auto& activity = m.json["payload"]["activity"];
    if (!activity.is_object() || !activity.contains("totalBytes")) continue;
    if (activity["transferredBytes"] == activity["totalBytes"]) {
      return static_cast<double>(m.json.value("timestamp", sent_ms) - sent_ms) / 1000.0;
    }
  }
  return std::nullopt;
}

}  // namespace quorvel::bench
