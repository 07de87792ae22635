// Known-answer tests for the hashes, HMAC and Base64 forms, plus randomness shape checks.
#include "base/crypto.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "base/fs.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::base {
namespace {

using namespace crypto;

TEST(Crypto, DigestKnownAnswers) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The message is 56 bytes: with the 0x80 marker and the 8-byte length it needs 65, so the
  // padding spills into a second 64-byte block.
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha256("abc").size(), 32u);
  EXPECT_EQ(sha1("abc").size(), 20u);
}

TEST(Crypto, HmacSha256Rfc4231) {
  struct Case {
    std::string key;
    std::string data;
    std::string mac;
  };
  // The key is the bytes 1 to 25. The two 131-byte keys in the table are longer than SHA-256's
  // 64-byte block, so HMAC must hash them before use.
  std::string key25;
  for (int i = 1; i <= 25; ++i) key25 += static_cast<char>(i);
  const std::vector<Case> cases = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {key25, std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_lower(hmac_sha256(c.key, c.data)), c.mac) << c.data;
  // An empty key is valid input (and differs from no MAC at all).
  EXPECT_EQ(hmac_sha256("", "x").size(), 32u);
}

TEST(Crypto, Base64Rfc4648AndUrlForm) {
  // Inputs of 0 to 6 bytes cover the three padding cases. The last row reaches both symbols that
  // differ in the URL form: fb ff splits into 62, 63 and 60, which is "+/8=".
  const std::vector<std::pair<std::string, std::string>> std_cases = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="},
  };
  for (const auto& [raw, enc] : std_cases) {
    EXPECT_EQ(base64_encode(raw), enc);
    EXPECT_EQ(base64_decode(enc), raw) << enc;
    // The URL form is derived from the standard one, so one table serves both: "+/8=" loses its
    // padding and becomes "-_8".
    std::string url = enc;
    while (!url.empty() && url.back() == '=') url.pop_back();
    for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
    EXPECT_EQ(base64url_encode(raw), url);
    EXPECT_EQ(base64url_decode(url), raw) << url;
  }
  // A SHA-256 digest is 43 characters unpadded, as the CA pin of enrollment tokens is.
  EXPECT_EQ(base64url_encode(sha256("x")).size(), 43u);
  // "Zh==" has the right length and alphabet but leaves a set bit among the four that are dropped;
  // "f" encodes as "Zg==". Accepting both would give one value two spellings.
  for (std::string bad : {"Zg=", "Zg", "Z", "Zm9v!", "Zh==", "Zg==Zg=="}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
  // The URL decoder is just as strict the other way round: padding and the standard alphabet's "+"
  // and "/" are refused.
  for (std::string bad : {"Zg==", "+/8", "Z", "Zh", "ab cd"}) {
    EXPECT_FALSE(base64url_decode(bad).has_value()) << bad;
  }
}

TEST(Crypto, HexRoundTrip) {
  // The explicit length is needed because the literal starts with a NUL, which would otherwise end
  // the string at once.
  EXPECT_EQ(hex_lower(std::string("\x00\x7f\x80\xff", 4)), "007f80ff");
  EXPECT_EQ(hex_decode("007F80fF"), std::string("\x00\x7f\x80\xff", 4));
  EXPECT_FALSE(hex_decode("abc").has_value());
  EXPECT_FALSE(hex_decode("zz").has_value());
}

TEST(Crypto, RandomUuidV4Shape) {
  // The fixed 4 is the version digit, and [89ab] holds the two variant bits.
  std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = random_uuid_v4();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(random_bytes(0), "");
  EXPECT_EQ(random_bytes(33).size(), 33u);
  EXPECT_NE(random_bytes(16), random_bytes(16));
}

TEST(Crypto, StreamingSha256MatchesOneShot) {
  std::string data;
  for (int i = 0; i < 100000; ++i) data += static_cast<char>(i * 31 + 7);
  // Sizes just below, at and above the 64-byte block exercise partly filled blocks; 100000 passes
  // the whole input in one update.
  for (std::size_t chunk : {1u, 63u, 64u, 65u, 4096u, 100000u}) {
    Sha256 h;
    for (std::size_t off = 0; off < data.size(); off += chunk) h.update(std::string_view(data).substr(off, chunk));
    // The copy is taken before finish(), so it must carry its own state and still give the full
    // digest afterwards.
    Sha256 copy = h;
    EXPECT_EQ(h.finish(), sha256(data)) << chunk;
    EXPECT_EQ(copy.finish_hex(), sha256_hex(data));
  }
  // finish() must leave the object as new: if "ignored" lingered, the digest of "abc" would
  // differ.
  Sha256 reused;
  reused.update("ignored");
  (void)reused.finish();
  reused.update("abc");
  EXPECT_EQ(reused.finish_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  quorvel::testing::TempDir dir;
  // The odd size means a reader with a power-of-two buffer ends on a partly filled one.
  std::string big(3 * 1024 * 1024 + 17, 'q');
  ASSERT_TRUE(fs::replace_file_atomically(dir / "weights.bin", big, 0644).has_value());
  EXPECT_EQ(sha256_file(dir / "weights.bin"), sha256(big));
  EXPECT_EQ(sha256_file(dir / "missing").error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace quorvel::base
