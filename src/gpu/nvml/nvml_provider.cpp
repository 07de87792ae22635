// The NVML GPU provider: every operation is a short, lock-free walk over NVML queries; only
// the locked-clock table and the process-wide memory handle keep state.
#include "gpu/nvml/nvml_provider.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "core/ws_message.hpp"
#include "gpu/nvml/nvml_library.hpp"

namespace quorvel::gpu {

namespace {

using core::GpuResult;
using nvml::call;
using nvml::Device;
using nvml::NvmlLibrary;
using nvml::NvmlResult;
using nvml::raw_call;
using Api = NvmlLibrary::Table;

constexpr std::string_view kUnnamedGpu = "NVIDIA GPU";
constexpr std::string_view kVendor = "nvidia";
constexpr std::uint64_t kMiB = 1024ull * 1024ull;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
// Keeps bits 0x1 through 0x100 and drops anything above. Bit 0x1 passes the mask but has no row in
// the table below, so a mask of 0x1 alone is nonzero and still yields no names.
constexpr std::uint64_t kThrottleMask = 0x1ff;

// The same rows serve both directions, throttle_reason_names and throttle_reason_bit, so a reason
// added here reaches both. Its bit must also lie inside kThrottleMask, or throttle_mask strips it
// before it can be named.
struct ThrottleReason {
  std::uint64_t bit;
  std::string_view name;
};
// Not in bit order: the display clock setting comes fourth.
constexpr std::array<ThrottleReason, 8> kThrottleReasons{{
    {0x2, "applications_clocks_setting"},
    {0x4, "sw_power_cap"},
    {0x10, "sync_boost"},
    {0x100, "display_clock_setting"},
    {0x8, "hw_slowdown"},
    {0x20, "sw_thermal_slowdown"},
    {0x40, "hw_thermal_slowdown"},
    {0x80, "hw_power_brake"},
}};

// Ascending order matters: nominal_vram_gb keeps the earlier entry on a tie, which is what makes
// ties go to the smaller size. The array length must match the list too, because a missing value
// would become a size of 0 and win for very small inputs.
constexpr std::array<double, 20> kNominalSizesGb{2,  3,  4,  6,  8,  10, 11,  12,  16,  20,
                                                 24, 32, 40, 48, 64, 80, 96, 128, 192, 256};

// ---- the memory handle ----------------------------------------------------------------

// Loaded once per process; the first name that opens is the only one tried.
NvmlLibrary* load_memory_library() {
  // Only a failed open moves on to the second name. A library that opens but lacks an entry point
  // or fails to initialise ends the search with null, and read_memory_info then relies on the
  // provider's own library.
  for (const char* name : {"libnvidia-ml.so", "libnvidia-ml.so.1"}) {
    auto library = NvmlLibrary::open(name);
    if (!library) continue;
    const Api& api = (*library)->api();
    // Both entry points are checked before initialising, because this handle is used for nothing
    // but the v2 memory query and would be of no use without it.
    if (!api.nvmlInit_v2 || !api.nvmlDeviceGetMemoryInfo_v2) return nullptr;
    if (api.nvmlInit_v2.fn() != nvml::kSuccess) return nullptr;
    // Never closed: it serves memory queries until the process ends.
    return library->release();
  }
  return nullptr;
}

// The function-local static makes the load run once, on the first call, even when several threads
// arrive together. A null result is remembered as well, so a failed load is not tried again later
// in the process.
const NvmlLibrary* memory_library() {
  static NvmlLibrary* const library = load_memory_library();
  return library;
}

struct MemoryInfo {
  std::uint64_t total = 0;
  std::uint64_t used = 0;
  std::uint64_t free = 0;
};

// Asks the process-wide handle first and the provider's own library second. Every way the first
// attempt can fail, whether a null handle, a failed call or a code other than success, falls
// through silently; only the second attempt's error reaches the caller.
NvmlResult<MemoryInfo> read_memory_info(const Api& own, Device device) {
  nvml::Memory_v2 memory{};
  // NVML's versioned structures tell the library their layout through this field, so it has to be
  // set before the call.
  memory.version = nvml::kMemoryV2Version;
  if (const NvmlLibrary* separate = memory_library()) {
    auto rc = raw_call(separate->api().nvmlDeviceGetMemoryInfo_v2, device, &memory);
    if (rc && *rc == nvml::kSuccess) return MemoryInfo{memory.total, memory.used, memory.free};
  }
  // The failed attempt may have written to the structure, so it is cleared before reuse. Clearing
  // also wipes the version, which is why that is set a second time.
  memory = {};
  memory.version = nvml::kMemoryV2Version;
  if (auto r = call(own.nvmlDeviceGetMemoryInfo_v2, device, &memory); !r) return std::unexpected(std::move(r.error()));
  return MemoryInfo{memory.total, memory.used, memory.free};
}

// ---- small queries ----------------------------------------------------------------------

template <typename E, typename... A>
NvmlResult<unsigned> query_unsigned(const E& entry, A... args) {
  // The output pointer goes last, after all forwarded arguments, which suits NVML getters of the
  // form (device, selector, &value). A query with a device and kTemperatureGpu thus becomes
  // entry(device, kTemperatureGpu, &value).
  unsigned value = 0;
  if (auto r = call(entry, args..., &value); !r) return std::unexpected(std::move(r.error()));
  return value;
}

// Drops the error text, so it suits fields that a record may lack. A genuine reading of 0 stays
// distinct from a failed query until a caller merges the two with value_or(0).
template <typename E, typename... A>
std::optional<std::uint32_t> optional_unsigned(const E& entry, A... args) {
  auto r = query_unsigned(entry, args...);
  if (!r) return std::nullopt;
  return *r;
}

NvmlResult<unsigned> device_count(const Api& api) {
  unsigned count = 0;
  if (auto r = call(api.nvmlDeviceGetCount_v2, &count); !r) return std::unexpected(std::move(r.error()));
  return count;
}

NvmlResult<Device> handle_by_index(const Api& api, std::uint32_t index) {
  Device device = nullptr;
  if (auto r = call(api.nvmlDeviceGetHandleByIndex_v2, index, &device); !r) return std::unexpected(std::move(r.error()));
  return device;
}

NvmlResult<Device> handle_by_uuid(const Api& api, std::string_view uuid) {
  // A string_view need not end in a NUL, while NVML expects a C string, so the UUID is converted
  // first. A UUID that cannot be converted returns its error without NVML being asked, and the
  // converted text must stay alive through the lookup.
  auto text = nvml::c_string_argument(uuid);
  if (!text) return std::unexpected(std::move(text.error()));
  Device device = nullptr;
  if (auto r = call(api.nvmlDeviceGetHandleByUUID, text->c_str(), &device); !r)
    return std::unexpected(std::move(r.error()));
  return device;
}

template <typename E>
std::optional<std::string> device_text(const E& entry, Device device, unsigned capacity) {
  // The same capacity sizes the buffer and is passed to NVML as the limit, so the two must not be
  // changed separately. A failed call and text that cannot be converted both come back as no
  // value.
  std::string buffer(capacity, '\0');
  if (!call(entry, device, buffer.data(), capacity)) return std::nullopt;
  auto text = nvml::text_from_buffer(buffer.data(), buffer.size());
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::string device_name(const Api& api, Device device) {
  // A name that cannot be read falls back to a generic one, so it never fails the record being
  // built.
  return device_text(api.nvmlDeviceGetName, device, nvml::kNameBufferSize).value_or(std::string(kUnnamedGpu));
}

std::optional<std::string> device_uuid(const Api& api, Device device) {
  return device_text(api.nvmlDeviceGetUUID, device, nvml::kUuidBufferSize);
}

std::optional<std::string> bus_id_of(const nvml::PciInfo& info) {
  auto text = nvml::text_from_buffer(info.bus_id, sizeof info.bus_id);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> device_bus_id(const Api& api, Device device) {
  nvml::PciInfo info{};
  if (!call(api.nvmlDeviceGetPciInfo_v3, device, &info)) return std::nullopt;
  return bus_id_of(info);
}

std::optional<std::string> compute_capability(const Api& api, Device device) {
  int major = 0;
  int minor = 0;
  if (!call(api.nvmlDeviceGetCudaComputeCapability, device, &major, &minor)) return std::nullopt;
  // Joins the two numbers with a dot, so major 8 and minor 6 give "8.6".
  return std::to_string(major) + "." + std::to_string(minor);
}

std::optional<std::pair<unsigned, unsigned>> power_constraints(const Api& api, Device device) {
  unsigned min_mw = 0;
  unsigned max_mw = 0;
  if (!call(api.nvmlDeviceGetPowerManagementLimitConstraints, device, &min_mw, &max_mw)) return std::nullopt;
  return std::pair{min_mw, max_mw};
}

// The limit in force, else the configured management limit; the error is the second one's.
NvmlResult<unsigned> power_limit_mw(const Api& api, Device device) {
  // An error from this first query is discarded, since the configured limit is still a usable
  // answer. Both values are in milliwatts, and callers do the conversion to watts.
  if (auto enforced = query_unsigned(api.nvmlDeviceGetEnforcedPowerLimit, device)) return *enforced;
  return query_unsigned(api.nvmlDeviceGetPowerManagementLimit, device);
}

// A failed query gives 0, the same value as a GPU with no reason set, so callers get an empty
// reason list rather than an error.
std::uint64_t throttle_mask(const Api& api, Device device) {
  unsigned long long reasons = 0;
  if (!call(api.nvmlDeviceGetCurrentClocksThrottleReasons, device, &reasons)) return 0;
  return reasons & kThrottleMask;
}

// ---- NVLink peers ---------------------------------------------------------------------

using BusIdIndex = std::map<std::string, std::uint32_t>;

// Maps the bus id text of each GPU to its index. A GPU without a handle or a readable bus id is
// left out and so cannot be found as a peer. Lookups must use text from bus_id_of as well, because
// the keys are compared exactly and are not normalised.
BusIdIndex index_gpus_by_bus_id(const Api& api, unsigned count) {
  BusIdIndex index;
  for (unsigned i = 0; i < count; ++i) {
    auto device = handle_by_index(api, i);
    if (!device) continue;
    if (auto bus_id = device_bus_id(api, *device)) index.emplace(std::move(*bus_id), i);
  }
  return index;
}

// Walks the links of one GPU, reads the bus id at the far end of each active link and translates
// it to a GPU index through `by_bus_id`. If links 0 and 1 lead to GPU 3 and link 2 leads to GPU 1,
// the result is {1, 3}.
std::vector<std::uint32_t> nvlink_peers_of(const Api& api, Device device, std::uint32_t own_index,
                                           const BusIdIndex& by_bus_id) {
  std::vector<std::uint32_t> peers;
  for (unsigned link = 0; link < nvml::kNvLinkCount; ++link) {
    int state = 0;
    // A link whose state cannot be read ends the walk, and so does a state that is neither enabled
    // nor disabled. A disabled link is merely skipped, because links after it may still be active.
    if (!call(api.nvmlDeviceGetNvLinkState, device, link, &state)) break;
    if (state == nvml::kFeatureDisabled) continue;
    if (state != nvml::kFeatureEnabled) break;
    nvml::PciInfo remote{};
    if (!call(api.nvmlDeviceGetNvLinkRemotePciInfo_v2, device, link, &remote)) continue;
    auto bus_id = bus_id_of(remote);
    if (!bus_id) continue;
    auto found = by_bus_id.find(*bus_id);
    // A far end that is not in the index is no GPU known here, and a link that resolves to the GPU
    // itself is no peer.
    if (found == by_bus_id.end() || found->second == own_index) continue;
    // Two GPUs can be joined by several links, so an index already collected is not added again.
    if (std::find(peers.begin(), peers.end(), found->second) == peers.end()) peers.push_back(found->second);
  }
  std::sort(peers.begin(), peers.end());
  return peers;
}

// ---- health ---------------------------------------------------------------------------

std::optional<std::uint64_t> total_ecc_errors(const Api& api, Device device, int error_type) {
  unsigned long long count = 0;
  // The aggregate counters persist across reboots, unlike NVML's volatile ones. No value means the
  // count could not be read, which differs from a count of 0.
  if (!call(api.nvmlDeviceGetTotalEccErrors, device, error_type, nvml::kAggregateEcc, &count)) return std::nullopt;
  return count;
}

// The count of the first query, once the pages themselves could be read as well.
std::optional<std::uint64_t> retired_page_count(const Api& api, Device device, int cause) {
  // Both entry points are required up front, so a library with only one of them reports no value
  // without any call being made.
  if (!api.nvmlDeviceGetRetiredPages || !api.nvmlDeviceGetRetiredPages_v2) return std::nullopt;
  unsigned count = 0;
  // Passing a zero count and no buffer asks only for the number of pages. When there are pages,
  // the insufficient-size code is the expected answer and counts as success here.
  auto first = raw_call(api.nvmlDeviceGetRetiredPages, device, cause, &count, nullptr);
  if (!first || (*first != nvml::kSuccess && *first != nvml::kErrorInsufficientSize)) return std::nullopt;
  if (count == 0) return 0;
  // The second call uses `room` both as the buffer capacity and as its output, so `count` keeps
  // the first answer. If the second call does not succeed, for instance because the list outgrew
  // the buffers, no count is reported.
  unsigned room = count;
  std::vector<unsigned long long> addresses(room);
  std::vector<unsigned long long> timestamps(room);
  auto second = raw_call(api.nvmlDeviceGetRetiredPages_v2, device, cause, &room, addresses.data(), timestamps.data());
  if (!second || *second != nvml::kSuccess) return std::nullopt;
  return count;
}

std::optional<bool> retired_pages_pending(const Api& api, Device device) {
  int state = 0;
  if (!call(api.nvmlDeviceGetRetiredPagesPendingStatus, device, &state)) return std::nullopt;
  // Only the two known states map to a boolean. Any other value is reported as unknown instead of
  // being taken as pending or not pending.
  if (state == nvml::kFeatureDisabled) return false;
  if (state == nvml::kFeatureEnabled) return true;
  return std::nullopt;
}

std::optional<double> memory_temperature(const Api& api, Device device) {
  nvml::FieldValue field{};
  field.field_id = nvml::kFieldMemoryTemperature;
  field.scope_id = 0;
  // Two statuses have to be good: that of the call as a whole and the one NVML stores in the field
  // itself. A call can succeed while the single field it was asked for is unsupported.
  if (!call(api.nvmlDeviceGetFieldValues, device, 1, &field) || field.nvml_return != nvml::kSuccess)
    return std::nullopt;
  std::optional<double> value;
  // The value is a union, so the type tag decides which member may be read. An unlisted type
  // leaves `value` empty and ends as no reading.
  switch (field.value_type) {
    case nvml::kValueDouble:
      value = field.value.d;
      break;
    case nvml::kValueUnsignedInt:
      value = static_cast<double>(field.value.ui);
      break;
    case nvml::kValueUnsignedLong:
      // Only the low 32 bits are kept, which matters on platforms where unsigned long has 64 bits.
      value = static_cast<double>(static_cast<std::uint32_t>(field.value.ul));
      break;
    case nvml::kValueUnsignedLongLong:
      value = static_cast<double>(field.value.ull);
      break;
    case nvml::kValueSignedLongLong:
      value = static_cast<double>(field.value.sll);
      break;
    default:
      break;
  }
  // Written as a negated comparison so that NaN is rejected along with zero and negative readings;
  // `*value <= 0` would let NaN through.
  if (!value || !(*value > 0)) return std::nullopt;
  return value;
}

std::string decimal_or_empty(std::optional<std::uint32_t> value) {
  // An unreadable value becomes empty text, while a reading of 0 becomes "0", so the two remain
  // distinguishable in the record.
  return value ? std::to_string(*value) : std::string();
}

// One GPU of a loaded library.
struct LoadedDevice {
  // Refers into the loaded library's function table instead of copying it, so a LoadedDevice must
  // not outlive the library it came from.
  const Api& api;
  Device device;
};

// The GPU `handle(api)` looks up; the library's error when it is not loaded.
template <typename Handle>
GpuResult<LoadedDevice> loaded_device(const GpuResult<const NvmlLibrary*>& library, Handle handle) {
  // The library check comes first because `handle` needs its function table. The caller therefore
  // sees either the availability error or the lookup error, never a null device from a missing
  // library.
  if (!library) return std::unexpected(library.error());
  const Api& api = (*library)->api();
  auto device = handle(api);
  if (!device) return std::unexpected(std::move(device.error()));
  return LoadedDevice{api, *device};
}

GpuResult<LoadedDevice> device_at(GpuResult<const NvmlLibrary*> library, std::uint32_t index) {
  return loaded_device(library, [index](const Api& api) { return handle_by_index(api, index); });
}

GpuResult<LoadedDevice> device_with_uuid(GpuResult<const NvmlLibrary*> library, std::string_view uuid) {
  return loaded_device(library, [uuid](const Api& api) { return handle_by_uuid(api, uuid); });
}

// A record per listed index, in order; the first index without a handle fails the whole read.
template <typename Record, typename Read>
GpuResult<std::vector<Record>> read_each(GpuResult<const NvmlLibrary*> library,
                                         const std::vector<std::uint32_t>& indices, Read read) {
  if (!library) return std::unexpected(std::move(library.error()));
  const Api& api = (*library)->api();
  std::vector<Record> records;
  records.reserve(indices.size());
  // `read` returns a plain record, so it has to express a failed query as an absent or default
  // field. An index listed twice is read twice, and an empty list gives an empty vector once the
  // library is known to be available.
  for (std::uint32_t index : indices) {
    auto device = handle_by_index(api, index);
    if (!device) return std::unexpected(std::move(device.error()));
    records.push_back(read(api, index, *device));
  }
  return records;
}

// One GPU of an enumeration from index 0 up, with its memory info; `by_bus_id` is empty unless
// the enumeration was asked for it.
struct EnumeratedGpu {
  const Api& api;
  std::uint32_t index;
  Device device;
  // Like `api` and `by_bus_id`, this refers to data held elsewhere and is valid only while `read`
  // runs for this GPU. Anything a record keeps must be copied out of it.
  const MemoryInfo& memory;
  const BusIdIndex& by_bus_id;
};

// A record per GPU from index 0 up. A GPU without a handle or memory info fails the whole read,
// as does a record `read` fails. With `index_bus_ids` the bus-id index of all GPUs is taken once,
// before the first GPU is read, for the NVLink peers.
template <typename Record, typename Read>
GpuResult<std::vector<Record>> read_every_gpu(GpuResult<const NvmlLibrary*> library, bool index_bus_ids, Read read) {
  if (!library) return std::unexpected(std::move(library.error()));
  const Api& api = (*library)->api();
  auto count = device_count(api);
  if (!count) return std::unexpected(std::move(count.error()));
  const BusIdIndex by_bus_id = index_bus_ids ? index_gpus_by_bus_id(api, *count) : BusIdIndex{};

  std::vector<Record> records;
  records.reserve(*count);
  for (std::uint32_t index = 0; index < *count; ++index) {
    auto device = handle_by_index(api, index);
    if (!device) return std::unexpected(std::move(device.error()));
    auto memory = read_memory_info(api, *device);
    if (!memory) return std::unexpected(std::move(memory.error()));
    // Unlike in read_each, the callback can fail here. Its error discards the records already
    // gathered, so callers get a complete list or none.
    GpuResult<Record> record = read(EnumeratedGpu{api, index, *device, *memory, by_bus_id});
    if (!record) return std::unexpected(std::move(record.error()));
    records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace

// ---- value helpers ----------------------------------------------------------------------

std::optional<std::string> normalize_pci_bdf(std::optional<std::string_view> bus_id) {
  if (!bus_id) return std::nullopt;
  // The views collected below point into this string, so it has to live until the result is
  // assembled. Lowercasing makes ids that differ only in letter case come out the same.
  const std::string lower = base::ascii_lowercase(base::trim_blanks(*bus_id));

  std::vector<std::string_view> parts;
  std::string_view rest = lower;
  for (;;) {
    const auto colon = rest.find(':');
    parts.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  // Domain, bus and device must all be present, so "3b:00.0" without a domain is rejected.
  if (parts.size() < 3) return std::nullopt;

  std::string_view domain = parts.front();
  // The domain is brought to exactly four digits: a longer one keeps its last four and a shorter
  // one is padded with zeros. "00000000" becomes "0000", and "1:3b:00.0" becomes "0001:3b:00.0".
  if (domain.size() > 4) domain.remove_prefix(domain.size() - 4);
  std::string result(4 - domain.size(), '0');
  result += domain;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    result += ':';
    result += parts[i];
  }
  for (char c : result) {
    // Tests the characters of the assembled id, not the width of its fields. The cast is needed
    // because passing a negative char to isxdigit is undefined.
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
  }
  return result;
}

// A linear search for the smallest distance. 24564 MiB is about 23.99 GiB and gives 24, while 7168
// MiB is exactly 7 GiB, equally far from 6 and 8, and gives 6. Input of 0 gives 2, and anything
// above the largest size gives 256.
double nominal_vram_gb(std::uint64_t mib) {
  const double gib = static_cast<double>(mib) / 1024.0;
  double best = kNominalSizesGb.front();
  double best_difference = std::abs(gib - best);
  for (double size : kNominalSizesGb) {
    const double difference = std::abs(gib - size);
    if (difference < best_difference) {
      best = size;
      best_difference = difference;
    }
  }
  return best;
}

std::vector<std::string> throttle_reason_names(std::uint64_t mask) {
  std::vector<std::string> names;
  for (const auto& reason : kThrottleReasons) {
    // The loop follows the table, so mask 0x144 gives sw_power_cap, display_clock_setting,
    // hw_thermal_slowdown, although 0x100 is the highest of the three bits.
    if (mask & reason.bit) names.emplace_back(reason.name);
  }
  return names;
}

std::uint64_t throttle_reason_bit(std::string_view name) {
  for (const auto& reason : kThrottleReasons) {
    // The match is exact and case-sensitive. No row has bit 0, so the fallback result cannot be
    // mistaken for a real reason.
    if (reason.name == name) return reason.bit;
  }
  return 0;
}

double round_one_decimal(double value) { return std::round(value * 10.0) / 10.0; }

double milliwatts_to_watts_one_decimal(std::uint64_t milliwatts) {
  // Dividing by 100 first turns milliwatts into tenths of a watt, which are rounded to a whole
  // number. 249950 mW becomes 2499.5, then 2500, then 250.0 W.
  return std::round(static_cast<double>(milliwatts) / 100.0) / 10.0;
}

// ---- the locked-clock table -------------------------------------------------------------

void LockedClockTable::insert(std::uint32_t index, std::uint32_t min_mhz, std::uint32_t max_mhz) {
  std::lock_guard lock(mutex_);
  // Locking the same GPU again replaces its earlier range, where a plain insert would keep the old
  // one.
  entries_.insert_or_assign(index, std::pair{min_mhz, max_mhz});
}

void LockedClockTable::remove(std::uint32_t index) {
  std::lock_guard lock(mutex_);
  entries_.erase(index);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> LockedClockTable::find(std::uint32_t index) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(index);
  if (found == entries_.end()) return std::nullopt;
  // The pair is copied while the mutex is held, so the caller's value stays valid if another
  // thread changes or removes the entry afterwards.
  return found->second;
}

// ---- the provider -----------------------------------------------------------------------

NvmlGpuProvider::NvmlGpuProvider() {
  // Exactly one of `nvml_` and `init_error_` is set when this constructor finishes, and
  // available() depends on that to pick its answer. A failure is stored, not thrown, so the
  // provider can still be constructed on a machine without NVML.
  auto library = NvmlLibrary::open_initialised(nvml::kLibraryName);
  if (library) {
    nvml_ = std::move(*library);
  } else {
    init_error_ = "NVML init failed: " + library.error();
  }
}

NvmlGpuProvider::NvmlGpuProvider(std::optional<std::string> init_error) : init_error_(std::move(init_error)) {}

// Defined here because the header only forward-declares NvmlLibrary, and destroying the unique_ptr
// needs the complete type.
NvmlGpuProvider::~NvmlGpuProvider() = default;

GpuResult<const NvmlLibrary*> NvmlGpuProvider::available() const {
  if (nvml_) return nvml_.get();
  return std::unexpected(init_error_.value_or("NVML unavailable"));
}

std::string_view NvmlGpuProvider::provider_name() const { return kVendor; }

core::GpuCount NvmlGpuProvider::count_gpus() const {
  auto library = available();
  // On failure the count is 0 and the error text is set, so a caller has to look at the error to
  // tell a failed query from a machine without GPUs.
  if (!library) return core::GpuCount{0, std::move(library.error())};
  auto count = device_count((*library)->api());
  if (!count) return core::GpuCount{0, "NVML device_count failed: " + count.error()};
  return core::GpuCount{*count, std::nullopt};
}

std::optional<std::string> NvmlGpuProvider::read_driver_version() const {
  auto library = available();
  if (!library) return std::nullopt;
  std::string buffer(nvml::kDriverVersionBufferSize, '\0');
  if (!call((*library)->api().nvmlSystemGetDriverVersion, buffer.data(), nvml::kDriverVersionBufferSize))
    return std::nullopt;
  auto text = nvml::text_from_buffer(buffer.data(), buffer.size());
  if (!text) return std::nullopt;
  return std::move(*text);
}

GpuResult<std::vector<core::GpuSample>> NvmlGpuProvider::sample_gpus() const {
  // Samples carry no peers, so the bus-id index is not requested. Utilisation, temperature, power
  // draw and power limit are mandatory: if one of them cannot be read on one GPU, the whole sample
  // fails. The clock may be absent and the name has a fallback.
  return read_every_gpu<core::GpuSample>(available(), false, [](const EnumeratedGpu& gpu) -> GpuResult<core::GpuSample> {
    const Api& api = gpu.api;
    const Device d = gpu.device;
    nvml::Utilization utilization{};
    if (auto r = call(api.nvmlDeviceGetUtilizationRates, d, &utilization); !r) return std::unexpected(std::move(r.error()));
    auto temperature = query_unsigned(api.nvmlDeviceGetTemperature, d, nvml::kTemperatureGpu);
    if (!temperature) return std::unexpected(std::move(temperature.error()));
    auto power_draw = query_unsigned(api.nvmlDeviceGetPowerUsage, d);
    if (!power_draw) return std::unexpected(std::move(power_draw.error()));
    auto power_limit = power_limit_mw(api, d);
    if (!power_limit) return std::unexpected(std::move(power_limit.error()));

    core::GpuSample sample;
    sample.index = gpu.index;
    sample.clock_sm_mhz = optional_unsigned(api.nvmlDeviceGetClockInfo, d, nvml::kClockSm);
    sample.name = device_name(api, d);
    // Integer division drops any part of a MiB, so total, used and free are each rounded down on
    // their own and need not add up exactly.
    sample.vram_total = gpu.memory.total / kMiB;
    sample.vram_used = gpu.memory.used / kMiB;
    sample.ours = false;
    sample.vram_free = gpu.memory.free / kMiB;
    sample.utilization = utilization.gpu;
    sample.utilization_memory = utilization.memory;
    sample.temperature = *temperature;
    // Keeps full milliwatt precision, so 123456 mW becomes 123.456 W, whereas describe_gpus rounds
    // to one decimal.
    sample.power_draw = *power_draw / 1000.0;
    sample.power_limit = *power_limit / 1000.0;
    return sample;
  });
}

GpuResult<std::vector<core::GpuInventoryEntry>> NvmlGpuProvider::list_gpu_inventory() const {
  // Requests the bus-id index because each entry lists its NVLink peers. The callback itself
  // returns no error: a failed query leaves its field absent or at a fallback, and only a missing
  // handle or missing memory info fails the enumeration.
  return read_every_gpu<core::GpuInventoryEntry>(available(), true, [](const EnumeratedGpu& gpu) -> GpuResult<core::GpuInventoryEntry> {
    const Api& api = gpu.api;
    const Device d = gpu.device;
    core::GpuInventoryEntry entry;
    entry.index = gpu.index;
    entry.pci_bus_id = device_bus_id(api, d);
    entry.clock_max_mhz = optional_unsigned(api.nvmlDeviceGetMaxClockInfo, d, nvml::kClockSm);
    entry.compute_capability = compute_capability(api, d);
    if (auto constraints = power_constraints(api, d))
      entry.power_max_limit_w = milliwatts_to_watts_one_decimal(constraints->second);
    entry.gpu_uuid = device_uuid(api, d);

    unsigned is_mig = 0;
    // If NVML cannot answer the MIG question, the GPU is recorded as physical. For a MIG device
    // the parent's UUID stays absent when the parent handle cannot be obtained.
    if (call(api.nvmlDeviceIsMigDeviceHandle, d, &is_mig) && is_mig != 0) {
      entry.gpu_uuid_kind = "mig";
      Device parent = nullptr;
      if (call(api.nvmlDeviceGetDeviceHandleFromMigDeviceHandle, d, &parent))
        entry.parent_gpu_uuid = device_uuid(api, parent);
    } else {
      entry.gpu_uuid_kind = "physical";
    }

    entry.name = device_name(api, d);
    entry.vram_gb = round_one_decimal(static_cast<double>(gpu.memory.total) / kGiB);
    entry.nvlink_peers = nvlink_peers_of(api, d, gpu.index, gpu.by_bus_id);
    entry.vendor = std::string(kVendor);
    return entry;
  });
}

GpuResult<std::vector<core::GpuThrottleState>> NvmlGpuProvider::read_throttle_state(
    const std::vector<std::uint32_t>& indices) const {
  // Taken once before the loop, so all records of one read carry the same timestamp even though
  // the GPUs are queried one after another.
  const std::int64_t now = core::unix_millis_now();
  return read_each<core::GpuThrottleState>(available(), indices, [now](const Api& api, std::uint32_t index, Device d) {
    core::GpuThrottleState state;
    state.index = index;
    state.reasons = throttle_reason_names(throttle_mask(api, d));
    state.clock_sm_mhz = optional_unsigned(api.nvmlDeviceGetClockInfo, d, nvml::kClockSm);
    state.sampled_at_ms = now;
    return state;
  });
}

GpuResult<std::vector<core::GpuHealth>> NvmlGpuProvider::read_gpu_health(
    const std::vector<std::uint32_t>& indices) const {
  const std::int64_t now = core::unix_millis_now();
  return read_each<core::GpuHealth>(available(), indices, [now](const Api& api, std::uint32_t index, Device d) {
    core::GpuHealth health;
    health.gpu_index = index;
    health.sampled_at = now;
    // Each counter is read independently, so a card without ECC or page retirement support lacks
    // those fields but still gets a record.
    health.ecc_corrected_aggregate = total_ecc_errors(api, d, nvml::kMemoryErrorCorrected);
    health.ecc_uncorrected_aggregate = total_ecc_errors(api, d, nvml::kMemoryErrorUncorrected);
    health.retired_pages_single_bit = retired_page_count(api, d, nvml::kRetirementMultipleSingleBit);
    health.retired_pages_double_bit = retired_page_count(api, d, nvml::kRetirementDoubleBit);
    health.retired_pages_pending = retired_pages_pending(api, d);
    if (auto replays = optional_unsigned(api.nvmlDeviceGetPcieReplayCounter, d)) health.pcie_replay_counter = *replays;
    return health;
  });
}

GpuResult<std::vector<std::uint32_t>> NvmlGpuProvider::list_compute_processes(std::string_view gpu_uuid) const {
  auto target = device_with_uuid(available(), gpu_uuid);
  if (!target) return std::unexpected(std::move(target.error()));
  const Api& api = target->api;
  const Device device = target->device;

  unsigned count = 0;
  // The first call passes no buffer to learn how many entries are needed. Success therefore means
  // that nothing is running, and insufficient size means there are processes to fetch.
  auto first = raw_call(api.nvmlDeviceGetComputeRunningProcesses_v3, device, &count, nullptr);
  if (!first) return std::unexpected(std::move(first.error()));
  if (*first == nvml::kSuccess) return std::vector<std::uint32_t>{};
  if (*first != nvml::kErrorInsufficientSize) return std::unexpected(nvml::nvml_error_text(*first));
  if (count == 0) return std::vector<std::uint32_t>{};

  // Room for a few processes that start between the two calls.
  const unsigned room = count + 5;
  std::vector<nvml::ProcessInfo> processes(room);
  // Goes in as the buffer capacity and comes back as the number of entries. With 3 processes
  // counted, the buffer holds 8, so up to 5 more may appear before the second call runs short.
  unsigned returned = room;
  auto second = raw_call(api.nvmlDeviceGetComputeRunningProcesses_v3, device, &returned, processes.data());
  if (!second) return std::unexpected(std::move(second.error()));
  if (*second != nvml::kSuccess) {
    std::optional<std::uint64_t> needed;
    // When even the larger buffer is too small, `returned` is handed to the error text as the size
    // needed. For other codes it has no such meaning, so `needed` stays empty.
    if (*second == nvml::kErrorInsufficientSize) needed = returned;
    return std::unexpected(nvml::nvml_error_text(*second, needed));
  }
  std::vector<std::uint32_t> pids;
  // The reported number is capped at the buffer size, so the loop cannot index past the vector.
  const unsigned kept = std::min(room, returned);
  pids.reserve(kept);
  for (unsigned i = 0; i < kept; ++i) pids.push_back(processes[i].pid);
  return pids;
}

GpuResult<core::GpuThermals> NvmlGpuProvider::sample_gpu_thermals(std::string_view gpu_uuid) const {
  auto target = device_with_uuid(available(), gpu_uuid);
  if (!target) return std::unexpected(std::move(target.error()));
  const Api& api = target->api;
  const Device device = target->device;

  auto temperature = query_unsigned(api.nvmlDeviceGetTemperature, device, nvml::kTemperatureGpu);
  if (!temperature) return std::unexpected(std::move(temperature.error()));
  core::GpuThermals thermals;
  thermals.gpu_temp_c = *temperature;
  // The memory temperature may be absent and an unreadable throttle mask becomes 0, but a failed
  // core temperature or power query fails the whole sample.
  thermals.memory_temp_c = memory_temperature(api, device);
  auto power = query_unsigned(api.nvmlDeviceGetPowerUsage, device);
  if (!power) return std::unexpected(std::move(power.error()));
  thermals.power_w = *power / 1000.0;
  thermals.throttle_bits = throttle_mask(api, device);
  return thermals;
}

GpuResult<std::vector<core::GpuDetails>> NvmlGpuProvider::describe_gpus() const {
  // Apart from the handle and memory info that read_every_gpu requires, nothing here fails the
  // read. Unreadable values keep their defaults or become 0 or empty text, so one unsupported
  // query does not hide the remaining details.
  return read_every_gpu<core::GpuDetails>(available(), true, [](const EnumeratedGpu& gpu) -> GpuResult<core::GpuDetails> {
    const Api& api = gpu.api;
    const Device d = gpu.device;

    core::GpuDetails details;
    details.index = gpu.index;
    if (auto constraints = power_constraints(api, d)) {
      details.power_min_limit = milliwatts_to_watts_one_decimal(constraints->first);
      details.power_max_limit = milliwatts_to_watts_one_decimal(constraints->second);
    }
    details.compute_capability = compute_capability(api, d).value_or("");
    details.name = device_name(api, d);
    details.pci_bus_id = device_bus_id(api, d).value_or("");
    details.serial = device_text(api.nvmlDeviceGetSerial, d, nvml::kSerialBufferSize).value_or("");
    details.vram_total = gpu.memory.total / kMiB;
    details.vram_used = gpu.memory.used / kMiB;
    details.vram_free = gpu.memory.free / kMiB;
    // Works on the MiB total assigned just above, so it has to come after that line.
    details.vram_physical_gb = nominal_vram_gb(details.vram_total);

    nvml::Utilization utilization{};
    if (call(api.nvmlDeviceGetUtilizationRates, d, &utilization)) details.utilization = utilization.gpu;
    details.temperature = optional_unsigned(api.nvmlDeviceGetTemperature, d, nvml::kTemperatureGpu).value_or(0);
    if (auto draw = query_unsigned(api.nvmlDeviceGetPowerUsage, d))
      details.power_draw = milliwatts_to_watts_one_decimal(*draw);
    if (auto limit = power_limit_mw(api, d)) details.power_limit = milliwatts_to_watts_one_decimal(*limit);

    details.clock_graphics_mhz = optional_unsigned(api.nvmlDeviceGetClockInfo, d, nvml::kClockGraphics).value_or(0);
    details.clock_graphics_max_mhz =
        optional_unsigned(api.nvmlDeviceGetMaxClockInfo, d, nvml::kClockGraphics).value_or(0);
    details.clock_memory_mhz = optional_unsigned(api.nvmlDeviceGetClockInfo, d, nvml::kClockMem).value_or(0);
    details.clock_memory_max_mhz = optional_unsigned(api.nvmlDeviceGetMaxClockInfo, d, nvml::kClockMem).value_or(0);

    details.pcie_gen = decimal_or_empty(optional_unsigned(api.nvmlDeviceGetCurrPcieLinkGeneration, d));
    details.pcie_gen_max = decimal_or_empty(optional_unsigned(api.nvmlDeviceGetMaxPcieLinkGeneration, d));
    details.pcie_width = decimal_or_empty(optional_unsigned(api.nvmlDeviceGetCurrPcieLinkWidth, d));
    details.pcie_width_max = decimal_or_empty(optional_unsigned(api.nvmlDeviceGetMaxPcieLinkWidth, d));
    // Only fan 0 is asked. A failed query stays absent and is not turned into 0, which would look
    // like a stopped fan.
    details.fan_speed = optional_unsigned(api.nvmlDeviceGetFanSpeed_v2, d, 0u);
    details.interconnect_peers = nvlink_peers_of(api, d, gpu.index, gpu.by_bus_id);
    return details;
  });
}

std::optional<core::GpuClockPowerState> NvmlGpuProvider::read_clock_power_state(std::uint32_t index) const {
  auto target = device_at(available(), index);
  if (!target) return std::nullopt;
  const Api& api = target->api;
  const Device d = target->device;

  core::GpuClockPowerState state;
  if (auto limit = power_limit_mw(api, d)) state.power_limit_w = milliwatts_to_watts_one_decimal(*limit);
  if (auto constraints = power_constraints(api, d))
    state.power_max_limit_w = milliwatts_to_watts_one_decimal(constraints->second);
  state.driver_version = read_driver_version().value_or("");

  // The application clock takes precedence, and the locked-clock table is consulted only when that
  // query fails. A table entry of (1500, 1500) reports 1500, while (0, 1500) or (1200, 1500)
  // leaves the field unset.
  if (auto applications = optional_unsigned(api.nvmlDeviceGetApplicationsClock, d, nvml::kClockGraphics)) {
    state.sm_clock_locked_mhz = *applications;
  } else if (auto locked = locked_clocks_.find(index); locked && locked->first != 0 && locked->first == locked->second) {
    // Only a fixed clock this process set counts as "held at"; a cap is a range.
    state.sm_clock_locked_mhz = locked->first;
  }
  state.sm_clock_max_mhz = optional_unsigned(api.nvmlDeviceGetMaxClockInfo, d, nvml::kClockGraphics).value_or(0);
  state.mem_clock_locked_mhz = optional_unsigned(api.nvmlDeviceGetApplicationsClock, d, nvml::kClockMem);

  // A failed count becomes 0, which gives an empty index, no peers and therefore `nvlink_present`
  // false. The index is rebuilt on every call of this method.
  const unsigned count = device_count(api).value_or(0);
  state.nvlink_present = !nvlink_peers_of(api, d, index, index_gpus_by_bus_id(api, count)).empty();
  return state;
}

std::optional<core::PcieLinkState> NvmlGpuProvider::read_pcie_link(std::uint32_t index) const {
  auto target = device_at(available(), index);
  if (!target) return std::nullopt;
  auto generation = optional_unsigned(target->api.nvmlDeviceGetCurrPcieLinkGeneration, target->device);
  // Generation and width are reported together or not at all, so a caller never gets half a link
  // state.
  if (!generation) return std::nullopt;
  auto width = optional_unsigned(target->api.nvmlDeviceGetCurrPcieLinkWidth, target->device);
  if (!width) return std::nullopt;
  return core::PcieLinkState{*generation, *width};
}

GpuResult<void> NvmlGpuProvider::set_persistence_mode(std::uint32_t index, bool enabled) const {
  auto target = device_at(available(), index);
  if (!target) return std::unexpected(std::move(target.error()));
  return call(target->api.nvmlDeviceSetPersistenceMode, target->device,
              enabled ? nvml::kFeatureEnabled : nvml::kFeatureDisabled);
}

GpuResult<void> NvmlGpuProvider::set_locked_clocks(std::uint32_t index, std::uint32_t min_mhz,
                                                   std::uint32_t max_mhz) const {
  auto target = device_at(available(), index);
  if (!target) return std::unexpected(std::move(target.error()));
  // The table is changed only after NVML accepts the request, so a refused lock leaves the
  // previous entry in place and read_clock_power_state does not report a clock that was never set.
  if (auto r = call(target->api.nvmlDeviceSetGpuLockedClocks, target->device, min_mhz, max_mhz); !r) return r;
  locked_clocks_.insert(index, min_mhz, max_mhz);
  return {};
}

GpuResult<void> NvmlGpuProvider::reset_locked_clocks(std::uint32_t index) const {
  auto target = device_at(available(), index);
  if (!target) return std::unexpected(std::move(target.error()));
  // A failed reset keeps the table entry, since the earlier lock may still be in force.
  if (auto r = call(target->api.nvmlDeviceResetGpuLockedClocks, target->device); !r) return r;
  locked_clocks_.remove(index);
  return {};
}

GpuResult<void> NvmlGpuProvider::set_power_limit(std::uint32_t index, std::uint32_t watts) const {
  // Cards round a written limit a little; within this many watts the write took effect.
  constexpr std::int64_t kPowerLimitToleranceW = 2;
  constexpr std::uint64_t kMaxMilliwatts = std::numeric_limits<std::uint32_t>::max();

  auto target = device_at(available(), index);
  if (!target) return std::unexpected(std::move(target.error()));
  const Api& api = target->api;
  const Device device = target->device;

  // The product is computed in 64 bits because 4294968 W already exceeds what 32 bits hold in
  // milliwatts. Larger requests are capped at the 32-bit maximum instead of wrapping round to a
  // small limit.
  const auto milliwatts = static_cast<unsigned>(std::min<std::uint64_t>(std::uint64_t{watts} * 1000, kMaxMilliwatts));
  if (auto r = call(api.nvmlDeviceSetPowerManagementLimit, device, milliwatts); !r) return r;

  // An accepted write does not prove that the card uses the value, so the limit in force is read
  // back. The error texts say that the write was accepted, because the new limit is not undone
  // when this check fails.
  auto read_back = power_limit_mw(api, device);
  if (!read_back) return std::unexpected("write accepted but the limit could not be read back: " + read_back.error());
  const std::int64_t enforced_w =
      std::clamp<std::int64_t>(std::llround(*read_back / 1000.0), 0, std::numeric_limits<std::uint32_t>::max());
  // Compares whole watts in signed 64-bit arithmetic, so the difference can be negative without
  // wrapping. For a request of 250 W, a read-back of 248400 mW rounds to 248 and passes, while
  // 247000 mW is 3 W off and fails.
  if (std::llabs(enforced_w - std::int64_t{watts}) > kPowerLimitToleranceW) {
    return std::unexpected("write accepted but the card enforces " + std::to_string(enforced_w) + " W, not " +
                           std::to_string(watts) + " W");
  }
  return {};
}

}  // namespace quorvel::gpu
