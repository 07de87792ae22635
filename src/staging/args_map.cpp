// Argument mapping of engine launches.
#include "staging/args_map.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/ascii.hpp"
#include "base/log.hpp"

namespace quorvel::staging {

namespace {

// Turns a recipe's argument mappings into an engine's argument list and environment pairs. For
// each mapping, map_engine_args asks value_of for a JSON value, renders it as text and emits a
// flag, a flag with its value, or an environment pair. The extra argument lines follow the mapped
// arguments, and the memory fractions are scaled last, so the share applies to both kinds of
// argument. Environment pairs are not scaled. Apart from the log, no state is kept between calls.
constexpr std::string_view kArgsMapLog = "gpu_quorvel_worker::args_map";

// An empty result means that the mapping emits nothing. JSON null counts as absent, both in the
// recipe parameters and in the mapping's own value.
std::optional<Json> value_of(const std::string& key, const ArgMapping& m, const ArgMapInputs& in) {
  auto param = [&]() -> std::optional<Json> {
    if (in.recipe_params == nullptr || !in.recipe_params->is_object()) return std::nullopt;
    const auto it = in.recipe_params->find(key);
    if (it == in.recipe_params->end() || it->is_null()) return std::nullopt;
    return *it;
  };
  auto own = [&]() -> std::optional<Json> {
    if (!m.value || m.value->is_null()) return std::nullopt;
    return *m.value;
  };
  switch (m.source) {
    case ArgSource::model_hf_repo: return Json(std::string(in.hf_repo));
    case ArgSource::model_local_file:
      if (!in.local_file) return std::nullopt;
      return Json(*in.local_file);
    case ArgSource::runtime_port: return Json(in.port);
    case ArgSource::gpu_count:
      // With zero or one GPU the flag is left out entirely; two GPUs give the value 2.
      if (in.gpu_count < 2) return std::nullopt;
      return Json(static_cast<std::uint64_t>(in.gpu_count));
    case ArgSource::recipe_params: return param();
    case ArgSource::fixed: return own();
    case ArgSource::default_value: {
      // The recipe parameter wins over the mapping's own value. Only null or a missing key falls
      // through, so a parameter of 0 or false still overrides the default.
      if (auto p = param()) return p;
      return own();
    }
    case ArgSource::other: return std::nullopt;
  }
  return std::nullopt;
}

bool is_fraction_flag(std::string_view s) { return s == "--gpu-memory-utilization" || s == "--mem-fraction-static"; }

// Handles both spellings, "--flag=value" and "--flag value". A value that scale_memory_fraction
// refuses stays as it was written.
void scale_fractions(std::vector<std::string>& args, double share) {
  std::size_t i = 0;
  while (i < args.size()) {
    std::string& a = args[i];
    const auto eq = a.find('=');
    if (eq != std::string::npos && eq > 0 && is_fraction_flag(std::string_view(a).substr(0, eq))) {
      // The prefix kept includes the equals sign: with a share of 0.5, "--mem-fraction-static=0.9"
      // becomes "--mem-fraction-static=0.45".
      if (auto scaled = scale_memory_fraction(std::string_view(a).substr(eq + 1), share)) a = a.substr(0, eq + 1) + *scaled;
      i += 1;
    } else if (is_fraction_flag(a) && i + 1 < args.size()) {
      if (auto scaled = scale_memory_fraction(args[i + 1], share)) args[i + 1] = *scaled;
      // Steps over the value as well, so that it is not examined as a flag itself.
      i += 2;
    } else {
      i += 1;
    }
  }
}

}  // namespace

std::optional<std::vector<NamedArgMapping>> parse_args_map(std::string_view text) {
  auto parsed = base::json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::vector<NamedArgMapping> out;
  for (const auto& [key, value] : parsed->items()) {
    auto mapping = decode_arg_mapping(value);
    if (!mapping) return std::nullopt;
    out.emplace_back(key, std::move(*mapping));
  }
  return out;
}

// Arrays are joined with commas by recursion, which flattens nested ones: [1,[2,3]] becomes
// "1,2,3". An empty array gives an empty string.
std::string render_arg_value(const Json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return value.dump();
  if (value.is_array()) {
    std::string out;
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ',';
      first = false;
      out += render_arg_value(item);
    }
    return out;
  }
  return "[object Object]";
}

std::optional<std::string> scale_memory_fraction(std::string_view text, double share) {
  double v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be a number: "0.9x" stops before the end and is refused. The range check
  // below also refuses "90", since a fraction lies above 0 and at most 1.
  if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  if (!std::isfinite(v) || v <= 0 || v > 1) return std::nullopt;
  const double scaled = std::round(v * share * 1000.0) / 1000.0;  // std::round: halves away from zero
  std::string out = fmt::format("{}", scaled);
  // A whole result reads as "1", also where the formatter writes it with a trailing ".0".
  if (out.ends_with(".0")) out.resize(out.size() - 2);
  return out;
}

std::vector<std::string> unmapped_recipe_params(const std::vector<NamedArgMapping>& mappings, const Json& recipe_params) {
  std::vector<std::string> out;
  if (!recipe_params.is_object()) return out;
  for (const auto& [name, value] : recipe_params.items()) {
    if (value.is_null()) continue;
    bool mapped = false;
    // Only the key is compared, so a parameter counts as mapped even when its mapping takes the
    // value from another source.
    for (const auto& [key, m] : mappings) mapped = mapped || key == name;
    if (!mapped) out.push_back(name);
  }
  return out;
}

MappedEngineArgs map_engine_args(const std::vector<NamedArgMapping>& mappings, const ArgMapInputs& in) {
  MappedEngineArgs out;
  for (const auto& [key, m] : mappings) {
    const auto value = value_of(key, m, in);
    if (!value) continue;
    // Tested before the booleans, so an environment variable receives the text "true" or "false"
    // rather than being switched on or off like a flag. "env:NAME" loses its first four characters
    // and sets NAME.
    if (m.flag.starts_with("env:")) {
      out.env.emplace_back(m.flag.substr(4), render_arg_value(*value));
    } else if (value->is_boolean() && value->get<bool>()) {
      out.args.push_back(m.flag);
    } else if (value->is_boolean()) {
      // A false value emits the negative flag, or nothing when the mapping has none.
      if (m.negative_flag) out.args.push_back(*m.negative_flag);
    } else {
      // Flag and value are separate elements, so a value with spaces remains one argument.
      out.args.push_back(m.flag);
      out.args.push_back(render_arg_value(*value));
    }
  }
  if (in.recipe_params != nullptr) {
    const auto unmapped = unmapped_recipe_params(mappings, *in.recipe_params);
    if (!unmapped.empty())
      base::log::warn(kArgsMapLog, "recipe params without an args_map entry were not emitted",
                      {{"params", fmt::format("{}", fmt::join(unmapped, ","))}});
  }
  if (in.fixed_args) {
    std::string_view rest = *in.fixed_args;
    for (;;) {
      const auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      const auto words = base::split_words(line);
      // A line whose first word starts with '#' is dropped whole; a '#' in a later word is passed
      // on as an argument. On the last line `nl` is npos, and the substr above takes all that is
      // left.
      if (!words.empty() && !words.front().starts_with('#')) out.args.insert(out.args.end(), words.begin(), words.end());
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  if (in.vram_share) scale_fractions(out.args, *in.vram_share);
  return out;
}

}  // namespace quorvel::staging
