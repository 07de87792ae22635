// Fetching one planned file of a model revision: its controller-assigned sources in order
// (the shared origin, LAN peers with transfer grants, upstream URLs), the file written in
// place into the revision's staging folder, checked against its planned size and digest,
// with per-file progress; a failed source moves on to the next one.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cache/copy.hpp"
#include "cache/origin.hpp"
#include "core/manifest.hpp"
#include "core/module.hpp"
#include "staging/stage_operation.hpp"
#include "transfer/copy_error.hpp"
#include "transfer/download_request.hpp"
#include "transfer/grant_refresh.hpp"
#include "transfer/plan_progress.hpp"

namespace quorvel::transfer {

enum class SourceKind { origin, peer, upstream };
std::string_view source_kind_name(SourceKind kind);

// One source of a planned file.
struct PlanSource {
  SourceKind kind = SourceKind::origin;
  std::string base_url;               // peer
  std::string grant;                  // peer
  std::optional<std::string> source;  // peer: the serving node's id
  std::string url;                    // upstream
};

enum class IntegrityAlgorithm { sha256, git_blob_sha1 };

struct PlanFile {
  std::string rel_path;
  std::uint64_t size = 0;
  IntegrityAlgorithm algorithm = IntegrityAlgorithm::sha256;
  std::string digest;  // hexadecimal
  std::vector<PlanSource> sources;
};

class PeerFileError;

struct SourceFailure {
  SourceKind kind = SourceKind::origin;
  std::shared_ptr<const PeerFileError> error;
  bool integrity = false;
};

class PeerFileError {
 public:
  enum class Kind {
    all_sources_failed, source, io, client, copy, origin_unavailable, transfer, integrity, grant, refused, canceled,
    hash_task
  };

  static PeerFileError of(Kind kind, std::string text) { return PeerFileError(kind, std::move(text)); }
  static PeerFileError copy(StageError error);
  static PeerFileError all_sources_failed(std::string file, std::vector<SourceFailure> failures);

  Kind kind() const { return kind_; }
  std::string text() const;
  const std::vector<SourceFailure>& failures() const { return failures_; }
  // How a staging failure built from this error is reported.
  std::optional<gpu::ErrorReportKind> report_kind() const;

 private:
  PeerFileError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::optional<StageError> copy_;
  std::vector<SourceFailure> failures_;
};

// The stage operation as a fetch sees it: its cancel flag and its transfer guard.
struct OperationHooks {
  std::function<bool()> is_canceled;
  // A guard held for one blocking job, or the refusal text.
  std::function<std::expected<BlockingWorkGuard, std::string>()> begin_transfer;
};

struct PlanFetchContext {
  std::filesystem::path staging_dir;
  std::string hf_repo;
  std::string revision;
  std::optional<core::SharedOrigin> origin;
  std::shared_ptr<cache::OriginServices> origin_services;  // reads files of an NFS `origin`
  std::optional<std::string> upstream_token;
  std::map<std::string, std::shared_ptr<PeerGrantState>> grants;  // by the plan's grant text
  const core::ModuleContext* refresh = nullptr;                   // none: grants are not refreshed
  SharedPlanProgress progress;
  std::optional<OperationHooks> operation;  // travels with the progress
  // A copy of the operation's extra sources (taken at the start of every file).
  std::function<std::vector<PlanSource>()> extra_sources;
  std::shared_ptr<HttpClient> client;
  cache::ByteLimiter limiter;
  std::shared_ptr<staging::ConnectionBudget> budget;  // the operation's
};

struct FetchedFile {
  SourceKind kind = SourceKind::origin;
  std::uint64_t size = 0;
};

// The peer URL of a file: the base without trailing "/", then every segment of `rel_path`
// with each byte other than an ASCII letter or digit percent-encoded.
std::string peer_file_url(std::string_view base_url, std::string_view rel_path);
// The plan's sources with the extra ones inserted before the first upstream source (or
// appended when there is none).
std::vector<PlanSource> merge_extra_sources(const std::vector<PlanSource>& plan, const std::vector<PlanSource>& extra);

boost::asio::awaitable<std::expected<FetchedFile, PeerFileError>> fetch_peer_file(const PlanFetchContext& ctx,
                                                                                 const PlanFile& file);

}  // namespace quorvel::transfer
