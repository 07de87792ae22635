// Machine id file: creation by hard link, strict reading, and the UUIDv4 generator.
#include "identity/machine_id.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <array>
#include <cerrno>

#include "base/ascii.hpp"
#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "core/config.hpp"

namespace quorvel::identity {
namespace {

using core::IoError;
using core::WorkerError;

// Loads the machine's UUIDv4 from its file, or creates the file once and returns the new id.
// load_or_create_machine_id_at reads an existing file through check_machine_id_uuid; otherwise it
// generates an id, writes it in full to a uniquely named temporary file beside the target and
// hard-links that into place. Since the link fails when the target already exists, racing
// processes need no lock to settle on one id: the loser reads the winner's file.
bool file_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Creates `temp` with the id and links it to `path`; the errno of the failed step.
int create_by_link(const std::filesystem::path& temp, const std::filesystem::path& path, std::string_view id,
                   bool& created) {
  // O_EXCL makes the open fail if anything, even a symbolic link, already has the temporary name;
  // created stays false then, so the caller does not unlink a file it did not make.
  base::fs::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return errno;
  created = true;
  // The umask may have taken bits away at creation.
  if (::fchmod(fd.get(), 0600) != 0) return errno;
  const std::string content = std::string(id) + "\n";
  if (!base::fs::write_all(fd.get(), content)) return errno;
  // The content is flushed to disk before the link gives it its final name, so a file that appears
  // at path is already complete.
  if (::fsync(fd.get()) != 0) return errno;
  if (::close(fd.release()) != 0) return errno;
  // A link never replaces a file another process created meanwhile.
  if (::link(temp.c_str(), path.c_str()) != 0) return errno;
  return 0;
}

}  // namespace

std::expected<std::string, WorkerError> generate_uuid_v4() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    return std::unexpected(WorkerError::key_generation("could not generate installation UUID"));
  }
  // The version goes into the high half of byte 6 and the variant into the top two bits of byte 8:
  // 0xA7 becomes 0x47 and 0xC3 becomes 0x83. In the text this puts the 4 at index 14 and one of 8,
  // 9, a or b at index 19.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  const std::string hex = base::crypto::hex_lower(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20);
}

bool is_uuid_v4_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  const char variant = text[19];
  return text[14] == '4' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

std::filesystem::path machine_id_path() {
  if (auto value = core::env_non_empty("VREL_MACHINE_ID_FILE")) return *value;
  return std::filesystem::path(kDefaultMachineIdFile);
}

std::expected<std::string, WorkerError> check_machine_id_uuid(const std::filesystem::path& path) {
  auto bytes = base::fs::read_file(path);
  if (!bytes) return std::unexpected(WorkerError::identity_store(path.string() + ": " + bytes.error().message()));
  if (!base::is_valid_utf8(*bytes)) {
    return std::unexpected(WorkerError::identity_store(path.string() + ": stream did not contain valid UTF-8"));
  }
  // Trimming drops the line break that create_by_link appends, and lower-casing lets an upper-case
  // id pass is_uuid_v4_text, which accepts only a to f.
  const std::string id = base::ascii_lowercase(base::trim_unicode_whitespace(*bytes));
  if (!is_uuid_v4_text(id)) {
    return std::unexpected(WorkerError::identity_store(path.string() + " does not contain a valid UUIDv4"));
  }
  return id;
}

std::expected<std::string, WorkerError> load_or_create_machine_id() {
  return load_or_create_machine_id_at(machine_id_path());
}

std::expected<std::string, WorkerError> load_or_create_machine_id_at(const std::filesystem::path& path) {
  if (file_exists(path)) return check_machine_id_uuid(path);
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(WorkerError::io(IoError::from_code(ec)));
  }
  auto id = generate_uuid_v4();
  if (!id) return std::unexpected(id.error());
  auto temp_id = generate_uuid_v4();
  if (!temp_id) return std::unexpected(temp_id.error());
  std::filesystem::path name = path.filename();
  if (name.empty()) name = "machine-id";
  // The temporary file goes into the target's own directory because a hard link cannot cross file
  // systems; a bare file name has an empty parent and means the current directory.
  const std::filesystem::path dir = parent.empty() ? std::filesystem::path(".") : parent;
  const std::filesystem::path temp = dir / ("." + name.string() + "." + *temp_id + ".tmp");

  bool created = false;
  const int failed = create_by_link(temp, path, *id, created);
  // The errno is already saved in failed, so the unlink cannot disturb it. After a successful link
  // the content lives on under its final name.
  if (created) ::unlink(temp.c_str());
  if (failed != 0) {
    // Another process may have created the file first: its id wins.
    if (file_exists(path)) return check_machine_id_uuid(path);
    return std::unexpected(WorkerError::io(IoError::from_errno(failed)));
  }
  (void)base::fs::sync_directory(dir);
  return *id;
}

}  // namespace quorvel::identity
