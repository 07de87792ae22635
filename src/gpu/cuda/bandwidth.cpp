// The in-process PCIe bandwidth measurement and the "cmd:pcie_bandwidth" command built on it.
#include "gpu/cuda/bandwidth.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/ascii.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "gpu/cuda/cuda_driver.hpp"
#include "gpu/cuda/pcie_bandwidth_command.hpp"

namespace quorvel::gpu::cuda {

namespace {

// Times copies between pinned host memory and GPU memory through libcuda and shapes the figures
// into the command's JSON reply. pcie_bandwidth_command reads the GPU records, picks the requested
// indices, notes which GPUs are already busy, and awaits run_bandwidth_measurement, which moves
// measure_pcie_bandwidth onto the blocking pool. That function loads the library, resolves its
// entry points into one local table, maps normalised bus ids to CUDA devices and measures the
// targets in turn. A failure before the targets are reached ends the whole measurement with an
// error text, while a failure on one target is stored in its result and the next target still
// runs.
struct Entries {
  PFN_cuInit init = nullptr;
  PFN_cuDeviceGetCount device_get_count = nullptr;
  PFN_cuDeviceGet device_get = nullptr;
  PFN_cuDeviceGetPCIBusId device_get_pci_bus_id = nullptr;
  PFN_cuDevicePrimaryCtxRetain primary_ctx_retain = nullptr;
  PFN_cuDevicePrimaryCtxRelease primary_ctx_release = nullptr;
  PFN_cuCtxSetCurrent ctx_set_current = nullptr;
  PFN_cuCtxSynchronize ctx_synchronize = nullptr;
  PFN_cuMemAlloc mem_alloc = nullptr;
  PFN_cuMemAllocHost mem_alloc_host = nullptr;
  PFN_cuMemFree mem_free = nullptr;
  PFN_cuMemFreeHost mem_free_host = nullptr;
  PFN_cuMemcpyHtoD memcpy_htod = nullptr;
  PFN_cuMemcpyDtoH memcpy_dtoh = nullptr;
};

// Turns a result code into an expected so that call sites can leave early with a ready text:
// step(2, "cuMemAlloc") carries "cuMemAlloc failed (CUresult 2)".
std::expected<void, std::string> step(CUresult code, std::string_view name) {
  if (code == CUDA_SUCCESS) return {};
  return std::unexpected(cuda_step_error(code, name));
}

// Keeps the best link state seen across samples, since a link may still be in a slower idle state
// at the first one. The two maxima are taken separately: generation 1 at width 16 followed by
// generation 4 at width 8 gives 4 and 16. The state stays empty if no read succeeded.
struct LinkPair {
  std::optional<core::PcieLinkState> state;

  void sample(const core::GpuProvider& provider, std::int64_t gpu) {
    // Checked before the narrowing cast, because an index of 4294967296 would otherwise become 0
    // and sample another GPU.
    if (gpu < 0 || gpu > std::numeric_limits<std::uint32_t>::max()) return;
    auto now = provider.read_pcie_link(static_cast<std::uint32_t>(gpu));
    if (!now) return;
    if (!state) {
      state = now;
    } else {
      state->generation = std::max(state->generation, now->generation);
      state->width = std::max(state->width, now->width);
    }
  }
};

}  // namespace

// Lets ids with different domain widths compare equal: "00000000:3B:00.0" and "0:3b:00.0" both
// become "0000:3b:00.0". An id with fewer than two colons has no domain part and is returned
// trimmed and lowercased, so "3b:00.0" does not match an id that carries a domain.
std::string normalize_cuda_bus_id(std::string_view text) {
  const std::string lower = base::ascii_lowercase(base::trim_ascii_whitespace(text));
  const auto colon = lower.find(':');
  if (colon == std::string::npos || lower.find(':', colon + 1) == std::string::npos) return lower;
  std::string_view domain = std::string_view(lower).substr(0, colon);
  if (domain.size() > 4) {
    // The last four bytes, moved forward to a character boundary for non-ASCII text.
    std::size_t cut = domain.size() - 4;
    while (cut < domain.size() && (static_cast<unsigned char>(domain[cut]) & 0xC0) == 0x80) ++cut;
    domain.remove_prefix(cut);
  }
  // Padding comes after the cut, so a non-ASCII domain that the boundary step left with fewer than
  // four bytes is filled up as well.
  std::string key(domain.size() < 4 ? 4 - domain.size() : 0, '0');
  key += domain;
  key += lower.substr(colon);
  return key;
}

// The constant is 20 timed copies of 268,435,456 bytes, divided by 1e9, so it must change together
// with kBandwidthTimedCopies or kBandwidthBufferBytes. For 0.25 seconds the quotient is 21.47,
// which rounds to 21.5. The caller rules out zero and negative times.
double bandwidth_gbps(double seconds) { return std::round(5.36870912 / seconds * 10.0) / 10.0; }

BandwidthOutcome measure_pcie_bandwidth(const std::vector<BandwidthTarget>& targets, const core::GpuProvider& provider,
                                        const BandwidthOptions& options) {
  auto opened = open_libcuda(options.library);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const LibraryHandle library = std::move(*opened);  // closed when the measurement ends
  auto clock = options.clock ? options.clock : [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
  };

  // These pointers lead into the loaded library and are valid only while `library` keeps it open.
  Entries e;
  std::string missing;
  // Once one name has failed the rest are skipped, so the error names the first missing entry in
  // the order below.
  auto need = [&]<typename Fn>(Fn& slot, const char* name) {
    if (!missing.empty()) return;
    if (auto entry = resolve_as<Fn>(library, name)) {
      slot = *entry;
    } else {
      missing = std::move(entry.error());
    }
  };
  need(e.init, "cuInit");
  need(e.device_get_count, "cuDeviceGetCount");
  need(e.device_get, "cuDeviceGet");
  need(e.device_get_pci_bus_id, "cuDeviceGetPCIBusId");
  need(e.primary_ctx_retain, "cuDevicePrimaryCtxRetain");
  // The suffix is part of the exported symbol name. The vendor header hides it behind macros, but
  // a lookup by string has to spell it out.
  need(e.primary_ctx_release, "cuDevicePrimaryCtxRelease_v2");
  need(e.ctx_set_current, "cuCtxSetCurrent");
  need(e.ctx_synchronize, "cuCtxSynchronize");
  need(e.mem_alloc, "cuMemAlloc_v2");
  need(e.mem_alloc_host, "cuMemAllocHost_v2");
  need(e.mem_free, "cuMemFree_v2");
  need(e.mem_free_host, "cuMemFreeHost");
  need(e.memcpy_htod, "cuMemcpyHtoD_v2");
  need(e.memcpy_dtoh, "cuMemcpyDtoH_v2");
  if (!missing.empty()) return std::unexpected(std::move(missing));

  // The driver requires cuInit before the other calls made here.
  if (const CUresult code = e.init(0); code != CUDA_SUCCESS) {
    return std::unexpected(fmt::format("cuInit failed (CUresult {})", code));
  }
  int count = 0;
  if (e.device_get_count(&count) != CUDA_SUCCESS) return std::unexpected(std::string("cuDeviceGetCount failed"));

  std::vector<std::pair<std::string, CUdevice>> devices;
  // A device that cannot be queried is left out instead of ending the measurement; a target that
  // needed it then reports that no CUDA device matches.
  for (int ordinal = 0; ordinal < count; ++ordinal) {
    CUdevice device = 0;
    if (e.device_get(&device, ordinal) != CUDA_SUCCESS) continue;
    std::array<char, 32> buffer{};
    if (e.device_get_pci_bus_id(buffer.data(), static_cast<int>(buffer.size()), device) != CUDA_SUCCESS) continue;
    // The length is bounded by the buffer, so a text that fills all 32 bytes without a terminator
    // is not read past its end.
    const std::string_view text(buffer.data(), ::strnlen(buffer.data(), buffer.size()));
    if (!base::is_valid_utf8(text)) continue;
    devices.emplace_back(normalize_cuda_bus_id(text), device);
  }

  std::vector<BandwidthResult> results;
  results.reserve(targets.size());
  for (const auto& target : targets) {
    // The entry is added before any check, so each target yields one result, in input order, even
    // when it fails.
    BandwidthResult& result = results.emplace_back();
    result.gpu = target.gpu;
    const std::string key = normalize_cuda_bus_id(target.pci_bus_id);
    const auto match = std::ranges::find_if(devices, [&](const auto& entry) { return entry.first == key; });
    if (match == devices.end()) {
      result.error = "no CUDA device matches PCI " + target.pci_bus_id;
      continue;
    }
    const CUdevice device = match->second;
    LinkPair link;
    CUcontext context = nullptr;
    // A successful retain is balanced by the release after the lambda. A failed one holds no
    // reference, so the loop moves on without releasing.
    if (auto ok = step(e.primary_ctx_retain(&context, device), "cuDevicePrimaryCtxRetain"); !ok) {
      result.error = ok.error();
      continue;
    }
    // The steps run in a lambda called on the spot: its early returns leave only the lambda, so
    // the context release and the copying of the link state below still happen.
    [&] {
      // The allocations and copies that follow act on the calling thread's current context.
      if (auto ok = step(e.ctx_set_current(context), "cuCtxSetCurrent"); !ok) {
        result.error = ok.error();
        return;
      }
      CUdeviceptr device_buffer = 0;
      if (auto ok = step(e.mem_alloc(&device_buffer, kBandwidthBufferBytes), "cuMemAlloc"); !ok) {
        result.error = ok.error();
        return;
      }
      void* host_buffer = nullptr;
      // Page-locked memory lets the driver transfer directly, without staging through an
      // intermediate buffer. If it cannot be had, the device buffer is freed here because the
      // shared cleanup below is not reached.
      if (const CUresult code = e.mem_alloc_host(&host_buffer, kBandwidthBufferBytes); code != CUDA_SUCCESS) {
        e.mem_free(device_buffer);
        result.error = fmt::format("cuMemAllocHost failed (CUresult {})", code);
        return;
      }
      // Measures one direction. The untimed warmup copies put the link under load, and the link is
      // sampled during this phase so that the provider's reads do not add to the timed interval.
      auto direction = [&](auto&& copy) -> std::expected<double, std::string> {
        for (int i = 0; i < kBandwidthWarmupCopies; ++i) {
          if (auto ok = step(copy(), "warmup memcpy"); !ok) return std::unexpected(ok.error());
          link.sample(provider, target.gpu);
        }
        // Waits for outstanding work in the context, so the clock does not start while warmup
        // copies are pending.
        if (auto ok = step(e.ctx_synchronize(), "cuCtxSynchronize"); !ok) return std::unexpected(ok.error());
        const auto start = clock();
        for (int i = 0; i < kBandwidthTimedCopies; ++i) {
          if (auto ok = step(copy(), "timed memcpy"); !ok) return std::unexpected(ok.error());
        }
        // The copies count as done only after this wait; reading the clock earlier could leave out
        // unfinished transfers.
        if (auto ok = step(e.ctx_synchronize(), "cuCtxSynchronize"); !ok) return std::unexpected(ok.error());
        const auto elapsed = clock() - start;
        // Whole seconds and the remainder are converted separately: 2,500,000,000 ns becomes 2 +
        // 0.5.
        const double seconds = static_cast<double>(elapsed.count() / 1'000'000'000) +
                               static_cast<double>(elapsed.count() % 1'000'000'000) / 1e9;
        // Keeps a clock that did not advance from causing a division by zero in bandwidth_gbps.
        if (seconds <= 0) return std::unexpected(std::string("non-positive elapsed time"));
        return bandwidth_gbps(seconds);
      };
      auto h2d = direction([&] { return e.memcpy_htod(device_buffer, host_buffer, kBandwidthBufferBytes); });
      // Runs even if the first direction failed. The result gets both figures or one error, with
      // the host-to-device error taking precedence.
      auto d2h = direction([&] { return e.memcpy_dtoh(host_buffer, device_buffer, kBandwidthBufferBytes); });
      // Copy errors travel as values, so both buffers are freed whether or not a direction failed.
      e.mem_free_host(host_buffer);
      e.mem_free(device_buffer);
      if (!h2d) {
        result.error = h2d.error();
      } else if (!d2h) {
        result.error = d2h.error();
      } else {
        result.h2d_gbps = *h2d;
        result.d2h_gbps = *d2h;
      }
    }();
    e.primary_ctx_release(device);
    // Link values are reported even when a later copy failed, as long as one sample succeeded.
    if (link.state) {
      result.link_gen_under_load = link.state->generation;
      result.link_width_under_load = link.state->width;
    }
  }
  return results;
}

boost::asio::awaitable<BandwidthOutcome> run_bandwidth_measurement(std::vector<BandwidthTarget> targets,
                                                                   const core::ModuleContext& ctx) {
  core::SharedGpuProvider provider = ctx.gpu;
  // The job owns the targets and a reference to the provider, so the pool thread does not depend
  // on the coroutine's context argument.
  auto job = [targets = std::move(targets), provider = std::move(provider)]() mutable -> BandwidthOutcome {
    auto outcome = measure_pcie_bandwidth(targets, *provider);
    provider.reset();  // released when the blocking work ends
    return outcome;
  };
  // An exception from the job or the pool becomes the same kind of error text as a failed
  // measurement.
  try {
    BandwidthOutcome outcome = co_await base::run_blocking(std::move(job));
    co_return outcome;
  } catch (const std::exception& error) {
    co_return std::unexpected(std::string("bandwidth measurement task failed: ") + error.what());
  }
}

// Collects the requested GPUs whose memory use is at or above the threshold: 1024 does not count
// as busy, 1025 does. An index without a record is not busy, and repeated indices collapse in the
// set.
std::set<std::int64_t> busy_gpu_indices(const std::vector<core::GpuDetails>& details,
                                        const std::vector<std::int64_t>& requested) {
  std::set<std::int64_t> busy;
  for (const std::int64_t index : requested) {
    const auto gpu = std::ranges::find_if(details, [&](const auto& d) { return static_cast<std::int64_t>(d.index) == index; });
    if (gpu != details.end() && gpu->vram_used >= 1025) busy.insert(index);
  }
  return busy;
}

// Elements that are not integers are dropped, so ["0", 1.5, 2] gives just 2. If nothing remains,
// as with an empty array or a payload that is not an object, all known GPUs are used. Duplicates
// stay and are measured again.
std::vector<std::int64_t> requested_gpu_indices(const core::Json& payload, const std::vector<core::GpuDetails>& details) {
  std::vector<std::int64_t> requested;
  if (payload.is_object()) {
    const auto ids = payload.find("gpuIds");
    if (ids != payload.end() && ids->is_array()) {
      for (const auto& element : *ids) {
        if (element.is_number_integer()) {
          // Unsigned values above the signed range do not fit and are skipped.
          if (element.is_number_unsigned() && element.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()) continue;
          requested.push_back(element.get<std::int64_t>());
        }
      }
    }
  }
  if (requested.empty()) {
    for (const auto& gpu : details) requested.push_back(gpu.index);
  }
  return requested;
}

// Unset fields are left out of an entry rather than written as null. The top-level "error" appears
// only if no GPU has a figure, and takes the first error in result order; when one GPU fails and
// another succeeds, the error stays in the failed GPU's entry.
core::Json bandwidth_command_data(const std::vector<BandwidthResult>& results, const std::set<std::int64_t>& busy) {
  core::Json list = core::Json::array();
  bool any_value = false;
  for (const auto& r : results) {
    core::Json entry = core::Json::object();
    entry["gpu"] = static_cast<std::uint64_t>(r.gpu);
    if (r.h2d_gbps) entry["h2d_gbps"] = *r.h2d_gbps;
    if (r.d2h_gbps) entry["d2h_gbps"] = *r.d2h_gbps;
    if (r.link_gen_under_load) entry["link_gen_under_load"] = *r.link_gen_under_load;
    if (r.link_width_under_load) entry["link_width_under_load"] = *r.link_width_under_load;
    if (busy.contains(r.gpu)) entry["under_load"] = true;
    if (r.error) entry["error"] = *r.error;
    any_value = any_value || r.h2d_gbps || r.d2h_gbps;
    list.push_back(std::move(entry));
  }
  core::Json data = core::Json::object();
  data["image"] = "in-process (libcuda)";
  data["results"] = std::move(list);
  data["isolated"] = busy.empty();
  if (!any_value) {
    const auto with_error = std::ranges::find_if(results, [](const auto& r) { return r.error.has_value(); });
    data["error"] = with_error != results.end() ? *with_error->error : std::string("no GPU produced a bandwidth measurement");
  }
  return data;
}

namespace {

// Keeps "results" as an empty array so that a reader can walk it on failure too; "isolated" is
// absent because nothing was measured.
core::Json failed_data(std::string error) {
  core::Json data = core::Json::object();
  data["image"] = "";
  data["results"] = core::Json::array();
  data["error"] = std::move(error);
  return data;
}

}  // namespace

// Both reference arguments are read after the first suspension, so the caller must keep them alive
// until the coroutine finishes.
boost::asio::awaitable<core::CommandResult> pcie_bandwidth_command(const core::ModuleContext& ctx,
                                                                   const core::Json& payload) {
  core::SharedGpuProvider provider = ctx.gpu;
  auto describe = [provider] { return provider->describe_gpus(); };
  core::GpuResult<std::vector<core::GpuDetails>> details = co_await base::run_blocking(std::move(describe));
  if (!details) co_return failed_data("GPU telemetry unavailable, cannot measure bandwidth: " + details.error());
  const std::vector<std::int64_t> requested = requested_gpu_indices(payload, *details);
  // Taken from records read before the measurement, so its own 256 MiB device buffer does not make
  // a GPU look busy.
  const std::set<std::int64_t> busy = busy_gpu_indices(*details, requested);
  std::vector<BandwidthTarget> targets;
  for (const std::int64_t index : requested) {
    const auto gpu = std::ranges::find_if(*details, [&](const auto& d) { return static_cast<std::int64_t>(d.index) == index; });
    // Indices without a GPU record are dropped. If none is left, the measurement yields an empty
    // list and the reply carries the general error.
    if (gpu != details->end()) targets.push_back({index, gpu->pci_bus_id});
  }
  BandwidthOutcome outcome = co_await run_bandwidth_measurement(std::move(targets), ctx);
  if (!outcome) co_return failed_data(std::move(outcome.error()));
  co_return bandwidth_command_data(*outcome, busy);
}

}  // namespace quorvel::gpu::cuda
