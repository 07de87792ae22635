/*
 * Decodes a gRPC answer step by step from header fields, DATA bytes and the stream's close code.
 * GrpcAnswer strips the 5-byte prefixes and either stores a message, counts it off, or passes its
 * bytes to ContentDecoder, which picks the data field out of the protobuf encoding. All progress
 * is held in members, so input may be cut at any byte. The order is header and data calls as they
 * come, then closed for the verdict; after data has reported a failure it must not be fed again.
 */
#include "registry/grpc_answer.hpp"

#include <nghttp2/nghttp2.h>

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "gateway/wire.hpp"

namespace quorvel::registry::wire {

namespace {

// grpc-status: a decimal code; anything else, or a number too large for one, is an unknown
// status (2).
int grpc_status_code(std::string_view v) {
  int code = 0;
  bool ok = !v.empty();
  for (const char c : v) {
    // Before another digit, code may be at most 214748363, because 214748363 * 10 + 9 = 2147483639
    // still fits an int.
    if (c < '0' || c > '9' || code > (INT_MAX - 9) / 10) ok = false;
    else code = code * 10 + (c - '0');
  }
  return ok ? code : 2;
}

}  // namespace

std::string grpc_status_text(int code, std::string_view message) {
  return fmt::format("status: {}, message: \"{}\"", code, message);
}

void ContentDecoder::start(std::uint64_t length) {
  left_ = length;
  state_ = State::tag;
  varint_ = 0;
  shift_ = 0;
  chunk_.clear();
}

// Works in two modes: runs of field bytes are taken in one step, while tags, varints and lengths
// are built byte by byte. For the message 12 03 61 62 63, 0x12 is field 2 with wire type 2, 03 is
// its length, and the last three bytes go to chunk_ as "abc". Both references are advanced, from
// which the caller works out how much was used.
bool ContentDecoder::feed(const std::uint8_t*& data, std::size_t& len) {
  while (len > 0 && left_ > 0) {
    if (state_ == State::bytes || state_ == State::skip) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({len, left_, field_left_}));
      if (state_ == State::bytes) chunk_.append(reinterpret_cast<const char*>(data), n);
      data += n;
      len -= n;
      left_ -= n;
      field_left_ -= n;
      if (field_left_ == 0) state_ = State::tag;
      continue;
    }
    const std::uint8_t b = *data++;
    --len;
    --left_;
    // Ten bytes use the shifts 0 to 63 and leave shift_ at 70, so an eleventh is refused here;
    // shifting a 64-bit value by 64 or more would be undefined.
    if (shift_ >= 64) return false;
    varint_ |= static_cast<std::uint64_t>(b & 0x7f) << shift_;
    shift_ += 7;
    // The high bit says that more bytes follow: AC 02 gives 44 + (2 << 7) = 300.
    if (b & 0x80) continue;
    const std::uint64_t value = varint_;
    varint_ = 0;
    shift_ = 0;
    if (state_ == State::tag) {
      field_ = value >> 3;
      switch (value & 7) {
        case 0: state_ = State::varint; break;
        // Fixed-width fields are not compared with left_. One that is cut short leaves state_ at
        // skip when the message ends, and ended_cleanly then refuses it.
        case 1: begin_skip(8); break;
        case 2: state_ = State::length; break;
        case 5: begin_skip(4); break;
        default: return false;
      }
    } else if (state_ == State::varint) {
      state_ = State::tag;
    } else {  // length
      // Must come before the reserve below: it bounds the allocation by the message's remaining
      // bytes, which GrpcAnswer has already limited to kMaxAnswerMessage.
      if (value > left_) return false;
      if (field_ == 2) {
        // The last `data` of a message is the one that counts.
        chunk_.clear();
        chunk_.reserve(static_cast<std::size_t>(value));
      }
      begin_skip(value);
      // begin_skip has set field_left_; only the state differs for data, whose bytes are to be
      // kept. An empty field goes straight back to tag, since no byte would come to end it.
      if (field_ == 2) state_ = value == 0 ? State::tag : State::bytes;
    }
  }
  return true;
}

void ContentDecoder::adopt(std::string&& storage) {
  if (storage.capacity() > chunk_.capacity()) chunk_ = std::move(storage);
  chunk_.clear();
}

void ContentDecoder::begin_skip(std::uint64_t n) {
  field_left_ = n;
  state_ = n == 0 ? State::tag : State::skip;
}

void GrpcAnswer::header(std::string_view name, std::string_view value) {
  if (name == ":status") {
    http_status_ = std::string(value);
  } else if (name == "grpc-status") {
    grpc_status_ = grpc_status_code(value);
  } else if (name == "grpc-message") {
    grpc_message_ = gateway::percent_decode(value);  // grpc-message is percent-encoded
  }
}

std::optional<std::string> GrpcAnswer::data(const std::uint8_t* bytes, std::size_t len) {
  const auto malformed = [] { return grpc_status_text(kGrpcInternal, "malformed answer"); };
  while (len > 0) {
    if (!in_message_) {
      const std::size_t n = std::min(len, 5 - prefix_have_);
      std::memcpy(prefix_ + prefix_have_, bytes, n);
      prefix_have_ += n;
      bytes += n;
      len -= n;
      // A prefix cut by the end of the input is no failure: prefix_have_ remembers the part read,
      // and the next call completes it.
      if (prefix_have_ < 5) return std::nullopt;
      prefix_have_ = 0;
      if (prefix_[0] != 0) return malformed();  // compressed: never asked for
      message_left_ = (std::uint64_t{prefix_[1]} << 24) | (std::uint64_t{prefix_[2]} << 16) |
                      (std::uint64_t{prefix_[3]} << 8) | std::uint64_t{prefix_[4]};
      // Later messages of a unary answer are counted off but not kept, so the limit does not apply
      // to them.
      const bool kept = kind_ == AnswerKind::content || (kind_ == AnswerKind::whole && !first);
      if (kept && message_left_ > kMaxAnswerMessage) {
        return grpc_status_text(kGrpcResourceExhausted, fmt::format("Received message larger than max ({} vs. {})",
                                                                    message_left_, kMaxAnswerMessage));
      }
      in_message_ = true;
      if (kind_ == AnswerKind::content) {
        decoder_.adopt(std::move(spare));
        decoder_.start(message_left_);
      }
      if (kind_ == AnswerKind::whole && !first) message_.reserve(static_cast<std::size_t>(message_left_));
    } else {
      std::size_t used = 0;
      if (kind_ == AnswerKind::content) {
        const std::size_t before = len;
        if (!decoder_.feed(bytes, len)) return malformed();
        used = before - len;
      } else {
        used = static_cast<std::size_t>(std::min<std::uint64_t>(len, message_left_));
        if (kind_ == AnswerKind::whole && !first) message_.append(reinterpret_cast<const char*>(bytes), used);
        bytes += used;
        len -= used;
      }
      message_left_ -= used;
    }
    // Tested in the same pass that reads a prefix, so a message of length 0 is completed even when
    // no more bytes follow.
    if (in_message_ && message_left_ == 0) {
      in_message_ = false;
      if (kind_ == AnswerKind::content) {
        if (!decoder_.ended_cleanly()) return malformed();
        // A message without data still adds an empty chunk, which the consumer can tell from the
        // end of the stream.
        chunks.push_back(decoder_.take());
      } else if (kind_ == AnswerKind::whole && !first) {
        first = std::move(message_);
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> GrpcAnswer::closed(std::uint32_t error_code) const {
  // A received status outranks the close code, so a stream reset after its trailers still reports
  // what the server said.
  if (grpc_status_) {
    if (*grpc_status_ != 0) return grpc_status_text(*grpc_status_, grpc_message_);
  } else if (error_code == NGHTTP2_CANCEL) {
    return grpc_status_text(kGrpcCancelled, "Cancelled");
  } else if (error_code == NGHTTP2_REFUSED_STREAM) {
    return grpc_status_text(kGrpcUnavailable, "Stream refused");
  } else if (error_code != NGHTTP2_NO_ERROR) {
    return grpc_status_text(kGrpcInternal, fmt::format("Stream reset ({})", nghttp2_http2_strerror(error_code)));
  } else {
    return grpc_status_text(kGrpcInternal,
                            http_status_ == "200" ? "No grpc-status in the answer" : "HTTP status " + http_status_);
  }
  // A status of success after part of a message (or of its prefix) still lost the rest.
  if (in_message_ || prefix_have_ > 0) return grpc_status_text(kGrpcInternal, "answer ended inside a message");
  return std::nullopt;
}

}  // namespace quorvel::registry::wire
