// What containerd answers on one gRPC call, decoded from what the HTTP/2 stream carries and
// nothing else: its header fields, its DATA bytes split anywhere (the 5-byte message prefix
// and the messages themselves may straddle chunks), and how the stream closed. No socket and
// no session: the connection feeds it, and so can a test or a fuzzer.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::registry::wire {

// How an answer's messages are kept.
enum class AnswerKind {
  whole,    // the first message's bytes, for a unary call
  ignored,  // only the status counts
  content,  // containerd's ReadContentResponse: each message's `data` bytes, a chunk each
};

// gRPC status codes this client gives itself.
inline constexpr int kGrpcCancelled = 1;
inline constexpr int kGrpcDeadlineExceeded = 4;
inline constexpr int kGrpcResourceExhausted = 8;
inline constexpr int kGrpcInternal = 13;
inline constexpr int kGrpcUnavailable = 14;

// The largest message an answer keeps, gRPC's usual receive limit: containerd's content
// chunks are far smaller, and a length prefix is never trusted with more memory than this.
inline constexpr std::uint32_t kMaxAnswerMessage = 4 << 20;

// "status: {code}, message: \"{message}\"", as gRPC statuses are shown in this client's errors.
std::string grpc_status_text(int code, std::string_view message);

// Decodes ReadContentResponse messages as their bytes arrive: `data` (field 2) is copied
// straight into the chunk; `offset` and any other field are skipped.
class ContentDecoder {
 public:
  void start(std::uint64_t length);
  // Consumes up to the message's end; false on a malformed message.
  bool feed(const std::uint8_t*& data, std::size_t& len);
  // Storage to fill with the next message's data.
  void adopt(std::string&& storage);
  // Whether the message ended cleanly, between fields.
  bool ended_cleanly() const { return state_ == State::tag && shift_ == 0; }
  std::string take() { return std::move(chunk_); }

 private:
  enum class State { tag, varint, length, bytes, skip };
  void begin_skip(std::uint64_t n);
  State state_ = State::tag;
  std::uint64_t left_ = 0;
  std::uint64_t field_ = 0;
  std::uint64_t field_left_ = 0;
  std::uint64_t varint_ = 0;
  unsigned shift_ = 0;
  std::string chunk_;
};

// One call's answer as it arrives.
class GrpcAnswer {
 public:
  explicit GrpcAnswer(AnswerKind kind) : kind_(kind) {}

  // A field of the answer's headers or trailers.
  void header(std::string_view name, std::string_view value);
  // The next DATA bytes. The failure the call ends with when they cannot be a well-formed
  // answer; nothing more is to be fed then.
  std::optional<std::string> data(const std::uint8_t* bytes, std::size_t len);
  // The failure the call ends with when its stream closed with the HTTP/2 `error_code`, or
  // nothing when it succeeded.
  std::optional<std::string> closed(std::uint32_t error_code) const;

  AnswerKind kind() const { return kind_; }
  std::optional<std::string> first;  // whole: the first message, once it is complete
  std::deque<std::string> chunks;    // content: decoded, not yet taken
  std::string spare;                 // content: a chunk written out, to be filled again

 private:
  AnswerKind kind_;
  std::string http_status_;
  std::optional<int> grpc_status_;
  std::string grpc_message_;
  std::uint8_t prefix_[5] = {};
  std::size_t prefix_have_ = 0;
  std::uint64_t message_left_ = 0;
  bool in_message_ = false;
  std::string message_;  // whole: the first message being read
  ContentDecoder decoder_;
};

}  // namespace quorvel::registry::wire
