// WorkerConfig from the environment: every variable, empty counting as unset, port and
// connection-limit fallbacks, and the node-id file.
#include "core/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "support/captured_log.hpp"
#include "support/file_text.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::core {
namespace {

namespace fs = std::filesystem;

// SetUp saves and clears these names, and TearDown puts them back. A name the tests set but this
// list lacks would leak from the host into the tests, and from one test into the next. HOME is
// listed so that the real value is saved before SetUp overrides it.
constexpr const char* kVariables[] = {
    "VREL_CONTROLLER_URLS",
    "NODE_LABELS",
    "DISCOVERY_ENABLED",
    "VREL_CLUSTER",
    "VREL_DISCOVERY_PORT",
    "NODE_DISPLAY_NAME",
    "VREL_WORKER_HEALTH_PORT",
    "VREL_HEALTH_BIND",
    "VREL_SELF_ENROLL_FILE",
    "NODE_ID",
    "HOME",
};

using quorvel::testing::read_text;

using quorvel::testing::write_text;

// Accepts the lower-case 8-4-4-4-12 form with version digit 4 at index 14 and a variant digit of
// 8, 9, a or b at index 19.
bool looks_like_uuid_v4(const std::string& s) {
  // The length test must come first: it short-circuits, so s[14] and s[19] are read only when the
  // string has 36 characters.
  if (s.size() != 36 || s[14] != '4' || std::string("89ab").find(s[19]) == std::string::npos) {
    return false;
  }
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Comparing the two flags catches both errors at once: a missing dash at 8, 13, 18 or 23, and
    // a dash anywhere else.
    if (dash != (s[i] == '-')) return false;
    // Upper-case hex digits are rejected too, so an id such as "A0..." fails here.
    if (!dash && std::string("0123456789abcdef").find(s[i]) == std::string::npos) return false;
  }
  return true;
}

// Clears every variable the configuration reads and restores them afterwards. HOME points
// at a temporary folder so that the node-id file never lands in the real home.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) {
      // Only variables that were set get an entry in saved_. A missing entry is how TearDown knows
      // that the name was unset.
      if (const char* v = std::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
    set("HOME", home_.path().string());
  }
  void TearDown() override {
    for (const char* name : kVariables) {
      auto it = saved_.find(name);
      // Restoring an unset variable as empty would change its meaning: node_id_file_path, for one,
      // treats an empty HOME differently from an unset one.
      if (it == saved_.end()) {
        ::unsetenv(name);
      } else {
        ::setenv(name, it->second.c_str(), 1);
      }
    }
  }
  // setenv copies the value, so passing a temporary string is fine. The last argument makes it
  // overwrite an existing value.
  static void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

  testing::TempDir home_;
  // Original values by variable name, filled in SetUp and read back in TearDown.
  std::map<std::string, std::string> saved_;
};

TEST_F(ConfigTest, DefaultsWhenNothingIsSet) {
  auto config = read_worker_config();
  EXPECT_TRUE(config.controller_urls.empty());
  EXPECT_TRUE(config.node_labels.empty());
  EXPECT_TRUE(config.discovery_enabled);
  EXPECT_EQ(config.cluster, "default");
  // This default and the health port's 8001 come back as the fallbacks in
  // PortsFallBackToTheirDefaultWhenTheyDoNotParse, so a changed default has to be updated in both
  // tests.
  EXPECT_EQ(config.discovery_port, 48700);
  EXPECT_EQ(config.display_name, "");
  EXPECT_EQ(config.health_port, 8001);
  EXPECT_EQ(config.health_bind, "127.0.0.1");
  EXPECT_EQ(config.self_enroll_file, std::nullopt);
  // The generated id is random, so its form is checked rather than its value.
  EXPECT_TRUE(looks_like_uuid_v4(config.node_id)) << config.node_id;
}

TEST_F(ConfigTest, EveryVariableIsTakenAsGiven) {
  set("VREL_CONTROLLER_URLS", "wss://a:7443,wss://b:7443");
  set("NODE_LABELS", R"({"role":"gpu","rack":"r1"})");
  set("DISCOVERY_ENABLED", "true");
  set("VREL_CLUSTER", " prod ");
  set("VREL_DISCOVERY_PORT", "48800");
  set("NODE_DISPLAY_NAME", "node one");
  set("VREL_WORKER_HEALTH_PORT", "9001");
  set("VREL_HEALTH_BIND", "0.0.0.0");
  set("VREL_SELF_ENROLL_FILE", "/etc/gpu-quorvel/enroll.json");
  set("NODE_ID", " n-1 ");
  auto config = read_worker_config();
  EXPECT_EQ(config.controller_urls, (std::vector<std::string>{"wss://a:7443", "wss://b:7443"}));
  // Labels are held in a sorted map, so "rack" comes first here although the variable names "role"
  // first.
  EXPECT_EQ(config.node_labels,
            (std::map<std::string, std::string>{{"rack", "r1"}, {"role", "gpu"}}));
  // Controller URLs are set as well, which would turn discovery off by default. The explicit
  // "true" is what keeps it on.
  EXPECT_TRUE(config.discovery_enabled);
  EXPECT_EQ(config.cluster, " prod ");  // nothing is trimmed
  EXPECT_EQ(config.discovery_port, 48800);
  EXPECT_EQ(config.display_name, "node one");
  EXPECT_EQ(config.health_port, 9001);
  EXPECT_EQ(config.health_bind, "0.0.0.0");
  EXPECT_EQ(config.self_enroll_file, "/etc/gpu-quorvel/enroll.json");
  EXPECT_EQ(config.node_id, " n-1 ");
  EXPECT_FALSE(fs::exists(home_ / ".gpu-quorvel-node-id"));  // NODE_ID given: no file
}

TEST_F(ConfigTest, EmptyOrNonUtf8ValuesCountAsUnset) {
  // The byte 0xFF cannot occur in UTF-8, so the second value is invalid from its first byte. Both
  // passes share one HOME: the first creates the node-id file and the second finds it there.
  for (const std::string& bad : {std::string(), std::string("\xff\xfe")}) {
    SCOPED_TRACE(bad.empty() ? "empty" : "non-UTF-8");
    for (const char* name : kVariables) {
      // HOME is left alone because changing it would move the node-id file away from home_, where
      // the last check reads it.
      if (std::string_view(name) != "HOME") set(name, bad);
    }
    set("NODE_ID", bad);
    auto config = read_worker_config();
    // Comparing with a default-constructed WorkerConfig avoids listing the defaults again. node_id
    // is copied over first because it is generated and has no fixed default.
    WorkerConfig defaults;
    defaults.node_id = config.node_id;
    EXPECT_EQ(config, defaults);
    EXPECT_EQ(config.node_id, read_text(home_ / ".gpu-quorvel-node-id"));
  }
}

TEST_F(ConfigTest, ControllerUrlsAreSplitTrimmedAndKeepOrderAndDuplicates) {
  struct Case {
    std::string value;
    std::vector<std::string> urls;
  };
  const std::vector<Case> cases = {
      {" , ,  wss://c:1  ,,", {"wss://c:1"}},
      {"wss://b:1,wss://a:1,wss://b:1", {"wss://b:1", "wss://a:1", "wss://b:1"}},
      // Unicode white space (no-break space, ideographic space, line separator) is trimmed.
      {"\u00a0wss://u:1\u3000,\u2028", {"wss://u:1"}},
      {"wss://x:1 y", {"wss://x:1 y"}},
      {",", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    set("VREL_CONTROLLER_URLS", c.value);
    EXPECT_EQ(read_worker_config().controller_urls, c.urls);
  }
}

TEST_F(ConfigTest, DiscoveryIsOffOnlyForExactFalseOrConfiguredUrls) {
  struct Case {
    std::optional<std::string> urls;
    std::optional<std::string> discovery;
    bool enabled;
  };
  // With DISCOVERY_ENABLED unset or empty, discovery is on exactly when no URL is configured. Any
  // other value decides alone: "false" turns it off, and everything else, even "0" or "FALSE",
  // turns it on despite configured URLs.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, true}, {"wss://a:1", std::nullopt, false},
      {"wss://a:1", "", false},     // empty counts as unset
      {" , ", std::nullopt, true},  // no URL survives the split
      {std::nullopt, "false", false},     {"wss://a:1", "false", false},
      {"wss://a:1", "true", true},        {"wss://a:1", "yes", true},
      {"wss://a:1", "False", true},       {"wss://a:1", "FALSE", true},
      {"wss://a:1", "0", true},           {"wss://a:1", " false", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.urls.value_or("<unset>") + " / " + c.discovery.value_or("<unset>"));
    ::unsetenv("VREL_CONTROLLER_URLS");
    ::unsetenv("DISCOVERY_ENABLED");
    // Both variables were unset just before, so a case without a value does not inherit the one
    // from the previous pass.
    if (c.urls) set("VREL_CONTROLLER_URLS", *c.urls);
    if (c.discovery) set("DISCOVERY_ENABLED", *c.discovery);
    EXPECT_EQ(read_worker_config().discovery_enabled, c.enabled);
  }
}

TEST_F(ConfigTest, NodeLabelsNeedOneObjectOfStrings) {
  using Labels = std::map<std::string, std::string>;
  struct Case {
    std::string value;
    Labels labels;
  };
  // Parsing is all or nothing: one value that is not a string, as in {"rack":"r1","slots":8},
  // discards "rack" too. White space around the object is accepted, but other trailing text or a
  // leading byte order mark is not. For a repeated key the last value wins.
  const std::vector<Case> cases = {
      {R"({"rack":"r1","role":"gpu"})", {{"rack", "r1"}, {"role", "gpu"}}},
      {" \n\t{\"b\":\"2\",\"a\":\"1\"}\r\n ", {{"a", "1"}, {"b", "2"}}},
      {R"({"a":"first","a":"second"})", {{"a", "second"}}},
      {R"({})", {}},
      {R"({"rack":"r1","slots":8})", {}},
      {R"({"rack":null})", {}},
      {R"(["rack","r1"])", {}},
      {R"("rack")", {}},
      {R"({"rack":"r1"} {"b":"c"})", {}},
      {R"({"rack":"r1"}x)", {}},
      {R"({"rack":"r1")", {}},
      {"\xEF\xBB\xBF{\"rack\":\"r1\"}", {}},
      {"not json", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    set("NODE_LABELS", c.value);
    EXPECT_EQ(read_worker_config().node_labels, c.labels);
  }
  // Keys are ordered by byte value, so upper case comes before lower case and UTF-8 last.
  set("NODE_LABELS", R"({"z":"1","Z":"2","\u00e9":"3","a":"4"})");
  std::vector<std::string> keys;
  // The loop's range is a member of a temporary WorkerConfig. Binding a reference to it keeps the
  // whole temporary alive until the loop ends.
  for (const auto& [k, v] : read_worker_config().node_labels) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Z", "a", "z", "\u00e9"}));
}

TEST_F(ConfigTest, PortsFallBackToTheirDefaultWhenTheyDoNotParse) {
  struct Case {
    std::string value;
    std::uint16_t port;
  };
  // One leading plus and leading zeros are accepted, so "000080" gives 80, and zero is a valid
  // result. White space, a minus sign (even in "-0"), other characters and values above 65535
  // select the default.
  const std::vector<Case> cases = {
      {"+8002", 8002},
      {"8002", 8002},
      {"0", 0},
      {"65535", 65535},
      {"000080", 80},
      {" 8002", 8001},
      {"8002 ", 8001},
      {"-1", 8001},
      {"-0", 8001},
      {"0x1F", 8001},
      {"1f", 8001},
      {"65536", 8001},
      {"99999999999999999999999", 8001},
      {"+", 8001},
      {"++1", 8001},
      {"1e3", 8001},
      {"８００２", 8001},  // full-width digits are not ASCII
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    set("VREL_WORKER_HEALTH_PORT", c.value);
    set("VREL_DISCOVERY_PORT", c.value);
    auto config = read_worker_config();
    EXPECT_EQ(config.health_port, c.port);
    // In this table 8001 means that the text was refused, so the discovery port is then expected
    // at its own default. This works as long as no accepted text has the value 8001.
    EXPECT_EQ(config.discovery_port, c.port == 8001 ? 48700 : c.port);
  }
}

// The listener settings the link and the handover share: a listener port is digits only, and
// the data gateway is off only for "off".
TEST_F(ConfigTest, ListenerPortsAreDigitsOnlyAndNotZero) {
  // Stricter than the worker ports above: "+9300" and "0" are refused here, while "+8002" and "0"
  // are accepted there. Leading zeros still pass.
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {"9300", 9300}, {"09300", 9300}, {"1", 1},         {"65535", 65535},     {"+9300", std::nullopt},
      {"0", std::nullopt}, {"", std::nullopt}, {" 9300", std::nullopt}, {"9300 ", std::nullopt},
      {"65536", std::nullopt}, {"-1", std::nullopt}, {"9e3", std::nullopt},
  };
  for (const auto& [text, port] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_listener_port(text), port);
    // The override belongs to one pass of the loop. VREL_DATA_PORT is not in kVariables, so the
    // fixture does not restore it.
    quorvel::testing::ScopedEnv data("VREL_DATA_PORT", text);
    // Text that the parser refuses, the empty string included, gives the default port 8300 instead
    // of an error.
    EXPECT_EQ(data_port(), port.value_or(8300));
  }
}

TEST_F(ConfigTest, TheDataGatewayIsOffOnlyForOffInAnyCase) {
  // The comparison ignores case but covers the whole text: " off", "of" and "offf" leave the
  // gateway on, as does a value that is not UTF-8.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, true}, {"off", false}, {"OFF", false}, {"oFf", false}, {"", true},    {"0", true},
      {"false", true},      {" off", true}, {"off ", true}, {"of", true},   {"offf", true}, {"\xff", true},
  };
  for (const auto& [value, enabled] : cases) {
    SCOPED_TRACE(value.value_or("(unset)"));
    quorvel::testing::ScopedEnv gateway("VREL_DATA_GATEWAY", value);
    EXPECT_EQ(data_gateway_enabled(), enabled);
  }
}

TEST_F(ConfigTest, EnvNonBlankRequiresTextBesidesWhiteSpaceButKeepsItUntrimmed) {
  set("NODE_DISPLAY_NAME", " \t\u3000");
  // The same blank value separates two readers: env_non_blank treats it as absent, while
  // env_non_empty returns it unchanged, since it does hold characters.
  EXPECT_EQ(env_non_blank("NODE_DISPLAY_NAME"), std::nullopt);
  EXPECT_EQ(env_non_empty("NODE_DISPLAY_NAME"), " \t\u3000");
  set("NODE_DISPLAY_NAME", " x ");
  EXPECT_EQ(env_non_blank("NODE_DISPLAY_NAME"), " x ");
  set("NODE_DISPLAY_NAME", "");
  // env_text is the one of the three that reports a variable set to the empty string as present.
  EXPECT_EQ(env_text("NODE_DISPLAY_NAME"), "");
  EXPECT_EQ(env_non_empty("NODE_DISPLAY_NAME"), std::nullopt);
}

TEST(Utf8Test, ValidationRejectsMalformedSequences) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The rejected rows are, in order: a two-byte sequence cut short, "/" in overlong two-byte and
  // three-byte form, the surrogate U+D800, U+110000 just past the last code point, a lone
  // continuation byte, and a four-byte sequence cut short.
  const std::vector<Case> cases = {
      {"plain", true},
      {"\u00e9\u3000\U0001F600", true},
      {"\xC3", false},
      {"\xC0\xAF", false},
      {"\xE0\x80\xAF", false},
      {"\xED\xA0\x80", false},
      {"\xF4\x90\x80\x80", false},
      {"\x80", false},
      {"\xF0\x9F\x98", false},
  };
  for (const auto& c : cases) {
    // PrintToString escapes the invalid bytes, which keeps the failure message readable.
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(base::is_valid_utf8(c.text), c.valid);
  }
  // Trimming works on whole code points at both ends and leaves the space between "a" and "b"
  // alone.
  EXPECT_EQ(base::trim_unicode_whitespace("\u0085\u00a0 a b\u2029\u205f"), "a b");
  EXPECT_EQ(base::trim_unicode_whitespace("\u00e9"), "\u00e9");      // a letter, not white space
  EXPECT_EQ(base::trim_unicode_whitespace("\u200b x"), "\u200b x");  // zero-width space is not
}

using quorvel::testing::CapturedLog;

TEST_F(ConfigTest, ListenerLimitFallsBackWithOneWarningNamingVariableDefaultAndCeiling) {
  struct Case {
    std::optional<std::string> value;
    std::size_t limit;
    bool warns;
  };
  // The ceiling is inclusive: 4096 is taken. A value above it is not clamped, so 4097 gives the
  // default 256 rather than 4096. The last row is 2^64, one more than a 64-bit size can hold.
  const std::vector<Case> cases = {
      {std::nullopt, 256, false},
      {"4096", 4096, false},
      {"+64", 64, false},
      {"1", 1, false},
      {"4097", 256, true},
      {"0", 256, true},
      {"-1", 256, true},
      {" 64", 256, true},
      {"64 ", 256, true},
      {"", 256, true},  // empty is invalid here, not unset
      {"18446744073709551616", 256, true},
  };
  // This variable is not in kVariables, so the fixture does not clear it. Each pass unsets it
  // first, and the test unsets it again after the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ::unsetenv("VREL_DATA_GATEWAY_MAX_CONNS");
    if (c.value) set("VREL_DATA_GATEWAY_MAX_CONNS", *c.value);
    // A new capture for each case lets the line count below apply to that one call.
    CapturedLog log;
    EXPECT_EQ(env_listener_limit("VREL_DATA_GATEWAY_MAX_CONNS", 256, 4096), c.limit);
    // ASSERT stops the test here when the count is wrong, so lines[0] below is not read from an
    // empty list.
    ASSERT_EQ(log.lines.size(), c.warns ? 1u : 0u);
    if (c.warns) {
      // Exactly these three fields: the rejected text is not logged.
      EXPECT_TRUE(log.lines[0].ends_with(
          ": invalid listener connection limit; using default "
          "variable=VREL_DATA_GATEWAY_MAX_CONNS default=256 ceiling=4096"))
          << log.lines[0];
    }
  }
  ::unsetenv("VREL_DATA_GATEWAY_MAX_CONNS");
  // parse_listener_limit takes the text directly, with no environment involved, and follows the
  // same rule: 1024 equals the ceiling and passes, 1025 gives the default 64.
  EXPECT_EQ(parse_listener_limit("VREL_MODEL_TRANSFER_MAX_CONNS", "1024", 64, 1024), 1024u);
  EXPECT_EQ(parse_listener_limit("VREL_MODEL_TRANSFER_MAX_CONNS", "1025", 64, 1024), 64u);
}

TEST_F(ConfigTest, NodeIdFileFollowsHome) {
  EXPECT_EQ(node_id_file_path(), home_ / ".gpu-quorvel-node-id");
  set("HOME", "");
  // An empty HOME is used as it stands, which puts the file in the root folder. An unset HOME or
  // one that is not UTF-8 gives /tmp. The path follows HOME at each call, so it is not cached.
  EXPECT_EQ(node_id_file_path(), fs::path("/.gpu-quorvel-node-id"));
  ::unsetenv("HOME");
  EXPECT_EQ(node_id_file_path(), fs::path("/tmp/.gpu-quorvel-node-id"));
  set("HOME", "\xff");
  EXPECT_EQ(node_id_file_path(), fs::path("/tmp/.gpu-quorvel-node-id"));
}

TEST_F(ConfigTest, NodeIdIsKeptAcrossStartsAndReadTrimmed) {
  auto first = read_worker_config().node_id;
  auto file = home_ / ".gpu-quorvel-node-id";
  EXPECT_EQ(read_text(file), first);  // no line end
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: the owner may write,
  // everyone may read.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The second call finds the file that the first one wrote, which is what keeps the id stable
  // across restarts.
  EXPECT_EQ(read_worker_config().node_id, first);

  write_text(file, "  node-7\n");
  EXPECT_EQ(read_worker_config().node_id, "node-7");
  EXPECT_EQ(read_text(file), "  node-7\n");  // a good file is not rewritten
}

TEST_F(ConfigTest, UntrustedOrUnusableNodeIdFilesAreReplacedByAFreshId) {
  auto file = home_ / ".gpu-quorvel-node-id";
  auto elsewhere = home_ / "elsewhere";
  // Each prepare function puts the node-id path into one bad state. The functions capture the two
  // paths by reference, so they must run within this test.
  struct Case {
    std::string name;
    std::function<void()> prepare;
  };
  std::vector<Case> cases = {
      {"empty", [&] { write_text(file, ""); }},
      {"blank", [&] { write_text(file, " \n\t "); }},
      {"not UTF-8", [&] { write_text(file, "\xff\xfe"); }},
      {"symbolic link",
       [&] {
         // The link's target holds text that would pass as an id, so following the link would show
         // up as "planted-id" in the result.
         write_text(elsewhere, "planted-id");
         fs::create_symlink(elsewhere, file);
       }},
  };
  if (::geteuid() == 0) {  // only root can give a file away
    cases.push_back({"owned by another user", [&] {
                       write_text(file, "foreign-id");
                       // ASSERT inside a lambda returns from the lambda alone. The failure is
                       // recorded, but the loop below carries on with this case.
                       ASSERT_EQ(::chown(file.c_str(), 4242, 4242), 0);
                     }});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a link deletes the link and not its target, and removing an absent path is no
    // error. Both paths must be gone first, because create_symlink throws if its path exists.
    fs::remove(file);
    fs::remove(elsewhere);
    c.prepare();
    auto id = read_worker_config().node_id;
    EXPECT_TRUE(looks_like_uuid_v4(id)) << id;
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(read_text(file), id);
    if (c.name == "symbolic link") {
      // The link must be replaced by a regular file. Writing through it would have overwritten
      // this target with the new id.
      EXPECT_EQ(read_text(elsewhere), "planted-id");
    }
  }
}

TEST_F(ConfigTest, UnwritableNodeIdFileStillGivesAnIdForThisRun) {
  set("HOME", (home_ / "missing" / "folder").string());
  // The folder in HOME does not exist and is not created, so the id cannot be stored and each call
  // makes a new one.
  auto first = read_worker_config().node_id;
  auto second = read_worker_config().node_id;
  EXPECT_TRUE(looks_like_uuid_v4(first));
  EXPECT_TRUE(looks_like_uuid_v4(second));
  EXPECT_NE(first, second);  // nothing could be kept
}

}  // namespace
}  // namespace quorvel::core
