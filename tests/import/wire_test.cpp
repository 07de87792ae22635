// The model import records: strict decoding texts, encoding order, plan equality, outcome
// summaries, unit ids and the request checks.
#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "import/errors.hpp"
#include "import/plan.hpp"
#include "import/probe.hpp"
#include "import/validate.hpp"
#include "import/wire.hpp"

namespace quorvel::import {
namespace {

// Only move is unavailable, and its reason "r" is the text the "unavailable mode" case later
// expects back as "bad payload: r". The plan, its repository and its unit all receive this same
// value, so a test that wants move allowed must change the level it exercises.
Json modes_json() {
  return Json::parse(R"({"link":{"available":true,"reason":null},"move":{"available":false,"reason":"r"},
                         "copy":{"available":true,"reason":null}})");
}

std::string id_of(char c) { return std::string(64, c); }

// Builds a plan whose parts agree, so that a test can break one rule at a time. The unit id
// appears again in the repository's unitIds, both revisions are forty 'b' characters, and the
// repository's 12 bytes equal totalBytes although the unit itself holds 10. Unit keys are
// snake_case while plan and repository keys are camelCase; the decoder relies on that difference.
Json hub_probe() {
  Json unit = {{"kind", "repository"}, {"id", id_of('a')},       {"label", "org/m"},
               {"size_bytes", 10},     {"modes", modes_json()}, {"hf_repo", "org/m"},
               {"revision", std::string(40, 'b')}};
  Json repo = {{"hfRepo", "org/m"},  {"revision", std::string(40, 'b')}, {"sizeBytes", 12},
               {"sourceRelativePath", "models--org--m"}, {"unitIds", {id_of('a')}}, {"rootFullyListed", true},
               {"modes", modes_json()}};
  return {{"kind", "hub_cache"},        {"canonicalPath", "/data/hf"}, {"repoCount", 1},
          {"totalBytes", 12},           {"sourceOwnership", "external"}, {"suggestedSlug", nullptr},
          {"repositories", {repo}},     {"units", {unit}},             {"modes", modes_json()}};
}

// Path, mode and selection are chosen to fit hub_probe(): the path equals canonicalPath, copy is
// available, and the selected id is that of the one unit. The result therefore passes
// validate_import_request as well as decoding. slug and expectedRootSha256 are left out, which
// shows that both are optional.
Json import_of(Json expected) {
  return {{"operationId", "op-1"}, {"path", "/data/hf"}, {"mode", "copy"}, {"expected", std::move(expected)},
          {"selectedUnitIds", {id_of('a')}}};
}

TEST(ImportWireDecoding, TextsOfTheStrictReader) {
  struct Case {
    const char* name;
    // Edits a valid payload in place, so the expected text can be traced to this one change.
    std::function<void(Json&)> change;
    std::string error;
  };
  // The texts are compared whole, so the order of the names after "expected one of" is part of the
  // contract. Adding or reordering a payload field or an enum word changes these strings. Signed
  // and fractional numbers are worded differently: -1 is an integer with an invalid value, while
  // 1.5 already has the wrong type.
  const std::vector<Case> cases = {
      {"extra payload key", [](Json& p) { p["extra"] = 1; },
       "unknown field `extra`, expected one of `operationId`, `path`, `mode`, `slug`, `expectedRootSha256`, `expected`, "
       "`selectedUnitIds`"},
      {"missing selection", [](Json& p) { p.erase("selectedUnitIds"); }, "missing field `selectedUnitIds`"},
      {"unknown mode", [](Json& p) { p["mode"] = "rename"; }, "unknown variant `rename`, expected one of `link`, `move`, `copy`"},
      {"unit without kind", [](Json& p) { p["expected"]["units"][0].erase("kind"); }, "missing field `kind`"},
      {"unit kind word", [](Json& p) { p["expected"]["units"][0]["kind"] = "blob"; },
       "unknown variant `blob`, expected one of `repository`, `gguf_quant`, `raw_weights`"},
      {"camelCase unit size", [](Json& p) {
         // Renaming the key reports a missing field, not an unknown one, because surplus keys
         // inside a unit are tolerated; only the absence of size_bytes is noticed.
         auto& u = p["expected"]["units"][0];
         u["sizeBytes"] = u["size_bytes"];
         u.erase("size_bytes");
       }, "missing field `size_bytes`"},
      {"negative total", [](Json& p) { p["expected"]["totalBytes"] = -1; }, "invalid value: integer `-1`, expected u64"},
      {"fractional total", [](Json& p) { p["expected"]["totalBytes"] = 1.5; }, "invalid type: floating point `1.5`, expected u64"},
      {"negative repo count", [](Json& p) { p["expected"]["repoCount"] = -2; }, "invalid value: integer `-2`, expected usize"},
  };
  for (const auto& c : cases) {
    // Each case starts from a new payload, so changes cannot add up across the table.
    Json payload = import_of(hub_probe());
    c.change(payload);
    auto decoded = decode_import_payload(payload);
    // Stops the test here, since reading error() from a result that holds a value would be
    // invalid.
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error(), c.error) << c.name;
  }
  // A payload with a single field is worded "expected `x`", without "one of"; the delete payload,
  // with three fields, uses the list form.
  EXPECT_EQ(decode_cancel_payload(Json{{"operationId", "x"}, {"z", 1}}).error(), "unknown field `z`, expected `operationId`");
  EXPECT_EQ(decode_probe_payload(Json{{"path", "/x"}, {"z", 1}}).error(), "unknown field `z`, expected `path`");
  EXPECT_EQ(decode_delete_payload(Json{{"z", 1}}).error(), "unknown field `z`, expected one of `path`, `expected`, `selectedUnitIds`");
}

// Strictness covers the payload's own keys only. Extra keys within expected and within its units
// are accepted, unlike the "extra payload key" case above.
TEST(ImportWireDecoding, LenientInsideExpectedAndRoundTrips) {
  Json payload = import_of(hub_probe());
  payload["expected"]["extra"] = true;
  payload["expected"]["units"][0]["extra"] = true;
  // A tag placed last is accepted.
  Json unit = payload["expected"]["units"][0];
  // Json keeps insertion order, and assigning to an existing key would leave it in its place.
  // Erasing kind first is what moves it to the end.
  unit.erase("kind");
  unit["kind"] = "repository";
  payload["expected"]["units"][0] = unit;
  // The largest 64-bit value, 2^64 - 1, must arrive without rounding or a sign change. It no
  // longer matches the repository's 12 bytes, which does not matter here because decoding does not
  // check the plan's sums.
  payload["expected"]["totalBytes"] = 18446744073709551615ull;
  auto decoded = decode_import_payload(payload);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_FALSE(decoded->slug);
  EXPECT_FALSE(decoded->expected.suggested_slug);
  EXPECT_EQ(decoded->expected.total_bytes, 18446744073709551615ull);

  auto probe = decode_probe_response(hub_probe());
  ASSERT_TRUE(probe);
  // Being const, this object cannot gain a null entry through operator[], so the two checks below
  // look at nulls that the encoder really wrote.
  const Json written = encode_probe_response(*probe);
  EXPECT_TRUE(written["suggestedSlug"].is_null());
  EXPECT_TRUE(written["modes"]["link"]["reason"].is_null());
  auto back = decode_probe_response(written);
  ASSERT_TRUE(back);
  // Equality must survive a full encode and decode, including the optional fields that travel as
  // null.
  EXPECT_TRUE(plan_equal(*probe, *back));
  // One reason text differs: not equal.
  back->units[0].modes.move.reason = "other";
  EXPECT_FALSE(plan_equal(*probe, *back));

  ProbeImportUnit quant;
  // Everything but kind and id keeps its default, which shows that the encoder writes each key of
  // this kind even when there is nothing to report.
  quant.kind = UnitKind::gguf_quant;
  quant.id = id_of('c');
  std::vector<std::string> keys;
  const Json encoded_unit = encode_unit(quant);
  for (const auto& [key, value] : encoded_unit.items()) keys.push_back(key);
  // The tag comes first, followed by the fields in a fixed order. The comparison is on a sequence,
  // so a reordered encoder fails even if the set of keys is unchanged.
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "id", "label", "size_bytes", "modes", "hf_repo", "revision", "group_key",
                                            "weight_bytes", "shared_bytes", "shard_count"}));
  // Positional surplus inside a tagged unit is worded as in buffered content.
  Json positional = Json::array({"raw_weights", id_of('d'), "l", 1, modes_json(), "surplus"});
  // The first element is taken as the tag and is not counted. Of the six elements, five remain:
  // id, label, size, modes and the surplus one, against the four that raw_weights takes, hence
  // "invalid length 5".
  EXPECT_EQ(decode_probe_unit(positional).error(), "invalid length 5, expected 4 elements in sequence");
}

TEST(ImportErrors, TheCommandErrorCarriesTheCategoryAsItsReportKind) {
  using core::CommandError;
  using core::ErrorReportKind;
  struct Case {
    ImportError error;
    CommandError expected;
  };
  // Storage and integrity errors get a report kind of their own, io and internal ones fall under
  // unhandled, and invalid, canceled and serialize become plain failures. A wrapped command error
  // passes through unchanged. Wrapped weights errors split by cause: a mismatch is reported like
  // an integrity error, an invalid one like a plain failure.
  const std::vector<Case> cases = {
      {ImportError::invalid("bad unit"), CommandError::failed("bad unit")},
      {ImportError::storage("no room"), CommandError::infrastructure("no room", ErrorReportKind::storage_disk)},
      {ImportError::integrity("sha256 mismatch"),
       CommandError::infrastructure("sha256 mismatch", ErrorReportKind::model_transfer)},
      {ImportError::canceled(), CommandError::failed(std::string(kImportCanceledText))},
      {ImportError::io("read source", "Permission denied"),
       CommandError::infrastructure("read source: Permission denied", ErrorReportKind::unhandled)},
      {ImportError::internal("lost"), CommandError::infrastructure("lost", ErrorReportKind::unhandled)},
      {ImportError::serialize("x"), CommandError::failed("cannot serialize model import result: x")},
      {ImportError::command(CommandError::infrastructure("disk", ErrorReportKind::storage_disk)),
       CommandError::infrastructure("disk", ErrorReportKind::storage_disk)},
      {ImportError::command(CommandError::bad_payload("y")), CommandError::failed("bad payload: y")},
      {ImportError::weights(cache::WeightsError::mismatch("size differs")),
       CommandError::infrastructure("size differs", ErrorReportKind::model_transfer)},
      {ImportError::weights(cache::WeightsError::invalid("bad manifest")), CommandError::failed("bad manifest")},
  };
  for (const Case& c : cases) {
    // The cases have no name, so the error's own text identifies the failing row.
    SCOPED_TRACE(c.error.text());
    EXPECT_EQ(c.error.to_command_error(), c.expected);
  }
}

TEST(ImportOutcomeRecord, StatusAndSummary) {
  // One success and one failure together give partial. The final true marks a repository that was
  // already there, which appears as "already present" in the summary and as already_present in the
  // JSON.
  auto partial = build_import_outcome("op", {PublishedRepository{"org/a", "r1", 5, true}}, {FailedRepository{"org/b", "x"}});
  EXPECT_EQ(partial.status, ImportStatus::partial);
  EXPECT_EQ(partial.summary, "org/a@r1 \u2014 already present; org/b \u2014 failed: x");
  EXPECT_EQ(build_import_outcome("op", {}, {FailedRepository{"org/b", "x"}}).status, ImportStatus::failed);
  // With nothing published and nothing failed the status is completed, because failed needs at
  // least one failure. The summary is then empty, with no stray separator.
  auto empty = build_import_outcome("op", {}, {});
  EXPECT_EQ(empty.status, ImportStatus::completed);
  EXPECT_EQ(empty.summary, "");
  const Json json = encode_import_outcome(partial);
  EXPECT_EQ(json.dump(),
            R"({"operationId":"op","status":"partial","published":[{"hfRepo":"org/a","revision":"r1","sizeBytes":5,)"
            R"("outcome":"already_present"}],"failed":[{"hfRepo":"org/b","reason":"x"}],"summary":)"
            "\"org/a@r1 \u2014 already present; org/b \u2014 failed: x\"}");
}

TEST(ImportUnitIds, LengthPrefixedDigest) {
  // The expected input is assembled by hand, independently of import_unit_id. Changing this prefix
  // or the layout below changes every unit id, so plans probed earlier would no longer match.
  std::string bytes = "gpu-quorvel-model-import-unit-v1";
  // Appended separately because a std::string built from a literal ends at the first zero byte.
  bytes.push_back('\0');
  auto field = [&](std::string_view f) {
    // Writes the length as eight bytes, highest first: "org/m" has 5 characters, giving seven zero
    // bytes and then 05. The prefix keeps field boundaries apart, so "ab" with "c" cannot hash
    // like "a" with "bc".
    for (int i = 7; i >= 0; --i) bytes.push_back(static_cast<char>((f.size() >> (8 * i)) & 0xff));
    bytes += f;
  };
  field("repository");
  field("org/m");
  field("abc");
  // An empty field still adds its eight zero length bytes; leaving it out would give another
  // digest.
  field("");
  EXPECT_EQ(import_unit_id("repository", "org/m", "abc", ""), base::crypto::sha256_hex(bytes));
}

TEST(ImportSlugs, NormalisedByThePrivateModelRule) {
  // Only the last path component counts, and trailing slashes are ignored. The two spaces in "3.1
  // 8B" become one hyphen, as do the two bytes of the accented letter, while repeated dots shrink
  // to one and the underscore stays. A name of dots alone leaves nothing and falls back to
  // "model", and 80 letters are cut to 64.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/data/Models/Llama 3.1  8B--Instruct/", "llama-3.1-8b-instruct"},
      {"/srv/...", "model"},
      {"/x/My.Model..V2", "my.model.v2"},
      {"/x/" + std::string(80, 'a'), std::string(64, 'a')},
      {"  /x/Caf\u00e9_Model\\", "caf-_model"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_model_slug(in), out) << in;
}

TEST(ImportQuantLabels, LastQuantisationWord) {
  // The last matching word wins, so "model-f16-q8_0" gives q8_0 rather than f16, and the original
  // letter case is kept. A dot separates words as a hyphen does. Without a whole matching word the
  // complete input is returned, as the shard name shows.
  EXPECT_EQ(quant_label("Qwen2.5-7B-Instruct-Q4_K_M"), "Q4_K_M");
  EXPECT_EQ(quant_label("model-f16-q8_0"), "q8_0");
  EXPECT_EQ(quant_label("llama-7b.F16"), "F16");
  EXPECT_EQ(quant_label("Q4foo"), "Q4foo");
  EXPECT_EQ(quant_label("model-00001-of-00002"), "model-00001-of-00002");
}

TEST(ImportRequestChecks, OperationIdsAndPaths) {
  EXPECT_TRUE(validate_operation_id(std::string(128, 'a')));
  EXPECT_FALSE(validate_operation_id(std::string(129, 'a')));
  std::string wide;
  // Each euro sign takes three bytes, so 43 of them exceed the limit of 128 although there are
  // only 43 characters: the limit counts bytes.
  for (int i = 0; i < 43; ++i) wide += "\u20ac";  // 129 bytes
  EXPECT_EQ(validate_operation_id(wide).error().message(), "bad payload: operationId must contain 1 to 128 characters");
  EXPECT_FALSE(validate_operation_id("   "));
  // Blanks alone are refused, but blanks around other text are accepted.
  EXPECT_TRUE(validate_operation_id(" a "));
  EXPECT_EQ(validate_source_path("   ").error().message(), "bad payload: path is required");
  // The path is not trimmed before the check, so a leading space makes it relative. A blank path
  // is caught earlier and gets its own message.
  EXPECT_EQ(validate_source_path(" /data").error().message(), "bad payload: path must be absolute");
  EXPECT_EQ(validate_source_path("/data/../etc").error().message(), "path traversal ('..') is not allowed");
  EXPECT_TRUE(validate_source_path("/data/./x"));
}

TEST(ImportRequestChecks, PlanUnitsAndKinds) {
  auto base_request = [] {
    auto p = decode_import_payload(import_of(hub_probe()));
    // EXPECT is used because ASSERT returns without a value and cannot stand in a lambda that
    // returns one.
    EXPECT_TRUE(p);
    return *p;
  };
  auto text = [](const ImportModelFolderPayload& p) {
    auto r = validate_import_request(p);
    return r ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(text(base_request()), "ok");
  struct Case {
    const char* name;
    std::function<void(ImportModelFolderPayload&)> change;
    std::string error;
  };
  // Where a change touches several rules, the expected text also fixes which check reports first.
  // Paths are compared literally, so one trailing slash is enough to differ, and an empty slug
  // still counts as a slug for a hub import.
  const std::vector<Case> cases = {
      {"repository and unit revisions differ", [](auto& p) { p.expected.repositories[0].revision = std::string(40, 'B'); },
       "bad payload: expected import units do not match their repositories"},
      {"upper unit id", [](auto& p) { p.expected.units[0].id = std::string(64, 'A'); },
       "bad payload: expected import unit ids must be unique lowercase sha256 digests"},
      {"repo at 2^53", [](auto& p) {
         // Both sizes are raised to 2^53 together so that they still agree, leaving the size limit
         // as the rule that is broken.
         p.expected.repositories[0].size_bytes = 9007199254740992ull;
         p.expected.total_bytes = 9007199254740992ull;
       }, "bad payload: expected Hugging Face repository plan is inconsistent"},
      {"unit at 2^53", [](auto& p) { p.expected.units[0].size_bytes = 9007199254740992ull; },
       "bad payload: expected import unit ids must be unique lowercase sha256 digests"},
      {"twice selected", [](auto& p) { p.selected_unit_ids.push_back(p.selected_unit_ids[0]); },
       "bad payload: selectedUnitIds must be a non-empty unique subset of the preflight units"},
      {"path differs", [](auto& p) { p.path = "/data/hf/"; },
       "bad payload: path must equal the canonical path returned by the preflight"},
      {"unavailable mode", [](auto& p) { p.mode = ImportMode::move; }, "bad payload: r"},
      {"hub with slug", [](auto& p) { p.slug = ""; },
       "bad payload: Hugging Face imports require their probed repository plan and no slug"},
      {"no units", [](auto& p) { p.expected.units.clear(); }, "bad payload: expected import units must contain 1 to 2048 entries"},
  };
  for (const auto& c : cases) {
    auto p = base_request();
    c.change(p);
    EXPECT_EQ(text(p), c.error) << c.name;
  }
  // The upper-case revision alone passes the plan rule; it then fails unit matching only
  // because the unit still names the lower-case revision.
  auto upper = base_request();
  upper.expected.repositories[0].revision = std::string(40, 'B');
  upper.expected.units[0].revision = std::string(40, 'B');
  EXPECT_EQ(text(upper), "ok");

  // Moving one of two units of a repository is refused.
  auto two = base_request();
  two.mode = ImportMode::move;
  // Only the units are opened for move; the plan and the repository still carry modes that refuse
  // it. The copy below is taken after this loop so that it inherits the setting.
  for (auto& u : two.expected.units) u.modes.move = ModeAvailability::yes();
  ProbeImportUnit second = two.expected.units[0];
  second.id = id_of('e');
  two.expected.units.push_back(second);
  // The repository must list the new unit too, or the plan would fail unit matching first. The
  // selection still names only the first unit, which is what the move rule refuses.
  two.expected.repositories[0].unit_ids.push_back(second.id);
  EXPECT_EQ(text(two), "bad payload: move requires every import unit of repository org/m");

  // 2048 units pass the count rule, 2049 do not.
  auto many = base_request();
  // All copies share one id, so the expected text also shows that the count is checked before
  // uniqueness.
  many.expected.units.resize(2049, many.expected.units[0]);
  EXPECT_EQ(validate_expected_units(many.expected, many.selected_unit_ids, std::nullopt).error().message(),
            "bad payload: expected import units must contain 1 to 2048 entries");

  // Raw weights: slug rules and the proof format.
  ImportModelFolderPayload raw = base_request();
  // Converts the hub plan step by step: the repository goes, the unit loses its repository name
  // and revision, and its size rises from 10 to the total of 12, which it now has to account for
  // alone.
  raw.expected.kind = ModelFolderKind::raw_weights;
  raw.expected.repositories.clear();
  raw.expected.units[0].kind = UnitKind::raw_weights;
  raw.expected.units[0].hf_repo.clear();
  raw.expected.units[0].revision.clear();
  raw.expected.units[0].size_bytes = raw.expected.total_bytes;
  EXPECT_EQ(text(raw), "bad payload: slug is required for raw weights");
  // An upper-case slug is refused rather than silently normalized, so the caller has to send the
  // final name.
  raw.slug = "Not-Normal";
  EXPECT_EQ(text(raw), "bad payload: slug must already be normalized by the private model rule");
  raw.slug = "my-model";
  EXPECT_EQ(text(raw), "ok");
  // The length is right and the digits are valid hex; only the letter case breaks the rule.
  raw.expected_root_sha256 = std::string(64, 'F');
  EXPECT_EQ(text(raw), "bad payload: expectedRootSha256 must be a lowercase sha256 digest");
}

}  // namespace
}  // namespace quorvel::import
