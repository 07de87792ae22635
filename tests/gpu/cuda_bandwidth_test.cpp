// The in-process bandwidth measurement against the fake driver, and the "cmd:pcie_bandwidth"
// data: matching by PCI address, per-target errors, link samples and resource release.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "cuda_fake.hpp"
#include "gpu/cuda/bandwidth.hpp"
#include "gpu/cuda/pcie_bandwidth_command.hpp"

namespace quorvel::gpu::cuda {
namespace {

namespace fake = testing::fake_cuda;

// The same full path goes to the control lookup and to the measurement, so both reach one loaded
// image of the fake and the counters read here are the ones the copies change.
const std::string kLibrary = std::string(QUORVEL_FAKE_CUDA_FULL_DIR) + "/libcuda.so.1";

// Each test scripts the fake through control, runs the measurement on the fake's own clock, then
// reads the results and counters. The link samples come from provider, which is separate state
// that control->reset() does not touch.
class Bandwidth : public ::testing::Test {
 protected:
  void SetUp() override {
    control = fake::control_of(kLibrary.c_str());
    ASSERT_NE(control, nullptr);
    // control_of() never closes its handle, so the control block outlives a single test. Without
    // the reset, failures and counts from an earlier test would carry over.
    control->reset();
    control->devices = {fake::device(1, 1ull << 30), fake::device(2, 1ull << 30)};
    // Upper case on purpose: the targets below spell the same addresses in lower case or with an
    // eight-digit domain, so a plain string comparison would not match them.
    control->devices[0].pci_bus_id = "0000:3B:00.0";
    control->devices[1].pci_bus_id = "0000:AF:00.0";
    control->copy_ns = 10'000'000;  // 20 timed copies: 0.2 s
    options.library = kLibrary.c_str();
    // Elapsed time is read from the fake's counter, so the speeds come out exact and no test waits
    // for real time. The capture copies the pointer, so the clock does not depend on the fixture
    // object.
    options.clock = [c = control] { return std::chrono::nanoseconds(c->clock_ns.load()); };
  }

  // Retains are compared with releases and not with a fixed number, so the check also fits runs
  // that fail before taking a context and runs with several targets.
  void expect_everything_released() const {
    EXPECT_EQ(control->counters.retains, control->counters.releases);
    EXPECT_EQ(control->live_device_allocations, 0);
    EXPECT_EQ(control->live_host_allocations, 0);
  }

  fake::Control* control = nullptr;
  testing::CudaScriptedGpuProvider provider;
  BandwidthOptions options;
};

TEST(BandwidthPure, BusIdKeys) {
  struct Case {
    const char* in;
    const char* key;
  };
  // The key is trimmed and in lower case, and its domain is brought to four places: "0" is padded
  // to "0000", "12345678" is cut to "5678". An address without a domain gets none added. The cut
  // counts bytes: of the six in "ab\xC3\xA9cd" the last four stay. The literals are split because
  // a hex escape would otherwise swallow the following "cd".
  const Case cases[] = {
      {"00000000:3B:00.0", "0000:3b:00.0"}, {"0:3b:00.0", "0000:3b:00.0"},   {"0000:3b:00.0", "0000:3b:00.0"},
      {"  0001:AF:00.1\n", "0001:af:00.1"}, {"3B:00.0", "3b:00.0"},            {"", ""},
      {"12345678:3b:00.0", "5678:3b:00.0"}, {"ab\xC3\xA9" "cd:3b:00.0", "\xC3\xA9" "cd:3b:00.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_cuda_bus_id(c.in), c.key) << c.in;
}

TEST(BandwidthPure, GigabytesPerSecondOneDecimal) {
  // One second gives 5.36870912, which is 20 copies of 256 MiB in units of 10^9 bytes. Over the
  // fixture's 0.2 s that is 26.84, hence the 26.8 expected by the tests below.
  EXPECT_DOUBLE_EQ(bandwidth_gbps(0.2), 26.8);   // 26.8435456
  EXPECT_DOUBLE_EQ(bandwidth_gbps(1.0), 5.4);    // 5.36870912
  EXPECT_DOUBLE_EQ(bandwidth_gbps(5.36870912 / 0.25), 0.3);  // 0.25 rounds away from zero
}

TEST_F(Bandwidth, MeasuresEachTargetByPciAddressInTargetOrder) {
  // The provider hands out the first sample once and then repeats the second. The first target
  // therefore sees 3x16 and then 4x8, and reports generation 4 with width 16, a pair that was
  // never sampled together. Later targets see only 4x8.
  provider.links = {core::PcieLinkState{3, 16}, core::PcieLinkState{4, 8}};
  // The order differs from the driver's, one GPU appears twice and one address has no device.
  // Results must follow this list entry by entry, and the repeated target is measured again, not
  // reused.
  const std::vector<BandwidthTarget> targets = {
      {1, "00000000:AF:00.0"}, {0, "00000000:3b:00.0"}, {1, "00000000:AF:00.0"}, {7, "00000000:99:00.0"}};
  auto results = measure_pcie_bandwidth(targets, provider, options);
  ASSERT_TRUE(results) << results.error();
  ASSERT_EQ(results->size(), 4u);
  for (int i = 0; i < 3; ++i) {
    const auto& r = (*results)[static_cast<std::size_t>(i)];
    EXPECT_EQ(r.gpu, targets[static_cast<std::size_t>(i)].gpu);
    EXPECT_EQ(r.h2d_gbps, 26.8);
    EXPECT_EQ(r.d2h_gbps, 26.8);
    EXPECT_EQ(r.error, std::nullopt);
    // The larger generation and the larger width over the target's own samples.
    EXPECT_EQ(r.link_gen_under_load, 4u);
    EXPECT_EQ(r.link_width_under_load, i == 0 ? 16u : 8u);
  }
  // The text quotes the address as the target gave it, with its eight-digit domain, not the
  // shortened key used for matching. An unmatched target does not fail the run for the others.
  EXPECT_EQ((*results)[3].error, "no CUDA device matches PCI 00000000:99:00.0");
  EXPECT_EQ((*results)[3].h2d_gbps, std::nullopt);
  // 3 warm-up and 20 timed copies per direction and measured target; one sample per warm-up.
  EXPECT_EQ(control->counters.htod, 3 * 23);
  EXPECT_EQ(control->counters.dtoh, 3 * 23);
  EXPECT_EQ(provider.link_reads, 3u * 6u);
  expect_everything_released();
}

TEST_F(Bandwidth, RunErrorsReplaceTheList) {
  {
    control->failures["cuDeviceGetCount"] = {3};
    // With no targets the call still fails, because devices are counted whether or not there is
    // anything to measure.
    auto results = measure_pcie_bandwidth({}, provider, options);
    ASSERT_FALSE(results);
    EXPECT_EQ(results.error(), "cuDeviceGetCount failed");
  }
  {
    control->failures.clear();
    ::setenv("QUORVEL_FAKE_CUDA_INIT_RESULT", "100", 1);
    auto results = measure_pcie_bandwidth({}, provider, options);
    ::unsetenv("QUORVEL_FAKE_CUDA_INIT_RESULT");
    ASSERT_FALSE(results);
    EXPECT_EQ(results.error(), "cuInit failed (CUresult 100)");
  }
  {
    // Matching goes by PCI address, so a library without the UUID entry point is enough here,
    // although load_cuda_driver() refuses the same one.
    BandwidthOptions missing = options;
    const std::string no_uuid = std::string(QUORVEL_FAKE_CUDA_NO_UUID_DIR) + "/libcuda.so.1";
    missing.library = no_uuid.c_str();  // has every entry point the measurement needs
    EXPECT_TRUE(measure_pcie_bandwidth({}, provider, missing));
    missing.library = "/nonexistent/libcuda.so.1";
    auto results = measure_pcie_bandwidth({}, provider, missing);
    ASSERT_FALSE(results);
    // Only the prefix is compared, since the rest is the system loader's own wording.
    EXPECT_TRUE(results.error().starts_with("CUDA driver library (libcuda.so.1) not available: ")) << results.error();
  }
  // An empty target list still enumerates.
  control->counters = {};
  auto empty = measure_pcie_bandwidth({}, provider, options);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(control->counters.calls["cuDeviceGetCount"], 1);
}

TEST_F(Bandwidth, PerTargetFailuresAreReportedAndEverythingIsGivenBack) {
  struct Case {
    const char* entry;
    int after;
    const char* error;
    bool link_pair;
  };
  // Each row makes one entry point return 3. The first four fail before any copy, so no link
  // sample exists; the others keep the pair sampled during warm-up. A count of 5 lies beyond the
  // three warm-up copies, which moves the failure into the timed phase. Entry names carry the
  // symbol's _v2 suffix, the error texts do not.
  const Case cases[] = {
      {"cuDevicePrimaryCtxRetain", 0, "cuDevicePrimaryCtxRetain failed (CUresult 3)", false},
      {"cuCtxSetCurrent", 0, "cuCtxSetCurrent failed (CUresult 3)", false},
      {"cuMemAlloc_v2", 0, "cuMemAlloc failed (CUresult 3)", false},
      {"cuMemAllocHost_v2", 0, "cuMemAllocHost failed (CUresult 3)", false},
      {"cuMemcpyHtoD_v2", 0, "warmup memcpy failed (CUresult 3)", true},  // device to host still samples
      // Host to device fails in its timed phase; device to host still works: no values.
      {"cuMemcpyHtoD_v2", 5, "timed memcpy failed (CUresult 3)", true},
      {"cuMemcpyDtoH_v2", 0, "warmup memcpy failed (CUresult 3)", true},
      {"cuCtxSynchronize", 1, "cuCtxSynchronize failed (CUresult 3)", true},
  };
  provider.links = {core::PcieLinkState{4, 16}};
  for (const auto& c : cases) {
    // The reset also drops the devices and the copy time, so every row sets them up again.
    control->reset();
    control->devices = {fake::device(1, 1ull << 30)};
    control->devices[0].pci_bus_id = "0000:3b:00.0";
    control->copy_ns = 10'000'000;
    control->failures[c.entry] = {3, c.after};
    auto results = measure_pcie_bandwidth({{0, "0000:3b:00.0"}}, provider, options);
    // The run itself succeeds; the failure belongs to the target's own entry.
    ASSERT_TRUE(results) << c.entry;
    ASSERT_EQ(results->size(), 1u);
    for (const auto& r : *results) {
      EXPECT_EQ(r.error, c.error) << c.entry;
      // A failure in one direction withholds both speeds, even when the other direction completed.
      EXPECT_EQ(r.h2d_gbps, std::nullopt) << c.entry;
      EXPECT_EQ(r.d2h_gbps, std::nullopt) << c.entry;
      EXPECT_EQ(r.link_gen_under_load.has_value(), c.link_pair) << c.entry;
    }
    expect_everything_released();
  }
}

TEST_F(Bandwidth, ZeroElapsedTimeAndHiddenDevices) {
  // Copies that take no time leave the clock where it was, so the elapsed time is zero and must
  // become an error instead of a division by zero.
  control->copy_ns = 0;
  control->devices[1].pci_fails = true;  // left out of the device list
  auto results = measure_pcie_bandwidth({{0, "0000:3b:00.0"}, {1, "0000:af:00.0"}}, provider, options);
  ASSERT_TRUE(results);
  EXPECT_EQ((*results)[0].error, "non-positive elapsed time");
  EXPECT_EQ((*results)[1].error, "no CUDA device matches PCI 0000:af:00.0");
  EXPECT_EQ((*results)[0].link_gen_under_load, std::nullopt) << "a provider without link data gives no pair";
  expect_everything_released();
}

TEST(BandwidthCommand, RequestedIndicesBusySetAndData) {
  std::vector<core::GpuDetails> details(3);
  details[0].index = 0;
  details[0].vram_used = 1024;
  details[1].index = 1;
  details[1].vram_used = 1025;
  details[2].index = 2;
  struct Case {
    core::Json payload;
    std::vector<std::int64_t> requested;
  };
  // Without a usable integer in "gpuIds" all known GPUs are taken: key missing, empty array, a
  // plain string, or only strings, fractions, booleans and 1e3, which is a floating-point number
  // in JSON. Integers are passed on untouched, with duplicates, negatives and unknown indices.
  const Case cases[] = {
      {core::Json::object(), {0, 1, 2}},
      {core::Json{{"gpuIds", core::Json::array()}}, {0, 1, 2}},
      {core::Json{{"gpuIds", {"1", 2.5, 1e3, true}}}, {0, 1, 2}},
      {core::Json{{"gpuIds", {2, -1, 2, 9}}}, {2, -1, 2, 9}},
      {core::Json{{"gpuIds", "1"}}, {0, 1, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(requested_gpu_indices(c.payload, details), c.requested) << c.payload.dump();
  // The limit is exclusive: 1024 is still idle, 1025 is busy. Index 5 has no details and is left
  // out.
  EXPECT_EQ(busy_gpu_indices(details, {0, 1, 2, 5}), (std::set<std::int64_t>{1}));

  std::vector<BandwidthResult> results(2);
  results[0].gpu = 0;
  results[0].error = "cuMemAlloc failed (CUresult 2)";
  results[1].gpu = 1;
  results[1].h2d_gbps = 25.1;
  results[1].d2h_gbps = 26.3;
  results[1].link_gen_under_load = 4;
  results[1].link_width_under_load = 16;
  // The dump is compared as text, so key order counts too. A failed entry holds only its index and
  // error. A busy GPU turns "isolated" off, and a top-level error appears only when no entry has a
  // measurement. The raw strings need the j delimiter because the text itself contains a
  // parenthesis followed by a quote.
  EXPECT_EQ(bandwidth_command_data(results, {1}).dump(),
            R"j({"image":"in-process (libcuda)","results":[{"gpu":0,"error":"cuMemAlloc failed (CUresult 2)"},)j"
            R"j({"gpu":1,"h2d_gbps":25.1,"d2h_gbps":26.3,"link_gen_under_load":4,"link_width_under_load":16,"under_load":true}],)j"
            R"j("isolated":false})j");
  EXPECT_EQ(bandwidth_command_data({results[0]}, {}).dump(),
            R"j({"image":"in-process (libcuda)","results":[{"gpu":0,"error":"cuMemAlloc failed (CUresult 2)"}],)j"
            R"j("isolated":true,"error":"cuMemAlloc failed (CUresult 2)"})j");
  EXPECT_EQ(bandwidth_command_data({}, {}).dump(),
            R"j({"image":"in-process (libcuda)","results":[],"isolated":true,"error":"no GPU produced a bandwidth measurement"})j");
}

TEST(BandwidthCommand, TelemetryFailureAnswersWithAnEmptyImage) {
  boost::asio::io_context io;
  auto provider = std::make_shared<testing::CudaScriptedGpuProvider>();
  provider->details_error = "NVML unavailable";
  auto [sender, receiver] = core::make_outbound_queue(io.get_executor());
  const core::ModuleContext ctx{{}, {}, {}, {}, {}, provider, sender, nullptr};
  const core::Json payload = core::Json::object();
  // co_spawn only queues the coroutine. io.run() below executes it on this thread, so calling
  // get() before run() would block forever.
  auto done = boost::asio::co_spawn(io, pcie_bandwidth_command(ctx, payload), boost::asio::use_future);
  io.run();
  const core::CommandResult result = done.get();
  // The telemetry failure travels inside the data; the command itself still returns a value.
  ASSERT_TRUE(result);
  EXPECT_EQ(result->dump(),
            R"j({"image":"","results":[],"error":"GPU telemetry unavailable, cannot measure bandwidth: NVML unavailable"})j");
}

}  // namespace
}  // namespace quorvel::gpu::cuda
