// The staging payload decoders: presence rules, array forms, enumerations and their messages.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/json.hpp"
#include "staging/payloads.hpp"

namespace quorvel::staging {
namespace {

using base::json::Json;

// A text that does not parse fails the running test but does not stop it. The helper then returns
// a null Json, so the caller decodes null instead of reading through an empty result.
Json parse(const std::string& text) {
  auto parsed = base::json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Json();
}

// A decoder run for its error text only ("" when it decodes).
using Decode = std::function<std::string(const Json&)>;
// The decoders return different value types, so they cannot share one table column as they are.
// This wraps any callable whose result tests as true on success and offers error() on failure.
template <class F>
Decode errors_of(F fn) {
  // The decoder is captured by value, so the returned function stays usable after errors_of has
  // returned and its parameter is gone.
  return [fn](const Json& v) {
    auto r = fn(v);
    return r ? std::string() : r.error();
  };
}

// One row of the table: the input text is parsed, run through the decoder, and the outcome
// compared with the whole expected message.
struct Case {
  const char* name;
  Decode decode;
  std::string json;
  std::string error;  // "" for success
};

// A bare member without its braces, to be spliced into larger objects. Whoever uses it writes the
// opening brace before it and starts the rest with a comma, so "{" + kModel + R"(, "operationId":
// "op"})" becomes an object with the two keys model and operationId.
const std::string kModel = R"("model": {"hfRepo": "org/m", "source": "hub", "downloadable": true})";

// Messages are compared in full, so a change in wording, quoting or the order of the listed
// variants fails a row even when the input is still refused. Rows with an empty error pin the
// input that must keep decoding, such as null for an optional value or extra keys on an origin.
TEST(StagingPayloadsTest, DecodingRulesAndTheirMessages) {
  // The smallest stage payload the table accepts. The other stage rows leave out one of its
  // fields, change its storage or add one more field, so the message they expect can only come
  // from that difference.
  const std::string stage_ok = "{" + kModel + R"(, "targetStorage": "primary", "operationId": "op"})";
  const Case cases[] = {
      {"origin ignores extra keys", errors_of(decode_model_source_ref), R"({"kind": "origin", "baseUrl": "x"})", ""},
      {"peer without grant", errors_of(decode_model_source_ref), R"({"kind": "peer", "baseUrl": "http://p"})",
       "missing field `grant`"},
      {"peer source null", errors_of(decode_model_source_ref),
       R"({"kind": "peer", "baseUrl": "http://p", "grant": "g", "source": null})", ""},
      {"unknown source kind", errors_of(decode_model_source_ref), R"({"kind": "lan"})",
       "unknown variant `lan`, expected one of `origin`, `peer`, `upstream`"},
      {"source not an object", errors_of(decode_model_source_ref), R"(5)",
       "invalid type: integer `5`, expected internally tagged enum ModelSourceRef"},
      {"peer array needs its source", errors_of(decode_model_source_ref), R"(["peer", "http://p", "g"])",
       "invalid length 2, expected struct variant ModelSourceRef::Peer with 3 elements"},
      {"integrity tag missing", errors_of(decode_model_file_integrity), R"({"digest": "aa"})", "missing field `algorithm`"},
      {"stage without targetStorage", errors_of(decode_stage_resources_payload), "{" + kModel + R"(, "operationId": "op"})",
       "missing field `targetStorage`"},
      {"stage with Primary", errors_of(decode_stage_resources_payload),
       "{" + kModel + R"(, "targetStorage": "Primary", "operationId": "op"})",
       "unknown variant `Primary`, expected `primary` or `shared`"},
      {"stage with {shared: null}", errors_of(decode_stage_resources_payload),
       "{" + kModel + R"(, "targetStorage": {"shared": null}, "operationId": "op"})", ""},
      {"storage map with two keys", errors_of(decode_target_storage), R"({"shared": null, "primary": null})",
       "invalid value: map, expected map with a single key"},
      {"directDownload null", errors_of(decode_stage_resources_payload),
       "{" + kModel + R"(, "targetStorage": "primary", "operationId": "op", "directDownload": null})",
       "invalid type: null, expected a boolean"},
      {"maxBytesPerSecond -1", errors_of(decode_stage_resources_payload),
       "{" + kModel + R"(, "targetStorage": "primary", "operationId": "op", "maxBytesPerSecond": -1})",
       "invalid value: integer `-1`, expected u64"},
      {"maxConnections 0 decodes", errors_of(decode_stage_resources_payload),
       "{" + kModel + R"(, "targetStorage": "primary", "operationId": "op", "maxConnections": 0})", ""},
      {"pressure without active", errors_of(decode_inference_pressure), R"({"mode": "strict"})", "missing field `active`"},
      {"describe refuses unknown keys", errors_of(decode_describe_model_files_payload),
       R"({"hfRepo": "a/b", "revision": "r", "x": 1})", "unknown field `x`, expected `hfRepo` or `revision`"},
      {"port 70000", errors_of(decode_lan_registry_source),
       R"({"host": "h", "port": 70000, "grant": "g", "servingNodeId": "n"})", "invalid value: integer `70000`, expected u16"},
      {"plan file without sizeBytes", errors_of(decode_model_source_plan_file),
       R"({"relPath": "a", "integrity": {"algorithm": "sha256", "digest": "d"}, "sources": []})",
       "missing field `sizeBytes`"},
      {"limits as array", errors_of(decode_stage_operation_limits), R"(["op", null, 4])", ""},
      {"limits array without connections", errors_of(decode_stage_operation_limits), R"(["op"])",
       "invalid length 2, expected struct StageOperationLimits with 3 elements"},
      {"limits empty array", errors_of(decode_stage_operation_limits), R"([])",
       "invalid length 0, expected struct StageOperationLimits with 3 elements"},
      {"limits array too long", errors_of(decode_stage_operation_limits), R"(["op", null, 4, 5])",
       "invalid length 4, expected fewer elements in array"},
      {"a plan is not a string", errors_of(decode_model_source_plan), R"("x")",
       "invalid type: string \"x\", expected struct ModelSourcePlan"},
      {"stage ok", errors_of(decode_stage_resources_payload), stage_ok, ""},
  };
  // The rows are independent and checked with EXPECT, so one wrong message does not hide those
  // after it. The trace adds the row's name to a failure, which would otherwise show only two
  // strings.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.decode(parse(c.json)), c.error);
  }
}

// Covers what the message table cannot show: which value a field holds once decoding succeeds,
// including fields that were omitted or null.
TEST(StagingPayloadsTest, DefaultsAndValues) {
  // Only the required field is given. The mode then reads "strict" and the floor stays empty,
  // which is different from a floor of zero.
  auto pressure = decode_inference_pressure(parse(R"({"active": true})"));
  ASSERT_TRUE(pressure);
  EXPECT_EQ(pressure->mode, "strict");
  EXPECT_FALSE(pressure->floor_bytes_per_second);

  // Storage is written here as a map with a single key and a null value, the longer spelling of
  // "shared". A null maxBytesPerSecond or sourcePlan counts as not given, while directDownload has
  // to be left out to get its default, since the table above shows null refused for it.
  auto stage = decode_stage_resources_payload(parse(
      "{" + kModel + R"(, "targetStorage": {"shared": null}, "operationId": "op", "maxBytesPerSecond": null,
         "engine": {"dockerImage": "img:1", "source": {"host": "h", "port": 5000, "grant": "g", "servingNodeId": "n"}},
         "sourcePlan": null})"));
  ASSERT_TRUE(stage) << stage.error();
  EXPECT_EQ(stage->target_storage, TargetStorage::shared);
  EXPECT_FALSE(stage->direct_download);
  EXPECT_FALSE(stage->max_bytes_per_second);
  EXPECT_FALSE(stage->source_plan);
  ASSERT_TRUE(stage->engine);
  EXPECT_EQ(stage->engine->source->port, 5000);

  // In the array form the position names the field, so an absent middle value must be written as
  // null. Here "op" is the first member, null empties the second and 4 is the third.
  auto limits = decode_stage_operation_limits(parse(R"(["op", null, 4])"));
  ASSERT_TRUE(limits);
  EXPECT_EQ(*limits, (StageOperationLimits{"op", std::nullopt, 4}));

  auto extend = decode_extend_stage_sources_payload(parse(
      R"({"operationId": "op", "sources": [{"kind": "upstream", "url": "https://u"}, ["peer", "http://p", "g", "s"]]})"));
  ASSERT_TRUE(extend) << extend.error();
  ASSERT_EQ(extend->sources.size(), 2u);
  EXPECT_EQ(std::get<PeerSource>(extend->sources[1]), (PeerSource{"http://p", "g", "s"}));
  // Two peers are the same source when their base URLs match, although grant and source differ
  // here. The next check shows that an equal URL is not enough when the kinds differ.
  EXPECT_TRUE(same_source(PeerSource{"http://p", "a", {}}, PeerSource{"http://p", "b", "x"}));
  EXPECT_FALSE(same_source(PeerSource{"http://p", "a", {}}, UpstreamSource{"http://p"}));
  EXPECT_TRUE(same_source(OriginSource{}, OriginSource{}));
}

}  // namespace
}  // namespace quorvel::staging
