// Decoding the controller's envelopes and the four payloads the link reads itself.
#include <gtest/gtest.h>

#include "link/envelope.hpp"

namespace quorvel::link {
namespace {

TEST(Envelope, AcceptsTheControllersForms) {
  const auto full = decode_ws_message(
      R"({"type":"cmd:x","requestId":"r1","correlationId":"c1","payload":{"a":1},"timestamp":1700000000000,"extra":true})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->type, "cmd:x");
  EXPECT_EQ(full->request_id, "r1");
  EXPECT_EQ(full->correlation_id, "c1");
  EXPECT_EQ(full->payload, Json::parse(R"({"a":1})"));
  EXPECT_EQ(full->timestamp, 1700000000000);

  const auto nulls = decode_ws_message(R"({"type":"cmd:x","requestId":null,"payload":null,"timestamp":-5})");
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_FALSE(nulls->request_id);
  EXPECT_FALSE(nulls->correlation_id);
  EXPECT_TRUE(nulls->payload.is_null());
  EXPECT_EQ(nulls->timestamp, -5);

  const auto empty_id = decode_ws_message(R"({"type":"cmd:x","requestId":"","payload":0,"timestamp":0})");
  ASSERT_TRUE(empty_id);
  EXPECT_EQ(empty_id->request_id, "");
}

TEST(Envelope, RefusesBrokenFrames) {
  for (const char* text : {
           "not json",
           R"([1,2])",
           R"({"payload":{},"timestamp":1})",                           // no type
           R"({"type":5,"payload":{},"timestamp":1})",                  // type not a string
           R"({"type":"cmd:x","timestamp":1})",                         // no payload
           R"({"type":"cmd:x","payload":{}})",                          // no timestamp
           R"({"type":"cmd:x","payload":{},"timestamp":1.5})",          // fractional
           R"({"type":"cmd:x","payload":{},"timestamp":9223372036854775808})",  // beyond i64
           R"({"type":"cmd:x","payload":{},"timestamp":"1"})",
           R"({"type":"cmd:x","requestId":7,"payload":{},"timestamp":1})",
           R"({"type":"cmd:x","type":"cmd:y","payload":{},"timestamp":1})",  // repeated key
       }) {
    EXPECT_FALSE(decode_ws_message(text)) << text;
  }
}

TEST(Envelope, KeepsRepeatedPayloadKeysForThePayloadDecoder) {
  const auto message = decode_ws_message(R"({"type":"controller:register_ack","payload":{"dataToken":"a","dataToken":"b"},"timestamp":1})");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->payload.size(), 2u);  // both entries kept as parsed
  const auto ack = ControllerRegisterAckPayload::decode_json(message->payload);
  ASSERT_FALSE(ack);
  EXPECT_EQ(ack.error(), "duplicate field `dataToken`");
}

TEST(Payloads, RegisterAckFieldsAreOptionalText) {
  const auto ack = ControllerRegisterAckPayload::decode_json(Json::parse(
      R"({"dataGatewayCert":"C","dataToken":"T","modelTransferToken":"M","metricsScrapeToken":null,"releaseBase":"https://r/","other":1})"));
  ASSERT_TRUE(ack) << ack.error();
  EXPECT_EQ(ack->data_gateway_cert, "C");
  EXPECT_EQ(ack->data_token, "T");
  EXPECT_EQ(ack->model_transfer_token, "M");
  EXPECT_FALSE(ack->metrics_scrape_token);
  EXPECT_EQ(ack->release_base, "https://r/");
  EXPECT_FALSE(ControllerRegisterAckPayload::decode_json(Json::parse(R"({"dataToken":5})")));
  EXPECT_FALSE(ControllerRegisterAckPayload::decode_json(Json("text")));
}

TEST(Payloads, RegisterRejectedKeepsLeaderAddrSnakeCase) {
  const auto rejected = ControllerRegisterRejectedPayload::decode_json(Json::parse(
      R"({"type":"protocol_mismatch","reason":"r","leader_addr":"h:1","expectedRevision":"e","receivedRevision":"v","releaseBase":"b","buildId":"i"})"));
  ASSERT_TRUE(rejected) << rejected.error();
  EXPECT_EQ(rejected->leader_addr, "h:1");
  EXPECT_EQ(rejected->expected_revision, "e");
  EXPECT_EQ(rejected->build_id, "i");
  EXPECT_FALSE(ControllerRegisterRejectedPayload::decode_json(Json::parse(R"({"leaderAddr":"h:1"})"))->leader_addr);
}

TEST(Payloads, EvictionAdviceNeedsHfRepo) {
  const auto ok = CmdEvictionAdviceResponsePayload::decode_json(
      Json::parse(R"({"requestId":"r","allowed":[{"hfRepo":"a/b"},{"hfRepo":"c/d","revision":"main"}]})"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->allowed, (std::vector<EvictionAllowedModel>{{"a/b", std::nullopt}, {"c/d", "main"}}));
  EXPECT_FALSE(CmdEvictionAdviceResponsePayload::decode_json(Json::parse(R"({"requestId":"r","allowed":[{"revision":"x"}]})")));
  EXPECT_FALSE(CmdEvictionAdviceResponsePayload::decode_json(Json::parse(R"({"requestId":"r"})")));
}

TEST(Payloads, GrantRefreshNeedsExactlyGrantOrError) {
  auto decode = [](const char* text) {
    return CmdTransferGrantRefreshResponsePayload::decode_json(Json::parse(text));
  };
  EXPECT_TRUE(decode(R"({"requestId":"r","grant":"g"})")->is_well_formed());
  EXPECT_TRUE(decode(R"({"requestId":"r","error":"no"})")->is_well_formed());
  EXPECT_FALSE(decode(R"({"requestId":"r","grant":"g","error":"no"})")->is_well_formed());
  EXPECT_FALSE(decode(R"({"requestId":"r"})")->is_well_formed());
  EXPECT_FALSE(decode(R"({"grant":"g"})"));
}

}  // namespace
}  // namespace quorvel::link
