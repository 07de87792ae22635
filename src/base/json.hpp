// Strict JSON: a parser that keeps every object entry (duplicates included) and the
// decoding combinators that turn documents into records with the system's exact error texts.
#pragma once

#include <nlohmann/json.hpp>

#include <bitset>
#include <cstdint>
#include <expected>
#include <concepts>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/namespaces.hpp"

namespace quorvel::base::json {

using Json = nlohmann::ordered_json;
template <class T>
using Result = std::expected<T, std::string>;

// Nesting deeper than this many arrays/objects is refused with "recursion limit exceeded".
inline constexpr std::size_t kMaxDepth = 127;

// Strict parse of a whole document. Objects keep every entry in arrival order, duplicate keys
// included, so record decoders can refuse them. Errors read "<what> at line L column C".
Result<Json> parse(std::string_view text);

// How a found value is named in "invalid type"/"invalid value" texts: `string "x"`,
// `integer `5``, `floating point `1.5``, `boolean `true``, `null`, `sequence`, `map`.
std::string describe_unexpected(const Json& v);
// Shortest round-trip text of a float as the messages print it: 1.5, 1e300, 2.0, -0.0.
std::string format_float(double v);

// The fixed error texts, for decoders written by hand.
std::string invalid_type(const Json& v, std::string_view expected);
std::string invalid_value(const Json& v, std::string_view expected);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_field(std::string_view key, std::span<const std::string_view> expected);
std::string unknown_field(std::string_view key, std::span<const std::string> expected);
std::string unknown_variant(std::string_view word, std::span<const std::string_view> expected);
std::string unknown_variant(std::string_view word, std::span<const std::string> expected);
std::string untagged_mismatch(std::string_view enum_name);  // "data did not match any variant of untagged enum X"
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);
std::string one_of(std::span<const std::string> names);

namespace detail {
Result<std::uint64_t> decode_unsigned(const Json& v, std::uint64_t max, std::string_view expected);
Result<std::int64_t> decode_signed(const Json& v, std::int64_t min, std::int64_t max,
                                   std::string_view expected);
Result<double> decode_number(const Json& v, std::string_view expected);
// Index of the word in `words`, words.size() for a word outside the list when `has_other`.
Result<std::size_t> decode_word(const Json& v, std::span<const std::string> words, bool has_other);
// Index of the tag word of an internally tagged value.
Result<std::size_t> decode_tag(const Json& v, std::span<const std::string> words);
Json without_duplicates(const Json& v);

// Inside an internally tagged variant the fields are read from buffered content, whose
// reader words a positional surplus differently ("n elements in sequence").
bool in_tagged_content() noexcept;
class TaggedContentScope {
 public:
  TaggedContentScope() noexcept;
  ~TaggedContentScope();
  TaggedContentScope(const TaggedContentScope&) = delete;
  TaggedContentScope& operator=(const TaggedContentScope&) = delete;

 private:
  bool saved_;
};
std::string positional_surplus(std::size_t len, std::size_t fields);
std::string positional_expected(std::string_view description, std::size_t fields);
// Index of `key` in `keys` (keys.size() when absent), looking from `hint` first since
// documents usually list keys in declaration order.
std::size_t find_key(std::span<const std::string> keys, std::string_view key, std::size_t hint) noexcept;
}  // namespace detail

// ---------------------------------------------------------------------------------------
// Value decoders: Decoder<T>::decode(v) and Decoder<T>::expected().

template <class T>
struct Decoder;

// A type may bring its own decoder: `static Result<T> decode_json(const Json&)` (and
// optionally `static std::string_view json_expected()`).
template <class T>
concept SelfDecoding = requires(const Json& v) {
  { T::decode_json(v) } -> std::same_as<Result<T>>;
};

template <SelfDecoding T>
struct Decoder<T> {
  static Result<T> decode(const Json& v) { return T::decode_json(v); }
  static std::string_view expected() {
    if constexpr (requires { T::json_expected(); }) return T::json_expected();
    else return "a value";
  }
};

template <>
struct Decoder<bool> {
  static Result<bool> decode(const Json& v) {
    if (v.is_boolean()) return v.get_ref<const Json::boolean_t&>();
    return std::unexpected(invalid_type(v, expected()));
  }
  static constexpr std::string_view expected() { return "a boolean"; }
};

template <>
struct Decoder<std::string> {
  static Result<std::string> decode(const Json& v) {
    if (v.is_string()) return v.get_ref<const Json::string_t&>();
    return std::unexpected(invalid_type(v, expected()));
  }
  static constexpr std::string_view expected() { return "a string"; }
};

namespace detail {
template <class I>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<I, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  else return "i64";
}
template <class I>
concept FixedInt = std::is_same_v<I, std::uint8_t> || std::is_same_v<I, std::uint16_t> ||
                   std::is_same_v<I, std::uint32_t> || std::is_same_v<I, std::uint64_t> ||
                   std::is_same_v<I, std::int8_t> || std::is_same_v<I, std::int16_t> ||
                   std::is_same_v<I, std::int32_t> || std::is_same_v<I, std::int64_t>;
}  // namespace detail

template <detail::FixedInt I>
struct Decoder<I> {
  static Result<I> decode(const Json& v) {
    if constexpr (std::is_unsigned_v<I>) {
      auto r = detail::decode_unsigned(v, std::numeric_limits<I>::max(), expected());
      if (!r) return std::unexpected(std::move(r.error()));
      return static_cast<I>(*r);
    } else {
      auto r = detail::decode_signed(v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), expected());
      if (!r) return std::unexpected(std::move(r.error()));
      return static_cast<I>(*r);
    }
  }
  static constexpr std::string_view expected() { return detail::int_name<I>(); }
};

template <>
struct Decoder<double> {
  static Result<double> decode(const Json& v) { return detail::decode_number(v, expected()); }
  static constexpr std::string_view expected() { return "f64"; }
};

template <>
struct Decoder<float> {
  static Result<float> decode(const Json& v) {
    auto r = detail::decode_number(v, expected());
    if (!r) return std::unexpected(std::move(r.error()));
    return static_cast<float>(*r);
  }
  static constexpr std::string_view expected() { return "f32"; }
};

// Any value, copied; repeated keys collapse to the last value at the first key's place.
template <>
struct Decoder<Json> {
  static Result<Json> decode(const Json& v) { return detail::without_duplicates(v); }
  static constexpr std::string_view expected() { return "any valid JSON value"; }
};

template <class T>
struct Decoder<std::optional<T>> {
  static Result<std::optional<T>> decode(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = Decoder<T>::decode(v);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
  }
  static constexpr std::string_view expected() { return "option"; }
};

template <class T>
struct Decoder<std::vector<T>> {
  static Result<std::vector<T>> decode(const Json& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, expected()));
    const auto& items = v.get_ref<const Json::array_t&>();
    std::vector<T> out;
    out.reserve(items.size());
    for (const auto& item : items) {
      auto r = Decoder<T>::decode(item);
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  }
  static constexpr std::string_view expected() { return "a sequence"; }
};

// A repeated key keeps its last value, as a map reader does.
template <class T>
struct Decoder<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> decode(const Json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, expected()));
    std::map<std::string, T> out;
    for (const auto& [key, item] : v.get_ref<const Json::object_t&>()) {
      auto r = Decoder<T>::decode(item);
      if (!r) return std::unexpected(std::move(r.error()));
      out.insert_or_assign(key, std::move(*r));
    }
    return out;
  }
  static constexpr std::string_view expected() { return "a map"; }
};

template <class T>
Result<T> decode(const Json& v) {
  return Decoder<T>::decode(v);
}

// ---------------------------------------------------------------------------------------
// Writing back: a decoder that also has `Json encode(const M&) const` is a codec, and a record
// built from codecs writes a value as the object it reads.

namespace detail {
// The members written as their plain JSON value: what the built-in decoders read.
template <class M>
struct PlainWritable : std::bool_constant<std::is_same_v<M, bool> || std::is_same_v<M, std::string> || FixedInt<M> ||
                                          std::is_same_v<M, double> || std::is_same_v<M, float> ||
                                          std::is_same_v<M, Json>> {};
template <class M>
struct PlainWritable<std::optional<M>> : PlainWritable<M> {};
template <class M>
struct PlainWritable<std::vector<M>> : PlainWritable<M> {};
template <class M>
struct PlainWritable<std::map<std::string, M>> : PlainWritable<M> {};

template <class M>
struct IsOptional : std::false_type {};
template <class M>
struct IsOptional<std::optional<M>> : std::true_type {};
template <class M>
struct IsVector : std::false_type {};
template <class M>
struct IsVector<std::vector<M>> : std::true_type {};
template <class M>
struct IsStringMap : std::false_type {};
template <class M>
struct IsStringMap<std::map<std::string, M>> : std::true_type {};

template <class M>
Json plain_json(const M& value) {
  if constexpr (IsOptional<M>::value) {
    return value ? plain_json(*value) : Json(nullptr);
  } else if constexpr (IsStringMap<M>::value) {
    Json out = Json::object();
    for (const auto& [key, item] : value) out[key] = plain_json(item);
    return out;
  } else if constexpr (IsVector<M>::value) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(plain_json(item));
    return out;
  } else {
    return Json(value);
  }
}

template <class F, class M>
concept Encodes = requires(const F& fn, const M& value) {
  { fn.encode(value) } -> std::convertible_to<Json>;
};
template <class F>
const F& unwrap(const F& fn) {
  return fn;
}
template <class F>
const F& unwrap(const std::reference_wrapper<F>& fn) {
  return fn.get();
}
}  // namespace detail

// What a record uses for a member declared without a decoder of its own: Decoder<M>, and the
// member's plain JSON value back.
template <class M>
struct DefaultCodec {
  Result<M> operator()(const Json& v) const { return Decoder<M>::decode(v); }
  Json encode(const M& value) const
    requires detail::PlainWritable<M>::value
  {
    return detail::plain_json(value);
  }
};

// A decoder paired with what writes its value back: a function of the value, or a codec.
template <class Read, class Write>
struct Codec {
  Read read;
  Write write;
  auto operator()(const Json& v) const { return detail::unwrap(read)(v); }
  template <class M>
  Json encode(const M& value) const {
    const auto& w = detail::unwrap(write);
    if constexpr (detail::Encodes<std::remove_cvref_t<decltype(w)>, M>) return w.encode(value);
    else return w(value);
  }
};
template <class Read, class Write>
Codec<Read, Write> codec(Read read, Write write) {
  return {std::move(read), std::move(write)};
}
// The codec of a member of type M that a record only writes (a reply, a report): `write`
// gives its value, and reading it is refused.
template <class M, class Write>
auto write_only(Write write) {
  return codec([](const Json& v) -> Result<M> { return std::unexpected(invalid_type(v, "a value that is only written")); },
               std::move(write));
}

// Callable decoders for the counts that are words apart from u64/i64 in messages.
struct UsizeDecoder {
  Result<std::uint64_t> operator()(const Json& v) const {
    return detail::decode_unsigned(v, std::numeric_limits<std::uint64_t>::max(), expected());
  }
  static constexpr std::string_view expected() { return "usize"; }
};
struct IsizeDecoder {
  Result<std::int64_t> operator()(const Json& v) const {
    return detail::decode_signed(v, std::numeric_limits<std::int64_t>::min(),
                                 std::numeric_limits<std::int64_t>::max(), expected());
  }
  static constexpr std::string_view expected() { return "isize"; }
};
// Any value copied exactly as parsed, repeated keys included, for a value that is decoded
// strictly later (a command envelope's payload).
struct RawDecoder {
  Result<Json> operator()(const Json& v) const { return v; }
  static constexpr std::string_view expected() { return "any valid JSON value"; }
};
inline constexpr RawDecoder as_raw{};
inline constexpr UsizeDecoder as_usize{};
inline constexpr IsizeDecoder as_isize{};

// Lift an element decoder fn(const Json&) -> Result<M> to lists, maps and nullable values.
// A list or map of a codec's values writes back through the codec.
template <class F>
struct VectorOf {
  F fn;
  auto operator()(const Json& v) const -> Result<std::vector<typename std::invoke_result_t<const F&, const Json&>::value_type>> {
    using M = typename std::invoke_result_t<const F&, const Json&>::value_type;
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    const auto& items = v.get_ref<const Json::array_t&>();
    std::vector<M> out;
    out.reserve(items.size());
    for (const auto& item : items) {
      auto r = fn(item);
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  }
  template <class Range>
  Json encode(const Range& items) const
    requires detail::Encodes<std::remove_cvref_t<decltype(detail::unwrap(fn))>, typename Range::value_type>
  {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(detail::unwrap(fn).encode(item));
    return out;
  }
};
template <class F>
VectorOf<F> vector_of(F fn) {
  return {std::move(fn)};
}
template <class F>
struct MapOf {
  F fn;
  auto operator()(const Json& v) const
      -> Result<std::map<std::string, typename std::invoke_result_t<const F&, const Json&>::value_type>> {
    using M = typename std::invoke_result_t<const F&, const Json&>::value_type;
    if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
    std::map<std::string, M> out;
    for (const auto& [key, item] : v.get_ref<const Json::object_t&>()) {
      auto r = fn(item);
      if (!r) return std::unexpected(std::move(r.error()));
      out.insert_or_assign(key, std::move(*r));
    }
    return out;
  }
  template <class Map>
  Json encode(const Map& items) const
    requires detail::Encodes<std::remove_cvref_t<decltype(detail::unwrap(fn))>, typename Map::mapped_type>
  {
    Json out = Json::object();
    for (const auto& [key, item] : items) out[key] = detail::unwrap(fn).encode(item);
    return out;
  }
};
template <class F>
MapOf<F> map_of(F fn) {
  return {std::move(fn)};
}
template <class F>
auto optional_of(F fn) {
  return [fn = std::move(fn)](const Json& v) -> Result<std::optional<typename std::invoke_result_t<const F&, const Json&>::value_type>> {
    using M = typename std::invoke_result_t<const F&, const Json&>::value_type;
    if (v.is_null()) return std::optional<M>{};
    auto r = fn(v);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<M>(std::move(*r));
  };
}

// ---------------------------------------------------------------------------------------
// Records: a struct read from an object (keys in any order) or from an array of its field
// values in declaration order.
//
//   required  - missing key: "missing field `k`"; positional: needs a value.
//   optional  - missing key or null: nullopt; positional: needs a value (null allowed).
//   defaulted - missing key keeps the member's default; positional: may be cut off.
//               An std::optional member declared defaulted reads null as nullopt too.
//   omit_null()   after a field: encode() leaves its key out when it writes null.
//
// T must be default-constructible; build each record once (a function-local static) and
// share it: decoding allocates nothing beyond the result and the error text.

template <class T>
class Record {
 public:
  explicit Record(std::string name) : description_("struct " + std::move(name)) { refresh(); }

  // The variant of an internally tagged enum: "struct variant Enum::Variant".
  static Record struct_variant(std::string_view enum_name, std::string_view variant) {
    Record r{std::string()};
    r.description_ = "struct variant " + std::string(enum_name) + "::" + std::string(variant);
    r.refresh();
    return r;
  }

  template <class M>
  Record& required(std::string key, M T::*member) {
    return required(std::move(key), member, DefaultCodec<M>{});
  }
  template <class M>
  Record& optional(std::string key, std::optional<M> T::*member) {
    return optional(std::move(key), member, DefaultCodec<M>{});
  }
  template <class M>
  Record& defaulted(std::string key, M T::*member) {
    return defaulted(std::move(key), member, DefaultCodec<M>{});
  }

  template <class M, class F>
  Record& required(std::string key, M T::*member, F fn) {
    auto write = writer<M>(member, fn);
    auto read = reader(member, std::move(fn));
    return add(std::move(key), Presence::required,
               [read = std::move(read)](T& out, const Json* v) -> Result<void> { return read(out, *v); }, std::move(write));
  }
  // Written back as null when the member holds nothing.
  template <class M, class F>
  Record& optional(std::string key, std::optional<M> T::*member, F fn) {
    Writer write;
    if constexpr (detail::Encodes<std::remove_cvref_t<decltype(detail::unwrap(fn))>, M>) {
      write = [member, fn](const T& in) { return in.*member ? Json(detail::unwrap(fn).encode(*(in.*member))) : Json(nullptr); };
    }
    auto read = reader(member, std::move(fn));
    return add(std::move(key), Presence::optional,
               [member, read = std::move(read)](T& out, const Json* v) -> Result<void> {
                 if (v == nullptr || v->is_null()) {
                   (out.*member).reset();
                   return {};
                 }
                 return read(out, *v);
               },
               std::move(write));
  }
  template <class M, class F>
  Record& defaulted(std::string key, M T::*member, F fn) {
    auto write = writer<M>(member, fn);
    auto read = reader(member, std::move(fn));
    return add(std::move(key), Presence::defaulted,
               [read = std::move(read)](T& out, const Json* v) -> Result<void> {
                 if (v == nullptr) return {};
                 return read(out, *v);
               },
               std::move(write));
  }

  // The field added last is left out of the written object when it writes null (an optional
  // holding nothing), as for a key a reader may find absent.
  Record& omit_null() {
    if (fields_.empty()) std::abort();  // a modifier without its field is a programming error
    fields_.back().omit_null = true;
    return *this;
  }

  // Keys the record does not list are skipped instead of refused.
  Record& ignore_unknown() {
    ignore_unknown_ = true;
    return *this;
  }

  Result<T> decode(const Json& v) const {
    if (v.is_object()) return decode_entries(v.get_ref<const Json::object_t&>(), nullptr);
    if (v.is_array()) return decode_values(std::span<const Json>(v.get_ref<const Json::array_t&>()));
    return std::unexpected(invalid_type(v, description_));
  }
  Result<T> operator()(const Json& v) const { return decode(v); }
  // `text` parsed and decoded; text that is not JSON fails with the parser's error.
  Result<T> decode_text(std::string_view text) const {
    auto parsed = parse(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return decode(*parsed);
  }
  const std::string& expected() const { return description_; }

  // The object form of `value`: every field under its key, in the order the table lists them,
  // each written by its codec (an omit_null field left out when null). Only a record whose
  // every field has a codec is written; calling this on another is a programming error.
  Json encode(const T& value) const {
    Json out = Json::object();
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (!fields_[i].write) std::abort();
      Json written = fields_[i].write(value);
      if (fields_[i].omit_null && written.is_null()) continue;
      out[keys_[i]] = std::move(written);
    }
    return out;
  }

  // Object form; the entry whose value is `skip` (a variant's tag) is passed over.
  Result<T> decode_entries(const Json::object_t& entries, const Json* skip) const {
    T out{};
    std::bitset<kMaxFields> seen;
    std::size_t hint = 0;
    for (const auto& [key, value] : entries) {
      if (&value == skip) continue;
      const std::size_t i = detail::find_key(keys_, key, hint);
      if (i == keys_.size()) {
        if (ignore_unknown_) continue;
        return std::unexpected(unknown_field(key, keys_));
      }
      if (seen.test(i)) return std::unexpected(duplicate_field(key));
      seen.set(i);
      if (auto r = fields_[i].apply(out, &value); !r) return std::unexpected(std::move(r.error()));
      hint = i + 1;
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (seen.test(i)) continue;
      if (fields_[i].presence == Presence::required) return std::unexpected(missing_field(keys_[i]));
      (void)fields_[i].apply(out, nullptr);
    }
    return out;
  }

  // Positional form.
  Result<T> decode_values(std::span<const Json> values) const {
    T out{};
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (i < values.size()) {
        if (auto r = fields_[i].apply(out, &values[i]); !r) return std::unexpected(std::move(r.error()));
      } else if (fields_[i].presence == Presence::defaulted) {
        (void)fields_[i].apply(out, nullptr);
      } else {
        return std::unexpected(invalid_length(i, positional_));
      }
    }
    if (values.size() > fields_.size()) return std::unexpected(detail::positional_surplus(values.size(), fields_.size()));
    return out;
  }

 private:
  static constexpr std::size_t kMaxFields = 128;
  enum class Presence : std::uint8_t { required, optional, defaulted };
  using Writer = std::function<Json(const T&)>;
  struct Field {
    Presence presence;
    std::function<Result<void>(T&, const Json*)> apply;  // nullptr value: key absent
    Writer write;                                          // empty: the field is read only
    bool omit_null = false;
  };

  // Sets the member to what `fn` reads from a value that is there.
  template <class Member, class F>
  static auto reader(Member T::*member, F fn) {
    return [member, fn = std::move(fn)](T& out, const Json& v) -> Result<void> {
      auto r = fn(v);
      if (!r) return std::unexpected(std::move(r.error()));
      out.*member = std::move(*r);
      return {};
    };
  }

  template <class M, class F>
  static Writer writer(M T::*member, const F& fn) {
    if constexpr (detail::Encodes<std::remove_cvref_t<decltype(detail::unwrap(fn))>, M>) {
      return [member, fn](const T& in) { return Json(detail::unwrap(fn).encode(in.*member)); };
    } else {
      return {};
    }
  }

  template <class Fn>
  Record& add(std::string key, Presence presence, Fn fn, Writer write) {
    if (fields_.size() == kMaxFields) std::abort();  // a record this wide is a programming error
    keys_.push_back(std::move(key));
    fields_.push_back(Field{presence, std::move(fn), std::move(write), false});
    refresh();
    return *this;
  }
  void refresh() { positional_ = detail::positional_expected(description_, fields_.size()); }

  std::string description_;
  std::string positional_;
  std::vector<Field> fields_;
  std::vector<std::string> keys_;  // parallel to fields_
  bool ignore_unknown_ = false;
};

// ---------------------------------------------------------------------------------------
// Word lists (unit enums): a string holding one word, or {"word": null}.
template <class E>
class Words {
 public:
  Words(std::initializer_list<std::pair<std::string_view, E>> words) {
    for (const auto& [word, value] : words) {
      words_.emplace_back(word);
      values_.push_back(value);
    }
  }
  // Words outside the list decode as `fallback` instead of failing.
  Words& other(E fallback) {
    other_ = fallback;
    return *this;
  }

  Result<E> decode(const Json& v) const {
    auto i = detail::decode_word(v, words_, other_.has_value());
    if (!i) return std::unexpected(std::move(i.error()));
    return *i < values_.size() ? values_[*i] : *other_;
  }
  Result<E> operator()(const Json& v) const { return decode(v); }
  // The word written for `e` (the first one listed for it); empty when `e` has none.
  std::string_view name(E e) const {
    for (std::size_t i = 0; i < values_.size(); ++i)
      if (values_[i] == e) return words_[i];
    return {};
  }
  std::span<const std::string> words() const { return words_; }
  // The word for `e`, so that a record reading it writes it back.
  Json encode(E e) const { return Json(std::string(name(e))); }
  static constexpr std::string_view expected() { return "string or map"; }

 private:
  std::vector<std::string> words_;
  std::vector<E> values_;
  std::optional<E> other_;
};

// ---------------------------------------------------------------------------------------
// Internally tagged variants: {"kind": "word", ...fields} with the tag anywhere in the object,
// or positionally ["word", field values...].
template <class V>
class Tagged {
 public:
  Tagged(std::string name, std::string tag)
      : description_("internally tagged enum " + std::move(name)), tag_(std::move(tag)) {}

  // Variant read with a record; the result converts to V.
  template <class T>
  Tagged& variant(std::string word, Record<T> record) {
    words_.push_back(std::move(word));
    readers_.push_back([record = std::move(record)](const Json::object_t* entries, const Json* skip,
                                                     std::span<const Json> values) -> Result<V> {
      auto r = entries != nullptr ? record.decode_entries(*entries, skip) : record.decode_values(values);
      if (!r) return std::unexpected(std::move(r.error()));
      return V(std::move(*r));
    });
    return *this;
  }
  // Variant read by hand from the value without its tag (an object, or the rest of the array).
  template <class F>
  Tagged& variant_with(std::string word, F fn) {
    words_.push_back(std::move(word));
    readers_.push_back([fn = std::move(fn)](const Json::object_t* entries, const Json* skip,
                                            std::span<const Json> values) -> Result<V> {
      Json rest = entries != nullptr ? Json::object() : Json::array();
      if (entries != nullptr) {
        auto& out = rest.get_ref<Json::object_t&>();
        for (const auto& entry : *entries)
          if (&entry.second != skip) out.push_back(entry);
      } else {
        auto& out = rest.get_ref<Json::array_t&>();
        out.assign(values.begin(), values.end());
      }
      return fn(static_cast<const Json&>(rest));
    });
    return *this;
  }

  Result<V> decode(const Json& v) const {
    if (v.is_object()) {
      const auto& entries = v.get_ref<const Json::object_t&>();
      const Json* tag_value = nullptr;
      std::size_t which = 0;
      for (const auto& [key, value] : entries) {
        if (key != tag_) continue;
        if (tag_value != nullptr) return std::unexpected(duplicate_field(tag_));
        auto i = detail::decode_tag(value, words_);
        if (!i) return std::unexpected(std::move(i.error()));
        tag_value = &value;
        which = *i;
      }
      if (tag_value == nullptr) return std::unexpected(missing_field(tag_));
      detail::TaggedContentScope scope;
      return readers_[which](&entries, tag_value, {});
    }
    if (v.is_array()) {
      const auto& values = v.get_ref<const Json::array_t&>();
      if (values.empty()) return std::unexpected(missing_field(tag_));
      auto i = detail::decode_tag(values.front(), words_);
      if (!i) return std::unexpected(std::move(i.error()));
      detail::TaggedContentScope scope;
      return readers_[*i](nullptr, nullptr, std::span<const Json>(values).subspan(1));
    }
    return std::unexpected(invalid_type(v, description_));
  }
  Result<V> operator()(const Json& v) const { return decode(v); }
  const std::string& expected() const { return description_; }
  const std::string& tag() const { return tag_; }
  std::span<const std::string> words() const { return words_; }

 private:
  using Reader = std::function<Result<V>(const Json::object_t*, const Json*, std::span<const Json>)>;
  std::string description_;
  std::string tag_;
  std::vector<std::string> words_;
  std::vector<Reader> readers_;
};

}  // namespace quorvel::base::json

namespace quorvel {

// The JSON value of the whole tree: every folder writes plain `Json`.
using base::json::Json;

}  // namespace quorvel
