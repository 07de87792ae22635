// The envelope as the worker writes it: key order, absent ids left out, present ones kept even
// when empty, the payload's own key order, timestamps around the epoch, and bad UTF-8.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/ws_message.hpp"

namespace {

namespace core = quorvel::core;
using core::Json;
using std::chrono::system_clock;

// The keys are inserted against alphabetical order, so an encoder that sorts them would give a
// before b and fail the comparison.
Json payload_b_then_a() {
  Json payload = Json::object();
  payload["b"] = 1;
  payload["a"] = Json::array({true, nullptr});
  return payload;
}

// Each row goes through three encoders that must agree byte for byte: the direct text, the value
// form and the nlohmann conversion.
TEST(WsMessage, EncodingTable) {
  struct Case {
    const char* label;
    core::WsMessage message;
    std::string text;
  };
  // Messages written out by hand list type, request id, correlation id, payload and timestamp. An
  // id of std::nullopt leaves its key out, while std::string() is a present but empty id and gives
  // "requestId":"". A null payload is still written, and a negative timestamp such as -3 is
  // encoded as it stands.
  const std::vector<Case> cases = {
      {"built by the worker: no ids, payload keys in insertion order",
       core::make_ws_message("worker:heartbeat", payload_b_then_a(), system_clock::time_point(std::chrono::milliseconds(1700000000123))),
       R"({"type":"worker:heartbeat","payload":{"b":1,"a":[true,null]},"timestamp":1700000000123})"},
      {"empty request id is still written",
       core::WsMessage{"cmd:x", std::string(), std::nullopt, Json(nullptr), 5},
       R"({"type":"cmd:x","requestId":"","payload":null,"timestamp":5})"},
      {"both ids in their places",
       core::WsMessage{"cmd:x", std::string("r-1"), std::string("c-1"), Json::object(), -3},
       R"({"type":"cmd:x","requestId":"r-1","correlationId":"c-1","payload":{},"timestamp":-3})"},
      {"correlation id alone",
       core::WsMessage{"cmd:x", std::nullopt, std::string("c-2"), Json("s"), 0},
       R"({"type":"cmd:x","correlationId":"c-2","payload":"s","timestamp":0})"},
      {"texts that need escaping, nested payload",
       core::WsMessage{"cmd:\"q\"\n", std::string("r\\1"), std::nullopt, Json{{"k", Json::array({"\t", 1.5, -7})}}, 9},
       R"({"type":"cmd:\"q\"\n","requestId":"r\\1","payload":{"k":["\t",1.5,-7]},"timestamp":9})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::encode_ws_message(c.message), c.text) << c.label;
    // The value form and the nlohmann conversion agree with the text.
    EXPECT_EQ(core::ws_message_to_value(c.message).dump(), c.text) << c.label;
    EXPECT_EQ(Json(c.message).dump(), c.text) << c.label;
  }
}

// Fractions of a millisecond are dropped, not rounded: 1,999,999 ns is 1.999999 ms and gives 1.
// Times before the epoch give 0, so -1 ms does not become -1.
TEST(WsMessage, TimestampMillisecondsTruncatedAndZeroBeforeEpoch) {
  struct Case {
    // The rows fill this from nanoseconds without a cast, which compiles only where the system
    // clock's tick is at least that fine.
    system_clock::duration since_epoch;
    std::int64_t millis;
  };
  const std::vector<Case> cases = {
      {std::chrono::nanoseconds(0), 0},
      {std::chrono::nanoseconds(1'999'999), 1},
      {std::chrono::seconds(1) + std::chrono::nanoseconds(999'999'999), 1999},
      {-std::chrono::milliseconds(1), 0},
      {-std::chrono::hours(24 * 365), 0},
  };
  for (const auto& c : cases) {
    const auto at = system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(c.since_epoch));
    EXPECT_EQ(core::unix_millis(at), c.millis) << c.since_epoch.count();
    // An explicit time passed to make_ws_message must follow the same rule as unix_millis.
    EXPECT_EQ(core::make_ws_message("worker:x", Json(nullptr), at).timestamp, c.millis);
  }
}

TEST(WsMessage, BuiltNowCarriesNoIdsAndTheCurrentTime) {
  // The two readings bracket the call. Equal values are allowed, since all three can fall in the
  // same millisecond.
  const std::int64_t before = core::unix_millis_now();
  const core::WsMessage message = core::make_ws_message("worker:register", Json::object());
  const std::int64_t after = core::unix_millis_now();
  EXPECT_FALSE(message.request_id.has_value());
  EXPECT_FALSE(message.correlation_id.has_value());
  EXPECT_GE(message.timestamp, before);
  EXPECT_LE(message.timestamp, after);
  // Guards the unit: a present-day time in seconds is about 1.7 thousand million and would fall
  // far below this bound.
  EXPECT_GT(before, 1'600'000'000'000);
}

// The byte 0xff cannot occur in UTF-8, and nlohmann's dump throws on it by default. The encoder
// must write U+FFFD instead, which is EF BF BD in UTF-8, and keep the "ok" before it.
TEST(WsMessage, InvalidUtf8IsReplacedNotThrown) {
  const core::WsMessage message{"worker:log_chunk", std::nullopt, std::nullopt, Json{{"data", std::string("ok\xff")}}, 1};
  EXPECT_EQ(core::encode_ws_message(message),
            "{\"type\":\"worker:log_chunk\",\"payload\":{\"data\":\"ok\xEF\xBF\xBD\"},\"timestamp\":1}");
}

}  // namespace
