// PCIe AER counters read from a temporary sysfs tree through the pcie module.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/runtime.hpp"
#include "gpu/pcie.hpp"
#include "gpu_module_support.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::gpu {
namespace {

using base::json::Json;
namespace fs = std::filesystem;

// Writes small counter files into a temporary directory laid out like sysfs and compares the JSON
// built from them with exact strings, so field order counts too. The tests climb one layer at a
// time: the parser on single files, then the collector over a fake GPU inventory, then the
// module's command run on a runtime. The two helpers supply the files and the inventory rows.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

core::GpuInventoryEntry entry(std::uint32_t index, std::optional<std::string> bus) {
  core::GpuInventoryEntry e;
  e.index = index;
  e.pci_bus_id = std::move(bus);
  return e;
}

TEST(AerCounters, ParsesLinesAndSumsTheTotalLineToo) {
  testing::TempDir dir;
  // Four lines count here: 2 + 1 + 4 + 3 = 10. The repeated BadTLP adds both values to the total,
  // while details keeps the later 4. Words after the number and the carriage return are ignored,
  // and lines without a name and a number are skipped.
  write(dir.path() / "mixed", "RxErr 2\r\nBadTLP 1\nnot-a-number x\nlonely\n\nBadTLP 4 extra\nTOTAL_ERR_COR 3\n");
  write(dir.path() / "zeros", "RxErr 0\nBadTLP 0\nTOTAL_ERR_COR 0\n");
  // The last line is not valid UTF-8, since 0xc3 needs a continuation byte after it; the whole
  // file then counts as unavailable, RxErr included, just like a missing one.
  write(dir.path() / "binary", std::string("RxErr 1\n\xc3\x28\n"));

  const auto mixed = parse_aer_counters(dir.path() / "mixed");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->size(), 4u);
  EXPECT_EQ(aer_counters_json(mixed).dump(),
            R"({"available":true,"total":10,"details":{"RxErr":2,"BadTLP":4,"TOTAL_ERR_COR":3}})");
  EXPECT_EQ(aer_counters_json(parse_aer_counters(dir.path() / "zeros")).dump(),
            R"({"available":true,"total":0,"details":{}})");
  EXPECT_EQ(aer_counters_json(parse_aer_counters(dir.path() / "binary")).dump(), R"({"available":false})");
  EXPECT_EQ(aer_counters_json(parse_aer_counters(dir.path() / "missing")).dump(), R"({"available":false})");
}

TEST(AerCounters, EveryKindOfGpuEntry) {
  testing::TempDir dir;
  const fs::path real = dir.path() / "real" / "0000:3b:00.0";
  write(real / "aer_dev_correctable", "RxErr 2\nBadTLP 1\nTOTAL_ERR_COR 3\n");
  write(real / "aer_dev_fatal", "Undefined 0\nTOTAL_ERR_FATAL 0\n");
  // sysfs entries are links to the device directories.
  const fs::path root = dir.path() / "devices";
  fs::create_directories(root);
  fs::create_directory_symlink(real, root / "0000:3b:00.0");

  testing::FakeGpuProvider gpu;
  gpu.failure.reset();
  // The 8-digit domain and upper-case hex of the inventory become the 4-digit, lower-case
  // directory name. A missing or malformed bus ID makes the entry unavailable, but a well-formed
  // one without a directory stays available with exists false.
  gpu.inventory = {entry(0, "00000000:3B:00.0"), entry(1, std::nullopt), entry(2, "00000000:86:00.0"),
                   entry(3, "garbage")};
  const Json data = collect_pcie_aer(gpu, root);
  EXPECT_EQ(data.dump(),
            R"({"available":true,"gpus":[)"
            R"({"bdf":"0000:3b:00.0","exists":true,)"
            R"("correctable":{"available":true,"total":6,"details":{"RxErr":2,"BadTLP":1,"TOTAL_ERR_COR":3}},)"
            R"("nonfatal":{"available":false},)"
            R"("fatal":{"available":true,"total":0,"details":{}},"index":0,"available":true},)"
            R"({"index":1,"available":false},)"
            R"({"bdf":"0000:86:00.0","exists":false,"index":2,"available":true},)"
            R"({"index":3,"available":false}]})");

  testing::FakeGpuProvider failing;  // inventory fails
  EXPECT_EQ(collect_pcie_aer(failing, root).dump(), R"({"available":true,"gpus":[]})");
}

TEST(PcieModule, StatusAndAerCommandThroughTheModule) {
  testing::TempDir dir;
  write(dir.path() / "0000:3b:00.0" / "aer_dev_nonfatal", "Undefined 1\nTOTAL_ERR_NONFATAL 1\n");
  auto gpu = std::make_shared<testing::FakeGpuProvider>();
  gpu->failure.reset();
  gpu->inventory = {entry(0, "00000000:3B:00.0")};
  base::Runtime runtime(1);
  runtime.start();
  auto [tx, rx] = core::make_outbound_queue(runtime.executor(), 4);
  auto ctx = testing::make_module_context(gpu, std::move(tx));
  auto module = make_pcie_module(ctx, dir.path());
  EXPECT_EQ(module->name(), "pcie");
  EXPECT_EQ(module->commands().front(), "cmd:pcie_aer");
  EXPECT_EQ(module->status(*ctx), (core::ModuleStatus{"aer read; bandwidth in-process (libcuda)", "pcie", true}));
  const auto result = runtime.block_on(module->handle("cmd:pcie_aer", Json::object(), *ctx));
  ASSERT_TRUE(result);
  // The Undefined line and the total line are both summed, hence 1 + 1 = 2.
  EXPECT_EQ((*result)["gpus"][0]["nonfatal"].dump(), R"({"available":true,"total":2,"details":{"Undefined":1,"TOTAL_ERR_NONFATAL":1}})");
  EXPECT_EQ((*result)["gpus"][0]["exists"], true);
}

}  // namespace
}  // namespace quorvel::gpu
