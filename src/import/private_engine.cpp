// Private model hashing and the private model engine.
#include "import/private_engine.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "base/json.hpp"
#include "cache/disk_space.hpp"
#include "cache/paths.hpp"
#include "cache/weights.hpp"
#include "import/copy_engine.hpp"
#include "import/publish.hpp"
#include "import/source.hpp"
#include "import/staging.hpp"

namespace quorvel::import {
namespace {

// Hashes a private model folder and builds a cache repository from it. hash_private_source walks
// the folder, hashes each file and returns the manifest with a stamp per file.
// import_private_model takes that result, lets build_private fill the staging folder by move, copy
// or link, then writes the verification marker and publishes. The stamps tie the two stages
// together, so that a file changed after hashing can be noticed. Failures in the second stage go
// through undo_private, which tries to put a moved source back.
constexpr std::size_t kHashBuffer = 1 << 20;

std::string shown_path(const stdfs::path& p) { return cache::path_text(p); }
std::unexpected<ImportError> private_storage(std::string text) { return std::unexpected(ImportError::storage(std::move(text))); }
std::unexpected<ImportError> invalid(std::string text) { return std::unexpected(ImportError::invalid(std::move(text))); }
std::unexpected<ImportError> integrity(std::string text) { return std::unexpected(ImportError::integrity(std::move(text))); }

// Seconds and nanoseconds become one number, 5 s and 7 ns giving 5000000007. Device and inode tell
// whether it is the same file, size and the two times whether it was touched.
FileStamp stamp_of(const struct stat& st) {
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                   static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

std::string changed_text(const stdfs::path& file) {
  return fmt::format("{}: changed while it was being hashed; probe the folder again", shown_path(file));
}

// Appends one record for each regular file or link to one, going depth first with the entries of a
// folder in name order. It sets `absolute` but does not clear it, and leaves digest and stamp
// empty for hash_private_source to fill. An error ends the whole walk and leaves `records` partly
// filled.
ImportResult<void> walk_private_source(const stdfs::path& source, const stdfs::path& folder, int depth,
                                       const base::CancelFlag& cancel, std::vector<HashedFile>& records, bool& absolute) {
  if (depth > kMaxWalkDepth) return invalid(fmt::format("source tree exceeds the maximum depth of {}", kMaxWalkDepth));
  std::vector<stdfs::path> entries;
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return private_storage("read private model folder: " + error_text(ec));
  for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return private_storage("read private model folder: " + error_text(ec));
    entries.push_back(it->path());
  }
  // A failed increment turns the iterator into the end one, so the loop stops without reaching its
  // own check; this one catches the error before a short list is used.
  if (ec) return private_storage("read private model folder: " + error_text(ec));
  std::sort(entries.begin(), entries.end(),
            [](const stdfs::path& a, const stdfs::path& b) { return a.filename().native() < b.filename().native(); });
  for (const auto& entry : entries) {
    if (cancel.is_cancelled()) return std::unexpected(ImportError::canceled());
    if (!path_strictly_inside(entry, source)) return integrity("private model path escaped its source");
    const std::string rel = entry.lexically_relative(source).generic_string();
    if (!base::is_valid_utf8(rel)) return invalid("private model path is not valid UTF-8");
    if (auto valid = cache::validate_relative_path(rel, "private model file path"); !valid) return invalid(valid.error().text());
    for (const auto& part : cache::path_components(rel)) {
      if (part.starts_with(".vrel.")) return invalid("private model source contains reserved GPU Quorvel entry " + rel);
    }
    struct stat st {};
    // Not followed, so links reach their own branch and the walk does not descend through them; a
    // link back to a parent folder cannot make it loop.
    if (::lstat(entry.c_str(), &st) != 0) return private_storage("inspect private model entry: " + errno_text(errno));
    if (S_ISDIR(st.st_mode)) {
      if (auto r = walk_private_source(source, entry, depth + 1, cancel, records, absolute); !r) return r;
    } else if (S_ISREG(st.st_mode)) {
      records.push_back(HashedFile{rel, entry, {}, static_cast<std::uint64_t>(st.st_size), {}});
    } else if (S_ISLNK(st.st_mode)) {
      const stdfs::path text = stdfs::read_symlink(entry, ec);
      // A link whose text cannot be read counts as absolute too, which later rules out a move.
      // Relative links inside the folder keep working when it is renamed as a whole; absolute ones
      // would still name the old place.
      if (ec || text.native().starts_with('/')) absolute = true;
      const stdfs::path resolved = stdfs::canonical(entry, ec);
      if (ec) return private_storage("resolve private model symlink: " + error_text(ec));
      if (!path_equal(resolved, source) && !path_strictly_inside(resolved, source)) {
        return integrity(fmt::format("private model symlink {} escapes its source", rel));
      }
      struct stat target {};
      if (::stat(resolved.c_str(), &target) != 0) return private_storage("inspect private model symlink target: " + errno_text(errno));
      if (!S_ISREG(target.st_mode)) return invalid(fmt::format("private model symlink {} does not target a regular file", rel));
      // Keeps the link's own name as the relative path but the resolved target as the file.
      // Hashing opens with O_NOFOLLOW and linking wants a regular file under lstat, so both need
      // the real path here.
      records.push_back(HashedFile{rel, resolved, {}, static_cast<std::uint64_t>(target.st_size), {}});
    } else {
      return invalid("unsupported private model entry " + rel);
    }
  }
  return {};
}

// Accepts 1 to 2147483647 as an integer or as decimal text: " +4096 " gives 4096, while 0, -1,
// 32.0 and "4k" give none. The limit of 19 digits keeps n below 10^19, which fits in 64 bits, so
// the loop cannot wrap.
std::optional<std::uint64_t> acceptable(const Json& v) {
  std::uint64_t n = 0;
  if (v.is_number_unsigned()) {
    n = v.get<std::uint64_t>();
  } else if (v.is_number_integer()) {
    const auto s = v.get<std::int64_t>();
    if (s < 0) return std::nullopt;
    n = static_cast<std::uint64_t>(s);
  } else if (v.is_string()) {
    std::string_view t = base::trim_ascii_whitespace(v.get_ref<const std::string&>());
    if (t.starts_with('+')) t.remove_prefix(1);
    if (t.empty() || t.size() > 19) return std::nullopt;
    for (const char c : t) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
  } else {
    return std::nullopt;
  }
  if (n < 1 || n > 2147483647) return std::nullopt;
  return n;
}

// Tries every key in the nested object before any key of the top one, and passes over values that
// acceptable refuses. With nested n_head 0 and top num_attention_heads 32 the result is 32; with
// nested n_head 16 it is 16.
std::optional<std::uint64_t> figure(const Json* nested, const Json& top, std::initializer_list<const char*> keys) {
  for (const Json* scope : {nested, &top}) {
    if (scope == nullptr) continue;
    for (const char* key : keys) {
      auto found = scope->find(key);
      if (found == scope->end()) continue;
      if (auto n = acceptable(*found)) return n;
    }
  }
  return std::nullopt;
}

// Looks at each file under its staged name. A new hard link changes the inode's ctime, so link
// mode passes false and the old ctime is filled in before the comparison; device, inode, size and
// mtime must still match. Renaming the parent folder leaves the ctime of the files inside alone,
// so a move can compare all five.
ImportResult<void> check_stamps(const std::vector<HashedFile>& files, const stdfs::path& snapshot, bool compare_ctime) {
  for (const auto& f : files) {
    const stdfs::path staged = snapshot / f.rel_path;
    struct stat st {};
    if (::stat(staged.c_str(), &st) != 0) return integrity(changed_text(f.file));
    FileStamp now = stamp_of(st);
    if (!compare_ctime) now.ctime_ns = f.stamp.ctime_ns;
    if (now != f.stamp) return integrity(changed_text(f.file));
  }
  return {};
}

ImportResult<void> prepare_private_repository(const stdfs::path& repo, const cache::PrivateModelMetadata& metadata,
                                              std::string_view revision) {
  for (const auto& dir : {repo, repo / "refs", repo / "snapshots"}) {
    if (auto r = ensure_import_directory(dir); !r) return r;
  }
  std::string text;
  try {
    text = cache::serialize_private_metadata(metadata).dump(2);
  } catch (const std::exception& e) {
    return private_storage(std::string("serialize private model metadata: ") + e.what());
  }
  const stdfs::path tmp = repo / ".vrel-private.json.tmp";
  if (auto w = cache::write_file_nofollow(tmp, text); !w) return private_storage("write private model metadata: " + error_text(w.error()));
  // The rename within one folder is atomic, so the final name does not show a half-written file.
  if (std::rename(tmp.c_str(), (repo / cache::kPrivateMetadataFile).c_str()) != 0) {
    return private_storage("publish private model metadata: " + errno_text(errno));
  }
  if (auto w = cache::write_file_nofollow(repo / "refs" / "main", revision); !w) {
    return private_storage("write private model revision: " + error_text(w.error()));
  }
  return {};
}

// Hard links (with the hashed stamp checked first) or digest-checked copies into the snapshot.
ImportResult<void> materialise_private_files(const std::vector<HashedFile>& files, const stdfs::path& snapshot, bool copy,
                                             const base::CancelFlag& cancel, const Reporter& reporter, std::uint64_t total,
                                             cache::DiskReservation* reservation) {
  if (auto r = ensure_import_directory(snapshot); !r) return r;
  for (const auto& f : files) {
    if (auto c = report_progress_and_cancel(cancel, reporter, "materialising private model files", 0, total); !c) return c;
    if (auto r = ensure_parent_directories(snapshot, f.rel_path); !r) return r;
    const stdfs::path destination = snapshot / f.rel_path;
    const FileIdentity identity{f.stamp.device, f.stamp.inode};
    if (copy) {
      if (reservation == nullptr) return invalid("copy has no disk reservation");
      CopyRequest rq{f.file, destination, f.size, "copying private model files", total, f.sha256, identity};
      if (auto r = copy_file_resumable(rq, cancel, reporter, *reservation); !r) return r;
      continue;
    }
    // A hard link cannot be made over an existing name, so a leftover has to go first.
    if (auto r = remove_stale_entry(destination); !r) return r;
    struct stat st {};
    if (::lstat(f.file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || stamp_of(st) != f.stamp) {
      return integrity(changed_text(f.file));
    }
    if (auto r = hard_link_source(f.file, destination, identity); !r) return r;
    if (auto c = report_progress_and_cancel(cancel, reporter, "linking private model files", f.size, total); !c) return c;
  }
  return {};
}

// Fills the staging folder and stops before publication. Move and copy return inside the switch,
// while link leaves it and runs the code below. All three write the metadata and the main ref
// before the model files arrive, since that step also sets up the `snapshots` folder they go into.
ImportResult<void> build_private(const PrivateImport& in, const base::CancelFlag& cancel, const Reporter& reporter) {
  const stdfs::path snapshot = in.staging / "snapshots" / in.revision;
  const std::uint64_t total = in.hash.metadata.manifest.total_size;
  switch (in.mode) {
    case ImportMode::move: {
      begin_progress_phase(reporter, "moving private model folder");
      if (in.hash.absolute_link) {
        return invalid("raw model contains an absolute symlink and cannot be moved safely; choose Link or Copy");
      }
      if (auto r = reset_import_staging(in.staging); !r) return r;
      auto reservation = cache::reserve_disk_space(in.staging.parent_path(), 0);
      if (!reservation) return private_storage(reservation.error().message());
      if (auto r = prepare_private_repository(in.staging, in.hash.metadata, in.revision); !r) return r;
      if (auto c = report_progress_and_cancel(cancel, reporter, "moving private model folder", 0, total); !c) return c;
      // Takes the whole folder in one step, so source and staging must be on the same filesystem;
      // otherwise this fails with the source still in place. After it succeeds, an error relies on
      // undo_private to bring the source back.
      if (std::rename(in.source.c_str(), snapshot.c_str()) != 0) return private_storage("move private model folder: " + errno_text(errno));
      report_transfer_progress(reporter, "moving private model folder", total, total);
      reservation->release();
      return check_stamps(in.hash.files, snapshot, true);
    }
    case ImportMode::copy: {
      begin_progress_phase(reporter, "copying private model files");
      if (auto r = prepare_resumable_staging(in.staging, in.revision); !r) return r;
      if (auto r = prepare_private_repository(in.staging, in.hash.metadata, in.revision); !r) return r;
      std::uint64_t already = 0;
      for (const auto& f : in.hash.files) {
        // Counts what is already staged, at most the file's own size. With files of 100 and 50
        // bytes and staged parts of 100 and 20, `already` is 120 and `needed` 30, and that 30 is
        // both reserved and used as the progress total.
        const std::uint64_t have = std::min(f.size, staged_file_size(snapshot, f.rel_path).value_or(0));
        if (already > UINT64_MAX - have) return invalid("private copy progress overflow");
        already += have;
      }
      const std::uint64_t needed = total > already ? total - already : 0;
      auto reservation = cache::reserve_disk_space(in.staging, needed);
      if (!reservation) return private_storage(reservation.error().message());
      if (auto r = materialise_private_files(in.hash.files, snapshot, true, cancel, reporter, needed, &*reservation); !r) return r;
      auto identity = staging_identity_path(in.staging);
      if (!identity) return std::unexpected(identity.error());
      // Removed only once every file has been copied, so a copy that fails earlier does not reach
      // this step. It is no error if the file is already gone.
      if (::unlink(identity->c_str()) != 0 && errno != ENOENT) {
        return private_storage("remove import staging identity: " + errno_text(errno));
      }
      reservation->release();
      return {};
    }
    case ImportMode::link:
      break;
  }
  begin_progress_phase(reporter, "linking private model files");
  if (auto r = reset_import_staging(in.staging); !r) return r;
  auto reservation = cache::reserve_disk_space(in.staging.parent_path(), 0);
  if (!reservation) return private_storage(reservation.error().message());
  if (auto r = prepare_private_repository(in.staging, in.hash.metadata, in.revision); !r) return r;
  if (auto r = materialise_private_files(in.hash.files, snapshot, false, cancel, reporter, total, nullptr); !r) return r;
  reservation->release();
  return check_stamps(in.hash.files, snapshot, false);
}

// Returns an error in every case: the one passed in, or a storage error that adds to its text when
// the clean-up itself fails. Copy and link leave the staging folder alone, which lets a later copy
// count the partial files; their source was not taken away.
ImportResult<void> undo_private(const PrivateImport& in, ImportError error) {
  cache::remove_verification_marker(in.destination);
  if (in.mode != ImportMode::move) return std::unexpected(std::move(error));
  const stdfs::path snapshot = in.staging / "snapshots" / in.revision;
  struct stat st {};
  // The source goes back first, because after a move staging may hold the only copy of the model
  // and is deleted below. The rename runs only when the snapshot is there and nothing is found at
  // the old path.
  if (::lstat(snapshot.c_str(), &st) == 0 && ::lstat(in.source.c_str(), &st) != 0) {
    if (std::rename(snapshot.c_str(), in.source.c_str()) != 0) {
      // Returning here leaves staging, and the model in it, in place; going on would delete what
      // could not be put back.
      return private_storage(error.text() + "; restore private source after failed publication: " + errno_text(errno));
    }
  }
  if (::lstat(in.staging.c_str(), &st) == 0) {
    std::error_code ec;
    stdfs::remove_all(in.staging, ec);
    if (ec) return private_storage(error.text() + "; remove failed private import staging: " + error_text(ec));
  }
  return std::unexpected(std::move(error));
}

}  // namespace

// Best effort: a missing, oversized, unreadable or non-object config gives an empty result instead
// of an error, so these figures cannot make the hashing fail.
cache::PrivateModelArchitecture read_architecture(const stdfs::path& source) {
  cache::PrivateModelArchitecture out;
  const stdfs::path config = source / "config.json";
  struct stat st {};
  if (::stat(config.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxConfigBytes) {
    return out;
  }
  auto text = base::fs::read_file(config);
  // Checked again on the bytes read, as the file may have grown since the stat.
  if (!text || text->size() > kMaxConfigBytes) return out;
  auto parsed = base::json::parse(*text);
  if (!parsed || !parsed->is_object()) return out;
  const Json top = base::json::detail::without_duplicates(*parsed);
  const Json* nested = nullptr;
  for (const char* key : {"text_config", "llm_config", "language_config"}) {
    auto found = top.find(key);
    if (found != top.end() && found->is_object()) {
      nested = &*found;
      break;
    }
  }
  out.num_attention_heads = figure(nested, top, {"num_attention_heads", "n_head", "num_heads"});
  out.num_key_value_heads = figure(nested, top, {"num_key_value_heads", "num_kv_heads", "n_head_kv"});
  // Must come after the attention heads are read, as it falls back to them: 32 attention heads and
  // no key-value count give 32 for both.
  if (!out.num_key_value_heads) out.num_key_value_heads = out.num_attention_heads;
  out.max_position_embeddings =
      figure(nested, top, {"max_position_embeddings", "n_positions", "max_sequence_length", "seq_length", "n_ctx"});
  out.hidden_size = figure(nested, top, {"hidden_size", "n_embd", "d_model"});
  out.num_hidden_layers = figure(nested, top, {"num_hidden_layers", "n_layer", "num_layers"});
  return out;
}

// Sizes are summed and checked before any file is read, so an oversized or empty folder fails
// early and `total` is known for the progress reports. Each file is then stamped, read to its end
// and stamped again before its digest enters the manifest.
ImportResult<PrivateHash> hash_private_source(const stdfs::path& source, const std::optional<std::string>& slug,
                                              const base::CancelFlag& cancel, const Reporter& reporter) {
  report_progress_phase(reporter, "hashing private model files");
  PrivateHash out;
  if (auto r = walk_private_source(source, source, 0, cancel, out.files, out.absolute_link); !r) return std::unexpected(r.error());
  // The walk does not yield full-path order: folder "a" sorts before file "a.b", so "a/x" comes
  // first, yet as full paths "a.b" precedes "a/x" because '.' is below '/'. The manifest lists the
  // files in the order set here.
  std::sort(out.files.begin(), out.files.end(), [](const HashedFile& a, const HashedFile& b) { return a.rel_path < b.rel_path; });
  std::uint64_t total = 0;
  for (const auto& f : out.files) {
    // The first test keeps the sum in the second from wrapping; passing both leaves the total at
    // most kSafeIntegerLimit - 1.
    if (total > UINT64_MAX - f.size || total + f.size > kSafeIntegerLimit - 1) {
      return invalid("private model size exceeds the protocol limit");
    }
    total += f.size;
  }
  if (out.files.empty()) return invalid("raw model folder contains no files to import");
  constexpr std::string_view kPhase = "hashing private model files";
  std::vector<char> buffer(kHashBuffer);
  auto& manifest = out.metadata.manifest;
  for (auto& f : out.files) {
    if (auto c = report_progress_and_cancel(cancel, reporter, kPhase, 0, total); !c) return std::unexpected(c.error());
    struct stat before {};
    if (::stat(f.file.c_str(), &before) != 0) {
      return private_storage(fmt::format("inspect {} before hashing: {}", shown_path(f.file), errno_text(errno)));
    }
    if (!S_ISREG(before.st_mode) || static_cast<std::uint64_t>(before.st_size) != f.size) {
      return integrity(fmt::format("{} changed size before hashing; probe the folder again", shown_path(f.file)));
    }
    f.stamp = stamp_of(before);
    // O_NOFOLLOW refuses a path whose last component has become a link since the walk resolved it.
    base::fs::UniqueFd fd(::open(f.file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return private_storage(fmt::format("open {} for hashing: {}", shown_path(f.file), errno_text(errno)));
    base::crypto::Sha256 sha;
    for (;;) {
      if (auto c = report_progress_and_cancel(cancel, reporter, kPhase, 0, total); !c) return std::unexpected(c.error());
      const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return private_storage(fmt::format("read {} for hashing: {}", shown_path(f.file), errno_text(errno)));
      }
      if (n == 0) break;
      sha.update(buffer.data(), static_cast<std::size_t>(n));
      if (auto c = report_progress_and_cancel(cancel, reporter, kPhase, static_cast<std::uint64_t>(n), total); !c) {
        return std::unexpected(c.error());
      }
    }
    struct stat opened {};
    struct stat after {};
    if (::fstat(fd.get(), &opened) != 0 || ::stat(f.file.c_str(), &after) != 0) {
      return private_storage(fmt::format("inspect {} after hashing: {}", shown_path(f.file), errno_text(errno)));
    }
    // `after` tells whether the path still names the same untouched file, `opened` whether the
    // bytes came from it. If the file was swapped between the first stat and the open, `opened`
    // has another inode and the digest is not used.
    if (stamp_of(after) != f.stamp || stamp_of(opened) != f.stamp) return integrity(changed_text(f.file));
    f.sha256 = sha.finish_hex();
    manifest.files.push_back(cache::ManifestFile{f.rel_path, f.sha256, f.size});
  }
  manifest.version = 1;
  manifest.total_size = total;
  manifest.root_sha256 = cache::manifest_root_hash(manifest.files);
  out.metadata.version = 1;
  out.metadata.architecture = read_architecture(source);
  if (!slug) return invalid("private import lost its slug");
  out.metadata.handle = "vrel/" + *slug;
  return out;
}

ImportResult<void> import_private_model(const PrivateImport& in, const base::CancelFlag& cancel, const Reporter& reporter) {
  auto built = build_private(in, cancel, reporter);
  if (!built) return undo_private(in, built.error());
  const stdfs::path snapshot = in.staging / "snapshots" / in.revision;
  // The marker names the destination while the files are still in staging, so it exists before
  // publication runs. A failed publication must therefore take it away again, which undo_private
  // does first.
  if (auto marker = cache::write_verification_marker(in.destination, in.hash.metadata.manifest, snapshot, in.node_id); !marker) {
    return undo_private(in, ImportError::weights(marker.error()));
  }
  const PublishTarget target{in.staging, in.destination, in.repo_id, in.revision, in.node_id};
  if (auto published = publish_imported_repository(target, cancel, in.mode != ImportMode::move); !published) {
    return undo_private(in, published.error());
  }
  return {};
}

}  // namespace quorvel::import
