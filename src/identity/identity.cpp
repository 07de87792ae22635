// Identity directory: reading the four files back and writing them after an enrollment
// so that a failure never mixes a new key with an old certificate.
#include "identity/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "core/config.hpp"
#include "identity/machine_id.hpp"

namespace quorvel::identity {
namespace {

// One description serves both reading and writing of identity.json, so the key names cannot drift
// apart. Unknown keys are accepted on reading but not kept, so a rewrite drops them.
const json::Record<IdentityMeta>& identity_meta_reader() {
  static const auto reader = json::Record<IdentityMeta>("IdentityMeta")
                                 .required("worker_id", &IdentityMeta::worker_id)
                                 .required("org_id", &IdentityMeta::org_id)
                                 .required("role", &IdentityMeta::role)
                                 .required("not_after", &IdentityMeta::not_after)
                                 .required("spki_pin", &IdentityMeta::spki_pin)
                                 .required("controller_url", &IdentityMeta::controller_url)
                                 .ignore_unknown();
  return reader;
}

// A whole file as text; the error is the I/O error's own text.
std::expected<std::string, std::string> read_text(const std::filesystem::path& path) {
  // The error leaves out the file name; load_identity() adds it where needed.
  auto bytes = base::fs::read_file(path);
  if (!bytes) return std::unexpected(bytes.error().message());
  if (!base::is_valid_utf8(*bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

// Takes errno as an argument so that it is captured at the failed call, before building strings
// can change it. A failed rename reads "rename: No such file or directory".
WorkerError io_failure(std::string_view step, int errno_value) {
  const std::error_code code(errno_value, std::system_category());
  return WorkerError::io(IoError{code, std::string(step) + ": " + code.message()});
}

// A file written beside its target under a unique temporary name and renamed over it by
// commit(); removed again when it is never committed.
class StagedFile {
 public:
  // Touches nothing on disk. `pending_` stays false until write() has created the temporary file.
  StagedFile(std::filesystem::path target, std::filesystem::path temp) : target_(std::move(target)), temp_(std::move(temp)) {}
  StagedFile(StagedFile&& other) noexcept
      : target_(std::move(other.target_)), temp_(std::move(other.temp_)), pending_(other.pending_) {
    // The duty to unlink moves along with the paths. Otherwise the moved-from object's destructor
    // would delete the file its new owner still has to rename.
    other.pending_ = false;
  }
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile() {
    if (pending_) ::unlink(temp_.c_str());
  }

  // `secret` files are 0600 whatever the umask; others get 0666 less the umask.
  static std::expected<StagedFile, WorkerError> write(const std::filesystem::path& target, std::string_view bytes,
                                                      bool secret) {
    auto uuid = generate_uuid_v4();
    if (!uuid) return std::unexpected(uuid.error());
    std::filesystem::path name = target.filename();
    // A target ending in a slash has an empty filename, so a fixed name stands in.
    if (name.empty()) name = "secret";
    const std::filesystem::path parent = target.parent_path();
    const std::filesystem::path temp_name = "." + name.string() + "." + *uuid + ".tmp";
    // The temporary file sits in the target's own directory because rename() works only within one
    // filesystem. "key.pem" becomes ".key.pem.<uuid>.tmp".
    StagedFile staged(target, parent.empty() ? temp_name : parent / temp_name);

    const mode_t mode = secret ? 0600 : 0666;
    // O_EXCL makes an existing file of that name an error, and O_NOFOLLOW refuses a symbolic link
    // in its place.
    base::fs::UniqueFd fd(::open(staged.temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return std::unexpected(io_failure("create temp file", errno));
    // Set only after the open succeeded: had it failed because the name was taken, the destructor
    // would remove a file that is not ours. From here on, each early return cleans up.
    staged.pending_ = true;
    // The umask can take bits away from the mode given to open(): 0600 under umask 0277 gives
    // 0400. fchmod() is not subject to it.
    if (secret && ::fchmod(fd.get(), 0600) != 0) return std::unexpected(io_failure("set permissions", errno));
    if (!base::fs::write_all(fd.get(), bytes)) return std::unexpected(io_failure("write", errno));
    // The data must be on disk before the rename, or a crash could leave the final name pointing
    // at an empty or partial file.
    if (::fsync(fd.get()) != 0) return std::unexpected(io_failure("sync", errno));
    // release() gives up ownership first, so the descriptor is not closed a second time. close()
    // is checked because some filesystems report write errors only there.
    if (::close(fd.release()) != 0) return std::unexpected(io_failure("close", errno));
    return staged;
  }

  // rename() replaces the target in one step, so a reader sees the old content or the new. On
  // failure `pending_` stays set and the destructor removes the temporary file.
  std::expected<void, WorkerError> commit() {
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return std::unexpected(io_failure("rename", errno));
    pending_ = false;
    return {};
  }

 private:
  std::filesystem::path target_;
  std::filesystem::path temp_;
  bool pending_ = false;
};

}  // namespace

std::filesystem::path identity_dir() {
  // Looked up on each call and not cached, so a change of the variable takes effect at the next
  // load or persist.
  if (auto value = core::env_non_empty("VREL_IDENTITY_DIR")) return *value;
  return std::filesystem::path(kDefaultIdentityDir);
}

std::expected<IdentityMeta, std::string> decode_identity_meta(std::string_view bytes) {
  return identity_meta_reader().decode_text(bytes);
}

std::expected<WorkerIdentity, WorkerError> load_identity(const std::filesystem::path& dir) {
  const std::filesystem::path record = dir / "identity.json";
  struct stat st {};
  // The record decides whether the node counts as enrolled. Once it is there, a PEM file that
  // cannot be read is an identity-store error instead.
  if (::stat(record.c_str(), &st) != 0) return std::unexpected(WorkerError::not_enrolled());
  auto text = read_text(record);
  if (!text) return std::unexpected(WorkerError::identity_store(std::move(text.error())));
  auto meta = decode_identity_meta(*text);
  if (!meta) return std::unexpected(WorkerError::identity_store("identity.json: " + meta.error()));

  WorkerIdentity identity{std::move(*meta), {}, {}, {}};
  // Each file name is paired with the member it fills. The texts are checked for UTF-8 but not
  // parsed as keys or certificates here.
  const std::pair<const char*, std::string*> files[] = {
      {"key.pem", &identity.key_pem}, {"cert.pem", &identity.cert_pem}, {"ca.pem", &identity.ca_pem}};
  for (const auto& [name, out] : files) {
    auto pem = read_text(dir / name);
    if (!pem) return std::unexpected(WorkerError::identity_store(std::string(name) + ": " + pem.error()));
    *out = std::move(*pem);
  }
  return identity;
}

std::expected<std::string, WorkerError> write_identity_meta(const IdentityMeta& meta) {
  const json::Json doc = identity_meta_reader().encode(meta);
  try {
    std::string out;
    out.reserve(128);
    out = doc.dump(2);
    return out;
  } catch (const json::Json::exception& e) {
    // Text that is not valid UTF-8 cannot be written as JSON.
    return std::unexpected(WorkerError::json(e.what()));
  }
}

std::expected<void, WorkerError> persist_identity(std::string_view host, std::uint16_t port, std::string_view key_pem,
                                                  const EnrollResponse& reply) {
  return persist_identity_in(identity_dir(), host, port, key_pem, reply);
}

// Writes all files under temporary names first and renames them afterwards, so a full disk or
// other write error shows up while the existing files are still in place. The reply is stored as
// it comes: pins must be checked beforehand, as enroll_with_token() does.
std::expected<void, WorkerError> persist_identity_in(const std::filesystem::path& dir, std::string_view host,
                                                     std::uint16_t port, std::string_view key_pem,
                                                     const EnrollResponse& reply) {
  const IdentityMeta meta{reply.worker_id, reply.org_id, reply.role, reply.not_after, reply.spki_pin,
                          controller_ws_url(host, port)};
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(WorkerError::io(IoError::from_code(ec)));
  // Keys and certificates of this node are nobody else's business.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);

  // Encoded before anything is staged, so a reply that cannot be written as JSON leaves no
  // temporary files.
  auto record = write_identity_meta(meta);
  if (!record) return std::unexpected(record.error());

  struct Entry {
    const char* name;
    std::string_view bytes;
    bool secret;
  };
  // Array order is rename order. load_identity() looks for "identity.json" first, so a first
  // enrollment interrupted between renames still reads as not enrolled. The entries are views into
  // the arguments and `record`, which must stay alive until the files are written.
  const Entry entries[] = {{"key.pem", key_pem, true},
                           {"cert.pem", reply.certificate, true},
                           {"ca.pem", reply.ca, false},
                           {"identity.json", *record, true}};
  std::vector<StagedFile> staged;
  staged.reserve(std::size(entries));
  for (const Entry& entry : entries) {
    auto file = StagedFile::write(dir / entry.name, entry.bytes, entry.secret);
    if (!file) return std::unexpected(file.error());  // staged files are removed
    // The move hands the temporary file to the vector, whose destructor removes whatever was not
    // committed.
    staged.push_back(std::move(*file));
  }
  // "identity.json" goes last: until it is renamed the node reads as it was before.
  for (StagedFile& file : staged) {
    if (auto done = file.commit(); !done) return std::unexpected(done.error());
  }
  (void)base::fs::sync_directory(dir);
  return {};
}

std::expected<void, IoError> chmod_private(const std::filesystem::path& path) {
  // chmod() sets the mode exactly, whatever the umask, and follows a symbolic link to its target.
  // A missing file comes back as an error.
  if (::chmod(path.c_str(), 0600) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

}  // namespace quorvel::identity
