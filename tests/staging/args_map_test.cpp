// Engine argument mapping and failure classification: the tables of mapped arguments, value
// rendering, GPU-memory scaling, pattern validation and classification.
#include <gtest/gtest.h>

#include "staging/args_map.hpp"
#include "staging/failure_classifier.hpp"
#include "staging/launch_payload.hpp"

namespace quorvel::staging {
namespace {

using base::json::Json;

// Throws when the text is not a valid mapping, so a mistyped table fails the test instead of
// mapping nothing.
std::vector<NamedArgMapping> mappings(const char* text) { return parse_args_map(text).value(); }

// Runs the mapping with fixed values for model, file and port, so a test states just what it
// varies. The inputs hold a pointer to params, which lives until this function returns; that is
// long enough, as the mapping is finished by then.
MappedEngineArgs map(const char* args_map, Json params, std::size_t gpus = 1, std::optional<std::string> fixed = std::nullopt,
                     std::optional<double> share = std::nullopt) {
  ArgMapInputs in;
  in.hf_repo = "org/m";
  in.local_file = "/models/hub/x.gguf";
  in.port = 8003;
  in.gpu_count = gpus;
  in.recipe_params = &params;
  if (fixed) in.fixed_args = *fixed;
  in.vram_share = share;
  return map_engine_args(mappings(args_map), in);
}

using Args = std::vector<std::string>;

// Arguments come out in the order of the mapping text, whatever order the parameters have. An
// entry may be an object or, like file, a positional array.
TEST(ArgsMapTest, SourcesFlagsAndOrder) {
  const char* text = R"({
    "tp": {"flag": "--tensor-parallel-size", "source": "gpu.count"},
    "model": {"flag": "--model", "source": "model.hfRepo"},
    "file": ["--gguf", "model.localFile", null, null],
    "port": {"flag": "--port", "source": "runtime.port"},
    "trust": {"flag": "--trust-remote-code", "source": "recipe.params", "negative_flag": "--no-trust"},
    "eager": {"flag": "--eager", "source": "recipe.params"},
    "unset": {"flag": "--unset", "source": "recipe.params"},
    "ctx": {"flag": "--max-model-len", "source": "default", "value": 4096},
    "fixedv": {"flag": "--dtype", "source": "fixed", "value": "half"},
    "fixednull": {"flag": "--never", "source": "fixed", "value": null},
    "odd": {"flag": "--odd", "source": "somewhere.else"},
    "threads": {"flag": "env:OMP_NUM_THREADS", "source": "fixed", "value": 8}
  })";
  // One GPU yields no tensor-parallel flag. The false trust turns into its negative flag, the true
  // eager into a bare flag, and the null unset into nothing. ctx takes its default of 4096, while
  // the fixed null and the unknown source are skipped without an error.
  EXPECT_EQ(map(text, Json{{"trust", false}, {"eager", true}, {"unset", nullptr}}).args,
            (Args{"--model", "org/m", "--gguf", "/models/hub/x.gguf", "--port", "8003", "--no-trust", "--eager",
                  "--max-model-len", "4096", "--dtype", "half"}));
  // With two GPUs the first flag appears, and the recipe's ctx of 8192 wins over the default 4096.
  // eager is not among the parameters, so it adds nothing.
  const auto two = map(text, Json{{"trust", true}, {"ctx", 8192}}, 2);
  EXPECT_EQ(two.args, (Args{"--tensor-parallel-size", "2", "--model", "org/m", "--gguf", "/models/hub/x.gguf", "--port",
                            "8003", "--trust-remote-code", "--max-model-len", "8192", "--dtype", "half"}));
  // A flag that starts with env: goes to the environment list with the prefix removed and its
  // value as text, and stays out of the arguments.
  EXPECT_EQ(two.env, (std::vector<std::pair<std::string, std::string>>{{"OMP_NUM_THREADS", "8"}}));
  // A false without a negative flag yields no argument at all, not the flag followed by the word
  // false.
  EXPECT_EQ(map(R"({"e": {"flag": "--e", "source": "recipe.params"}})", Json{{"e", false}}).args, Args{});
}

// One bad entry makes the whole text fail. The cases are a root that is not an object, text that
// is not JSON, an entry without a flag, an entry that is a number, and an entry without a source.
TEST(ArgsMapTest, ArgsMapTextsThatAreNotMappings) {
  for (const char* text : {"[]", "not json", R"({"a": {"source": "fixed"}})", R"({"a": 3})", R"({"a": {"flag": "--a"}})"})
    EXPECT_FALSE(parse_args_map(text)) << text;
  EXPECT_FALSE(decode_arg_mapping(Json{{"flag", "--a"}, {"source", 3}}));
  EXPECT_EQ(decode_arg_mapping(Json{{"flag", "--a"}, {"source", 3}}).error(),
            "invalid type: integer `3`, expected string or map");
}

// Whole-valued doubles keep their fraction, so 1.0 does not become 1. Arrays are joined with
// commas and nested ones are flattened, so [1,[2,3]] gives 1,2,3. An object becomes the text
// JavaScript would print for it.
TEST(ArgsMapTest, ValueRendering) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {nullptr, "null"},        {true, "true"},          {false, "false"},   {42, "42"},
      {0.9, "0.9"},             {1.0, "1.0"},            {"a b", "a b"},     {Json::array({1, 2, 4}), "1,2,4"},
      {Json::array(), ""},      {Json::parse("[1,[2,3]]"), "1,2,3"},        {Json::object({{"k", 1}}), "[object Object]"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(render_arg_value(value), text) << value.dump();
  // A value with a space stays one argument. The list is not joined into a command line, so it
  // needs no quoting.
  EXPECT_EQ(map(R"({"p": {"flag": "--p", "source": "recipe.params"}})", Json{{"p", "two words"}}).args,
            (Args{"--p", "two words"}));
}

// Each line is split at whitespace, so --foo 1 becomes two arguments. Blank lines, comment lines
// and indentation leave nothing behind.
TEST(ArgsMapTest, FixedArgsLines) {
  EXPECT_EQ(map("{}", Json::object(), 1, std::string("--foo 1\n# comment\n\n   --bar   \n")).args,
            (Args{"--foo", "1", "--bar"}));
}

// Both spellings of a flag are scaled, with an equals sign or with the value as the next argument.
TEST(ArgsMapTest, MemoryFractionScaledByTheVramShare) {
  const auto scaled = map("{}", Json::object(), 1,
                          std::string("--gpu-memory-utilization=0.95\n--mem-fraction-static 0.8\n--gpu-memory-utilization 1.5\n"
                                      "--other=0.5\n--gpu-memory-utilization"),
                          0.9);
  // 0.95 × 0.9 = 0.855 and 0.8 × 0.9 = 0.72. The 1.5 is no fraction and stays as written, as do
  // other flags and a last flag with no value after it.
  EXPECT_EQ(scaled.args, (Args{"--gpu-memory-utilization=0.855", "--mem-fraction-static", "0.72", "--gpu-memory-utilization",
                               "1.5", "--other=0.5", "--gpu-memory-utilization"}));
  // One is still a valid fraction, and zero is not. Text must be a number to its end, so 0.5x is
  // refused as a whole and not read as 0.5; nullopt leaves the caller to keep the original.
  EXPECT_EQ(scale_memory_fraction("1", 1.0), "1");
  EXPECT_EQ(scale_memory_fraction("0", 0.5), std::nullopt);
  EXPECT_EQ(scale_memory_fraction("nan", 0.5), std::nullopt);
  EXPECT_EQ(scale_memory_fraction("0.5x", 0.5), std::nullopt);
}

// The list names parameters that no mapping reads. The null one is left out because it would not
// have produced an argument anyway.
TEST(ArgsMapTest, UnmappedParametersAreListed) {
  const auto params = Json{{"a", 1}, {"mapped", 2}, {"b", "x"}, {"nul", nullptr}};
  EXPECT_EQ(unmapped_recipe_params(mappings(R"({"mapped": {"flag": "--m", "source": "recipe.params"}})"), params),
            (std::vector<std::string>{"a", "b"}));
}

// Takes the expression before the class, unlike the struct, so that tests where the class does not
// matter can leave it out.
FailurePattern pattern(std::string id, std::string re, FailureClass c = FailureClass::engine_arg) {
  return FailurePattern{std::move(id), c, std::move(re)};
}

TEST(FailureClassifierTest, ValidationReportsTheFirstBrokenPattern) {
  std::vector<FailurePattern> ok(32, pattern("x", "y"));
  // Gives each copy its own id; otherwise the duplicate check would refuse the list before its
  // size came into question.
  for (std::size_t i = 0; i < ok.size(); ++i) ok[i].id = "p" + std::to_string(i);
  EXPECT_TRUE(compile_failure_patterns(ok));
  // 32 entries are allowed and this is the 33rd, itself valid, so the error can come from the
  // count alone.
  ok.push_back(pattern("p32", "y"));
  EXPECT_EQ(compile_failure_patterns(ok).error(), "failurePatterns exceeds 32 entries");
  // Positions count from zero. A duplicate is reported where the id appears again, here at 3, not
  // where it was first used. A capital letter makes an id invalid, and both an empty expression
  // and one of 513 characters break the length rule.
  const std::vector<std::pair<std::vector<FailurePattern>, std::string>> cases = {
      {{pattern("a", "x"), pattern("A", "x")}, "failurePatterns[1] has an invalid id"},
      {{pattern("a", "x"), pattern("b", "x"), pattern("c", "x"), pattern("a", "x")}, "failurePatterns[3] duplicates id a"},
      {{pattern("a", std::string(513, 'x'))}, "failurePatterns[0] has an invalid length"},
      {{pattern("a", "")}, "failurePatterns[0] has an invalid length"},
      {{pattern("a", "(unbalanced")}, "failurePatterns[0] is invalid: missing ): (unbalanced"},
      // Compiles by default limits, not within the budget.
      {{pattern("big", "\\pL{100}")}, "failurePatterns[0] is invalid: pattern too large - compile failed"},
  };
  for (const auto& [patterns, text] : cases) {
    const auto compiled = compile_failure_patterns(patterns);
    ASSERT_FALSE(compiled) << text;
    EXPECT_EQ(compiled.error(), text);
  }
}

// A name starts with a lower-case letter or a digit; after that a dash, dot or underscore may
// follow. Its length runs from 1 to 64, so 64 characters pass and 65 fail.
TEST(FailureClassifierTest, PatternNames) {
  for (const char* good : {"a", "a-b.c_d", "0x", "z9"}) EXPECT_TRUE(is_valid_pattern_name(good)) << good;
  for (const std::string& bad : std::vector<std::string>{"-a", "_a", ".a", "A", "a b", "", std::string(65, 'a')}) EXPECT_FALSE(is_valid_pattern_name(bad)) << bad;
  EXPECT_TRUE(is_valid_pattern_name(std::string(64, 'a')));
}

TEST(FailureClassifierTest, FirstMatchingPatternThenTheBuiltInOne) {
  // The first two entries are skipped, one for its id and one for its expression, although Bad Id
  // would match the text. A broken pattern therefore does not stop classification.
  const std::vector<FailurePattern> patterns = {pattern("Bad Id", "argument"), pattern("broken", "(x"),
                                                pattern("quant", "unsupported quant", FailureClass::unsupported_quant),
                                                pattern("arg", "argument")};
  const std::string text = "start\n  error: unsupported quant q9 argument  \r\nbye";
  // Both quant and arg match this line, and the earlier entry wins. The evidence is the matching
  // line alone, without its indentation, trailing blanks and carriage return.
  EXPECT_EQ(classify_engine_failure(patterns, text),
            (FailureMatch{"quant", FailureClass::unsupported_quant, "error: unsupported quant q9 argument"}));
  // None of the given patterns match, so the built-in rule decides, and the empty id tells the two
  // apart.
  EXPECT_EQ(classify_engine_failure(patterns, "RuntimeError: CUDA out of memory. Tried"),
            (FailureMatch{std::nullopt, FailureClass::oom, "RuntimeError: CUDA out of memory. Tried"}));
  // zoom contains oom, but inside a longer word, which must not count as running out of memory.
  EXPECT_EQ(classify_engine_failure(patterns, "zoom zoom"), std::nullopt);
  EXPECT_EQ(classify_engine_failure({}, "OOM killer"), (FailureMatch{std::nullopt, FailureClass::oom, "OOM killer"}));
}

TEST(FailureClassifierTest, EvidenceLine) {
  const std::string long_line = std::string(500, 'a') + "MATCH" + std::string(495, 'b');
  const std::string text = "first\n" + long_line + "\nlast";
  // The offset skips first and its newline, 6 characters, then the 500 letters before MATCH. The
  // line is cut to 300 characters from its start, not around the match, so the match itself may be
  // missing from the evidence.
  EXPECT_EQ(failure_evidence_line(text, 6 + 500), std::string(300, 'a'));
  EXPECT_EQ(failure_evidence_line("  top line \r\nsecond", 3), "top line");
  // The limit counts characters, not bytes: 299 letters and one é make 300, though é takes two
  // bytes in UTF-8. Cutting at 300 bytes would split it and leave invalid text.
  EXPECT_EQ(failure_evidence_line(std::string(299, 'x') + "éé", 0), std::string(299, 'x') + "é");
}

TEST(LaunchPayloadTest, DecodingRules) {
  const Json engine = {{"dockerImage", "img"}};
  // The smallest payload that decodes. Leaving out recipeParams and engineActions gives an empty
  // object and an empty list.
  const Json base = {{"name", "n"}, {"gpuIds", {0}}, {"engine", engine},
                     {"model", {{"hfRepo", "o/m"}, {"source", "hub"}, {"downloadable", true}}}};
  auto ok = decode_launch_recipe_payload(base);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->recipe_params.is_object() && ok->recipe_params.empty());
  EXPECT_TRUE(ok->engine_actions.empty());
  // Each entry breaks one thing and expects the exact message. A null recipeParams is an error
  // although an absent one is not, dockerImage is needed even beside a processCommand, and variant
  // names are compared with their case, so OOM is not oom.
  const std::vector<std::pair<std::function<void(Json&)>, std::string>> cases = {
      {[](Json& p) { p["recipeParams"] = nullptr; }, "invalid type: null, expected a map"},
      {[](Json& p) { p["engine"].erase("dockerImage"); p["engine"]["processCommand"] = "x"; }, "missing field `dockerImage`"},
      {[](Json& p) { p["engine"]["failurePatterns"] = {{{"id", "a"}, {"failure_class", "OOM"}, {"pattern", "x"}}}; },
       "unknown variant `OOM`, expected one of `oom`, `engine_arg`, `unsupported_quant`, `model_load`, `image_pull`, "
       "`driver_mismatch`, `boot_timeout`, `preflight`, `runtime_timeout`, `no_progress`, `unknown`"},
      {[](Json& p) {
         p["engineActions"] = {{{"type", "cuda_device_order"}, {"value", "pci_bus_id"}, {"engine_families", Json::array()},
                                {"runtimes", {"docker"}}, {"extra", 1}}};
       }, "unknown field `extra`, expected one of `value`, `engine_families`, `runtimes`"},
      {[](Json& p) {
         p["engineActions"] = {{{"type", "cuda_device_order"}, {"value", "pci_bus_id"}, {"engine_families", Json::array()},
                                {"runtimes", {"podman"}}}};
       }, "unknown variant `podman`, expected `docker` or `process`"},
      {[](Json& p) { p["vram"] = {{"physical_per_gpu_gb", 80}}; }, "missing field `reserved_per_gpu_gb`"},
  };
  for (const auto& [change, message] : cases) {
    // A new copy for each case, so one change cannot hide or cause the error of the next.
    Json p = base;
    change(p);
    auto decoded = decode_launch_recipe_payload(p);
    ASSERT_FALSE(decoded) << message;
    EXPECT_EQ(decoded.error(), message);
  }
  Json p = base;
  // The same field as in the last failing case, now with both numbers. The integers are accepted
  // and read as doubles, giving 80.0 and 8.0.
  p["vram"] = {{"physical_per_gpu_gb", 80}, {"reserved_per_gpu_gb", 8}};
  p["engineActions"] = {{{"type", "cuda_device_order"}, {"value", "pci_bus_id"}, {"engine_families", Json::array()},
                         {"runtimes", {"docker"}}}};
  auto decoded = decode_launch_recipe_payload(p);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->vram, (VramClass{80.0, 8.0}));
  EXPECT_EQ(decoded->engine_actions.size(), 1u);
  EXPECT_EQ(decode_health_check_config(Json::parse(R"({"path": "/h"})")).error(), "missing field `port_source`");
}

}  // namespace
}  // namespace quorvel::staging
