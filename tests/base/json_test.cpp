// Decoding combinators: value decoders, records in object and positional form, word lists
// and internally tagged variants, each checked against the exact error texts.
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::base::json {
namespace {

// Turns test text into a value through the parser under test, so repeated keys reach the decoders.
// A parse failure is recorded with ADD_FAILURE because the fatal ASSERT macros cannot be used in a
// function that returns a value; the test then goes on with a null.
Json doc(std::string_view text) {
  auto r = parse(text);
  if (!r) ADD_FAILURE() << "fixture does not parse: " << r.error();
  return r ? *r : Json();
}

// Reduces a result to one string so that success and refusal can share a table. The decoded value
// is dropped, so an "ok" row proves acceptance and nothing about the contents; those are checked
// separately. The error has to be a std::string for both branches to agree.
template <class R>
std::string outcome(const R& r) {
  return r ? std::string("ok") : r.error();
}

// ---------------------------------------------------------------------------------------
// Fixture: the records of a folder import, a representative mix of everything the decoders
// offer (words, usize counts, nested records, tagged units, optional and ignored keys).

enum class ImportMode { link, move, copy };
enum class FolderKind { hub_cache, hub_repository, raw_weights };

// The order of the pairs is visible in errors: an unknown word is answered with the list as
// written here, `link`, `move`, `copy`.
const Words<ImportMode> kImportModes{{"link", ImportMode::link}, {"move", ImportMode::move}, {"copy", ImportMode::copy}};
const Words<FolderKind> kFolderKinds{
    {"hub_cache", FolderKind::hub_cache}, {"hub_repository", FolderKind::hub_repository}, {"raw_weights", FolderKind::raw_weights}};

// In positional form this is `[available, reason]`. The order comes from the table in
// mode_availability(), not from the struct, though the two agree here.
struct ModeAvailability {
  bool available = false;
  std::optional<std::string> reason;
};
struct ProbeModes {
  ModeAvailability link, move, copy;
};
// Six keys are expected for this unit. The tag `kind` has no member, because the variant's active
// alternative already tells which unit was read.
struct RepositoryUnit {
  std::string id, label;
  std::uint64_t size_bytes = 0;
  ProbeModes modes;
  std::string hf_repo, revision;
};
struct GgufQuantUnit {
  std::string id, label;
  std::uint64_t size_bytes = 0;
  ProbeModes modes;
  std::string hf_repo, revision, group_key;
  // shard_count is stored like the other counts but decoded with as_usize, so a bad number there
  // is refused with "expected usize" and not "expected u64".
  std::uint64_t weight_bytes = 0, shared_bytes = 0, shard_count = 0;
};
struct RawWeightsUnit {
  std::string id, label;
  std::uint64_t size_bytes = 0;
  ProbeModes modes;
};
using ProbeImportUnit = std::variant<RepositoryUnit, GgufQuantUnit, RawWeightsUnit>;

// The members have other names than the JSON keys, which are set in probe_response():
// canonical_path is read from `canonicalPath`, for example. The units may be of different kinds
// within one list.
struct ProbeResponse {
  FolderKind kind{};
  std::string canonical_path;
  std::uint64_t repo_count = 0, total_bytes = 0;
  std::optional<std::string> suggested_slug;
  std::vector<ProbeImportUnit> units;
  ProbeModes modes;
};
// The outermost record and the only one of this fixture that refuses unknown keys; the records
// nested in it ignore them.
struct ImportPayload {
  std::string operation_id, path;
  ImportMode mode{};
  std::optional<std::string> slug, expected_root_sha256;
  ProbeResponse expected;
  std::vector<std::string> selected_unit_ids;
};

// Builds the table once, on the first call, and hands out a reference that stays valid for the
// rest of the program. Other tables and many tests share it, so it is const.
const Record<ModeAvailability>& mode_availability() {
  static const Record<ModeAvailability> r = Record<ModeAvailability>("ModeAvailability")
                                                .required("available", &ModeAvailability::available)
                                                .optional("reason", &ModeAvailability::reason)
                                                .ignore_unknown();
  return r;
}
// Calls mode_availability() while its own table is being built. Function-local statics make this
// order safe to rely on: the inner table is complete before the outer one takes it.
const Record<ProbeModes>& probe_modes() {
  static const Record<ProbeModes> r = Record<ProbeModes>("ProbeModes")
                                          .required("link", &ProbeModes::link, mode_availability())
                                          .required("move", &ProbeModes::move, mode_availability())
                                          .required("copy", &ProbeModes::copy, mode_availability())
                                          .ignore_unknown();
  return r;
}
// The tag under `kind` selects one of three records, and the order of the variant() calls is the
// order in which an unknown tag lists them. The two names given to struct_variant appear in length
// errors, as in "struct variant ProbeImportUnit::RawWeights". Each record sets ignore_unknown()
// for itself, and the tagged type adds no such leniency of its own.
const Tagged<ProbeImportUnit>& probe_unit() {
  static const Tagged<ProbeImportUnit> t =
      Tagged<ProbeImportUnit>("ProbeImportUnit", "kind")
          .variant("repository", Record<RepositoryUnit>::struct_variant("ProbeImportUnit", "Repository")
                                     .required("id", &RepositoryUnit::id)
                                     .required("label", &RepositoryUnit::label)
                                     .required("size_bytes", &RepositoryUnit::size_bytes)
                                     .required("modes", &RepositoryUnit::modes, probe_modes())
                                     .required("hf_repo", &RepositoryUnit::hf_repo)
                                     .required("revision", &RepositoryUnit::revision)
                                     .ignore_unknown())
          .variant("gguf_quant", Record<GgufQuantUnit>::struct_variant("ProbeImportUnit", "GgufQuant")
                                     .required("id", &GgufQuantUnit::id)
                                     .required("label", &GgufQuantUnit::label)
                                     .required("size_bytes", &GgufQuantUnit::size_bytes)
                                     .required("modes", &GgufQuantUnit::modes, probe_modes())
                                     .required("hf_repo", &GgufQuantUnit::hf_repo)
                                     .required("revision", &GgufQuantUnit::revision)
                                     .required("group_key", &GgufQuantUnit::group_key)
                                     .required("weight_bytes", &GgufQuantUnit::weight_bytes)
                                     .required("shared_bytes", &GgufQuantUnit::shared_bytes)
                                     .required("shard_count", &GgufQuantUnit::shard_count, as_usize)
                                     .ignore_unknown())
          .variant("raw_weights", Record<RawWeightsUnit>::struct_variant("ProbeImportUnit", "RawWeights")
                                      .required("id", &RawWeightsUnit::id)
                                      .required("label", &RawWeightsUnit::label)
                                      .required("size_bytes", &RawWeightsUnit::size_bytes)
                                      .required("modes", &RawWeightsUnit::modes, probe_modes())
                                      .ignore_unknown());
  return t;
}
// The name in the table, ProbeModelFolderResponse, is what error texts show, not the C++ type
// name. The required() calls without a decoder go by the member's type; the others name one, for
// words, usize counts, nested records or the list of units.
const Record<ProbeResponse>& probe_response() {
  static const Record<ProbeResponse> r = Record<ProbeResponse>("ProbeModelFolderResponse")
                                             .required("kind", &ProbeResponse::kind, kFolderKinds)
                                             .required("canonicalPath", &ProbeResponse::canonical_path)
                                             .required("repoCount", &ProbeResponse::repo_count, as_usize)
                                             .required("totalBytes", &ProbeResponse::total_bytes)
                                             .optional("suggestedSlug", &ProbeResponse::suggested_slug)
                                             .required("units", &ProbeResponse::units, vector_of(probe_unit()))
                                             .required("modes", &ProbeResponse::modes, probe_modes())
                                             .ignore_unknown();
  return r;
}
// There is no ignore_unknown() at the end of this chain, and that alone makes an unexpected key an
// error. The order of the calls is used for the list of expected fields, for the choice of the
// missing field to name and for the positional form.
const Record<ImportPayload>& import_payload() {
  static const Record<ImportPayload> r = Record<ImportPayload>("ImportModelFolderPayload")
                                             .required("operationId", &ImportPayload::operation_id)
                                             .required("path", &ImportPayload::path)
                                             .required("mode", &ImportPayload::mode, kImportModes)
                                             .optional("slug", &ImportPayload::slug)
                                             .optional("expectedRootSha256", &ImportPayload::expected_root_sha256)
                                             .required("expected", &ImportPayload::expected, probe_response())
                                             .required("selectedUnitIds", &ImportPayload::selected_unit_ids);
  return r;
}

// The three modes give `reason` in its three accepted shapes: an explicit null, a string, and left
// out.
constexpr std::string_view kModes =
    R"({"link":{"available":true,"reason":null},"move":{"available":false,"reason":"read-only"},)"
    R"("copy":{"available":true}})";

// Joins the two pieces without adding a comma, so a non-empty first piece must end with one. An
// empty first piece lets the caller put the tag at the end of the object.
std::string unit_json(std::string_view kind_first, std::string_view rest) {
  return std::string("{") + std::string(kind_first) + std::string(rest) + "}";
}

// Each response carries a `repositories` key that the table does not know, so decoding any of them
// also exercises the ignoring of unknown keys. totalBytes is the largest 64-bit value. A non-empty
// `extra` must begin with its own comma, as it is placed right before the closing brace.
std::string response_json(std::string_view units = "[]", std::string_view extra = "") {
  return std::string(R"({"kind":"raw_weights","canonicalPath":"/models/x","repoCount":1,"totalBytes":18446744073709551615,)") +
         R"("suggestedSlug":null,"repositories":[],"units":)" + std::string(units) + R"(,"modes":)" + std::string(kModes) +
         std::string(extra) + "}";
}

// An empty `expected` means the default response. `extra` comes after all other keys, so a key
// repeated there is the second one to arrive, which the duplicate tests depend on.
std::string payload_json(std::string_view extra = "", std::string_view expected = "") {
  return std::string(R"({"operationId":"op-1","path":"/models/x","mode":"copy",)") + R"("expected":)" +
         (expected.empty() ? response_json() : std::string(expected)) + R"(,"selectedUnitIds":["u1","u2"])" +
         std::string(extra) + "}";
}

// ---------------------------------------------------------------------------------------
// Value decoders

struct ValueCase {
  std::string name;
  // Hides the decoded type behind a function from value to text, so that one table can hold cases
  // for booleans, integers, vectors and maps.
  std::function<std::string(const Json&)> run;
  std::string input;
  std::string expected;
};

// Gives the table a callable for decode<T>. The usize and isize rows need lambdas of their own
// because they go through named decoders and are not selected by a type.
template <class T>
std::function<std::string(const Json&)> as() {
  return [](const Json& v) { return outcome(decode<T>(v)); };
}

TEST(JsonValues, AcceptAndRefuseWithTheReaderWording) {
  const std::string u64_max = std::to_string(std::numeric_limits<std::uint64_t>::max());
  // An integer that does not fit is an "invalid value", while any other kind is an "invalid type".
  // A float counts as another kind even if whole, so 2.0 is no u64. 18446744073709551616 is one
  // above the u64 maximum, so the parser has already made it a double and the refusal speaks of a
  // floating point. In the other direction f64 takes integers. In a list, the error of the failing
  // element comes out as it is, without its index.
  const ValueCase cases[] = {
      {"bool", as<bool>(), "true", "ok"},
      {"bool", as<bool>(), R"("true")", R"(invalid type: string "true", expected a boolean)"},
      {"bool", as<bool>(), "1", "invalid type: integer `1`, expected a boolean"},
      {"bool", as<bool>(), "null", "invalid type: null, expected a boolean"},
      {"string", as<std::string>(), R"("x")", "ok"},
      {"string", as<std::string>(), "5", "invalid type: integer `5`, expected a string"},
      {"string", as<std::string>(), "1.5", "invalid type: floating point `1.5`, expected a string"},
      {"string", as<std::string>(), "false", "invalid type: boolean `false`, expected a string"},
      {"string", as<std::string>(), "[]", "invalid type: sequence, expected a string"},
      {"string", as<std::string>(), "{}", "invalid type: map, expected a string"},
      {"u8", as<std::uint8_t>(), "255", "ok"},
      {"u8", as<std::uint8_t>(), "256", "invalid value: integer `256`, expected u8"},
      {"u8", as<std::uint8_t>(), "-1", "invalid value: integer `-1`, expected u8"},
      {"u16", as<std::uint16_t>(), "65535", "ok"},
      {"u16", as<std::uint16_t>(), "70000", "invalid value: integer `70000`, expected u16"},
      {"u32", as<std::uint32_t>(), "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"u64", as<std::uint64_t>(), u64_max, "ok"},
      {"u64", as<std::uint64_t>(), "18446744073709551616",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"u64", as<std::uint64_t>(), "-1", "invalid value: integer `-1`, expected u64"},
      {"u64", as<std::uint64_t>(), "1.5", "invalid type: floating point `1.5`, expected u64"},
      {"u64", as<std::uint64_t>(), "2.0", "invalid type: floating point `2.0`, expected u64"},
      {"u64", as<std::uint64_t>(), "1e300", "invalid type: floating point `1e300`, expected u64"},
      {"u64", as<std::uint64_t>(), "-0", "invalid type: floating point `-0.0`, expected u64"},
      {"u64", as<std::uint64_t>(), R"("5")", R"(invalid type: string "5", expected u64)"},
      {"i8", as<std::int8_t>(), "-128", "ok"},
      {"i8", as<std::int8_t>(), "-129", "invalid value: integer `-129`, expected i8"},
      {"i8", as<std::int8_t>(), "128", "invalid value: integer `128`, expected i8"},
      {"i16", as<std::int16_t>(), "40000", "invalid value: integer `40000`, expected i16"},
      {"i32", as<std::int32_t>(), "-2147483649", "invalid value: integer `-2147483649`, expected i32"},
      {"i64", as<std::int64_t>(), "-9223372036854775808", "ok"},
      {"i64", as<std::int64_t>(), "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {"i64", as<std::int64_t>(), "-9223372036854775809",
       "invalid type: floating point `-9.223372036854776e18`, expected i64"},
      {"f64", as<double>(), "5", "ok"},
      {"f64", as<double>(), "-5", "ok"},
      {"f64", as<double>(), "1e300", "ok"},
      {"f64", as<double>(), R"("1.5")", R"(invalid type: string "1.5", expected f64)"},
      {"f64", as<double>(), "null", "invalid type: null, expected f64"},
      {"usize", [](const Json& v) { return outcome(as_usize(v)); }, "-1", "invalid value: integer `-1`, expected usize"},
      {"usize", [](const Json& v) { return outcome(as_usize(v)); }, "0.5", "invalid type: floating point `0.5`, expected usize"},
      {"isize", [](const Json& v) { return outcome(as_isize(v)); }, "true", "invalid type: boolean `true`, expected isize"},
      {"optional", as<std::optional<std::uint16_t>>(), "null", "ok"},
      {"optional", as<std::optional<std::uint16_t>>(), "70000", "invalid value: integer `70000`, expected u16"},
      {"vector", as<std::vector<std::string>>(), R"(["a","b"])", "ok"},
      {"vector", as<std::vector<std::string>>(), "{}", "invalid type: map, expected a sequence"},
      {"vector", as<std::vector<std::string>>(), R"("ab")", R"(invalid type: string "ab", expected a sequence)"},
      {"vector", as<std::vector<std::string>>(), R"(["a",3])", "invalid type: integer `3`, expected a string"},
      {"vector", as<std::vector<std::vector<std::uint8_t>>>(), "[[1],[2,300]]", "invalid value: integer `300`, expected u8"},
      {"map", as<std::map<std::string, std::uint8_t>>(), R"({"a":1})", "ok"},
      {"map", as<std::map<std::string, std::uint8_t>>(), "[]", "invalid type: sequence, expected a map"},
      {"map", as<std::map<std::string, std::uint8_t>>(), "null", "invalid type: null, expected a map"},
      {"map", as<std::map<std::string, std::uint8_t>>(), R"({"a":-1})", "invalid value: integer `-1`, expected u8"},
      {"json", as<Json>(), R"({"a":[1,{"b":null}]})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(doc(c.input)), c.expected) << c.name << " <- " << c.input;
}

TEST(JsonValues, DecodedValuesAreTheOnesGiven) {
  EXPECT_EQ(*decode<std::uint64_t>(doc("18446744073709551615")), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(*decode<std::int64_t>(doc("-9223372036854775808")), std::numeric_limits<std::int64_t>::min());
  // A plain int is stored as a signed integer, while the parser stores non-negative ones as
  // unsigned. The decoder has to take both.
  EXPECT_EQ(*decode<std::uint16_t>(Json(7)), 7);  // an integer built in code, not parsed
  EXPECT_EQ(*decode<double>(doc("-5")), -5.0);
  EXPECT_EQ(*decode<std::vector<std::string>>(doc(R"(["b","a"])")), (std::vector<std::string>{"b", "a"}));
  // The expected value is an optional that holds false, which an empty optional would not equal; a
  // false is not mistaken for an absent value.
  EXPECT_EQ(*decode<std::optional<bool>>(doc("false")), std::optional<bool>(false));
}

TEST(JsonValues, MapsAndPassThroughValuesKeepTheLastRepeatedKey) {
  // The later value replaces the earlier one, so `a` ends as 3 and the map has two entries.
  const auto m = decode<std::map<std::string, int>>(doc(R"({"a":1,"b":2,"a":3})"));
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(*m, (std::map<std::string, int>{{"a", 3}, {"b", 2}}));

  // A repeated key keeps the place of its first arrival and the value of its last: `z` stays ahead
  // of `y` although its list came at the end. The same is done at each depth, inside `y` and
  // inside the object in the list.
  const auto j = decode<Json>(doc(R"({"z":1,"y":{"k":1,"k":2},"z":[{"q":0,"q":{"r":1}}]})"));
  ASSERT_TRUE(j.has_value()) << j.error();
  EXPECT_EQ(j->dump(), R"({"z":[{"q":{"r":1}}],"y":{"k":2}})");

  // Kept as parsed when asked, so a later strict decode can still refuse the repeat.
  const auto raw = as_raw(doc(R"({"k":1,"k":2})"));
  ASSERT_TRUE(raw.has_value());
  // Both entries are still there, in contrast to decode<Json> above, which would have reduced them
  // to one.
  EXPECT_EQ(raw->size(), 2u);

  std::string wide = "{";
  // Forty entries over twenty keys: k0 is given 0 at i = 0 and 20 at i = 20, and so on for the
  // others.
  for (int i = 0; i < 40; ++i) wide += "\"k" + std::to_string(i % 20) + "\":" + std::to_string(i) + ",";
  // The loop leaves a comma after the last entry; turning it into the closing brace makes the text
  // valid.
  wide.back() = '}';
  const auto w = decode<Json>(doc(wide));
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->size(), 20u);
  // The second value for k0 won, while the next check shows that the key still stands first.
  EXPECT_EQ(w->at("k0"), 20);
  EXPECT_EQ(w->begin().key(), "k0");
}

// ---------------------------------------------------------------------------------------
// Records

TEST(JsonRecord, DecodesAFullPayload) {
  // Two kinds of unit in one list, the first with its tag in front and the second with its tag
  // after all other keys, so the tag must be found wherever it stands.
  const std::string units =
      "[" + unit_json(R"("kind":"gguf_quant",)",
                      R"("id":"g1","label":"Q4","size_bytes":10,"modes":)" + std::string(kModes) +
                          R"(,"hf_repo":"org/m","revision":"main","group_key":"Q4_K","weight_bytes":8,"shared_bytes":2,"shard_count":3)") +
      "," + unit_json("", R"("id":"r1","label":"raw","size_bytes":5,"modes":)" + std::string(kModes) + R"(,"kind":"raw_weights")") + "]";
  const auto r = import_payload().decode(doc(payload_json(R"(,"slug":"my-model")", response_json(units))));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->operation_id, "op-1");
  EXPECT_EQ(r->mode, ImportMode::copy);
  EXPECT_EQ(r->slug, std::optional<std::string>("my-model"));
  // The key is absent from this payload, while suggestedSlug below is an explicit null; both end
  // as an empty optional.
  EXPECT_FALSE(r->expected_root_sha256.has_value());
  EXPECT_EQ(r->selected_unit_ids, (std::vector<std::string>{"u1", "u2"}));
  EXPECT_EQ(r->expected.kind, FolderKind::raw_weights);
  // This value would not survive a detour through a double, which has 53 bits of precision.
  EXPECT_EQ(r->expected.total_bytes, std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(r->expected.suggested_slug.has_value());
  EXPECT_TRUE(r->expected.modes.link.available);
  EXPECT_FALSE(r->expected.modes.link.reason.has_value());
  EXPECT_EQ(r->expected.modes.move.reason, std::optional<std::string>("read-only"));
  // Fatal, because the next lines index the list and would read past its end if a unit were
  // missing.
  ASSERT_EQ(r->expected.units.size(), 2u);
  // std::get throws if the unit was decoded as another alternative, so this line also checks which
  // record the tag selected.
  const auto& g = std::get<GgufQuantUnit>(r->expected.units[0]);
  EXPECT_EQ(g.group_key, "Q4_K");
  EXPECT_EQ(g.shard_count, 3u);
  EXPECT_EQ(std::get<RawWeightsUnit>(r->expected.units[1]).id, "r1");
}

TEST(JsonRecord, RefusalsOfTheObjectForm) {
  const std::string ok = response_json();
  // Two orders are at work. Values are decoded in arrival order and the first failure ends it, so
  // with `path` 5 and `mode` "fast" the error is about the path. Missing keys are looked for after
  // that, in table order. A nested record finishes before its parent does: in
  // `{"modes":{"link":{"available":true}}}` the error is the missing `move`, though the response
  // around it also lacks `kind`. The repeated `mode` with 17 is refused as a duplicate before the
  // 17 is looked at.
  const std::pair<std::string, std::string> cases[] = {
      // Unknown keys: refused by the payload, ignored one level down.
      {payload_json(R"(,"extra":1)"),
       "unknown field `extra`, expected one of `operationId`, `path`, `mode`, `slug`, `expectedRootSha256`, `expected`, `selectedUnitIds`"},
      {payload_json("", response_json("[]", R"(,"extra":1)")), "ok"},
      // Missing keys: the first one in declaration order is named, whatever the arrival order.
      {R"({"selectedUnitIds":[],"mode":"copy"})", "missing field `operationId`"},
      {R"({"operationId":"o","path":"p","mode":"copy","expected":)" + ok + "}", "missing field `selectedUnitIds`"},
      {R"({"selectedUnitIds":[],"operationId":"o","mode":"copy","expected":)" + ok + "}", "missing field `path`"},
      // A repeated key fails even when both values would do, and before the second is read.
      {payload_json(R"(,"path":"/models/x")"), "duplicate field `path`"},
      {payload_json(R"(,"mode":17)"), "duplicate field `mode`"},
      {payload_json(R"(,"slug":null,"slug":null)"), "duplicate field `slug`"},
      // A failing value ends the decode at once, before any missing key is looked for.
      {R"({"mode":"fast"})", "unknown variant `fast`, expected one of `link`, `move`, `copy`"},
      {R"({"path":5,"mode":"fast"})", "invalid type: integer `5`, expected a string"},
      {payload_json(R"(,"expectedRootSha256":7)"), "invalid type: integer `7`, expected a string"},
      // Nested errors come through unchanged.
      {payload_json("", response_json("[]", R"(,"totalBytes":-1)")), "duplicate field `totalBytes`"},
      {payload_json("", R"({"totalBytes":-1})"), "invalid value: integer `-1`, expected u64"},
      {payload_json("", R"({"totalBytes":1.5})"), "invalid type: floating point `1.5`, expected u64"},
      {payload_json("", R"({"repoCount":-1})"), "invalid value: integer `-1`, expected usize"},
      {payload_json("", R"({"kind":"folder"})"),
       "unknown variant `folder`, expected one of `hub_cache`, `hub_repository`, `raw_weights`"},
      {payload_json("", R"({"modes":{"link":{"available":"yes"}}})"), R"(invalid type: string "yes", expected a boolean)"},
      {payload_json("", R"({"modes":{"link":{"available":true}}})"), "missing field `move`"},
      {payload_json("", R"({"modes":{"link":{}}})"), "missing field `available`"},
      {payload_json("", R"({"modes":7})"), "invalid type: integer `7`, expected struct ProbeModes"},
      {payload_json("", "[]"), "invalid length 0, expected struct ProbeModelFolderResponse with 7 elements"},
      {payload_json("", R"("probe")"), R"(invalid type: string "probe", expected struct ProbeModelFolderResponse)"},
      {R"({"operationId":"o","path":"p","mode":"link","expected":)" + ok + R"(,"selectedUnitIds":"u1"})",
       R"(invalid type: string "u1", expected a sequence)"},
      // The record itself given as something else.
      {"null", "invalid type: null, expected struct ImportModelFolderPayload"},
      {"true", "invalid type: boolean `true`, expected struct ImportModelFolderPayload"},
      {"12", "invalid type: integer `12`, expected struct ImportModelFolderPayload"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(outcome(import_payload().decode(doc(input))), expected) << input;
}

TEST(JsonRecord, OptionalMeansMissingOrNull) {
  // The two texts differ only in whether the optional keys are absent or null, and the same checks
  // have to hold for both.
  for (const std::string extra : {"", R"(,"slug":null,"expectedRootSha256":null)"}) {
    const auto r = import_payload().decode(doc(payload_json(extra)));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_FALSE(r->slug.has_value());
    EXPECT_FALSE(r->expected_root_sha256.has_value());
  }
  // The counterpart to the loop: a real value must reach the member, so a decoder that left it
  // empty each time would fail here.
  const auto r = import_payload().decode(doc(payload_json(R"(,"expectedRootSha256":"ab")")));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->expected_root_sha256, std::optional<std::string>("ab"));
}

TEST(JsonRecord, UnknownKeyListsByRecordWidth) {
  struct One {
    std::string path;
  };
  struct Two {
    std::string a, b;
  };
  // A record without fields is valid. It accepts `{}`, and since it does not ignore unknown keys
  // it refuses any key.
  struct None {};
  const auto one = Record<One>("ProbeModelFolderPayload").required("path", &One::path);
  const auto two = Record<Two>("Two").required("a", &Two::a).required("b", &Two::b);
  const auto none = Record<None>("None");
  // The key `path` is present and good, so the refusal comes from the extra key alone. The three
  // tables of one, two and no fields cover the wordings of the list of expected names.
  EXPECT_EQ(outcome(one.decode(doc(R"({"path":"p","x":1})"))), "unknown field `x`, expected `path`");
  EXPECT_EQ(outcome(two.decode(doc(R"({"c":1})"))), "unknown field `c`, expected `a` or `b`");
  EXPECT_EQ(outcome(none.decode(doc(R"({"c":1})"))), "unknown field `c`, there are no fields");
  EXPECT_EQ(outcome(none.decode(doc("{}"))), "ok");
  // Keys are matched exactly.
  EXPECT_EQ(outcome(one.decode(doc(R"({"Path":"p"})"))), "unknown field `Path`, expected `path`");
}

TEST(JsonRecord, PositionalForm) {
  const auto mode = [](std::string_view text) { return outcome(mode_availability().decode(doc(text))); };
  EXPECT_EQ(mode(R"([true,null])"), "ok");
  EXPECT_EQ(mode(R"([true,"why"])"), "ok");
  // In positional form an optional field still needs its place: `[true]` is refused although the
  // object form may leave `reason` out. The number named is the count of elements given, the one
  // after it the size of the table.
  EXPECT_EQ(mode(R"([true])"), "invalid length 1, expected struct ModeAvailability with 2 elements");
  EXPECT_EQ(mode(R"([])"), "invalid length 0, expected struct ModeAvailability with 2 elements");
  // Surplus elements have another wording than missing ones and name the total number given.
  EXPECT_EQ(mode(R"([true,null,3])"), "invalid length 3, expected fewer elements in array");
  // The elements are decoded before the surplus is looked at, so the wrong type in the first place
  // is reported and not the third element.
  EXPECT_EQ(mode(R"(["yes",null,3])"), R"(invalid type: string "yes", expected a boolean)");

  const auto r = mode_availability().decode(doc(R"([false,"busy"])"));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->available);
  EXPECT_EQ(r->reason, std::optional<std::string>("busy"));

  struct One {
    std::string path;
  };
  const auto one = Record<One>("CancelModelImportPayload").required("path", &One::path);
  // With a single field the text says "1 element", not "elements".
  EXPECT_EQ(outcome(one.decode(doc("[]"))), "invalid length 0, expected struct CancelModelImportPayload with 1 element");

  // Nested records may be positional too, at any level.
  const auto nested = probe_modes().decode(doc(R"([[true,null],{"available":false},[false,"x"]])"));
  // The three entries mix both forms: arrays for link and copy, an object without `reason` for
  // move. The object may leave the key out, the arrays may not.
  ASSERT_TRUE(nested.has_value()) << nested.error();
  EXPECT_EQ(nested->copy.reason, std::optional<std::string>("x"));
}

// The initializers are the defaults: a defaulted key that is absent leaves the member as it was
// constructed. The initial text of `label` is not used that way, since the table makes that key
// required.
struct Settings {
  std::string name;
  bool enabled = true;
  std::uint32_t max_sessions = 4;
  std::optional<double> floor_gb;
  std::string label = "none";
};

// `label` is required and comes after three defaulted fields on purpose, so that the positional
// tests can cut off the defaulted ones and still miss a required one.
const Record<Settings>& settings() {
  static const Record<Settings> r = Record<Settings>("PeerServe")
                                        .required("name", &Settings::name)
                                        .defaulted("enabled", &Settings::enabled)
                                        .defaulted("maxSessions", &Settings::max_sessions)
                                        .defaulted("floorGb", &Settings::floor_gb)
                                        .required("label", &Settings::label)
                                        .ignore_unknown();
  return r;
}

TEST(JsonRecord, DefaultedFieldsKeepTheirDefaults) {
  // The keys arrive in the reverse of the table order, which must not matter for an object.
  auto r = settings().decode(doc(R"({"label":"l","name":"n"})"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->enabled);
  EXPECT_EQ(r->max_sessions, 4u);
  EXPECT_FALSE(r->floor_gb.has_value());

  // Each default is overridden with a different value, so a decoder that skipped defaulted keys
  // would be noticed. The key `other` is unknown and dropped.
  r = settings().decode(doc(R"({"name":"n","enabled":false,"maxSessions":9,"floorGb":1.5,"label":"l","other":[]})"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(r->enabled);
  EXPECT_EQ(r->max_sessions, 9u);
  EXPECT_EQ(r->floor_gb, std::optional<double>(1.5));

  // An explicit null is a value like any other: refused unless the member is optional.
  EXPECT_EQ(outcome(settings().decode(doc(R"({"name":"n","enabled":null,"label":"l"})"))),
            "invalid type: null, expected a boolean");
  // Here null is accepted because the member itself is an optional; the table marks the field as
  // defaulted just like `enabled`, which refused it.
  r = settings().decode(doc(R"({"name":"n","floorGb":null,"label":"l"})"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(r->floor_gb.has_value());

  // Positionally a defaulted field may be cut off, but a required one after it may not;
  // the length named is that field's position.
  r = settings().decode(doc(R"(["n",false,7,null,"l"])"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->max_sessions, 7u);
  // Only `name` is given. The places 1 to 3 belong to defaulted fields and may be absent, but
  // `label` at place 4 is required, so the length named is 4 and not the 1 that was given.
  EXPECT_EQ(outcome(settings().decode(doc(R"(["n"])"))), "invalid length 4, expected struct PeerServe with 5 elements");
  // The first field is required and stands at place 0, so the search ends there and 0 is named.
  EXPECT_EQ(outcome(settings().decode(doc(R"([])"))), "invalid length 0, expected struct PeerServe with 5 elements");
  // With surplus elements the number is the real length again, six.
  EXPECT_EQ(outcome(settings().decode(doc(R"(["n",false,7,null,"l",0])"))),
            "invalid length 6, expected fewer elements in array");
}

TEST(JsonRecord, CustomDecodersAndSelfDecodingTypes) {
  // A type with a static decode_json decodes itself: the table below names no decoder for `port`,
  // and the vector of ports needs none either.
  struct Port {
    std::uint16_t value = 0;
    static Result<Port> decode_json(const Json& v) {
      // The range check is left to the 16-bit decoder, so 70000 gets the usual integer wording.
      // Only a number that fits reaches the type's own rule.
      auto n = decode<std::uint16_t>(v);
      if (!n) return std::unexpected(n.error());
      // The text is returned to the caller unchanged, without a prefix or the name of the key.
      if (*n == 0) return std::unexpected(std::string("port must not be 0"));
      return Port{*n};
    }
  };
  struct Listener {
    Port port;
    std::vector<Port> extra;
    std::optional<std::uint64_t> count;
    std::map<std::string, std::uint64_t> sizes;
  };
  // A decoder given to optional() is for the value inside: as_usize does not have to know about
  // null or absence, the table handles those. For `sizes` the decoder has to cover the entire map,
  // so as_usize is wrapped in map_of.
  const auto listener = Record<Listener>("Listener")
                            .required("port", &Listener::port)
                            .defaulted("extra", &Listener::extra)
                            .optional("count", &Listener::count, as_usize)
                            .defaulted("sizes", &Listener::sizes, map_of(as_usize));
  auto r = listener.decode(doc(R"({"port":8080,"extra":[1,2],"count":3,"sizes":{"a":1}})"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->port.value, 8080);
  EXPECT_EQ(r->extra.size(), 2u);
  EXPECT_EQ(r->count, std::optional<std::uint64_t>(3));
  EXPECT_EQ(r->sizes.at("a"), 1u);
  EXPECT_EQ(outcome(listener.decode(doc(R"({"port":0})"))), "port must not be 0");
  // The failure passes from the integer decoder through Port and the vector to the record and
  // keeps its text.
  EXPECT_EQ(outcome(listener.decode(doc(R"({"port":1,"extra":[70000]})"))), "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(outcome(listener.decode(doc(R"({"port":1,"count":-2})"))), "invalid value: integer `-2`, expected usize");
  EXPECT_EQ(outcome(listener.decode(doc(R"({"port":1,"sizes":{"a":"b"}})"))), R"(invalid type: string "b", expected usize)");
  EXPECT_EQ(outcome(listener.decode(doc(R"({"port":1,"sizes":[]})"))), "invalid type: sequence, expected a map");

  // Used on its own, outside a record, optional_of adds the acceptance of null to a decoder and
  // leaves its refusals alone.
  const auto nullable = optional_of(as_usize);
  EXPECT_EQ(outcome(nullable(doc("null"))), "ok");
  EXPECT_EQ(outcome(nullable(doc("-1"))), "invalid value: integer `-1`, expected usize");
}

// ---------------------------------------------------------------------------------------
// Word lists

TEST(JsonWords, StringOrSingleKeyMap) {
  const auto mode = [](std::string_view text) { return outcome(kImportModes.decode(doc(text))); };
  // A word may be given as a string or as an object with one key and a null value. The checks run
  // in this order: the object must have exactly one entry, the key must be a known word, the value
  // must be null. So `{"fast":5}` is refused for the word and `{"move":5}` for the value. Two
  // equal keys count as two entries, which works because the parser keeps repeats.
  const std::pair<std::string, std::string> cases[] = {
      {R"("move")", "ok"},
      {R"({"move":null})", "ok"},
      {R"("Move")", "unknown variant `Move`, expected one of `link`, `move`, `copy`"},
      {R"({"fast":null})", "unknown variant `fast`, expected one of `link`, `move`, `copy`"},
      {R"({"move":5})", "invalid type: integer `5`, expected unit"},
      {R"({"move":{}})", "invalid type: map, expected unit"},
      {R"({"fast":5})", "unknown variant `fast`, expected one of `link`, `move`, `copy`"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"move":null,"copy":null})", "invalid value: map, expected map with a single key"},
      {R"({"move":null,"move":null})", "invalid value: map, expected map with a single key"},
      {"5", "invalid type: integer `5`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {R"(["move"])", "invalid type: sequence, expected string or map"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(mode(input), expected) << input;
  // The table above shows only that the object form is accepted; this shows that it yields the
  // same value as the string would.
  EXPECT_EQ(*kImportModes.decode(doc(R"({"copy":null})")), ImportMode::copy);
  EXPECT_EQ(kImportModes.name(ImportMode::move), "move");
}

TEST(JsonWords, ShortListsAndFallback) {
  enum class Storage { local, nfs, other };
  const Words<Storage> one{{"local", Storage::local}};
  const Words<Storage> two{{"local", Storage::local}, {"nfs", Storage::nfs}};
  EXPECT_EQ(outcome(one.decode(doc(R"("x")"))), "unknown variant `x`, expected `local`");
  EXPECT_EQ(outcome(two.decode(doc(R"("x")"))), "unknown variant `x`, expected `local` or `nfs`");

  // A copy is taken so that the fallback is added to it alone; `two` is const and goes on refusing
  // unknown words.
  auto open = two;
  open.other(Storage::other);
  // With a fallback set, an unknown word decodes to it in both the string and the object form. The
  // word itself is not kept.
  EXPECT_EQ(*open.decode(doc(R"("anything")")), Storage::other);
  EXPECT_EQ(*open.decode(doc(R"({"anything":null})")), Storage::other);
  // Listed words are still matched first and do not fall through to the fallback.
  EXPECT_EQ(*open.decode(doc(R"("nfs")")), Storage::nfs);
  // The fallback covers unknown words only. A value of the wrong kind is refused as before.
  EXPECT_EQ(outcome(open.decode(doc("3"))), "invalid type: integer `3`, expected string or map");
  // No word stands for the fallback value, so its name is empty, and a caller cannot get the
  // original text back from it.
  EXPECT_EQ(open.name(Storage::other), "");
}

// ---------------------------------------------------------------------------------------
// Internally tagged variants

TEST(JsonTagged, TagAnywhereMissingOrUnknown) {
  // Made a std::string so that it can be joined to the literals with +, which a string_view does
  // not allow in this form.
  const std::string modes(kModes);
  const auto unit = [](const std::string& text) { return outcome(probe_unit().decode(doc(text))); };
  // The whole object is searched for the tag before a field is decoded, so a bad size_bytes is not
  // reported while the tag is missing or unknown. The first tag is checked as it is met: `bogus`
  // followed by a valid one is an unknown variant, while two valid ones are a duplicate. Unlike a
  // word list, the tag must be a plain string. Keys of other variants are merely unknown, so a
  // text as shard_count does not disturb a raw_weights unit.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"kind":"raw_weights","id":"a","label":"b","size_bytes":1,"modes":)" + modes + "}", "ok"},
      {R"({"id":"a","label":"b","size_bytes":1,"modes":)" + modes + R"(,"kind":"raw_weights"})", "ok"},
      {R"({"id":"a","kind":"raw_weights","label":"b","size_bytes":1,"modes":)" + modes + R"(,"shard_count":"x"})", "ok"},
      {R"({"id":"a","label":"b","size_bytes":1,"modes":)" + modes + "}", "missing field `kind`"},
      {"{}", "missing field `kind`"},
      {R"({"kind":"folder","id":"a"})", "unknown variant `folder`, expected one of `repository`, `gguf_quant`, `raw_weights`"},
      // The tag is settled before any field is looked at, wherever it stands.
      {R"({"size_bytes":"big","kind":"folder"})", "unknown variant `folder`, expected one of `repository`, `gguf_quant`, `raw_weights`"},
      {R"({"size_bytes":"big"})", "missing field `kind`"},
      {R"({"kind":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"({"kind":null})", "invalid type: null, expected variant identifier"},
      {R"({"kind":{"raw_weights":null}})", "invalid type: map, expected variant identifier"},
      {R"({"kind":"raw_weights","kind":"raw_weights"})", "duplicate field `kind`"},
      {R"({"kind":"bogus","kind":"raw_weights"})", "unknown variant `bogus`, expected one of `repository`, `gguf_quant`, `raw_weights`"},
      {R"({"kind":"raw_weights","id":"a","id":"a"})", "duplicate field `id`"},
      {R"({"kind":"raw_weights","id":"a","label":"b","size_bytes":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"kind":"raw_weights","id":"a","label":"b","size_bytes":1})", "missing field `modes`"},
      {R"({"kind":"gguf_quant","id":"a","label":"b","size_bytes":1,"modes":)" + modes +
           R"(,"hf_repo":"o/m","revision":"r","group_key":"g","weight_bytes":1,"shared_bytes":1,"shard_count":-3})",
       "invalid value: integer `-3`, expected usize"},
      {R"({"kind":"raw_weights","id":"a","label":"b","sizeBytes":1,"modes":)" + modes + "}", "missing field `size_bytes`"},
      {R"("raw_weights")", R"(invalid type: string "raw_weights", expected internally tagged enum ProbeImportUnit)"},
      {"7", "invalid type: integer `7`, expected internally tagged enum ProbeImportUnit"},
      {"null", "invalid type: null, expected internally tagged enum ProbeImportUnit"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(unit(input), expected) << input;

  // The tag stands in the middle, so fields from before and after it must both reach the record.
  const auto r = probe_unit().decode(doc(R"({"label":"b","size_bytes":1,"kind":"raw_weights","id":"a","modes":)" + modes + "}"));
  ASSERT_TRUE(r.has_value()) << r.error();
  // Fatal, so that the std::get below is not run on another alternative, where it would throw.
  ASSERT_TRUE(std::holds_alternative<RawWeightsUnit>(*r));
  EXPECT_EQ(std::get<RawWeightsUnit>(*r).label, "b");
}

TEST(JsonTagged, PositionalForm) {
  const auto unit = [](const std::string& text) { return outcome(probe_unit().decode(doc(text))); };
  // The modes are positional too, so the nested records are exercised in array form inside a
  // tagged value.
  const std::string m = R"([[true,null],[true,null],[false,"x"]])";
  // The tag is the first element and is not counted: `["raw_weights","a","b"]` has length 2 out of
  // 4. Surplus elements get another wording here than in a plain record, "expected 4 elements in
  // sequence", and this also holds for the records below the unit, such as a mode with three
  // elements. Elements that are lacking keep the usual text at either depth.
  const std::pair<std::string, std::string> cases[] = {
      {R"(["raw_weights","a","b",1,)" + m + "]", "ok"},
      {"[]", "missing field `kind`"},
      {R"(["folder"])", "unknown variant `folder`, expected one of `repository`, `gguf_quant`, `raw_weights`"},
      {"[5]", "invalid type: integer `5`, expected variant identifier"},
      {R"(["raw_weights"])", "invalid length 0, expected struct variant ProbeImportUnit::RawWeights with 4 elements"},
      {R"(["raw_weights","a","b"])", "invalid length 2, expected struct variant ProbeImportUnit::RawWeights with 4 elements"},
      {R"(["repository","a","b",1,)" + m + R"(,"o/m"])",
       "invalid length 5, expected struct variant ProbeImportUnit::Repository with 6 elements"},
      // Surplus inside a unit is counted the way buffered content counts it, also below it.
      {R"(["raw_weights","a","b",1,)" + m + ",0]", "invalid length 5, expected 4 elements in sequence"},
      {R"(["raw_weights","a","b",1,[[true,null],[true,null],[false,"x"],9]])", "invalid length 4, expected 3 elements in sequence"},
      {R"(["raw_weights","a","b",1,[[true,null,1],[true,null],[false,"x"]]])", "invalid length 3, expected 2 elements in sequence"},
      {R"({"kind":"raw_weights","id":"a","label":"b","size_bytes":1,"modes":{"link":[true],"move":[true,null],"copy":[true,null]}})",
       "invalid length 1, expected struct ModeAvailability with 2 elements"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(unit(input), expected) << input;

  // One field: the singular form.
  struct Only {
    std::string id;
  };
  using OnlyVariant = std::variant<Only>;
  // This record does not ignore unknown keys, so the cases below also show that the tag is not
  // taken for an unknown field.
  const auto only = Tagged<OnlyVariant>("Single", "type")
                        .variant("one", Record<Only>::struct_variant("Single", "One").required("id", &Only::id));
  // Two elements remain after the tag and one was wanted, which is worded in the singular.
  EXPECT_EQ(outcome(only.decode(doc(R"(["one","a","b"])"))), "invalid length 2, expected 1 element in sequence");
  EXPECT_EQ(outcome(only.decode(doc(R"({"type":"one","id":"a","x":1})"))), "unknown field `x`, expected `id`");

  // Outside a tagged value the plain array wording is back.
  EXPECT_EQ(outcome(mode_availability().decode(doc("[true,null,3]"))), "invalid length 3, expected fewer elements in array");
}

TEST(JsonTagged, HandWrittenVariantsSeeTheValueWithoutItsTag) {
  // Keeps the remaining value as it was handed over, so the test can look at exactly what a
  // hand-written variant receives.
  struct Peer {
    std::string addr;
    Json rest;
  };
  struct Hub {};
  using Source = std::variant<Peer, Hub>;
  // Two ways of adding a variant are mixed: variant_with takes a function that returns the
  // finished variant, while variant takes a record. Both count in the list of known tags, in the
  // order of the calls.
  const auto source = Tagged<Source>("ModelSourceRef", "type")
                          .variant_with("peer",
                                        [](const Json& rest) -> Result<Source> {
                                          // In positional form the function gets an array. This
                                          // has to be tested before value() is called below, since
                                          // value() throws on anything but an object.
                                          if (!rest.is_object()) return Peer{"", rest};
                                          // A missing key turns into a null, which the string
                                          // decoder refuses with its ordinary wording; there is no
                                          // separate message for absence here.
                                          auto a = decode<std::string>(rest.value("addr", Json()));
                                          if (!a) return std::unexpected(a.error());
                                          return Peer{*a, rest};
                                        })
                          .variant("hub", Record<Hub>::struct_variant("ModelSourceRef", "Hub"));
  auto r = source.decode(doc(R"({"addr":"10.0.0.1","type":"peer","n":1})"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(std::get<Peer>(*r).addr, "10.0.0.1");
  // Only the tag has been taken out, and the other keys keep their order although the tag stood
  // between them.
  EXPECT_EQ(std::get<Peer>(*r).rest.dump(), R"({"addr":"10.0.0.1","n":1})");
  r = source.decode(doc(R"(["peer",1,2])"));
  ASSERT_TRUE(r.has_value()) << r.error();
  // The positional form loses its first element in the same way, so the function sees `[1,2]`.
  EXPECT_EQ(std::get<Peer>(*r).rest.dump(), "[1,2]");
  EXPECT_EQ(outcome(source.decode(doc(R"({"type":"peer","addr":5})"))), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(outcome(source.decode(doc(R"({"type":"hub"})"))), "ok");
  // A record without fields has no room for the element after the tag, so the surplus wording
  // applies with a count of 0.
  EXPECT_EQ(outcome(source.decode(doc(R"(["hub",1])"))), "invalid length 1, expected 0 elements in sequence");
  EXPECT_EQ(outcome(source.decode(doc(R"({"type":"nfs"})"))), "unknown variant `nfs`, expected `peer` or `hub`");
}

TEST(JsonRecord, RecordsAreCopyableValues) {
  // Building a record by chaining copies it along the way; the copy must still work on its own.
  Record<ModeAvailability> copy = mode_availability();
  // Decoding goes through the moved-to record, so nothing in the table may still refer to the
  // object it was moved from.
  const Record<ModeAvailability> moved = std::move(copy);
  // The unknown key `x` is accepted, which shows that the ignore_unknown setting travels with the
  // table.
  EXPECT_EQ(outcome(moved.decode(doc(R"({"available":true,"x":[]})"))), "ok");
  EXPECT_EQ(outcome(moved.decode(doc(R"({"reason":"r"})"))), "missing field `available`");
  EXPECT_EQ(moved.expected(), "struct ModeAvailability");
}


// ---------------------------------------------------------------------------------------
// Writing back: a record of codecs writes the object it reads, keys in table order.

struct Reading {
  std::uint32_t code = 0;
  // Written out as its word from kImportModes, not as a number.
  ImportMode mode = ImportMode::link;
  std::optional<std::string> note;
  std::vector<std::uint64_t> counts;
  // A sorted map, so the keys are written in sorted order whatever order they were read in.
  std::map<std::string, std::string> env;
  bool flag = false;
};
struct Log {
  std::string name;
  std::vector<Reading> readings;
  std::map<std::string, Reading> by_gpu;
  // Lets the test tell a custom codec from a plain one: the value in memory is not the value in
  // the text, so leaving out either half of the conversion shows.
  std::uint64_t doubled = 0;  // the file holds half of it
};

const Record<Reading>& reading_record() {
  // The order of the calls is also the order in which encode() writes the keys, so moving a line
  // changes the written text. A decoder given here must be able to write too; kImportModes can.
  static const auto record = Record<Reading>("Reading")
                                 .required("code", &Reading::code)
                                 .required("mode", &Reading::mode, kImportModes)
                                 .optional("note", &Reading::note)
                                 .defaulted("counts", &Reading::counts)
                                 .defaulted("env", &Reading::env)
                                 .defaulted("flag", &Reading::flag);
  return record;
}

const Record<Log>& log_record() {
  // std::cref passes the shared table by reference instead of copying it into the list and map
  // codecs. This requires the table to outlive this one, which a function-local static does.
  static const auto record =
      Record<Log>("Log")
          .required("name", &Log::name)
          .required("readings", &Log::readings, vector_of(std::cref(reading_record())))
          .defaulted("byGpu", &Log::by_gpu, map_of(std::cref(reading_record())))
          .required("doubled", &Log::doubled,
                    codec(
                        [](const Json& v) -> Result<std::uint64_t> {
                          // Reads the number with the ordinary decoder first, so its type and
                          // range errors come through unchanged, and converts it after that. For
                          // 21 in the text the member becomes 42, and the second function divides
                          // it back to 21.
                          auto half = decode<std::uint64_t>(v);
                          if (!half) return std::unexpected(std::move(half.error()));
                          return *half * 2;
                        },
                        [](std::uint64_t doubled) { return Json(doubled / 2); }));
  return record;
}

TEST(JsonRecordEncode, WritesTheObjectItReads) {
  // The first document has empty containers. The second has its map keys in the order b, a, a null
  // and a set note, and integers at the upper ends of u32 and u64.
  const std::vector<std::string> documents = {
      R"({"name":"n","readings":[],"byGpu":{},"doubled":0})",
      R"({"name":"n","readings":[{"code":7,"mode":"move","note":null,"counts":[],"env":{},"flag":false}],)"
      R"("byGpu":{"b":{"code":1,"mode":"copy","note":"x","counts":[1,18446744073709551615],"env":{"k":"v"},)"
      R"("flag":true},"a":{"code":4294967295,"mode":"link","note":null,"counts":[],"env":{},"flag":false}},)"
      R"("doubled":21})",
  };
  for (const std::string& text : documents) {
    // Adds the document to the failure messages below, which otherwise would not tell which round
    // of the loop they belong to.
    SCOPED_TRACE(text);
    const auto read = log_record().decode(doc(text));
    ASSERT_TRUE(read.has_value()) << read.error();
    // Map members come back in key order, so the written map is sorted.
    const Json written = log_record().encode(*read);
    const auto again = log_record().decode(written);
    ASSERT_TRUE(again.has_value()) << again.error();
    // Compares texts, so the order of keys counts as well: once written, a value must come back
    // the same after another round. Comparing with the original text would fail for the second
    // document, since its map was not sorted.
    EXPECT_EQ(log_record().encode(*again).dump(), written.dump());
    // Only parts whose order does not change are compared with the input. `byGpu` is left out
    // because b, a is written as a, b.
    EXPECT_EQ(written["name"], doc(text)["name"]);
    EXPECT_EQ(written["readings"], doc(text)["readings"]);
    EXPECT_EQ(written["doubled"], doc(text)["doubled"]);
  }
}

TEST(JsonRecordEncode, KeysInTableOrderAndDefaultsWritten) {
  // A missing defaulted key and a missing optional one are written with their values.
  const auto read = reading_record().decode(doc(R"({"flag":true,"mode":"copy","code":3})"));
  ASSERT_TRUE(read.has_value()) << read.error();
  // The input had three keys in another order; the output has all six in table order. Reading does
  // not record which keys were absent, so defaults are written like given values.
  EXPECT_EQ(reading_record().encode(*read).dump(),
            R"({"code":3,"mode":"copy","note":null,"counts":[],"env":{},"flag":true})");
  // A value built in code and never decoded takes the same path, with the member initializers as
  // its starting values.
  Reading r;
  r.note = "n";
  r.counts = {5};
  EXPECT_EQ(reading_record().encode(r).dump(), R"({"code":0,"mode":"link","note":"n","counts":[5],"env":{},"flag":false})");
  // Of the two forms that can be read, string and single-key object, the string is the one that is
  // written.
  EXPECT_EQ(kImportModes.encode(ImportMode::move), Json("move"));
}

// A reply only written: a null left out or written as the table says, in table order, and a
// member no decoder reads written through its own function.
struct Reply {
  std::string id;
  std::optional<std::uint32_t> port;
  std::optional<std::string> note;
  std::optional<std::uint64_t> since;
  // Does not own its text, so whoever fills in a reply must keep the characters alive until it is
  // written. The cases below use literals, which last for the whole program.
  std::string_view word;
};

const Record<Reply>& reply_record() {
  // omit_null() acts on the field declared just before it: `port` and `since` vanish when empty,
  // while `note`, which has none, is written as null. It works for optional and defaulted fields
  // alike. write_only supplies just the writing function, which is enough for encode(); the
  // reading side then refuses any value.
  static const auto record = Record<Reply>("Reply")
                                 .required("id", &Reply::id)
                                 .optional("port", &Reply::port)
                                 .omit_null()
                                 .optional("note", &Reply::note)
                                 .defaulted("since", &Reply::since)
                                 .omit_null()
                                 .required("word", &Reply::word,
                                           write_only<std::string_view>([](std::string_view w) { return Json(w); }));
  return record;
}

TEST(JsonRecordEncode, OmittedNullsAndWriteOnlyMembers) {
  struct Case {
    Reply reply;
    std::string_view written;
  };
  // Only an empty optional is left out. A port or since of 0 and an empty word are values and are
  // written, as the second case shows. The first case has three empty optionals, of which `note`
  // alone appears.
  const std::vector<Case> cases = {
      {{"a", std::nullopt, std::nullopt, std::nullopt, "w"}, R"({"id":"a","note":null,"word":"w"})"},
      {{"a", 0, "n", 0, ""}, R"({"id":"a","port":0,"note":"n","since":0,"word":""})"},
      {{"a", std::nullopt, "n", 5, "w"}, R"({"id":"a","note":"n","since":5,"word":"w"})"},
  };
  // Compared as text, so that the place of each key and the absence of the omitted ones are both
  // checked.
  for (const auto& c : cases) EXPECT_EQ(reply_record().encode(c.reply).dump(), c.written);
  // Omission changes only the writing: the keys read as before, the written-only member never.
  EXPECT_EQ(outcome(reply_record().decode(doc(R"({"id":"a","port":null,"since":null,"word":"w"})"))),
            R"(invalid type: string "w", expected a value that is only written)");
  // The write-only field is still a required one: without the key it is missing, with the key its
  // value is refused. A reply therefore cannot be decoded from this table either way.
  EXPECT_EQ(outcome(reply_record().decode(doc(R"({"id":"a"})"))), "missing field `word`");
}

}  // namespace
}  // namespace quorvel::base::json
