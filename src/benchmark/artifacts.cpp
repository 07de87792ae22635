// Tool and corpus: lookup, download, signature and digest checks, and placement on disk.
#include "benchmark/artifacts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "core/build_info.hpp"
#include "gpu/engine_metrics.hpp"
#include "update/signed_release.hpp"

namespace quorvel::benchmark {

namespace {

// Obtains the two inputs of a benchmark run. resolve_bench_tool takes the tool from local disk, or
// downloads it when there is none, has verify_tool check its signature and lets
// stage_verified_tool write a private copy whose open descriptor goes back with the path.
// prepare_corpus first looks for a file with the expected digest under the corpus roots and
// otherwise downloads one through download_into, root by root. File work is handed to
// base::run_blocking, and errors travel as text in std::expected. A failure tied to one folder
// leads to the next candidate, while most others end the attempt.
constexpr std::string_view kBuildPrefix = "gpu-quorvel-bench-";
// The dot after "bench" keeps staged copies out of bench_build_candidates, which wants a dash at
// that place.
constexpr std::string_view kVerifiedPrefix = "gpu-quorvel-bench.verified.";

// Goes into the names of temporary corpora and staged tools, so two made by this process in the
// same millisecond still differ. Relaxed order is enough because only the uniqueness of the number
// matters.
std::atomic<std::uint64_t> stamp_counter{0};

std::int64_t unix_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Quotes the text and escapes control characters, so a malformed value from the controller stays
// readable on one line of the error message.
std::string debug_quoted(std::string_view text) { return fmt::format("{:?}", text); }

std::expected<std::string, std::string> read_whole(const fs::path& path) {
  auto bytes = base::fs::read_file(path);
  if (!bytes) return std::unexpected(bytes.error().message());
  return std::move(*bytes);
}

// A folder the tool copy may live in: root's own, and nobody else may add or swap files in it.
std::optional<std::string> unsafe_folder(const fs::path& dir) {
  // stat follows links, so the owner and mode tested below are those of the folder a link leads
  // to. A returned text is the reason for refusal; nullopt means the folder passed.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::error_code(errno, std::generic_category()).message();
  if (!S_ISDIR(st.st_mode)) return std::string("not a directory");
  if (st.st_uid != 0) return std::string("folder is not owned by root");
  // Either bit is enough: mode 0755 passes, 0775 is refused for the group bit, and 1777 is refused
  // in spite of its sticky bit.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::string("folder is writable by group or others");
  return std::nullopt;
}

std::expected<void, std::string> verify_tool(const std::string& key, const std::string& bytes,
                                             const std::string& signature) {
  const std::string_view running = core::build_id();
  auto verified = update::verify_signed_artifact(key, bytes, signature, kBenchArtifact, running);
  if (verified) return {};
  // This second check only selects the error text. Even when it succeeds the function returns an
  // error, so the tool is accepted through the first check alone.
  auto any_age = update::verify_signed_artifact(key, bytes, signature, kBenchArtifact, "");
  if (any_age) {
    return std::unexpected(fmt::format(
        "downgrade refused: the controller serves gpu-quorvel-bench build {}, older than this worker (build {}) — the "
        "controller runs an older release than its workers (rolled back?). A worker never runs an older bench: "
        "reinstall this worker from the controller's release, or move the controller back up to the worker's release",
        any_age->build_id, running));
  }
  return std::unexpected("bench signature verification failed: " + verified.error());
}

struct LocalTool {
  std::string bytes;
  std::string signature;
};

// The tool and its signature from VREL_BENCH_BIN or the tool folder; none when neither has one.
std::optional<std::expected<LocalTool, std::string>> read_local_tool() {
  fs::path path;
  // An explicit path is taken as it stands: if it cannot be read, the result is an error and
  // neither the folder nor a download is tried.
  if (auto bin = read_env_nonempty("VREL_BENCH_BIN")) {
    path = *bin;
  } else {
    const fs::path dir = read_env_nonempty("VREL_BENCH_DIR").value_or(std::string(kDefaultBenchDir));
    std::error_code ec;
    // The plain name wins over build-specific ones. An error while looking counts as "not there"
    // and leads to the candidates.
    if (fs::is_regular_file(dir / kBenchArtifact, ec)) {
      path = dir / kBenchArtifact;
    } else {
      auto candidates = bench_build_candidates(dir);
      if (candidates.empty()) return std::nullopt;
      // The list is sorted by name, so the greatest name wins: "gpu-quorvel-bench-b2" is taken
      // over "gpu-quorvel-bench-b1".
      path = candidates.back();
    }
  }
  auto bytes = read_whole(path);
  if (!bytes) return std::unexpected("cannot read " + path.string() + ": " + bytes.error());
  auto signature = read_bench_signature(path);
  // A tool without a readable signature is an error, not nullopt, so the caller does not go on to
  // download another one.
  if (!signature) return std::unexpected(std::move(signature.error()));
  return LocalTool{std::move(*bytes), std::move(*signature)};
}

// Tool and signature are both held in memory, each under its own size cap. The signature is not
// verified here; resolve_bench_tool does that for local and fetched tools alike before staging.
asio::awaitable<std::expected<LocalTool, std::string>> fetch_tool(const core::ModuleContext& ctx) {
  auto base = update::release_base_url(ctx.config.controller_urls);
  if (!base) co_return std::unexpected(std::string("no controller release endpoint to fetch gpu-quorvel-bench from"));
  const std::string url = *base + "/" + std::string(kBenchArtifact);
  auto bytes = co_await update::download_capped(url, update::kExecutableCap);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto signature = co_await update::download_capped(url + ".minisig", update::kSignatureCap);
  if (!signature) co_return std::unexpected(std::move(signature.error()));
  if (!quorvel::base::is_valid_utf8(*signature)) co_return std::unexpected(std::string("signature not UTF-8: invalid utf-8 sequence"));
  co_return LocalTool{std::move(*bytes), std::move(*signature)};
}

// Accepts lower case only, which is why prepare_corpus lowers the digest first. The fixed length
// also guarantees that the 16 characters cut off for the folder name exist.
bool is_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The profile becomes part of a file name and of a URL. Without dots and slashes in the allowed
// set, a value such as "../x" cannot lead out of the corpus folder.
bool is_profile_name(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// One attempt to place the download under `dir`: what went wrong and whether it is the
// folder's fault (then the next root is tried) or the download's (then the run fails).
struct PlaceFailure {
  std::string text;
  // True unless stated otherwise, so a failure built from its text alone sends prepare_corpus to
  // the next root.
  bool local = true;
};

void remove_quietly(const fs::path& path);

// The temporary file of one download; removed unless it was moved into place, also when the
// run is cancelled in the middle of the download.
struct TempCorpus {
  TempCorpus() = default;
  // A copy would remove the file in its destructor while the other object still uses it, so the
  // object is shared by pointer instead.
  TempCorpus(const TempCorpus&) = delete;
  TempCorpus& operator=(const TempCorpus&) = delete;
  ~TempCorpus() {
    fd.reset();
    // The file may already be gone after a failure handled in download_into; remove_quietly
    // ignores that.
    if (!placed && !path.empty()) remove_quietly(path);
  }
  base::fs::UniqueFd fd;
  fs::path path;
  bool placed = false;
};

std::expected<std::shared_ptr<TempCorpus>, PlaceFailure> open_temp_corpus(const fs::path& dir, const std::string& file) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(PlaceFailure{"cannot create " + dir.string() + ": " + ec.message()});
  const std::string stamp =
      fmt::format("{}-{}-{}", ::getpid(), unix_millis(), stamp_counter.fetch_add(1, std::memory_order_relaxed));
  auto temp = std::make_shared<TempCorpus>();
  // The temporary name lies in the final folder, so the later rename stays within one file system
  // and can replace the target in one step.
  const fs::path path = dir / (file + ".tmp-" + stamp);
  // O_EXCL makes the open fail if the name exists in any form, a link included, so an existing
  // file is never truncated or written through.
  temp->fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!temp->fd) return std::unexpected(PlaceFailure{"cannot write " + path.string() + ": " + base::fs::errno_text(errno)});
  // Set only once the file has been created here. Until then the destructor has no path, and a
  // file that already bore this name is left alone.
  temp->path = path;
  return temp;
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// The SHA-256 of what the open file holds, read from its start through the descriptor.
std::expected<std::string, std::string> descriptor_sha256_hex(int fd) {
  base::crypto::Sha256 hasher;
  std::vector<char> buffer(std::size_t{1} << 20);
  off_t offset = 0;
  for (;;) {
    // pread takes its own offset and leaves the descriptor's file position untouched, so whoever
    // uses the descriptor next still starts at the beginning. Short reads are fine, since the
    // offset grows by what was really read.
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::fs::errno_text(errno));
    if (n == 0) return hasher.finish_hex();
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    offset += n;
  }
}

// Downloads straight into a temporary file beside the final name, hashing on the way.
asio::awaitable<std::expected<void, PlaceFailure>> download_into(std::string url, std::uint64_t cap, fs::path dir,
                                                                 std::string file, std::string expected,
                                                                 std::function<bool()> cancelled) {
  auto open = [dir, file] { return open_temp_corpus(dir, file); };
  auto opened = co_await base::run_blocking(std::move(open));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  std::shared_ptr<TempCorpus> temp = std::move(*opened);

  // Shared by the sink, which feeds it chunk by chunk, and by finish, which closes the digest, so
  // the file need not be read again.
  auto hasher = std::make_shared<base::crypto::Sha256>();
  // Tells a failed write from a failed transfer, as both come back from the download as an error.
  // It ends up as PlaceFailure::local.
  auto write_failed = std::make_shared<bool>(false);
  update::DownloadSink sink = [hasher, write_failed, temp](std::string_view chunk) -> std::expected<void, std::string> {
    hasher->update(chunk);
    if (!base::fs::write_all(temp->fd.get(), chunk)) {
      *write_failed = true;
      return std::unexpected("cannot write " + temp->path.string() + ": " + base::fs::errno_text(errno));
    }
    return {};
  };
  auto got = co_await update::download_capped_to(std::move(url), cap, std::move(sink), std::move(cancelled));
  auto finish = [temp, hasher, write_failed, got = std::move(got), dir, file,
                 expected]() -> std::expected<void, PlaceFailure> {
    if (!got) {
      remove_quietly(temp->path);
      // After a failed write, such as a full disk, another root may still work. A failed or
      // cancelled transfer would not be helped by another folder, so it ends the search.
      return std::unexpected(PlaceFailure{got.error(), *write_failed});
    }
    const std::string actual = hasher->finish_hex();
    if (actual != expected) {
      remove_quietly(temp->path);
      // Not the folder's fault: every root downloads from the same URL, so a wrong digest ends the
      // search at once.
      return std::unexpected(PlaceFailure{
          fmt::format("corpus {} download hash mismatch (expected {}, got {}) — refusing to bench on a divergent corpus",
                      file, expected, actual),
          false});
    }
    // The data is flushed before the rename, so that after a crash the final name does not stand
    // for contents that never reached the disk.
    if (::fsync(temp->fd.get()) != 0) {
      // Saved first, because removing the file may change errno.
      const int err = errno;
      remove_quietly(temp->path);
      return std::unexpected(PlaceFailure{"cannot write " + temp->path.string() + ": " + base::fs::errno_text(err)});
    }
    temp->fd.reset();
    std::error_code ec;
    // Replaces an existing file of that name in one step, for instance a cached one whose digest
    // no longer matched. A reader sees the old file or the new one, not a half-written one.
    fs::rename(temp->path, dir / file, ec);
    if (ec) {
      remove_quietly(temp->path);
      return std::unexpected(PlaceFailure{"cannot move corpus into " + dir.string() + ": " + ec.message()});
    }
    temp->placed = true;
    return {};
  };
  co_return co_await base::run_blocking(std::move(finish));
}

}  // namespace

std::optional<std::string> read_env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::expected<std::string, std::string> read_bench_signature(const fs::path& tool) {
  if (auto sig = read_env_nonempty("VREL_BENCH_SIG")) {
    auto text = read_whole(*sig);
    // An override that is set but unreadable is an error; the file beside the tool is not tried
    // instead.
    if (!text) return std::unexpected("cannot read signature " + *sig + ": " + text.error());
    return std::move(*text);
  }
  const std::string path = tool.string() + ".minisig";
  auto text = read_whole(path);
  if (!text) return std::unexpected("bench signature " + path + " missing (fail-closed): " + text.error());
  return std::move(*text);
}

std::vector<fs::path> bench_build_candidates(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A missing or unreadable folder gives an empty list, which read_local_tool treats as having no
  // local tool, so a download follows.
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // Without the ".minisig" test a signature would sort after its own tool and be picked as the
    // last candidate.
    if (!base::is_valid_utf8(name) || !name.starts_with(kBuildPrefix) || name.ends_with(".minisig")) continue;
    out.push_back(it->path());
  }
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  return out;
}

std::vector<fs::path> bench_exec_dirs(const fs::path& runtime_dir) {
  if (auto dir = read_env_nonempty("VREL_BENCH_EXEC_DIR")) return {fs::path(*dir)};
  return {fs::path(kDefaultStateDir), runtime_dir};
}

std::expected<VerifiedTool, std::string> stage_verified_tool(std::string_view bytes, const std::vector<fs::path>& dirs) {
  // Returned unchanged when `dirs` is empty; otherwise it holds the reason the latest folder was
  // passed over.
  std::string last = "no stage dir candidate";
  for (const fs::path& dir : dirs) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      last = "cannot create " + dir.string() + ": " + ec.message();
      continue;
    }
    // Tested after creation, so a folder made just now is refused too if the process is not root
    // or its umask left group write access.
    if (auto unsafe = unsafe_folder(dir)) {
      last = "cannot stage bench binary in " + dir.string() + ": " + *unsafe;
      continue;
    }
    const fs::path path = dir / fmt::format("{}{}.{}", kVerifiedPrefix, unix_millis(),
                                            stamp_counter.fetch_add(1, std::memory_order_relaxed));
    base::fs::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!fd || !base::fs::write_all(fd.get(), bytes)) {
      // Saved before the removal, which may change errno. If the open itself failed there is no
      // file of ours to remove.
      const int err = errno;
      if (fd) remove_quietly(path);
      last = "cannot stage bench binary in " + dir.string() + ": " + base::fs::errno_text(err);
      continue;
    }
    // The umask may have taken bits away.
    if (::fchmod(fd.get(), 0700) != 0) return std::unexpected("cannot chmod bench binary: " + base::fs::errno_text(errno));
    // Opened again through our own descriptor, not the path: the very file just written,
    // whatever the folder holds by now.
    base::fs::UniqueFd reader(::open(fmt::format("/proc/self/fd/{}", fd.get()).c_str(), O_RDONLY | O_CLOEXEC));
    if (!reader) {
      last = "cannot stage bench binary in " + dir.string() + ": " + base::fs::errno_text(errno);
      fd.reset();
      remove_quietly(path);
      continue;
    }
    // Closed before anyone executes it: an open writer makes exec fail with ETXTBSY.
    fd.reset();
    // Ties the descriptor to the bytes whose signature was checked. A mismatch or read error ends
    // staging altogether instead of moving on to the next folder.
    auto held = descriptor_sha256_hex(reader.get());
    if (!held || *held != base::crypto::sha256_hex(bytes)) {
      remove_quietly(path);
      return std::unexpected("bench binary copy " + path.string() + " does not hold the verified bytes" +
                             (held ? std::string() : ": " + held.error()));
    }
    return VerifiedTool{path, std::move(reader)};
  }
  return std::unexpected(std::move(last));
}

asio::awaitable<std::expected<VerifiedTool, std::string>> resolve_bench_tool(std::optional<std::string> key,
                                                                            const core::ModuleContext& ctx) {
  if (!key) co_return std::unexpected(std::string("bench execution refused: no signing key embedded (fail-closed)"));
  auto local = co_await base::run_blocking([] { return read_local_tool(); });
  // Starts as an error because a default-made value would count as success with an empty tool. One
  // of the two branches replaces it.
  std::expected<LocalTool, std::string> tool = std::unexpected(std::string());
  if (local) {
    tool = std::move(*local);
  } else {
    tool = co_await fetch_tool(ctx);
  }
  if (!tool) co_return std::unexpected(std::move(tool.error()));
  // Held through a pointer so that copying the closure does not copy the whole executable.
  auto shared = std::make_shared<LocalTool>(std::move(*tool));
  const std::string k = *key;
  std::vector<fs::path> dirs = bench_exec_dirs(ctx.runtime_dir);
  auto check_and_stage = [shared, k, dirs]() -> std::expected<VerifiedTool, std::string> {
    // Verification and staging use the same bytes in memory, so a change to the source file after
    // it was read has no effect.
    if (auto verified = verify_tool(k, shared->bytes, shared->signature); !verified) {
      return std::unexpected(std::move(verified.error()));
    }
    return stage_verified_tool(shared->bytes, dirs);
  };
  co_return co_await base::run_blocking(std::move(check_and_stage));
}

std::vector<fs::path> corpus_roots(const fs::path& runtime_dir) {
  if (auto dir = read_env_nonempty("VREL_BENCH_CORPUS_DIR")) return {fs::path(*dir)};
  return {fs::path(kDefaultStateDir) / "prompt-corpus", runtime_dir / "prompt-corpus"};
}

asio::awaitable<std::expected<fs::path, std::string>> prepare_corpus(const core::ModuleContext& ctx, std::string profile,
                                                                     CorpusSpec spec,
                                                                     std::function<bool()> cancelled) {
  std::string expected(base::trim_ascii_whitespace(spec.sha256));
  std::transform(expected.begin(), expected.end(), expected.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  if (!is_hex_digest(expected)) {
    co_return std::unexpected("controller sent a malformed corpus sha256 (" + debug_quoted(spec.sha256) + ")");
  }
  if (!is_profile_name(profile)) co_return std::unexpected("invalid corpus profile name (" + debug_quoted(profile) + ")");
  const std::string file = profile + ".jsonl";
  // The first 16 digits name the folder, so different contents of one profile lie side by side.
  // The full digest still decides whether a file is accepted.
  const std::string shard = expected.substr(0, 16);
  const std::vector<fs::path> roots = corpus_roots(ctx.runtime_dir);

  auto cached = [roots, shard, file, expected]() -> std::optional<fs::path> {
    for (const fs::path& root : roots) {
      // A missing, unreadable or divergent file is just a miss. A hit is hashed in full on every
      // call, and the result is the folder, not the file.
      auto digest = base::crypto::sha256_file(root / shard / file);
      if (digest && base::crypto::hex_lower(*digest) == expected) return root / shard;
    }
    return std::nullopt;
  };
  if (auto dir = co_await base::run_blocking(std::move(cached))) co_return std::move(*dir);

  // Asked for only after a cache miss, so a node that holds the corpus needs no release endpoint.
  auto base = update::release_base_url(ctx.config.controller_urls);
  if (!base) {
    co_return std::unexpected("corpus " + file + " not staged locally and no controller release endpoint to fetch it from");
  }
  const std::string url = *base + "/corpus/" + file;
  // The size sent by the controller serves as the download limit; without one the limit is
  // 67,108,864 bytes, which is 64 MiB.
  const std::uint64_t cap = spec.size.value_or(kDefaultCorpusCap);
  std::string last = "no corpus dir candidate";
  for (const fs::path& root : roots) {
    const fs::path dir = root / shard;
    // Each root starts the download afresh. `cancelled` is copied, not moved, because the next
    // root needs it too.
    auto placed = co_await download_into(url, cap, dir, file, expected, cancelled);
    if (placed) co_return dir;
    if (!placed.error().local) co_return std::unexpected(std::move(placed.error().text));
    last = std::move(placed.error().text);
  }
  co_return std::unexpected(std::move(last));
}

}  // namespace quorvel::benchmark
