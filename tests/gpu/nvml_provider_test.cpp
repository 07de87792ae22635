// The NVML GPU provider against the full fake NVML: inventory, samples, details, health,
// throttle, thermals, clock/power state, PCIe link, compute processes and the writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fakes/nvml/fake_nvml_env.hpp"
#include "gpu/nvml/nvml_library.hpp"
#include "gpu/nvml/nvml_provider.hpp"
#include "gpu/nvml/records_json.hpp"

namespace quorvel::gpu {
namespace {

namespace fake = testing::fake_nvml;
using nlohmann::json;

// Set during static initialisation, so that providers built in the tests load the full fake.
const bool kProviderOnFakePath = fake::run_with_library_path(fake::full_dir());

constexpr const char* kUuid0 = "GPU-00000000-1111-2222-3333-444444444444";
constexpr const char* kUuid1 = "GPU-11111111-1111-2222-3333-444444444444";
// NVLink peers are found by comparing a link's remote bus id with those of the listed GPUs, so
// these two strings are what ties GPU 0 and GPU 1 together.
constexpr const char* kBus0 = "00000000:3B:00.0";
constexpr const char* kBus1 = "00000000:86:00.0";

// A fully described GPU; tests change what they need.
json full_gpu(const char* uuid, const char* bus_id, const char* peer_bus_id) {
  // Readings that could be mistaken for one another have different values: enforced limit 700000
  // against management limit 650000, SM clock 1740 against graphics 1755, SM maximum 1985 against
  // graphics 1980. A query of the wrong kind therefore changes an expected number. Keep them
  // distinct when editing.
  return {
      {"name", "Fake H100 80GB"},
      {"uuid", uuid},
      {"bus_id", bus_id},
      {"serial", "1320523012345"},
      {"memory_mib", {{"total", 81559}, {"used", 1024}, {"free", 80535}}},
      {"utilization", {{"gpu", 57}, {"memory", 21}}},
      {"temperature", 61},
      {"power_usage_mw", 251234},
      {"enforced_limit_mw", 700000},
      {"management_limit_mw", 650000},
      {"limit_constraints_mw", {100000, 299950}},
      {"clocks", {{"graphics", 1755}, {"sm", 1740}, {"mem", 2619}}},
      {"max_clocks", {{"graphics", 1980}, {"sm", 1985}, {"mem", 2620}}},
      {"compute_capability", {9, 0}},
      {"fan_speed", 40},
      {"pcie", {{"gen", 4}, {"width", 16}, {"max_gen", 5}, {"max_width", 16}, {"replay_counter", 3}}},
      // Three active links to the peer, one back to itself, one inactive, then a state that ends the walk.
      {"nvlinks",
       {{{"state", 1}, {"remote_bus_id", peer_bus_id}},
        {{"state", 0}},
        {{"state", 1}, {"remote_bus_id", peer_bus_id}},
        {{"state", 1}, {"remote_bus_id", bus_id}},
        {{"state", 1}, {"remote_bus_id", peer_bus_id}},
        {{"state", 1}, {"remote_result", 3}},
        {{"state", 7}},
        {{"state", 1}, {"remote_bus_id", "00000000:99:00.0"}}}},
      {"throttle_reasons", 0x104},
      {"ecc", {{"corrected", 12}, {"uncorrected", 1}}},
      {"retired_pages", {{"single_bit", 2}, {"double_bit", 1}, {"pending", 1}}},
  };
}

// Returns a new value on each call, so a test can alter its copy without affecting others. Each
// GPU names the other as its link peer, which makes the expected peer lists symmetric.
json two_gpus() {
  return {{"driver_version", "550.54.15"},
          {"gpus", {full_gpu(kUuid0, kBus0, kBus1), full_gpu(kUuid1, kBus1, kBus0)}}};
}

std::string text_of(std::int32_t code) { return nvml::nvml_error_text(code); }

TEST(NvmlProvider, CountsGpusAndReadsTheDriverVersion) {
  json description = two_gpus();
  fake::FakeNvml fake(description);
  NvmlGpuProvider provider;
  ASSERT_FALSE(provider.init_error()) << *provider.init_error();
  EXPECT_EQ(provider.provider_name(), "nvidia");
  EXPECT_EQ(provider.count_gpus(), (core::GpuCount{2, std::nullopt}));
  EXPECT_EQ(provider.read_driver_version(), "550.54.15");

  // Editing the description does not change a fake already built from it. A new fake has to come
  // first and a new provider second, because the description is read at initialisation.
  description["returns"] = {{"nvmlDeviceGetCount_v2", 9}, {"nvmlSystemGetDriverVersion", 3}};
  fake::FakeNvml failing(description);
  NvmlGpuProvider second;
  // A failed count gives 0 together with an error, which is what separates it from a node that
  // really has no GPUs.
  EXPECT_EQ(second.count_gpus(), (core::GpuCount{0, "NVML device_count failed: NVIDIA driver is not loaded"}));
  EXPECT_EQ(second.read_driver_version(), std::nullopt);
}

TEST(NvmlProvider, FailedInitialisationIsReportedByEveryOperation) {
  json description = two_gpus();
  // Here the library loads but its start returns 9. The provider is still constructed, keeps the
  // failure as text, and answers later calls from that text.
  description["returns"] = {{"nvmlInit_v2", 9}};
  fake::FakeNvml fake(description);
  NvmlGpuProvider provider;
  const std::string expected = "NVML init failed: NVIDIA driver is not loaded";
  ASSERT_EQ(provider.init_error(), expected);
  EXPECT_EQ(provider.provider_name(), "nvidia");
  EXPECT_EQ(provider.count_gpus().gpu_error, expected);
  EXPECT_EQ(provider.sample_gpus().error(), expected);
  EXPECT_EQ(provider.list_gpu_inventory().error(), expected);
  EXPECT_EQ(provider.describe_gpus().error(), expected);
  EXPECT_EQ(provider.read_throttle_state({0}).error(), expected);
  EXPECT_EQ(provider.read_gpu_health({0}).error(), expected);
  EXPECT_EQ(provider.list_compute_processes(kUuid0).error(), expected);
  EXPECT_EQ(provider.sample_gpu_thermals(kUuid0).error(), expected);
  EXPECT_EQ(provider.set_persistence_mode(0, true).error(), expected);
  EXPECT_EQ(provider.set_locked_clocks(0, 1, 2).error(), expected);
  EXPECT_EQ(provider.reset_locked_clocks(0).error(), expected);
  EXPECT_EQ(provider.set_power_limit(0, 300).error(), expected);
  // These three return an optional, so the reason is lost and a caller has to ask init_error() for
  // it.
  EXPECT_EQ(provider.read_driver_version(), std::nullopt);
  EXPECT_EQ(provider.read_clock_power_state(0), std::nullopt);
  EXPECT_EQ(provider.read_pcie_link(0), std::nullopt);
}

TEST(NvmlProvider, ProviderWithoutNvmlUsesTheGateTexts) {
  // The explicit empty optional selects the constructor that takes an error text. Plain empty
  // braces would select the default constructor, which tries to start NVML.
  const NvmlGpuProvider unavailable{std::optional<std::string>{}};
  EXPECT_EQ(unavailable.count_gpus().gpu_error, "NVML unavailable");
  EXPECT_EQ(unavailable.sample_gpus().error(), "NVML unavailable");
  EXPECT_EQ(unavailable.set_power_limit(0, 1).error(), "NVML unavailable");
  const NvmlGpuProvider failed{std::optional<std::string>{"NVML init failed: x"}};
  // The list of indices is empty, yet the call fails: the check for a working NVML comes before
  // the list is looked at. With NVML running, an empty list succeeds with an empty result.
  EXPECT_EQ(failed.read_gpu_health({}).error(), "NVML init failed: x");
}

TEST(NvmlProvider, SamplesEveryGpuInIndexOrder) {
  json description = two_gpus();
  description["gpus"][1].erase("name");
  // Both failures are confined to GPU 1 and neither fails the list. The power limit has a second
  // source, 650000 mW or 650.0 W, while the clock has none and becomes absent.
  description["gpus"][1]["returns"] = {{"nvmlDeviceGetEnforcedPowerLimit", 3}, {"nvmlDeviceGetClockInfo", 3}};
  fake::FakeNvml fake(description);
  NvmlGpuProvider provider;
  auto samples = provider.sample_gpus();
  ASSERT_TRUE(samples) << samples.error();
  ASSERT_EQ(samples->size(), 2u);

  const core::GpuSample& first = (*samples)[0];
  EXPECT_EQ(first.index, 0u);
  EXPECT_EQ(first.name, "Fake H100 80GB");
  EXPECT_EQ(first.vram_total, 81559u);
  EXPECT_EQ(first.vram_used, 1024u);
  EXPECT_EQ(first.vram_free, 80535u);
  EXPECT_FALSE(first.ours);
  EXPECT_EQ(first.utilization, 57);
  EXPECT_EQ(first.utilization_memory, 21);
  EXPECT_EQ(first.temperature, 61);
  // Samples keep the full milliwatt precision, 251234 mW giving 251.234 W. The details of the same
  // GPU round it to 251.2.
  EXPECT_DOUBLE_EQ(first.power_draw, 251.234);
  EXPECT_DOUBLE_EQ(first.power_limit, 700.0);
  EXPECT_EQ(first.clock_sm_mhz, 1740u);
  // The fake GPU does have throttle bits set, 0x104, but a sample does not carry them. They are
  // obtained through read_throttle_state.
  EXPECT_FALSE(first.throttle_reasons);
  EXPECT_FALSE(first.throttle_at);

  const core::GpuSample& second = (*samples)[1];
  EXPECT_EQ(second.index, 1u);
  EXPECT_EQ(second.name, "NVIDIA GPU");
  EXPECT_DOUBLE_EQ(second.power_limit, 650.0) << "the management limit stands in for the enforced one";
  EXPECT_EQ(second.clock_sm_mhz, std::nullopt);

  const auto written = gpu_sample_json(first);
  std::vector<std::string> keys;
  // The expected order is not alphabetical, so it holds only while the writer keeps insertion
  // order. The absent throttle fields are left out altogether, not written as null.
  for (const auto& [key, value] : written.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"index", "name", "vram_total", "vram_used", "ours", "vram_free",
                                            "utilization", "utilization_memory", "temperature", "power_draw",
                                            "power_limit", "clock_sm_mhz"}));
}

// A failing count, handle or required reading of one GPU fails the whole operation; the
// other per-GPU values only degrade.
TEST(NvmlProvider, OneFailingGpuFailsTheWholeList) {
  // The two flags are separate because the operations need different readings: samples fail on
  // more functions than the inventory and the details do.
  struct Case {
    const char* function;
    int code;
    bool sample_fails;
    bool inventory_and_details_fail;
  };
  // The handle and the memory query are required by all three operations. Utilisation, temperature
  // and power are required only by samples. Name, bus id and UUID are required by none, so their
  // failure leaves a list of the normal length.
  const Case cases[] = {
      {"nvmlDeviceGetHandleByIndex_v2", 15, true, true},
      {"nvmlDeviceGetMemoryInfo_v2", 3, true, true},
      {"nvmlDeviceGetUtilizationRates", 999, true, false},
      {"nvmlDeviceGetTemperature", 19, true, false},
      {"nvmlDeviceGetPowerUsage", 17, true, false},
      {"nvmlDeviceGetName", 3, false, false},
      {"nvmlDeviceGetPciInfo_v3", 3, false, false},
      {"nvmlDeviceGetUUID", 3, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    // Built anew for each row, so an override from one case cannot reach the next.
    json description = two_gpus();
    // The failure is placed on the second GPU, so the first has already been readable when it
    // occurs. The result must still be an error and not a list of one.
    description["gpus"][1]["returns"] = {{c.function, c.code}};
    fake::FakeNvml fake(description);
    NvmlGpuProvider provider;
    auto samples = provider.sample_gpus();
    auto inventory = provider.list_gpu_inventory();
    auto details = provider.describe_gpus();
    if (c.sample_fails) {
      ASSERT_FALSE(samples);
      EXPECT_EQ(samples.error(), text_of(c.code));
    } else {
      ASSERT_TRUE(samples) << samples.error();
      EXPECT_EQ(samples->size(), 2u);
    }
    if (c.inventory_and_details_fail) {
      ASSERT_FALSE(inventory);
      EXPECT_EQ(inventory.error(), text_of(c.code));
      ASSERT_FALSE(details);
      EXPECT_EQ(details.error(), text_of(c.code));
    } else {
      ASSERT_TRUE(inventory) << inventory.error();
      EXPECT_EQ(inventory->size(), 2u);
      ASSERT_TRUE(details) << details.error();
      EXPECT_EQ(details->size(), 2u);
    }
  }
}

TEST(NvmlProvider, SampleNeedsOneOfThePowerLimits) {
  json description = two_gpus();
  description["gpus"][0]["returns"] = {{"nvmlDeviceGetEnforcedPowerLimit", 3}, {"nvmlDeviceGetPowerManagementLimit", 4}};
  fake::FakeNvml fake(description);
  NvmlGpuProvider provider;
  // The enforced limit fails with 3 and the management limit with 4. The error returned is that of
  // the last source tried, hence the permission text.
  EXPECT_EQ(provider.sample_gpus().error(), text_of(nvml::kErrorNoPermission));
}

TEST(NvmlProvider, NodeWithoutGpusGivesEmptyLists) {
  fake::FakeNvml fake(json{{"gpus", json::array()}});
  NvmlGpuProvider provider;
  // No GPUs is a success: the count is 0 with no error and the lists are empty. Callers can tell
  // this from a failure only by the error.
  EXPECT_EQ(provider.count_gpus(), (core::GpuCount{0, std::nullopt}));
  EXPECT_EQ(provider.sample_gpus().value(), std::vector<core::GpuSample>{});
  EXPECT_EQ(provider.list_gpu_inventory().value(), std::vector<core::GpuInventoryEntry>{});
  EXPECT_EQ(provider.describe_gpus().value(), std::vector<core::GpuDetails>{});
}

TEST(NvmlProvider, InventoryListsPhysicalAndMigDevices) {
  json description = two_gpus();
  description["gpus"][1]["limit_constraints_mw"] = {100000, 400000};
  // This entry has no bus id, links, clocks or compute capability, so it also shows what each
  // inventory field becomes when its reading is unavailable.
  json mig = {{"name", "Fake H100 MIG 1g.10gb"},
              {"uuid", "MIG-99999999-1111-2222-3333-444444444444"},
              {"memory_mib", {{"total", 9728}, {"used", 0}, {"free", 9728}}},
              {"mig_parent", 0}};
  description["gpus"].push_back(mig);
  fake::FakeNvml fake(description);
  NvmlGpuProvider provider;
  auto inventory = provider.list_gpu_inventory();
  ASSERT_TRUE(inventory) << inventory.error();
  ASSERT_EQ(inventory->size(), 3u);

  const core::GpuInventoryEntry& first = (*inventory)[0];
  EXPECT_EQ(first.index, 0u);
  EXPECT_EQ(first.name, "Fake H100 80GB");
  EXPECT_EQ(first.pci_bus_id, kBus0);
  EXPECT_EQ(first.gpu_uuid, kUuid0);
  EXPECT_EQ(first.gpu_uuid_kind, "physical");
  EXPECT_EQ(first.parent_gpu_uuid, std::nullopt);
  // This is the measured size, 81559 / 1024 = 79.65, cut to one decimal as 79.6. The details
  // report a nominal 80 for the same card.
  EXPECT_DOUBLE_EQ(first.vram_gb, 79.6);
  // Peers are a set of other GPUs, not a list of links: repeated links to GPU 1 collapse into one
  // entry and the link to the GPU itself is dropped.
  EXPECT_EQ(first.nvlink_peers, std::vector<std::uint32_t>{1}) << "three links to GPU 1, one to itself";
  EXPECT_EQ(first.vendor, "nvidia");
  EXPECT_EQ(first.compute_capability, "9.0");
  EXPECT_EQ(first.clock_max_mhz, 1985u);
  EXPECT_EQ(first.power_max_limit_w, 300.0) << "299950 mW rounds half away from zero";
  EXPECT_EQ((*inventory)[1].power_max_limit_w, 400.0);
  EXPECT_EQ((*inventory)[1].nvlink_peers, std::vector<std::uint32_t>{0});

  const core::GpuInventoryEntry& instance = (*inventory)[2];
  EXPECT_EQ(instance.gpu_uuid_kind, "mig");
  EXPECT_EQ(instance.parent_gpu_uuid, kUuid0);
  EXPECT_DOUBLE_EQ(instance.vram_gb, 9.5);
  EXPECT_EQ(instance.nvlink_peers, std::vector<std::uint32_t>{}) << "no NVLink support: empty, not absent";
  EXPECT_EQ(instance.pci_bus_id, std::nullopt);
  EXPECT_EQ(instance.compute_capability, std::nullopt);

  EXPECT_EQ(gpu_inventory_entry_json(first).dump(),
            R"({"index":0,"name":"Fake H100 80GB","pci_bus_id":"00000000:3B:00.0",)"
            R"("gpu_uuid":"GPU-00000000-1111-2222-3333-444444444444","gpu_uuid_kind":"physical",)"
            R"("parent_gpu_uuid":null,"vram_gb":79.6,"nvlink_peers":[1],"vendor":"nvidia",)"
            R"("compute_capability":"9.0","clock_max_mhz":1985,"power_max_limit_w":300.0})");
  // Absent values are written in two ways. compute_capability stays as null, as parent_gpu_uuid
  // does for a physical GPU, while pci_bus_id, clock_max_mhz and power_max_limit_w disappear from
  // the object. Readers of this JSON depend on which is which.
  EXPECT_EQ(gpu_inventory_entry_json(instance).dump(),
            R"({"index":2,"name":"Fake H100 MIG 1g.10gb","gpu_uuid":"MIG-99999999-1111-2222-3333-444444444444",)"
            R"("gpu_uuid_kind":"mig","parent_gpu_uuid":"GPU-00000000-1111-2222-3333-444444444444",)"
            R"("vram_gb":9.5,"nvlink_peers":[],"vendor":"nvidia","compute_capability":null})");
}

TEST(NvmlProvider, MigDeviceWhoseParentCannotBeNamed) {
  json description = two_gpus();
  description["gpus"].push_back(
      {{"uuid", "MIG-1"}, {"memory_mib", {{"total", 1}}}, {"mig_parent", 0}});
  // The kind and the parent come from separate queries. Only the step from the MIG device to its
  // parent fails here, so the entry remains "mig" with no parent and the inventory as a whole
  // still succeeds.
  description["gpus"][2]["returns"] = {{"nvmlDeviceGetDeviceHandleFromMigDeviceHandle", 3}};
  fake::FakeNvml fake(description);
  NvmlGpuProvider provider;
  auto inventory = provider.list_gpu_inventory();
  ASSERT_TRUE(inventory) << inventory.error();
  EXPECT_EQ((*inventory)[2].gpu_uuid_kind, "mig");
  EXPECT_EQ((*inventory)[2].parent_gpu_uuid, std::nullopt);
  EXPECT_EQ((*inventory)[2].name, "NVIDIA GPU");
}

TEST(NvmlProvider, DescribesEveryGpu) {
  json description = two_gpus();
  // Memory is the one reading that details cannot do without, so this is the smallest description
  // that still yields an entry.
  json bare = {{"memory_mib", {{"total", 24576}, {"used", 0}, {"free", 24576}}}};
  description["gpus"].push_back(bare);
  fake::FakeNvml fake(description);
  NvmlGpuProvider provider;
  auto all = provider.describe_gpus();
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 3u);

  const core::GpuDetails& first = (*all)[0];
  EXPECT_EQ(first.name, "Fake H100 80GB");
  EXPECT_EQ(first.pci_bus_id, kBus0);
  EXPECT_EQ(first.serial, "1320523012345");
  EXPECT_EQ(first.vram_total, 81559u);
  // The nominal size is used here: 81559 MiB is 79.65 GiB and is reported as 80.
  EXPECT_DOUBLE_EQ(first.vram_physical_gb, 80);
  EXPECT_EQ(first.utilization, 57u);
  EXPECT_EQ(first.temperature, 61u);
  EXPECT_DOUBLE_EQ(first.power_draw, 251.2);
  EXPECT_DOUBLE_EQ(first.power_limit, 700.0);
  // The constraints are a pair of minimum and maximum, {100000, 299950} mW. They become 100.0 and,
  // after rounding 299.95, 300.0.
  EXPECT_DOUBLE_EQ(first.power_max_limit, 300.0);
  EXPECT_DOUBLE_EQ(first.power_min_limit, 100.0);
  EXPECT_EQ(first.clock_graphics_mhz, 1755u);
  EXPECT_EQ(first.clock_graphics_max_mhz, 1980u);
  EXPECT_EQ(first.clock_memory_mhz, 2619u);
  EXPECT_EQ(first.clock_memory_max_mhz, 2620u);
  EXPECT_EQ(first.compute_capability, "9.0");
  EXPECT_EQ(first.pcie_gen, "4");
  EXPECT_EQ(first.pcie_gen_max, "5");
  EXPECT_EQ(first.pcie_width, "16");
  EXPECT_EQ(first.pcie_width_max, "16");
  EXPECT_EQ(first.fan_speed, 40u);
  EXPECT_EQ(first.interconnect_peers, std::vector<std::uint32_t>{1});

  // Unread numbers become 0 and unread texts become empty, so a details reader cannot tell a true
  // 0 from a failed query. The fan speed is the exception and stays null. The peer list is set
  // explicitly because the result has an empty list there.
  core::GpuDetails expected_bare;
  expected_bare.index = 2;
  expected_bare.name = "NVIDIA GPU";
  expected_bare.vram_total = 24576;
  expected_bare.vram_free = 24576;
  expected_bare.vram_physical_gb = 24;
  expected_bare.interconnect_peers = std::vector<std::uint32_t>{};
  EXPECT_EQ((*all)[2], expected_bare);

  const auto written = gpu_details_json((*all)[2]);
  // The key count is the same for a bare GPU as for a full one: details drop no key when a reading
  // is absent, unlike samples.
  EXPECT_EQ(written.size(), 25u);
  EXPECT_EQ(written.dump(),
            R"({"index":2,"name":"NVIDIA GPU","pci_bus_id":"","serial":"","vram_total":24576,"vram_used":0,)"
            R"("vram_free":24576,"vram_physical_gb":24.0,"utilization":0,"temperature":0,"power_draw":0.0,)"
            R"("power_limit":0.0,"power_max_limit":0.0,"clock_graphics_mhz":0,"clock_graphics_max_mhz":0,)"
            R"("clock_memory_mhz":0,"clock_memory_max_mhz":0,"compute_capability":"","pcie_gen":"",)"
            R"("pcie_gen_max":"","pcie_width":"","pcie_width_max":"","fan_speed":null,"power_min_limit":0.0,)"
            R"("interconnect_peers":[]})");
}

TEST(NvmlProvider, NameThatIsNotUtf8FallsBackToTheGenericName) {
  json description = two_gpus();
  description["gpus"][0].erase("name");
  // The byte 0xff cannot occur in UTF-8, so the whole name is replaced and its readable letters
  // are not kept. Passing such bytes on would matter later, since the JSON library throws by
  // default when it dumps invalid UTF-8.
  description["gpus"][0]["name_bytes"] = {0x46, 0xff, 0x41};
  fake::FakeNvml fake(description);
  NvmlGpuProvider provider;
  EXPECT_EQ(provider.sample_gpus().value()[0].name, "NVIDIA GPU");
  EXPECT_EQ(provider.list_gpu_inventory().value()[0].name, "NVIDIA GPU");
  EXPECT_EQ(provider.describe_gpus().value()[0].name, "NVIDIA GPU");
}

TEST(NvmlProvider, ThrottleStateNamesTheSetBitsInTableOrder) {
  json description = two_gpus();
  description["gpus"][0]["throttle_reasons"] = 0x104;
  // Ten bits are set but eight names come out: the idle bit 0x1 and the bit 0x200 have none. The
  // names follow the table and not the bit value, so display_clock_setting (0x100) stands before
  // hw_slowdown (0x8).
  description["gpus"][1]["throttle_reasons"] = 0x3ff;
  description["gpus"].push_back({{"throttle_reasons", 0x1}, {"clocks", {{"sm", 300}}}});
  // A failed query and an unthrottled GPU both give an empty reason list, and the call still
  // succeeds. The two cannot be told apart from the reasons.
  description["gpus"].push_back({{"returns", {{"nvmlDeviceGetCurrentClocksThrottleReasons", 3}}}});
  fake::FakeNvml fake(description);
  NvmlGpuProvider provider;

  // Results follow the requested order and length, so entry 0 is GPU 1 and entry 1 is GPU 0.
  // Callers must use the index field and not the position.
  auto states = provider.read_throttle_state({1, 0, 2, 3, 0});
  ASSERT_TRUE(states) << states.error();
  ASSERT_EQ(states->size(), 5u);
  EXPECT_EQ((*states)[0].index, 1u);
  EXPECT_EQ((*states)[0].reasons,
            (std::vector<std::string>{"applications_clocks_setting", "sw_power_cap", "sync_boost",
                                      "display_clock_setting", "hw_slowdown", "sw_thermal_slowdown",
                                      "hw_thermal_slowdown", "hw_power_brake"}));
  EXPECT_EQ((*states)[1].reasons, (std::vector<std::string>{"sw_power_cap", "display_clock_setting"}));
  EXPECT_EQ((*states)[1].clock_sm_mhz, 1740u);
  EXPECT_EQ((*states)[2].reasons, std::vector<std::string>{}) << "the idle bit has no name";
  EXPECT_EQ((*states)[2].clock_sm_mhz, 300u);
  EXPECT_EQ((*states)[3].reasons, std::vector<std::string>{});
  EXPECT_EQ((*states)[3].clock_sm_mhz, std::nullopt);
  EXPECT_EQ((*states)[4], (*states)[1]) << "a repeated index is served twice";
  // The time is taken once for the whole call, so the entries of one answer can be compared as a
  // single snapshot.
  for (const auto& state : *states) EXPECT_EQ(state.sampled_at_ms, (*states)[0].sampled_at_ms);
  // The bound shows that the unit is milliseconds since the epoch; a value in seconds would be
  // about a thousand times smaller.
  EXPECT_GT((*states)[0].sampled_at_ms, 1'600'000'000'000);

  EXPECT_EQ(provider.read_throttle_state({}).value(), std::vector<core::GpuThrottleState>{});
  // Index 0 is valid, but the unknown index 9 fails the whole request and no partial list is
  // returned.
  EXPECT_EQ(provider.read_throttle_state({0, 9}).error(), "a supplied argument was invalid");
}

TEST(NvmlProvider, HealthCountersAndTheirAbsence) {
  json description = two_gpus();
  json without_ecc = {{"pcie", {{"replay_counter", 7}}}};
  description["gpus"].push_back(without_ecc);
  // The three values take different paths. Zero single-bit pages is settled by the count alone,
  // four double-bit pages need a further read, which is made to fail, and pending 5 is neither 0
  // nor 1.
  description["gpus"][1]["retired_pages"] = {{"single_bit", 0}, {"double_bit", 4}, {"pending", 5}};
  description["gpus"][1]["returns"] = {{"nvmlDeviceGetRetiredPages_v2", 3}};
  fake::FakeNvml fake(description);
  NvmlGpuProvider provider;
  auto health = provider.read_gpu_health({0, 1, 2});
  ASSERT_TRUE(health) << health.error();
  ASSERT_EQ(health->size(), 3u);

  const core::GpuHealth& full = (*health)[0];
  EXPECT_EQ(full.gpu_index, 0u);
  EXPECT_EQ(full.ecc_corrected_aggregate, 12u);
  EXPECT_EQ(full.ecc_uncorrected_aggregate, 1u);
  EXPECT_EQ(full.retired_pages_single_bit, 2u);
  EXPECT_EQ(full.retired_pages_double_bit, 1u);
  EXPECT_EQ(full.retired_pages_pending, true);
  EXPECT_EQ(full.pcie_replay_counter, 3u);

  const core::GpuHealth& unreadable_pages = (*health)[1];
  EXPECT_EQ(unreadable_pages.retired_pages_single_bit, 0u) << "no pages: the second read is not needed";
  EXPECT_EQ(unreadable_pages.retired_pages_double_bit, std::nullopt) << "the page read failed";
  EXPECT_EQ(unreadable_pages.retired_pages_pending, std::nullopt) << "neither enabled nor disabled";

  // Health writes unreadable counters as null and keeps every key. The sample time changes from
  // run to run, so it is spliced into the expected text.
  EXPECT_EQ(gpu_health_json((*health)[2]).dump(),
            R"({"gpuIndex":2,"sampledAt":)" + std::to_string((*health)[2].sampled_at) +
                R"(,"eccCorrectedAggregate":null,"eccUncorrectedAggregate":null,"retiredPagesSingleBit":null,)"
                R"("retiredPagesDoubleBit":null,"retiredPagesPending":null,"pcieReplayCounter":7})");
  EXPECT_EQ((*health)[0].sampled_at, (*health)[2].sampled_at);
  EXPECT_EQ(provider.read_gpu_health({5}).error(), "a supplied argument was invalid");
}

TEST(NvmlProvider, ComputeProcessesOfOneGpu) {
  // An empty error means that success is expected and pids is compared; otherwise only the error
  // text is. grow_by is the number of processes that appear between asking for the count and
  // fetching the list.
  struct Case {
    const char* what;
    json processes;
    int grow_by;
    int override_code;  // -1: none
    std::string uuid;
    std::vector<std::uint32_t> pids;
    std::string error;
  };
  // The buffer leaves some headroom over the first count. Growth from 2 to 5 still fits, while
  // growth from 2 to 12 does not and reports the needed 12. A size error that comes without a
  // larger count is treated as no processes.
  const Case cases[] = {
      {"idle", json::array(), 0, -1, kUuid0, {}, ""},
      {"two running", {101, 202}, 0, -1, kUuid0, {101, 202}, ""},
      {"three start between the calls", {101, 202}, 3, -1, kUuid0, {101, 202, 90002, 90003, 90004}, ""},
      {"too many start between the calls", {101, 202}, 10, -1, kUuid0, {},
       "an input argument is not large enough, needs to be at least 12"},
      {"insufficient size without a count", {101}, 0, 7, kUuid0, {}, ""},
      {"refused", {101}, 0, 4, kUuid0, {}, text_of(nvml::kErrorNoPermission)},
      {"unknown uuid", json::array(), 0, -1, "GPU-unknown", {}, "a query to find an object was unsuccessful"},
      {"nul inside the uuid", json::array(), 0, -1, std::string("GPU-0\0x", 7), {}, "nul byte inside string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json description = two_gpus();
    description["gpus"][0]["processes"] = c.processes;
    description["gpus"][0]["processes_grow_by"] = c.grow_by;
    if (c.override_code >= 0)
      description["gpus"][0]["returns"] = {{"nvmlDeviceGetComputeRunningProcesses_v3", c.override_code}};
    fake::FakeNvml fake(description);
    NvmlGpuProvider provider;
    auto pids = provider.list_compute_processes(c.uuid);
    if (c.error.empty()) {
      ASSERT_TRUE(pids) << pids.error();
      EXPECT_EQ(*pids, c.pids);
    } else {
      ASSERT_FALSE(pids);
      EXPECT_EQ(pids.error(), c.error);
    }
  }
}

TEST(NvmlProvider, ThermalsByUuid) {
  // The memory temperature arrives as a tagged value whose type says how to read it. A bare number
  // in the table stands for a double, and an object names the type and value directly.
  struct Case {
    const char* what;
    json memory_temperature;  // null: the field is not supported
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"double", 71.5, 71.5},
      {"unsigned int", {{"type", 1}, {"value", 70}}, 70.0},
      {"unsigned long", {{"type", 2}, {"value", 4294967296ull + 69}}, 69.0},
      {"unsigned long long", {{"type", 3}, {"value", 68}}, 68.0},
      {"signed long long below zero", {{"type", 4}, {"value", -5}}, std::nullopt},
      {"zero", 0.0, std::nullopt},
      {"unknown value type", {{"type", 9}, {"value", 80}}, std::nullopt},
      {"not supported", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json description = two_gpus();
    description["gpus"][1]["throttle_reasons"] = 0x7ff;
    if (!c.memory_temperature.is_null()) description["gpus"][1]["memory_temperature"] = c.memory_temperature;
    fake::FakeNvml fake(description);
    NvmlGpuProvider provider;
    auto thermals = provider.sample_gpu_thermals(kUuid1);
    ASSERT_TRUE(thermals) << thermals.error();
    EXPECT_EQ(thermals->memory_temp_c, c.expected);
    EXPECT_EQ(thermals->gpu_temp_c, 61);
    EXPECT_DOUBLE_EQ(thermals->power_w, 251.234);
    // The raw bits are masked: 0x7ff loses 0x200 and 0x400 and becomes 0x1ff. The idle bit 0x1
    // stays in here, although it yields no name in the throttle state.
    EXPECT_EQ(thermals->throttle_bits, 0x1ffu);
  }
}

TEST(NvmlProvider, ThermalsNeedTemperatureAndPower) {
  for (const char* function : {"nvmlDeviceGetTemperature", "nvmlDeviceGetPowerUsage"}) {
    SCOPED_TRACE(function);
    json description = two_gpus();
    // The throttle query fails as well, with a different code. The expected error is still that of
    // the required reading, so the optional failure does not mask it.
    description["gpus"][0]["returns"] = {{function, 15}, {"nvmlDeviceGetCurrentClocksThrottleReasons", 3}};
    fake::FakeNvml fake(description);
    NvmlGpuProvider provider;
    EXPECT_EQ(provider.sample_gpu_thermals(kUuid0).error(), text_of(nvml::kErrorGpuIsLost));
  }
  json description = two_gpus();
  description["gpus"][0]["returns"] = {{"nvmlDeviceGetCurrentClocksThrottleReasons", 3}};
  fake::FakeNvml fake(description);
  NvmlGpuProvider provider;
  // With only the throttle query failing, the thermals succeed with 0 bits, the same value as for
  // a GPU that is not throttled.
  EXPECT_EQ(provider.sample_gpu_thermals(kUuid0).value().throttle_bits, 0u);
  EXPECT_EQ(provider.sample_gpu_thermals("GPU-none").error(), "a query to find an object was unsuccessful");
}

TEST(NvmlProvider, ClockPowerStateFollowsTheLockedClockTable) {
  json description = two_gpus();
  // These give GPU 0 an applications clock, which takes precedence over a lock set through the
  // provider. GPU 1 has none, so the provider's own table becomes visible there.
  description["gpus"][0]["applications_clocks"] = {{"graphics", 1410}, {"mem", 1593}};
  description["gpus"].push_back({{"max_clocks", {{"graphics", 2100}}}});
  fake::FakeNvml fake(description);
  NvmlGpuProvider provider;

  auto held = provider.read_clock_power_state(0);
  ASSERT_TRUE(held);
  // The SM maximum reported here is 1980, the graphics maximum, and the locked value 1410 is
  // likewise the graphics applications clock. The inventory uses the SM maximum of 1985 for the
  // same GPU, so the two figures are not interchangeable.
  EXPECT_EQ(gpu_clock_power_state_json(*held).dump(),
            R"({"driverVersion":"550.54.15","powerLimitW":700.0,"powerMaxLimitW":300.0,"smClockLockedMhz":1410,)"
            R"("smClockMaxMhz":1980,"memClockLockedMhz":1593,"nvlinkPresent":true})");
  ASSERT_TRUE(provider.set_locked_clocks(0, 1200, 1200));
  EXPECT_EQ(provider.read_clock_power_state(0)->sm_clock_locked_mhz, 1410u) << "the applications clock wins";

  // GPU 1 has no applications clock: only a fixed clock this process set counts.
  EXPECT_EQ(provider.read_clock_power_state(1)->sm_clock_locked_mhz, std::nullopt);
  ASSERT_TRUE(provider.set_locked_clocks(1, 1200, 1200));
  EXPECT_EQ(provider.read_clock_power_state(1)->sm_clock_locked_mhz, 1200u);
  // This call follows a fixed lock of 1200 and must remove it from the table, since a range has no
  // single clock to report. Keeping the old entry would show a lock that no longer applies.
  ASSERT_TRUE(provider.set_locked_clocks(1, 0, 1500));
  EXPECT_EQ(provider.read_clock_power_state(1)->sm_clock_locked_mhz, std::nullopt) << "a cap is a range";
  // A new fixed lock is set first so that the reset has an entry to remove; after the range above
  // the table holds none for this GPU.
  ASSERT_TRUE(provider.set_locked_clocks(1, 1300, 1300));
  ASSERT_TRUE(provider.reset_locked_clocks(1));
  EXPECT_EQ(provider.read_clock_power_state(1)->sm_clock_locked_mhz, std::nullopt);
  ASSERT_TRUE(provider.set_locked_clocks(1, 0, 0));
  EXPECT_EQ(provider.read_clock_power_state(1)->sm_clock_locked_mhz, std::nullopt) << "0 MHz is no lock";

  core::GpuClockPowerState bare;
  bare.driver_version = "550.54.15";
  bare.sm_clock_max_mhz = 2100;
  // The driver version belongs to the node and not to the GPU, so it is present even for a GPU
  // that offers little else. An index past the last GPU gives no state at all.
  EXPECT_EQ(provider.read_clock_power_state(2), bare);
  EXPECT_EQ(provider.read_clock_power_state(3), std::nullopt);

  // The log holds the initialisation and the writes but none of the many reads in between, so it
  // can be compared in full and in order.
  EXPECT_EQ(fake.log_lines(), (std::vector<std::string>{"nvmlInit_v2", "nvmlDeviceSetGpuLockedClocks 0 1200 1200",
                                                        "nvmlDeviceSetGpuLockedClocks 1 1200 1200",
                                                        "nvmlDeviceSetGpuLockedClocks 1 0 1500",
                                                        "nvmlDeviceSetGpuLockedClocks 1 1300 1300",
                                                        "nvmlDeviceResetGpuLockedClocks 1",
                                                        "nvmlDeviceSetGpuLockedClocks 1 0 0"}));
}

TEST(NvmlProvider, RefusedClockWritesLeaveTheTableAlone) {
  json description = two_gpus();
  fake::FakeNvml fake(description);
  NvmlGpuProvider provider;
  // This lock lives in the first provider and is the value that the refused reset further down has
  // to leave in place.
  ASSERT_TRUE(provider.set_locked_clocks(1, 1200, 1200));

  description["gpus"][1]["returns"] = {{"nvmlDeviceSetGpuLockedClocks", 4}, {"nvmlDeviceResetGpuLockedClocks", 3}};
  fake::FakeNvml refusing(description);
  // The fake reads the new description at the next initialisation; the table lives in the provider.
  NvmlGpuProvider reopened;
  EXPECT_EQ(reopened.set_locked_clocks(1, 900, 900).error(), text_of(nvml::kErrorNoPermission));
  // Two things hold here: the refused 900 MHz was not recorded, and the 1200 MHz of the other
  // provider is not visible, because each provider has its own table.
  EXPECT_EQ(reopened.read_clock_power_state(1)->sm_clock_locked_mhz, std::nullopt);
  // The first provider now meets the refusing description as well. The entry may be erased only
  // after NVML accepts the reset, so 1200 remains.
  EXPECT_EQ(provider.reset_locked_clocks(1).error(), text_of(nvml::kErrorNotSupported));
  EXPECT_EQ(provider.read_clock_power_state(1)->sm_clock_locked_mhz, 1200u);
  EXPECT_EQ(provider.set_locked_clocks(7, 1, 1).error(), "a supplied argument was invalid");
}

TEST(NvmlProvider, PersistenceModeWrites) {
  json description = two_gpus();
  description["gpus"][1]["returns"] = {{"nvmlDeviceSetPersistenceMode", 4}};
  fake::FakeNvml fake(description);
  NvmlGpuProvider provider;
  EXPECT_TRUE(provider.set_persistence_mode(0, true));
  EXPECT_TRUE(provider.set_persistence_mode(0, false));
  EXPECT_EQ(provider.set_persistence_mode(1, true).error(), text_of(nvml::kErrorNoPermission));
  EXPECT_EQ(provider.set_persistence_mode(2, true).error(), "a supplied argument was invalid");
  // Only the two accepted writes are logged, with true as 1 and false as 0. The refused write and
  // the bad index leave no trace.
  EXPECT_EQ(fake.log_lines(), (std::vector<std::string>{"nvmlInit_v2", "nvmlDeviceSetPersistenceMode 0 1",
                                                        "nvmlDeviceSetPersistenceMode 0 0"}));
}

TEST(NvmlProvider, PowerLimitIsWrittenReadBackAndCompared) {
  // power_write tells the fake how the value it reads back differs from the one written, written
  // is the milliwatt figure that must reach NVML, and an empty error means success.
  struct Case {
    const char* what;
    json power_write;
    std::uint32_t watts;
    std::string written;
    std::string error;
  };
  // The value read back is rounded to whole watts and may differ by up to 2. For 300 W, 297500 mW
  // rounds to 298 and passes. For 297 W, 299500 mW rounds to 300, a difference of 3, and fails.
  const Case cases[] = {
      {"exact", json::object(), 300, "300000", ""},
      {"card clamps", {{"clamp_mw", {100000, 250000}}}, 300, "300000",
       "write accepted but the card enforces 250 W, not 300 W"},
      {"two watts under", {{"readback_offset_mw", -2000}}, 300, "300000", ""},
      {"two watts over", {{"readback_offset_mw", 2000}}, 300, "300000", ""},
      {"three watts under", {{"readback_offset_mw", -3000}}, 300, "300000",
       "write accepted but the card enforces 297 W, not 300 W"},
      {"half a watt rounds away from zero", {{"readback_offset_mw", -2500}}, 300, "300000", ""},
      {"three and a half watts over", {{"readback_offset_mw", 2500}}, 297, "297000",
       "write accepted but the card enforces 300 W, not 297 W"},
      {"saturating milliwatts", json::object(), 5'000'000, "4294967295",
       "write accepted but the card enforces 4294967 W, not 5000000 W"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json description = two_gpus();
    description["gpus"][0]["power_write"] = c.power_write;
    fake::FakeNvml fake(description);
    NvmlGpuProvider provider;
    auto result = provider.set_power_limit(0, c.watts);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
    // The write is logged as requested, before the card's clamp or offset, and it is checked on
    // the failing rows too: an error after the comparison does not mean that nothing was written.
    EXPECT_EQ(fake.log_lines().back(), "nvmlDeviceSetPowerManagementLimit 0 " + c.written);
  }
}

TEST(NvmlProvider, PowerLimitFailures) {
  json description = two_gpus();
  description["gpus"][0]["returns"] = {{"nvmlDeviceSetPowerManagementLimit", 2}};
  // Both sources for the read-back fail on GPU 1 while the write itself succeeds. The message
  // therefore says that the write was accepted, and the reason given is that of the second source.
  description["gpus"][1]["returns"] = {{"nvmlDeviceGetEnforcedPowerLimit", 3},
                                       {"nvmlDeviceGetPowerManagementLimit", 15}};
  fake::FakeNvml fake(description);
  NvmlGpuProvider provider;
  EXPECT_EQ(provider.set_power_limit(0, 300).error(), "a supplied argument was invalid");
  EXPECT_EQ(provider.set_power_limit(1, 300).error(),
            "write accepted but the limit could not be read back: " + text_of(nvml::kErrorGpuIsLost));
}

TEST(NvmlProvider, PcieLink) {
  json description = two_gpus();
  // The generation of GPU 1 is still readable, but a link state needs both values, so one failure
  // removes the whole result.
  description["gpus"][1]["returns"] = {{"nvmlDeviceGetCurrPcieLinkWidth", 3}};
  fake::FakeNvml fake(description);
  NvmlGpuProvider provider;
  EXPECT_EQ(provider.read_pcie_link(0), (core::PcieLinkState{4, 16}));
  EXPECT_EQ(provider.read_pcie_link(1), std::nullopt);
  EXPECT_EQ(provider.read_pcie_link(2), std::nullopt);
}

// The memory handle is loaded once per process, however many providers and threads ask.
TEST(NvmlProvider, ConcurrentSamplesShareOneMemoryHandle) {
  // Four providers are started in this test, one shared by the threads and three temporary ones,
  // and all of them are counted through this fake's log.
  fake::FakeNvml fake(two_gpus());
  auto provider = std::make_shared<const NvmlGpuProvider>();
  std::vector<std::thread> threads;
  // char is used instead of bool because vector<bool> packs its elements into shared bytes, and
  // threads writing neighbouring flags would then race.
  std::vector<char> ok(8, 0);
  for (std::size_t t = 0; t < ok.size(); ++t) {
    // The index is captured by value because the loop changes it while threads run. The rest is
    // captured by reference, which holds because the joins come before those objects go out of
    // scope.
    threads.emplace_back([&, t] {
      auto samples = provider->sample_gpus();
      ok[t] = samples && samples->size() == 2 && (*samples)[0].vram_total == 81559;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(std::count(ok.begin(), ok.end(), 1), 8);
  // Each temporary provider initialises NVML again, but none of them may load the memory handle
  // again.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(NvmlGpuProvider().describe_gpus());
  const auto lines = fake.log_lines();
  const auto inits = std::count(lines.begin(), lines.end(), "nvmlInit_v2");
  // One per provider, and at most one more if this test loaded the memory handle.
  EXPECT_GE(inits, 4);
  // The shared provider and the three temporary ones make 4. A fifth appears only when the memory
  // handle was first loaded here; if an earlier test in the same process loaded it, its start is
  // not in this log.
  EXPECT_LE(inits, 5);
}

TEST(NvmlErrorText, FixedPhrasePerReturnCode) {
  // The texts are compared letter for letter, so a change in wording shows up here. Codes without
  // a phrase, such as 23 and -1, give a generic text that contains the number instead of failing.
  const std::pair<int, const char*> table[] = {
      {2, "a supplied argument was invalid"},
      {3, "the requested operation is not available on the target device"},
      {4, "the current user does not have permission to perform this operation"},
      {5, "NVML was already initialized"},
      {6, "a query to find an object was unsuccessful"},
      {7, "an input argument is not large enough"},
      {8, "device's external power cables are not properly attached"},
      {9, "NVIDIA driver is not loaded"},
      {10, "the provided timeout was reached"},
      {11, "NVIDIA kernel detected an interrupt issue with a device"},
      {12, "a shared library couldn't be found or loaded"},
      {13, "a function couldn't be found in a shared library"},
      {14, "the infoROM is corrupted"},
      {15, "device fell off the bus or has otherwise become inacessible"},
      {16, "device requires a reset before it can be used again"},
      {17, "device control has been blocked by the operating system/cgroups"},
      {18, "RM detects a driver/library version mismatch"},
      {19, "operation cannot be performed because the GPU is currently in use"},
      {20, "insufficient memory"},
      {21, "no data"},
      {22, "the requested vgpu operation is not available on the target device because ECC is enabled"},
      {999, "an internal driver error occurred"},
      {23, "unexpected enum variant value: 23"},
      {-1, "unexpected enum variant value: -1"},
  };
  for (const auto& [code, text] : table) EXPECT_EQ(nvml::nvml_error_text(code), text) << code;
  // The second argument is the required size. It extends the phrase for code 7 and is what the
  // process list uses when its buffer was too small.
  EXPECT_EQ(nvml::nvml_error_text(7, 42), "an input argument is not large enough, needs to be at least 42");
}

TEST(GpuValues, NormalizePciBdf) {
  // Spaces are trimmed, letters lowered and the domain brought to four digits: "0" is padded to
  // "0000" and "ABCDEF01" keeps its last four, "ef01". The later parts are not padded, so bus "1"
  // stays "1". An address without a domain, or with a character such as "g" or "_", gives no
  // value.
  const std::pair<std::optional<std::string_view>, std::optional<std::string>> table[] = {
      {"00000000:3B:00.0", "0000:3b:00.0"},
      {"  0:1:0.0 \n", "0000:1:0.0"},
      {"0000:01:00", "0000:01:00"},
      {"3b:00.0", std::nullopt},
      {"0000:0g:00.0", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {"ABCDEF01:3B:00.0", "ef01:3b:00.0"},
      {"0000:3b:00.0:1", "0000:3b:00.0:1"},
      {"0000:3b:00_0", std::nullopt},
  };
  for (const auto& [input, expected] : table)
    EXPECT_EQ(normalize_pci_bdf(input), expected) << (input ? std::string(*input) : "(none)");
}

TEST(GpuValues, NominalVramAndRounding) {
  // The nominal size is picked from fixed steps and is not plain rounding: 9216 MiB is exactly 9
  // GiB but gives 8, and 3584 MiB, or 3.5 GiB, gives 3. Very small inputs, 0 included, give 2, and
  // 999999 gives 256.
  const std::pair<std::uint64_t, double> sizes[] = {
      {81559, 80}, {24576, 24}, {9216, 8}, {0, 2}, {1, 2}, {3584, 3}, {11264, 11}, {999999, 256}, {40960, 40}};
  for (const auto& [mib, gb] : sizes) EXPECT_EQ(nominal_vram_gb(mib), gb) << mib;
  EXPECT_EQ(milliwatts_to_watts_one_decimal(400000), 400.0);
  EXPECT_EQ(milliwatts_to_watts_one_decimal(299950), 300.0);
  EXPECT_EQ(milliwatts_to_watts_one_decimal(251234), 251.2);
  // Halves move away from zero: 251.25 becomes 251.3 and, below, -0.25 becomes -0.3. Rounding
  // halves to even would give 251.2 and -0.2.
  EXPECT_EQ(milliwatts_to_watts_one_decimal(251250), 251.3);
  EXPECT_EQ(round_one_decimal(-0.25), -0.3);
  EXPECT_EQ(throttle_reason_names(0), std::vector<std::string>{});
  EXPECT_EQ(throttle_reason_names(0x1), std::vector<std::string>{});
}

}  // namespace
}  // namespace quorvel::gpu
