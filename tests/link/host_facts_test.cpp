// Host facts from files of our own, the UTF-16 bound, the node label rule, the forwarded-host
// allow-list and the GPU index list of an engine container's label.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "link/host_facts.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::link {
namespace {

using testing::ScopedEnv;

void write(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path) << text;
}

// The four source paths point into a fresh temporary folder that starts empty, so a source counts
// as missing until a test writes its file. The two ScopedEnv members take the host name variables
// out of play, otherwise the machine's own values could win over the files.
class HostFactsTest : public ::testing::Test {
 protected:
  HostFactsTest() {
    sources.hostname_file = dir / "hostname";
    sources.osrelease_file = dir / "osrelease";
    sources.cpuinfo_file = dir / "cpuinfo";
    sources.meminfo_file = dir / "meminfo";
    // A fixed count keeps the expectations independent of the CPUs of the machine that runs the
    // tests.
    sources.logical_cpus = 8;
  }
  testing::TempDir dir;
  HostFactSources sources;
  ScopedEnv host_hostname{"HOST_HOSTNAME", nullptr};
  ScopedEnv hostname{"HOSTNAME", nullptr};
};

TEST_F(HostFactsTest, ReadsEverySource) {
  write(dir / "hostname", "node-a\n");
  // The leading blank and the newline must both go, because the text is joined to "Linux " in the
  // expected os.
  write(dir / "osrelease", " 6.1.0-18-amd64\n");
  // The first model name wins, with its blanks trimmed. Processors 0 and 2 share the pair (0,0),
  // so four entries make three physical cores.
  write(dir / "cpuinfo",
        "processor\t: 0\nmodel name\t:  Test CPU @ 3.0GHz \nphysical id\t: 0\ncore id\t: 0\n\n"
        "processor\t: 1\nmodel name\t: Other\nphysical id\t: 0\ncore id\t: 1\n\n"
        "processor\t: 2\nphysical id\t: 0\ncore id\t: 0\n\n"
        "processor\t: 3\nphysical id\t: 1\ncore id\t: 0\n");
  // Dividing kB by 1048576 gives 16 total, 1 free and 4 available. The test expects 4 as free and
  // 16 - 4 = 12 as used, so MemAvailable is preferred over MemFree.
  write(dir / "meminfo", "MemTotal:       16777216 kB\nMemFree:         1048576 kB\nMemAvailable:    4194304 kB\n");
  const HostFacts facts = collect_host_facts("nvidia", "550.54", sources);
  EXPECT_EQ(facts.hostname, "node-a");
  EXPECT_EQ(facts.os, "Linux 6.1.0-18-amd64");
  EXPECT_EQ(facts.arch, "x86_64");
  EXPECT_EQ(facts.cpu_model, "Test CPU @ 3.0GHz");
  EXPECT_EQ(facts.cpu_cores_physical, 3u);  // (0,0), (0,1), (1,0)
  EXPECT_EQ(facts.cpu_cores_logical, 8u);
  EXPECT_DOUBLE_EQ(facts.ram_total_gb, 16.0);
  EXPECT_DOUBLE_EQ(facts.ram_used_gb, 12.0);
  EXPECT_DOUBLE_EQ(facts.ram_free_gb, 4.0);
  EXPECT_EQ(facts.gpu_vendor, "nvidia");
  EXPECT_EQ(facts.gpu_driver, "550.54");

  const auto value = host_facts_to_value(facts);
  std::vector<std::string> keys;
  for (const auto& [key, _] : value.items()) keys.push_back(key);
  // Comparing vectors checks the order of the keys as well as their names. A container sorted by
  // key would put "arch" first and fail here.
  EXPECT_EQ(keys, (std::vector<std::string>{"hostname", "os", "arch", "cpu_model", "cpu_cores_physical",
                                            "cpu_cores_logical", "ram_total_gb", "ram_used_gb", "ram_free_gb",
                                            "gpu_vendor", "gpu_driver"}));
}

TEST_F(HostFactsTest, FallsBackWhenSourcesAreMissing) {
  // No files at all: hostname "unknown", os "Linux", physical = logical, memory 0.
  const HostFacts facts = collect_host_facts(std::nullopt, std::nullopt, sources);
  EXPECT_EQ(facts.hostname, "unknown");
  EXPECT_EQ(facts.os, "Linux");
  EXPECT_EQ(facts.cpu_model, "");
  EXPECT_EQ(facts.cpu_cores_physical, 8u);
  EXPECT_EQ(facts.ram_total_gb, 0.0);
  EXPECT_FALSE(facts.gpu_vendor);
  EXPECT_FALSE(facts.gpu_driver);
  // An absent fact is left out of the value altogether, not written as null.
  EXPECT_FALSE(host_facts_to_value(facts).contains("gpu_vendor"));
}

// The order is HOST_HOSTNAME, then the hostname file, then HOSTNAME. Each inner scope ends its
// override before the next case begins.
TEST_F(HostFactsTest, HostNameCandidatesInOrder) {
  write(dir / "hostname", "from-proc\n");
  {
    ScopedEnv env("HOST_HOSTNAME", "  from-env  ");
    EXPECT_EQ(collect_host_facts({}, {}, sources).hostname, "from-env");
  }
  {
    // A value of blanks counts as absent, so the search moves on to the file.
    ScopedEnv env("HOST_HOSTNAME", "   ");
    EXPECT_EQ(collect_host_facts({}, {}, sources).hostname, "from-proc");
  }
  // A file holding nothing but whitespace is passed over in the same way, which leaves HOSTNAME as
  // the next candidate.
  write(dir / "hostname", " \n");
  ScopedEnv env("HOSTNAME", "from-hostname-var");
  EXPECT_EQ(collect_host_facts({}, {}, sources).hostname, "from-hostname-var");
}

// The two facts are not symmetrical: a driver version is kept without a vendor, but a vendor
// without a driver version is dropped.
TEST_F(HostFactsTest, GpuFactsNeedADriverVersion) {
  const HostFacts driver_only = collect_host_facts(std::nullopt, "550.54", sources);
  EXPECT_FALSE(driver_only.gpu_vendor);
  EXPECT_EQ(driver_only.gpu_driver, "550.54");
  const HostFacts vendor_only = collect_host_facts("nvidia", std::nullopt, sources);
  EXPECT_FALSE(vendor_only.gpu_vendor);
  EXPECT_FALSE(vendor_only.gpu_driver);
}

TEST_F(HostFactsTest, FreeMemoryIsMemFreeWithoutMemAvailable) {
  // 2097152 kB is 2 GB and 524288 kB is 0.5 GB, so used memory is 2 - 0.5 = 1.5.
  write(dir / "meminfo", "MemTotal: 2097152 kB\nMemFree: 524288 kB\n");
  const HostFacts facts = collect_host_facts({}, {}, sources);
  EXPECT_DOUBLE_EQ(facts.ram_free_gb, 0.5);
  EXPECT_DOUBLE_EQ(facts.ram_used_gb, 1.5);
}

TEST(Utf16, CutsOnWholeCharacters) {
  const std::string ascii(300, 'a');
  EXPECT_EQ(truncate_utf16(ascii, 253), std::string(253, 'a'));
  std::string astral;
  for (int i = 0; i < 200; ++i) astral += "\xF0\x9F\x98\x80";  // U+1F600, two code units
  // 126 pairs take 252 units. One more would need 254, so the result stops one unit short of the
  // limit and no pair is split.
  EXPECT_EQ(utf16_length(truncate_utf16(astral, 253)), 252u);
  EXPECT_EQ(truncate_utf16(astral, 253).size(), 126u * 4);
  // 252 ASCII units then a surrogate pair: the pair does not fit in 253.
  std::string edge(252, 'b');
  edge.append("\xF0\x9F\x98\x80");
  EXPECT_EQ(truncate_utf16(edge, 253), std::string(252, 'b'));
  // The limit counts UTF-16 units, not bytes: the result has two units but three bytes.
  EXPECT_EQ(truncate_utf16("h\xC3\xA9llo", 2), "h\xC3\xA9");  // é is one unit
}

TEST(NodeLabels, SkipsBadKeysAndKeepsThirtyTwo) {
  // The map is sorted by key, and that order decides which labels fill the 32 places.
  std::map<std::string, std::string> labels;
  labels[""] = "empty key";
  labels["!" + std::string(63, 'k')] = "64 units: skipped";  // sorts before the letters
  labels["#" + std::string(62, 'k')] = "63 units: kept";
  // Zero padding makes the text order match the number order, so label00 to label39 are visited in
  // sequence.
  for (int i = 0; i < 40; ++i) labels[fmt::format("label{:02}", i)] = std::string(254, 'v');
  const auto out = filter_node_labels(labels);
  ASSERT_EQ(out.size(), 32u);
  EXPECT_TRUE(out.contains("#" + std::string(62, 'k')));
  EXPECT_FALSE(out.contains(""));
  EXPECT_FALSE(out.contains("!" + std::string(63, 'k')));
  // The "#" key takes one place and label00 to label30 take the other 31. If skipped keys used up
  // places, label30 would be missing.
  EXPECT_TRUE(out.contains("label30"));
  EXPECT_FALSE(out.contains("label31"));
  // A value that is too long is cut from 254 to 253 units, whereas a key that is too long drops
  // its label.
  EXPECT_EQ(out.at("label00").size(), 253u);
}

TEST(ForwardHosts, ParsesEveryPieceShape) {
  const auto entries = parse_forward_host_entries(
      "Engine.Local:8080, ,[FE80::1]:9000,[::1],fe80::2,host:99999,[::2]:bad,plain,a:b:c,x:+81,,ÄRGER:1");
  // Entries keep the order of the input, with hosts in lower case, beyond ASCII too, and brackets
  // removed. Without brackets, a piece with several colons is a host as a whole: "fe80::2" does
  // not become port 2.
  const std::vector<docker::ForwardHostEntry> expected = {
      {"engine.local", 8080}, {"fe80::1", 9000},       {"::1", std::nullopt},  {"fe80::2", std::nullopt},
      {"host:99999", std::nullopt},  // a port that does not read stays part of the host
      // "[::2]:bad" is skipped: without its port the entry would allow every port.
      {"plain", std::nullopt},  {"a:b:c", std::nullopt}, {"x", 81},
      {"\xC3\xA4rger", 1},
  };
  EXPECT_EQ(entries, expected);
  EXPECT_TRUE(parse_forward_host_entries("").empty());
  EXPECT_TRUE(parse_forward_host_entries(" , ,").empty());
}

TEST(GpuIndexList, ReadsPlainNumbersOnly) {
  EXPECT_EQ(parse_gpu_index_list("0,1,,3"), (std::vector<std::uint32_t>{0, 1, 3}));
  EXPECT_EQ(parse_gpu_index_list(""), std::vector<std::uint32_t>{});
  // This is the largest value that fits in 32 bits; one more, below, is refused instead of
  // wrapping to 0.
  EXPECT_EQ(parse_gpu_index_list("4294967295"), std::vector<std::uint32_t>{4294967295u});
  // One bad piece fails the whole list, even when the pieces before it are valid. An empty piece,
  // as in the first case, is merely skipped.
  EXPECT_FALSE(parse_gpu_index_list("0, 1"));
  EXPECT_FALSE(parse_gpu_index_list("4294967296"));
  EXPECT_FALSE(parse_gpu_index_list("-1"));
  EXPECT_FALSE(parse_gpu_index_list("1,x"));
}

}  // namespace
}  // namespace quorvel::link
