// The strict parser: what it keeps, what it refuses and how it words the refusal, plus the
// way found values are named in decoding errors.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>

#include "base/json.hpp"

namespace quorvel::base::json {
namespace {

struct SyntaxCase {
  std::string text;
  std::string message;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SyntaxCase. Without it a failing parameter would be shown as a dump of the object's bytes;
// PrintToString escapes control and non-ASCII bytes in the input.
void PrintTo(const SyntaxCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.text); }

class SyntaxError : public ::testing::TestWithParam<SyntaxCase> {};

// The ASSERT has to come first: reading error() from a result that holds a value is undefined, so
// an input accepted by mistake must end the test before the message is compared.
TEST_P(SyntaxError, IsWordedWithItsPosition) {
  const auto& c = GetParam();
  const auto r = parse(c.text);
  ASSERT_FALSE(r.has_value()) << "accepted: " << c.text;
  EXPECT_EQ(r.error(), c.message) << "input: " << c.text;
}

// An exponent is refused as soon as it no longer fits: the long run of sevens fails at column 14,
// which is `100e` plus ten digits, since 7777777777 is beyond a 32-bit int while nine sevens are
// not. `1e1000` is read to its end and then refused as too large for a double. Depth counts arrays
// and objects together: the 128th opening bracket fails, and an object around 127 arrays fails at
// column 132, five bytes of `{"a":` plus 127.
INSTANTIATE_TEST_SUITE_P(
    Json, SyntaxError,
    ::testing::Values(
        SyntaxCase{"", "EOF while parsing a value at line 1 column 0"},
        SyntaxCase{"   ", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"[", "EOF while parsing a list at line 1 column 1"},
        SyntaxCase{"[ ", "EOF while parsing a list at line 1 column 2"},
        SyntaxCase{"[1", "EOF while parsing a list at line 1 column 2"},
        SyntaxCase{"[1,", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"[1,]", "trailing comma at line 1 column 4"},
        SyntaxCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        SyntaxCase{"[]a", "trailing characters at line 1 column 3"},
        SyntaxCase{"{", "EOF while parsing an object at line 1 column 1"},
        SyntaxCase{"{ ", "EOF while parsing an object at line 1 column 2"},
        SyntaxCase{"{1", "key must be a string at line 1 column 2"},
        SyntaxCase{"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        SyntaxCase{"{ \"a\"", "EOF while parsing an object at line 1 column 5"},
        SyntaxCase{"{\"a\" 1", "expected `:` at line 1 column 6"},
        SyntaxCase{"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        SyntaxCase{"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        SyntaxCase{"{\"a\":1 1", "expected `,` or `}` at line 1 column 8"},
        SyntaxCase{"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        SyntaxCase{"{\"a\":1,}", "trailing comma at line 1 column 8"},
        SyntaxCase{"{\"a\":1,2}", "key must be a string at line 1 column 8"},
        SyntaxCase{"{}a", "trailing characters at line 1 column 3"},
        SyntaxCase{"{\"a\":1} {}", "trailing characters at line 1 column 9"},
        SyntaxCase{"+", "expected value at line 1 column 1"},
        SyntaxCase{".", "expected value at line 1 column 1"},
        SyntaxCase{".0", "expected value at line 1 column 1"},
        SyntaxCase{"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        SyntaxCase{"-", "EOF while parsing a value at line 1 column 1"},
        SyntaxCase{"-a", "invalid number at line 1 column 2"},
        SyntaxCase{"00", "invalid number at line 1 column 2"},
        SyntaxCase{"-01", "invalid number at line 1 column 3"},
        SyntaxCase{"0x80", "trailing characters at line 1 column 2"},
        SyntaxCase{"0.", "EOF while parsing a value at line 1 column 2"},
        SyntaxCase{"1.", "EOF while parsing a value at line 1 column 2"},
        SyntaxCase{"1.a", "invalid number at line 1 column 3"},
        SyntaxCase{"1.e1", "invalid number at line 1 column 3"},
        SyntaxCase{"1e", "EOF while parsing a value at line 1 column 2"},
        SyntaxCase{"1e+", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"1ea", "invalid number at line 1 column 3"},
        SyntaxCase{"1a", "trailing characters at line 1 column 2"},
        SyntaxCase{"1e1000", "number out of range at line 1 column 6"},
        SyntaxCase{"-1e1000", "number out of range at line 1 column 7"},
        SyntaxCase{"100e777777777777777777777777777", "number out of range at line 1 column 14"},
        SyntaxCase{"-100e777777777777777777777777777", "number out of range at line 1 column 15"},
        SyntaxCase{"1" + std::string(309, '0'), "number out of range at line 1 column 310"},
        SyntaxCase{"nul", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"nulx", "expected ident at line 1 column 4"},
        SyntaxCase{"tru", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"fals3", "expected ident at line 1 column 5"},
        SyntaxCase{"NaN", "expected value at line 1 column 1"},
        SyntaxCase{"\"abc", "EOF while parsing a string at line 1 column 4"},
        SyntaxCase{"\"\\", "EOF while parsing a string at line 1 column 2"},
        SyntaxCase{"\"\\x\"", "invalid escape at line 1 column 3"},
        SyntaxCase{"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        SyntaxCase{"\"\\u12g4\"", "invalid escape at line 1 column 7"},
        SyntaxCase{"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        SyntaxCase{"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
        SyntaxCase{"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        SyntaxCase{"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        SyntaxCase{"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        SyntaxCase{"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
        SyntaxCase{"[\"ok\", \"\xC3\x28\"]", "invalid unicode code point at line 1 column 11"},
        SyntaxCase{"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},  // encoded surrogate
        SyntaxCase{"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 4"},      // overlong
        SyntaxCase{"\"\xE2\x82\"", "invalid unicode code point at line 1 column 4"},      // cut short
        SyntaxCase{"[\n1,\n]", "trailing comma at line 3 column 1"},
        SyntaxCase{"{\n  \"a\": trux\n}", "expected ident at line 2 column 11"},
        SyntaxCase{"{\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
        SyntaxCase{std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
        SyntaxCase{"{\"a\":" + std::string(127, '['), "recursion limit exceeded at line 1 column 132"}));

TEST(JsonParse, NestingUpToTheLimitIsAccepted) {
  // One level less than the refused run of 128 brackets in the syntax table, so the two tests
  // together pin the limit from both sides.
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  ASSERT_TRUE(parse(deep).has_value());
  std::string mixed;
  // Each round opens an object and an array, so 63 rounds make 126 levels and the innermost `{}`
  // is the last one allowed.
  for (int i = 0; i < 63; ++i) mixed += "{\"a\":[";
  mixed += "{}";
  for (int i = 0; i < 63; ++i) mixed += "]}";
  EXPECT_TRUE(parse(mixed).has_value());  // 127 levels
  // One array around the accepted document makes 128 levels, which shows that the limit is on the
  // total depth and not on either kind of container.
  EXPECT_FALSE(parse("[" + mixed + "]").has_value());
}

TEST(JsonParse, KeepsEveryEntryInArrivalOrder) {
  const auto r = parse(R"({"b":1,"a":{"x":true},"b":"two","c":null})");
  ASSERT_TRUE(r.has_value()) << r.error();
  // The entries are read from the underlying container because a lookup by key could yield just
  // one of the two "b" entries.
  const auto& entries = r->get_ref<const Json::object_t&>();
  ASSERT_EQ(entries.size(), 4u);
  std::vector<std::string> keys;
  for (const auto& e : entries) keys.push_back(e.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "b", "c"}));
  EXPECT_EQ(entries.begin()->second, 1);
  EXPECT_EQ((entries.begin() + 2)->second, "two");
  EXPECT_TRUE((entries.begin() + 3)->second.is_null());
  // Writing the document out again gives the input text back, repeated key and order included.
  // Record decoding relies on this, since it can refuse a duplicate key only if the parser has
  // kept both entries.
  EXPECT_EQ(r->dump(), R"({"b":1,"a":{"x":true},"b":"two","c":null})");
}

TEST(JsonParse, Numbers) {
  struct Case {
    std::string text;
    // The stored type is checked beside the text because the decoders word their refusals by it:
    // an integer out of range is an invalid value, a float where an integer is wanted an invalid
    // type.
    Json::value_t type;
    std::string dumped;
  };
  // Integers stay exact from -9223372036854775808 to 18446744073709551615; one step beyond either
  // end turns into a double. A fraction or an exponent makes a float even for a whole number, so
  // `1E2` dumps as 100.0. `-0` is a float as well, because an integer cannot hold the sign. Too
  // small a number becomes zero and is accepted, unlike one that is too large, and a zero mantissa
  // stays zero whatever its exponent.
  const Case cases[] = {
      {"0", Json::value_t::number_unsigned, "0"},
      {"18446744073709551615", Json::value_t::number_unsigned, "18446744073709551615"},
      {"18446744073709551616", Json::value_t::number_float, "1.8446744073709552e+19"},
      {"-1", Json::value_t::number_integer, "-1"},
      {"-9223372036854775808", Json::value_t::number_integer, "-9223372036854775808"},
      {"-9223372036854775809", Json::value_t::number_float, "-9.223372036854776e+18"},
      {"-0", Json::value_t::number_float, "-0.0"},
      {"1.5", Json::value_t::number_float, "1.5"},
      {"2.0", Json::value_t::number_float, "2.0"},
      {"1E2", Json::value_t::number_float, "100.0"},
      {"1e300", Json::value_t::number_float, "1e+300"},
      {"-2.5e-3", Json::value_t::number_float, "-0.0025"},
      {"1e-400", Json::value_t::number_float, "0.0"},
      {"1e-9999999999", Json::value_t::number_float, "0.0"},
      {"0e99999999999", Json::value_t::number_float, "0.0"},
      {"4.9e-324", Json::value_t::number_float, "5e-324"},
      {"0.1", Json::value_t::number_float, "0.1"},
  };
  for (const auto& c : cases) {
    const auto r = parse(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    EXPECT_EQ(r->type(), c.type) << c.text;
    EXPECT_EQ(r->dump(), c.dumped) << c.text;
  }
  // The sign bit has to be asked for directly, because -0.0 and 0.0 compare equal.
  EXPECT_TRUE(std::signbit(parse("-0")->get<double>()));
  EXPECT_TRUE(std::signbit(parse("-1e-9999999999")->get<double>()));
  // This is an exact comparison with the literal, not a near one, so digits lost while the
  // fraction and the exponent are combined would show.
  EXPECT_EQ(parse("123456789.123456789e-3")->get<double>(), 123456.789123456789);
}

TEST(JsonParse, Strings) {
  struct Case {
    std::string text;
    std::string value;
  };
  const Case cases[] = {
      {R"("")", ""},
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("a\u0000b")", std::string("a\0b", 3)},
      {"\"\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80\"", "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80"},
      {"\"x\x7F\"", "x\x7F"},
      {"\"" + std::string(100, 'a') + "\\n" + std::string(100, 'b') + "\"", std::string(100, 'a') + "\n" + std::string(100, 'b')},
  };
  for (const auto& c : cases) {
    const auto r = parse(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    // Checked before the value is taken, because get<std::string>() throws on a value of another
    // type.
    ASSERT_TRUE(r->is_string()) << c.text;
    EXPECT_EQ(r->get<std::string>(), c.value) << c.text;
  }
}

TEST(JsonParse, WhitespaceAroundTheDocumentIsAllowed) {
  // Whitespace after the closing brace is skipped before the parser looks for trailing characters,
  // so only something other than whitespace there is an error.
  const auto r = parse(" \t\r\n{ \"a\" : [ 1 , 2 ] }\n ");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->dump(), R"({"a":[1,2]})");
}

TEST(JsonParse, AgreesWithTheLibraryOnAMixedDocument) {
  // No key is repeated within an object here, as the parser keeps repeats and the comparison with
  // the library's result is meant for documents without them.
  const std::string text =
      R"({"type":"cmd:docker_start","n":[0,-3,4.25,1e-7,true,false,null],"s":"\u00e9\n",)"
      R"("o":{"deep":[{"x":[[]]},{}]},"big":18446744073709551615,"neg":-9223372036854775807})";
  const auto r = parse(text);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, Json::parse(text));
}

// Searches the whole value depth first and stops at the first repeat. Scalars hold no keys and
// give false.
bool has_repeated_key(const Json& v) {
  if (v.is_array()) {
    for (const auto& item : v)
      if (has_repeated_key(item)) return true;
  } else if (v.is_object()) {
    // Each object gets a set of its own, so the same key in a parent and its child, or in two
    // siblings, is not a repeat.
    std::set<std::string> seen;
    // The entries are walked through the raw container, which shows both halves of a repeated key.
    // insert() reports false in its second member when the key has been seen.
    for (const auto& [key, item] : v.get_ref<const Json::object_t&>())
      if (!seen.insert(key).second || has_repeated_key(item)) return true;
  }
  return false;
}

// Damaged documents: the library's own validator is the judge of what is JSON at all.
TEST(JsonParse, AcceptsExactlyWhatTheLibraryAccepts) {
  const std::string seeds[] = {R"({"a":[1,-2.5e3,true,null,"x\u00e9\n"],"b":{"c":"\ud83d\ude00"}})",
                               "[0,1e-7,-0,18446744073709551615,\"\xC3\xA9\"]", R"({"k":"v","n":{"m":[[],{}]}})"};
  // Mostly characters with a meaning in JSON, so that many changes land near the grammar's edges.
  // The tail adds a raw control character, the two bytes of a valid sequence that may arrive
  // apart, and 0xFF, which is not valid anywhere in UTF-8.
  const std::string alphabet = "{}[],:\"\\/ebfnrtu0123456789.-+Ee \n\x01\xC3\xA9\xFF";
  // The fixed seed makes each run produce the same documents, so a failure can be repeated.
  std::mt19937 rng(20240611);
  int accepted = 0;
  for (int iter = 0; iter < 30000; ++iter) {
    std::string s = seeds[iter % 3];
    // Each document gets one to four changes, applied one after another, so a later one can undo
    // or worsen an earlier one.
    for (int m = 0, n = 1 + static_cast<int>(rng() % 4); m < n; ++m) {
      // The position may equal the size, which lets an insertion append. The + 1 also keeps the
      // modulus above zero if the text were empty.
      const std::size_t pos = rng() % (s.size() + 1);
      const char c = alphabet[rng() % alphabet.size()];
      // Erasing and replacing need an existing byte, so at the end position they leave the text as
      // it is; inserting works there too.
      switch (rng() % 3) {
        case 0: if (pos < s.size()) s.erase(pos, 1); break;
        case 1: s.insert(pos, 1, c); break;
        default: if (pos < s.size()) s[pos] = c; break;
      }
    }
    const auto mine = parse(s);
    // Only the verdicts are compared here. The message carries the escaped input and, on a
    // refusal, the parser's own wording.
    ASSERT_EQ(mine.has_value(), Json::accept(s)) << ::testing::PrintToString(s) << (mine ? "" : " -> " + mine.error());
    // Documents with a repeated key are left out of the value comparison because parse() keeps
    // both entries; their acceptance has already been checked above.
    if (mine && !has_repeated_key(*mine)) {
      ++accepted;
      ASSERT_EQ(*mine, Json::parse(s)) << ::testing::PrintToString(s);
    }
  }
  EXPECT_GT(accepted, 1000);  // the mutations must leave enough valid documents to compare
}

TEST(JsonFloatText, MatchesTheMessageLayout) {
  struct Case {
    double value;
    std::string text;
  };
  // Plain notation holds from 0.00001 up to 1e15, with `.0` added to whole numbers; 0.000001 and
  // 1e16 switch to an exponent. That exponent has no plus sign, so 1e300 reads `1e300` here while
  // dump() writes `1e+300`. Infinities and NaN cannot come from the parser but still have a text.
  const Case cases[] = {
      {1.5, "1.5"},
      {2.0, "2.0"},
      {1e300, "1e300"},
      {-1e300, "-1e300"},
      {1.5e300, "1.5e300"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.2345678901234567e16, "1.2345678901234568e16"},
      {123456789012345.6, "123456789012345.6"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float(c.value), c.text);
}

TEST(JsonDescribe, NamesEveryKindOfValue) {
  struct Case {
    Json value;
    std::string text;
  };
  // Signed and unsigned integers read alike, and containers are named without their contents. In
  // strings, quotes, backslashes, control characters and invisible or combining code points are
  // escaped, while an apostrophe and printable non-ASCII text stay as they are. The no-break space
  // case is split into two literals because the b of "break" would otherwise be read as another
  // hex digit of the escape.
  const Case cases[] = {
      {Json(nullptr), "null"},
      {Json(true), "boolean `true`"},
      {Json(false), "boolean `false`"},
      {Json(5u), "integer `5`"},
      {Json(5), "integer `5`"},
      {Json(-1), "integer `-1`"},
      {Json(std::numeric_limits<std::uint64_t>::max()), "integer `18446744073709551615`"},
      {Json(1.5), "floating point `1.5`"},
      {Json(2.0), "floating point `2.0`"},
      {Json(1e300), "floating point `1e300`"},
      {Json("x"), "string \"x\""},
      {Json(""), "string \"\""},
      {Json("say \"hi\"\\"), R"(string "say \"hi\"\\")"},
      {Json("tab\there\r\nnul" + std::string(1, '\0')), R"(string "tab\there\r\nnul\0")"},
      {Json("it's"), "string \"it's\""},
      {Json("\x01\x1F\x7F"), R"(string "\u{1}\u{1f}\u{7f}")"},
      {Json("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"), "string \"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {Json("no\xC2\xA0" "break"), R"(string "no\u{a0}break")"},
      {Json("e\xCC\x81"), R"(string "e\u{301}")"},
      {Json("\xE2\x80\x8B\xEF\xBB\xBF"), R"(string "\u{200b}\u{feff}")"},
      {Json::array(), "sequence"},
      {Json::array({1, 2}), "sequence"},
      {Json::object(), "map"},
      {Json::object({{"a", 1}}), "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_unexpected(c.value), c.text) << c.value.dump();
}

TEST(JsonErrorTexts, ListsOfNames) {
  // The list length picks the wording: one name stands alone, two are joined by "or", three or
  // more follow "one of", and an empty list says that there is nothing to choose from.
  const std::vector<std::string_view> none, one{"path"}, two{"a", "b"}, three{"link", "move", "copy"};
  EXPECT_EQ(one_of(one), "`path`");
  EXPECT_EQ(one_of(two), "`a` or `b`");
  EXPECT_EQ(one_of(three), "one of `link`, `move`, `copy`");
  EXPECT_EQ(unknown_field("x", none), "unknown field `x`, there are no fields");
  EXPECT_EQ(unknown_field("x", one), "unknown field `x`, expected `path`");
  EXPECT_EQ(unknown_variant("w", two), "unknown variant `w`, expected `a` or `b`");
  EXPECT_EQ(unknown_variant("w", none), "unknown variant `w`, there are no variants");
  EXPECT_EQ(untagged_mismatch("Gpus"), "data did not match any variant of untagged enum Gpus");
  EXPECT_EQ(invalid_length(3, "struct X with 4 elements"), "invalid length 3, expected struct X with 4 elements");
}

}  // namespace
}  // namespace quorvel::base::json
