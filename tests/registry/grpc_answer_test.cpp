// containerd's answers as the client decodes them from an HTTP/2 stream: the gRPC message
// framing however the DATA bytes are split, content chunks out of ReadContentResponse, and
// the status and failure texts from the trailers and the stream's close.
#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "registry/grpc_answer.hpp"

namespace quorvel::registry::wire {
namespace {

// A gRPC message on the wire: the compressed flag, the length, the bytes.
std::string grpc_framed(std::string_view message, char flag = '\0', std::optional<std::uint32_t> length = {}) {
  // An explicit length lets the prefix claim more bytes than follow, so the size limits can be
  // tested without building messages of that size.
  const std::uint32_t n = length.value_or(static_cast<std::uint32_t>(message.size()));
  std::string out(1, flag);
  // The length goes out as four bytes, highest first: 300 becomes 00 00 01 2c.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  return out + std::string(message);
}

// A ReadContentResponse: `offset` (field 1) then `data` (field 2), as containerd sends it.
std::string read_content_response(std::string_view data, std::uint8_t offset = 0x2a) {
  // 0x08 is field 1 as a varint and 0x12 is field 2 as length-delimited bytes. The offset is
  // written as one raw byte, so it must stay below 0x80 to be a complete varint; 0x7f is the
  // largest that fits.
  std::string out = {'\x08', static_cast<char>(offset), '\x12'};
  // Writes the length seven bits at a time, lowest first, with the top bit set while more follow:
  // 300 becomes ac 02. The exit test comes after the push, so a length of zero still gets its one
  // byte.
  for (std::size_t n = data.size(); ; n >>= 7) {
    out.push_back(static_cast<char>((n & 0x7f) | (n >= 0x80 ? 0x80 : 0)));
    if (n < 0x80) break;
  }
  return out + std::string(data);
}

// What one decoding yielded. `first` is optional because an empty message and no message are
// different results, and the cases expect "" for the one and nothing for the other.
struct AnswerSeen {
  std::optional<std::string> first;
  std::vector<std::string> chunks;
  std::optional<std::string> failure;
  bool operator==(const AnswerSeen&) const = default;
};

// GoogleTest finds this by its name and uses it when a comparison fails. Chunks are only counted,
// so two results that differ just in chunk bytes print alike.
void PrintTo(const AnswerSeen& seen, std::ostream* os) {
  *os << "first " << (seen.first ? "\"" + *seen.first + "\"" : "none") << ", " << seen.chunks.size()
      << " chunks, failure " << seen.failure.value_or("none");
}

// Feeds the stream in the pieces `cuts` marks, then closes it.
AnswerSeen decode_answer(AnswerKind kind, const std::vector<std::pair<std::string, std::string>>& headers,
                         const std::string& stream, const std::vector<std::size_t>& cuts, std::uint32_t error_code) {
  GrpcAnswer answer(kind);
  // All headers go in before any data, grpc-status included, though a real server sends that in
  // the trailers. An early status must therefore not keep later messages from being decoded.
  for (const auto& [name, value] : headers) answer.header(name, value);
  AnswerSeen seen;
  std::size_t at = 0;
  // Each cut is the end offset of a piece and must ascend. The stream's size closes the last
  // piece: ten bytes with a cut at 3 are fed as 0 to 3 and 3 to 10. An empty stream still makes
  // one call, with zero bytes.
  std::vector<std::size_t> ends = cuts;
  ends.push_back(stream.size());
  for (const std::size_t end : ends) {
    seen.failure = answer.data(reinterpret_cast<const std::uint8_t*>(stream.data()) + at, end - at);
    at = end;
    // Drained before the failure check, so chunks completed ahead of a failure in the same piece
    // are still recorded.
    while (!answer.chunks.empty()) {
      seen.chunks.push_back(std::move(answer.chunks.front()));
      answer.chunks.pop_front();
    }
    // A failure ends the feeding; the rest of the stream is not offered to the decoder.
    if (seen.failure) break;
  }
  // The close is asked only when the data raised no failure, so a malformed message is reported as
  // such and not replaced by the verdict on the status or error code.
  if (!seen.failure) seen.failure = answer.closed(error_code);
  // Read after the close and whatever the failure, since a unary answer can carry both: "hello"
  // together with status 9.
  seen.first = answer.first;
  return seen;
}

TEST(RegistryGrpcAnswer, DecodesHoweverTheStreamIsSplit) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const Headers ok = {{":status", "200"}, {"content-type", "application/grpc"}, {"grpc-status", "0"}};
  const std::string big(300, 'x');  // a `data` length of two varint bytes
  struct Case {
    const char* what;
    AnswerKind kind;
    Headers headers;
    std::string stream;
    // The HTTP/2 code the stream closes with; it matters only if the data itself raised no
    // failure.
    std::uint32_t error_code;
    AnswerSeen expected;
  };
  // Some inputs are built with care. In the unknown-fields case the tags 0x19, 0x25 and 0x2a are
  // fields 3, 4 and 5 as eight fixed bytes, four fixed bytes and a length-delimited string, 18
  // bytes together. Literals such as "\x12\x05" "abc" are split because a, b and c are hex digits
  // and would be read into the escape. The status 4294967309 is 2^32 + 13, so a parser that
  // wrapped to 32 bits would report 13 where 2 is expected.
  const std::vector<Case> cases = {
      {"a unary answer", AnswerKind::whole, ok, grpc_framed("hello"), NGHTTP2_NO_ERROR, {"hello", {}, {}}},
      {"only the first message of a unary answer is kept", AnswerKind::whole, ok,
       grpc_framed("one") + grpc_framed("two"), NGHTTP2_NO_ERROR, {"one", {}, {}}},
      {"no message at all", AnswerKind::whole, ok, "", NGHTTP2_NO_ERROR, {}},
      {"an empty message", AnswerKind::whole, ok, grpc_framed(""), NGHTTP2_NO_ERROR, {"", {}, {}}},
      {"only the status counts", AnswerKind::ignored, ok, grpc_framed("one") + grpc_framed("two"),
       NGHTTP2_NO_ERROR, {}},
      {"content chunks", AnswerKind::content, ok,
       grpc_framed(read_content_response("abc")) + grpc_framed(read_content_response(big, 0x7f)), NGHTTP2_NO_ERROR,
       {{}, {"abc", big}, {}}},
      {"the last data field of a message counts", AnswerKind::content, ok,
       grpc_framed(read_content_response("old") + "\x12\x03new"), NGHTTP2_NO_ERROR, {{}, {"new"}, {}}},
      {"unknown fields are skipped", AnswerKind::content, ok,
       grpc_framed(std::string("\x19\x01\x02\x03\x04\x05\x06\x07\x08\x25\x01\x02\x03\x04\x2a\x02zz", 18) +
                   read_content_response("kept")),
       NGHTTP2_NO_ERROR, {{}, {"kept"}, {}}},
      {"a compressed message is refused, not read as plain", AnswerKind::whole, ok,
       grpc_framed("hello", '\x01') + grpc_framed("plain"), NGHTTP2_NO_ERROR,
       {{}, {}, "status: 13, message: \"malformed answer\""}},
      {"a compressed content message is refused", AnswerKind::content, ok,
       grpc_framed(read_content_response("abc"), '\x01'), NGHTTP2_NO_ERROR,
       {{}, {}, "status: 13, message: \"malformed answer\""}},
      {"a unary message longer than the limit is refused before it arrives", AnswerKind::whole, ok,
       grpc_framed("", '\0', kMaxAnswerMessage + 1), NGHTTP2_NO_ERROR,
       {{}, {}, "status: 8, message: \"Received message larger than max (4194305 vs. 4194304)\""}},
      {"so is a content message", AnswerKind::content, ok, grpc_framed("", '\0', 0xffffffff), NGHTTP2_NO_ERROR,
       {{}, {}, "status: 8, message: \"Received message larger than max (4294967295 vs. 4194304)\""}},
      {"a message at the limit is taken, and ends too early here", AnswerKind::whole, ok,
       grpc_framed("abc", '\0', kMaxAnswerMessage), NGHTTP2_NO_ERROR,
       {{}, {}, "status: 13, message: \"answer ended inside a message\""}},
      {"a message not kept may be longer", AnswerKind::ignored, ok, grpc_framed("", '\0', 0xffffffff),
       NGHTTP2_NO_ERROR, {{}, {}, "status: 13, message: \"answer ended inside a message\""}},
      {"a later unary message is not kept, so not limited", AnswerKind::whole, ok,
       grpc_framed("one") + grpc_framed("", '\0', 0xffffffff), NGHTTP2_NO_ERROR,
       {"one", {}, "status: 13, message: \"answer ended inside a message\""}},
      {"the stream ends inside a message", AnswerKind::whole, ok, grpc_framed("hello").substr(0, 8),
       NGHTTP2_NO_ERROR, {{}, {}, "status: 13, message: \"answer ended inside a message\""}},
      {"the stream ends inside a length prefix", AnswerKind::content, ok,
       grpc_framed(read_content_response("abc")) + grpc_framed("xyz").substr(0, 3), NGHTTP2_NO_ERROR,
       {{}, {"abc"}, "status: 13, message: \"answer ended inside a message\""}},
      {"a data field longer than its message", AnswerKind::content, ok, grpc_framed("\x12\x05" "abc"),
       NGHTTP2_NO_ERROR, {{}, {}, "status: 13, message: \"malformed answer\""}},
      {"a message ending inside a varint", AnswerKind::content, ok, grpc_framed("\x12\x03" "abc\x08\x80"),
       NGHTTP2_NO_ERROR, {{}, {}, "status: 13, message: \"malformed answer\""}},
      {"a message ending inside a fixed field", AnswerKind::content, ok, grpc_framed("\x09\x01\x02"),
       NGHTTP2_NO_ERROR, {{}, {}, "status: 13, message: \"malformed answer\""}},
      {"a group wire type", AnswerKind::content, ok, grpc_framed("\x0b\x0c"), NGHTTP2_NO_ERROR,
       {{}, {}, "status: 13, message: \"malformed answer\""}},
      {"a varint of more than ten bytes", AnswerKind::content, ok, grpc_framed(std::string(11, '\xff') + "\x01"),
       NGHTTP2_NO_ERROR, {{}, {}, "status: 13, message: \"malformed answer\""}},
      {"a failure status with its message percent-decoded", AnswerKind::whole,
       {{":status", "200"}, {"grpc-status", "5"}, {"grpc-message", "content%20sha256%3Aab%25 not found"}}, "",
       NGHTTP2_NO_ERROR, {{}, {}, "status: 5, message: \"content sha256:ab% not found\""}},
      {"a broken percent escape is kept as it is", AnswerKind::whole,
       {{"grpc-status", "2"}, {"grpc-message", "100% %zz %4"}}, "", NGHTTP2_NO_ERROR,
       {{}, {}, "status: 2, message: \"100% %zz %4\""}},
      {"a failure status after a message", AnswerKind::whole,
       {{":status", "200"}, {"grpc-status", "9"}}, grpc_framed("hello"), NGHTTP2_NO_ERROR,
       {"hello", {}, "status: 9, message: \"\""}},
      {"a status that is not a number is unknown", AnswerKind::whole, {{"grpc-status", "1x"}}, "",
       NGHTTP2_NO_ERROR, {{}, {}, "status: 2, message: \"\""}},
      {"an empty status is unknown", AnswerKind::whole, {{"grpc-status", ""}}, "", NGHTTP2_NO_ERROR,
       {{}, {}, "status: 2, message: \"\""}},
      {"a status too large for a code is unknown", AnswerKind::whole, {{"grpc-status", "4294967309"}}, "",
       NGHTTP2_NO_ERROR, {{}, {}, "status: 2, message: \"\""}},
      {"no grpc-status on an HTTP success", AnswerKind::whole, {{":status", "200"}}, grpc_framed("hello"),
       NGHTTP2_NO_ERROR, {"hello", {}, "status: 13, message: \"No grpc-status in the answer\""}},
      {"no grpc-status on an HTTP failure", AnswerKind::whole, {{":status", "503"}}, "", NGHTTP2_NO_ERROR,
       {{}, {}, "status: 13, message: \"HTTP status 503\""}},
      {"a stream cancelled", AnswerKind::content, {{":status", "200"}}, "", NGHTTP2_CANCEL,
       {{}, {}, "status: 1, message: \"Cancelled\""}},
      {"a stream refused", AnswerKind::whole, {}, "", NGHTTP2_REFUSED_STREAM,
       {{}, {}, "status: 14, message: \"Stream refused\""}},
      {"a stream reset", AnswerKind::whole, {{":status", "200"}}, "", NGHTTP2_PROTOCOL_ERROR,
       {{}, {}, "status: 13, message: \"Stream reset (PROTOCOL_ERROR)\""}},
      {"a status given before a reset counts", AnswerKind::whole, ok, grpc_framed("hello"), NGHTTP2_CANCEL,
       {"hello", {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Whole, a byte at a time, and cut once at every place.
    std::vector<std::vector<std::size_t>> splits = {{}, {}};
    // Starts at 1 and stops before the size, since a cut at either end would only add an empty
    // piece. The ten bytes of a framed "hello" give nine single cuts, so eleven runs with the
    // whole and the bytewise one. An empty stream adds no cuts and is simply fed whole twice.
    for (std::size_t i = 1; i < c.stream.size(); ++i) {
      // Looked up by index each time, because the push_back below can move the elements and leave
      // a held reference dangling.
      splits[1].push_back(i);
      splits.push_back({i});
    }
    for (const auto& cuts : splits) {
      // Tells the runs apart in a failure message: 0 cuts is the whole stream, 1 a single cut at
      // the place shown, more the bytewise feed.
      SCOPED_TRACE(::testing::Message() << cuts.size() << " cuts, the first at " << (cuts.empty() ? 0 : cuts[0]));
      // Every run decodes with a new GrpcAnswer and must give the same result, so a message or
      // prefix spread over several pieces may change nothing. EXPECT rather than ASSERT lets the
      // remaining splits run and shows which of them fail.
      EXPECT_EQ(decode_answer(c.kind, c.headers, c.stream, cuts, c.error_code), c.expected);
    }
  }
}

}  // namespace
}  // namespace quorvel::registry::wire
