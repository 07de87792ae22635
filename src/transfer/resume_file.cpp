/*
 * Records how far each part of a multi-part download has come, in a small JSON file beside the
 * destination, so that a later attempt can continue from there. Encoding and decoding are pure
 * text steps; loading adds the check against the planned size, and a state that fails to read,
 * parse or match counts as no state. Writing goes through a temporary name and a rename. The
 * functions ending in _now block on the file system, and the coroutines at the end run the same
 * functions on the blocking pool.
 */
#include "transfer/resume_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "base/saturating.hpp"
#include "base/utf8.hpp"
#include "cache/paths.hpp"

namespace quorvel::transfer {

// For "/data/model.bin" this gives "/data/.model.bin.vrel-parts". A destination without a file
// name falls back to "file", so the result still has a usable name.
fs::path sidecar_path(const fs::path& destination) {
  std::string name = destination.has_filename() ? cache::path_text(destination.filename()) : std::string("file");
  return destination.parent_path() / ("." + name + ".vrel-parts");
}

// Lies in the same folder as the sidecar, which lets the rename in write_sidecar_now replace it
// within one file system.
fs::path sidecar_tmp_path(const fs::path& destination) {
  fs::path path = sidecar_path(destination);
  path += ".tmp";
  return path;
}

namespace {

// Accepts integers from zero up, however the JSON library stores them. A negative number, a
// fraction such as 5.0 or a string gives nothing, which makes the decoder refuse the whole file.
std::optional<std::uint64_t> unsigned_value(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

// Every listed key exactly once; other keys ignored.
template <std::size_t N>
std::optional<std::array<const Json*, N>> pick_fields(const Json& object, const std::array<std::string_view, N>& keys) {
  if (!object.is_object()) return std::nullopt;
  std::array<const Json*, N> found{};
  for (const auto& [key, value] : object.items()) {
    for (std::size_t i = 0; i < N; ++i) {
      if (key != keys[i]) continue;
      if (found[i] != nullptr) return std::nullopt;
      // The pointers refer into the object passed in, so the parsed document must outlive the
      // result.
      found[i] = &value;
    }
  }
  for (const Json* value : found) {
    if (value == nullptr) return std::nullopt;
  }
  return found;
}

}  // namespace

std::optional<SidecarState> decode_sidecar(std::string_view bytes) {
  if (!base::is_valid_utf8(bytes)) return std::nullopt;
  auto document = base::json::parse(bytes);
  if (!document) return std::nullopt;
  constexpr std::array<std::string_view, 2> top_keys{"size", "parts"};
  const auto top = pick_fields(*document, top_keys);
  if (!top) return std::nullopt;
  SidecarState state;
  const auto size = unsigned_value(*(*top)[0]);
  if (!size || !(*top)[1]->is_array()) return std::nullopt;
  state.size = *size;
  constexpr std::array<std::string_view, 3> part_keys{"start", "end", "done"};
  for (const Json& item : *(*top)[1]) {
    const auto fields = pick_fields(item, part_keys);
    if (!fields) return std::nullopt;
    const auto start = unsigned_value(*(*fields)[0]);
    const auto end = unsigned_value(*(*fields)[1]);
    const auto done = unsigned_value(*(*fields)[2]);
    if (!start || !end || !done) return std::nullopt;
    // Only the shape is judged here; whether the numbers fit together is left to sidecar_valid.
    state.parts.push_back({*start, *end, *done});
  }
  return state;
}

std::string encode_sidecar(const SidecarState& state) {
  // Doubled braces are the format library's escape for a literal brace. One part of ten bytes with
  // four done gives {"size":10,"parts":[{"start":0,"end":10,"done":4}]}.
  std::string out = fmt::format("{{\"size\":{},\"parts\":[", state.size);
  for (std::size_t i = 0; i < state.parts.size(); ++i) {
    const PartState& p = state.parts[i];
    out += fmt::format("{}{{\"start\":{},\"end\":{},\"done\":{}}}", i == 0 ? "" : ",", p.start, p.end, p.done);
  }
  out += "]}";
  return out;
}

bool sidecar_valid(const SidecarState& state, std::uint64_t planned_size) {
  if (state.size != planned_size || state.parts.empty()) return false;
  for (const PartState& p : state.parts) {
    // The end is exclusive, so a part from 100 to 150 may have at most 50 bytes done. A part whose
    // end is not above its start has length 0 and passes only with nothing done, and the unsigned
    // subtraction cannot wrap.
    const std::uint64_t length = p.end > p.start ? p.end - p.start : 0;
    if (p.done > length) return false;
  }
  return true;
}

std::optional<SidecarState> load_sidecar_now(const fs::path& destination, std::uint64_t planned_size) {
  auto bytes = base::fs::read_file(sidecar_path(destination));
  if (!bytes) return std::nullopt;
  auto state = decode_sidecar(*bytes);
  if (!state || !sidecar_valid(*state, planned_size)) return std::nullopt;
  return state;
}

// Failures are not reported: the temporary file is removed and the previous sidecar, if there was
// one, stays in place. The rename swaps in the complete new content, so a reader does not meet a
// half-written sidecar.
void write_sidecar_now(const fs::path& destination, const SidecarState& state) {
  const fs::path tmp = sidecar_tmp_path(destination);
  const std::string bytes = encode_sidecar(state);
  // O_NOFOLLOW makes the open fail when the temporary name is a symbolic link, instead of
  // truncating its target.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  bool written = fd >= 0 && base::fs::write_all(fd, bytes);
  // A file system may report a delayed write error only at close, so a failed close also keeps the
  // new content from being renamed into place.
  if (fd >= 0 && ::close(fd) != 0) written = false;
  std::error_code ec;
  if (written) fs::rename(tmp, sidecar_path(destination), ec);
  if (!written || ec) fs::remove(tmp, ec);
}

void remove_sidecar_files_now(const fs::path& destination) {
  std::error_code ec;
  fs::remove(sidecar_path(destination), ec);
  fs::remove(sidecar_tmp_path(destination), ec);
}

std::expected<void, ChunkedDownloadError> reset_partial_download_now(const fs::path& destination) {
  // The sidecar goes before the data, so that a failure in between does not leave a sidecar
  // vouching for bytes that are gone.
  remove_sidecar_files_now(destination);
  std::error_code ec;
  fs::remove(destination, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(ChunkedDownloadError::message(fmt::format("reset partial file: {}", cache::os_error_text(ec))));
  }
  return {};
}

std::uint64_t partial_file_length_now(const fs::path& destination) {
  std::error_code ec;
  const auto size = fs::file_size(destination, ec);
  // A missing or unreadable file counts as empty.
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

// With a valid sidecar the parts' counters decide, as the file length says nothing about gaps
// between parts: 30 and 20 bytes done give 50. Without one the file length counts, capped at the
// plan, so a 120-byte file planned at 100 gives 100.
std::uint64_t partial_download_bytes_now(const fs::path& destination, std::uint64_t planned_size) {
  if (auto state = load_sidecar_now(destination, planned_size)) {
    std::uint64_t sum = 0;
    for (const PartState& p : state->parts) sum = base::saturating_add(sum, p.done);
    return sum;
  }
  return std::min(planned_size, partial_file_length_now(destination));
}

asio::awaitable<std::optional<SidecarState>> load_sidecar(const fs::path& destination, std::uint64_t planned_size) {
  auto job = [&] { return load_sidecar_now(destination, planned_size); };
  co_return co_await base::run_blocking(std::move(job));
}

asio::awaitable<void> write_sidecar(const fs::path& destination, std::uint64_t planned_size, const std::vector<PartRange>& ranges,
                                    const DoneCounters& done) {
  SidecarState state{planned_size, {}};
  // Null counters give no parts, and such a state is refused by sidecar_valid when it is loaded
  // again.
  const std::size_t n = std::min(ranges.size(), done ? done->size() : 0);
  // The counters are read before the blocking job starts, so the job writes a fixed snapshot while
  // the parts may keep counting.
  for (std::size_t i = 0; i < n; ++i) state.parts.push_back({ranges[i].start, ranges[i].end, (*done)[i].load()});
  auto job = [&] { write_sidecar_now(destination, state); };
  co_await base::run_blocking(std::move(job));
}

asio::awaitable<void> remove_sidecar_files(const fs::path& destination) {
  auto job = [&] { remove_sidecar_files_now(destination); };
  co_await base::run_blocking(std::move(job));
}

asio::awaitable<std::expected<void, ChunkedDownloadError>> reset_partial_download(const fs::path& destination) {
  auto job = [&] { return reset_partial_download_now(destination); };
  co_return co_await base::run_blocking(std::move(job));
}

asio::awaitable<std::uint64_t> partial_file_length(const fs::path& destination) {
  auto job = [&] { return partial_file_length_now(destination); };
  co_return co_await base::run_blocking(std::move(job));
}

asio::awaitable<std::uint64_t> partial_download_bytes(const fs::path& destination, std::uint64_t planned_size) {
  auto job = [&] { return partial_download_bytes_now(destination, planned_size); };
  co_return co_await base::run_blocking(std::move(job));
}

}  // namespace quorvel::transfer
