// containerd's answers as the client decodes them off an HTTP/2 stream: header fields (the
// status, grpc-status, the percent-encoded grpc-message), the gRPC message framing and
// ReadContentResponse `data` out of DATA bytes split anywhere, and the close.
// Byte 0 picks the answer's kind and how the DATA bytes are cut, byte 1 the stream's HTTP/2
// close code and how many header lines follow; then "name:value\n" lines, then the DATA bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_input.hpp"
#include "registry/grpc_answer.hpp"

namespace {

using quorvel::fuzz::require;
namespace wire = quorvel::registry::wire;

struct Decoded {
  std::optional<std::string> first;
  std::vector<std::string> chunks;
  std::optional<std::string> failure;
  bool operator==(const Decoded&) const = default;
};

// Feeds `stream` cut into pieces whose sizes come from `cut` (0: all at once).
Decoded decode(wire::AnswerKind kind, const std::vector<std::pair<std::string_view, std::string_view>>& headers,
               std::string_view stream, std::uint8_t cut, std::uint32_t error_code) {
  wire::GrpcAnswer answer(kind);
  for (const auto& [name, value] : headers) answer.header(name, value);
  Decoded out;
  std::uint32_t state = cut;
  std::size_t at = 0;
  while (at < stream.size() && !out.failure) {
    std::size_t n = stream.size() - at;
    if (cut != 0) {
      state = state * 1103515245u + 12345u;
      n = std::min<std::size_t>(n, 1 + (state >> 16) % (cut & 1 ? 7 : 300));
    }
    out.failure = answer.data(reinterpret_cast<const std::uint8_t*>(stream.data()) + at, n);
    at += n;
    while (!answer.chunks.empty()) {
      require(answer.chunks.front().size() <= wire::kMaxAnswerMessage, "a chunk within the message limit");
      out.chunks.push_back(std::move(answer.chunks.front()));
      answer.chunks.pop_front();
      // Handing storage back must not change what later chunks hold.
      if (out.chunks.size() % 2 == 0) answer.spare = std::string(out.chunks.size() * 3, 'q');
    }
  }
  if (!out.failure) out.failure = answer.closed(error_code);
  out.first = answer.first;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t cut = data[0];
  const auto kind = static_cast<wire::AnswerKind>(cut % 3);
  const std::uint32_t error_code = data[1] & 0x0f;
  std::size_t lines = data[1] >> 4;
  std::string_view rest = quorvel::fuzz::as_text(data + 2, size - 2);
  std::vector<std::pair<std::string_view, std::string_view>> headers;
  for (; lines > 0; --lines) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    const std::size_t colon = line.find(':', 1);
    headers.emplace_back(line.substr(0, colon), colon == std::string_view::npos ? "" : line.substr(colon + 1));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  const Decoded whole = decode(kind, headers, rest, 0, error_code);
  if (whole.first) require(whole.first->size() <= wire::kMaxAnswerMessage, "the first message within the limit");
  if (kind != wire::AnswerKind::whole) require(!whole.first, "only a unary answer keeps a message");
  if (kind != wire::AnswerKind::content) require(whole.chunks.empty(), "only a content answer yields chunks");
  if (whole.failure) require(whole.failure->starts_with("status: "), "failures shown as a status");
  require(decode(kind, headers, rest, cut | 1, error_code) == whole, "split into small pieces, decoded the same");
  require(decode(kind, headers, rest, cut & ~1u, error_code) == whole, "split into larger pieces, decoded the same");
  return 0;
}
