// A fake libnvidia-ml for tests. It answers from a JSON description named by
// QUORVEL_FAKE_NVML, re-read at nvmlInit_v2 whenever that variable names another file, and
// appends one line per write or lifecycle call to the file named by QUORVEL_FAKE_NVML_LOG.
//
// Description (every member optional; a missing value answers "not supported"):
//   {"driver_version": "550.54.15", "returns": {"<function>": code, ...},
//    "xid_events": [{"gpu": 0 | null, "type": 8, "data": 31} | {"timeout": true} | {"result": code}],
//    "gpus": [{"name": "...", "name_bytes": [..], "uuid": "GPU-..", "bus_id": "00000000:3B:00.0",
//              "serial": "..", "memory": {"total", "used", "free"} (bytes) | "memory_mib": {...},
//              "utilization": {"gpu", "memory"}, "temperature": c,
//              "memory_temperature": 71.5 | {"type": t, "value": v},
//              "power_usage_mw", "enforced_limit_mw", "management_limit_mw",
//              "limit_constraints_mw": [min, max],
//              "power_write": {"clamp_mw": [min, max], "readback_offset_mw": n},
//              "clocks" / "max_clocks" / "applications_clocks": {"graphics", "sm", "mem"},
//              "compute_capability": [8, 0], "fan_speed": p,
//              "pcie": {"gen", "width", "max_gen", "max_width", "replay_counter"},
//              "nvlinks": [{"state": 1, "remote_bus_id": "..", "remote_result": code}],
//              "ecc": {"corrected", "uncorrected"},
//              "retired_pages": {"single_bit", "double_bit", "pending"},
//              "throttle_reasons": mask, "mig_parent": index, "processes": [pid, ..],
//              "processes_grow_by": n, "supported_events": mask,
//              "returns": {"<function>": code}}]}
// Per-GPU "returns" win over the top-level ones; a listed function returns that code at once.
// "stall_while_exists": "<path>" makes every device and system call wait while that file
// exists (a test's stand-in for a driver call that hangs; removing the file lets them go on).
// Xid events are handed out in order, across NVML sessions; after the last one every wait
// sleeps its timeout and reports a timeout.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>

#include "gpu/nvml/nvml_api.hpp"

namespace nv = quorvel::gpu::nvml;

// Exports NVML entry points that answer from one JSON description held in a single state.
// nvmlInit_v2 has to load it first; until then queries answer that the library is uninitialized.
// Device calls open with FAKE_DEVICE_CALL, which waits out a stall file, locks the state, turns
// the handle back into a GPU entry and applies a configured return code, after which the body
// reads its member through the small helpers. Setting a power limit writes into the loaded entry,
// so later reads see it. Event waits walk a list of scripted events through a position kept in the
// state.
#define FAKE_API __attribute__((visibility("default")))

// Every definition below must match the worker's own declarations.
extern "C" {
// type_identity_t turns a bare function type into something that can stand before a name. With C
// linkage there is no overloading, so a definition whose parameters differ from this declaration
// fails to compile. The declaration also carries the visibility, which is why the definitions
// don't repeat it. An entry point left out by a build switch stays declared but is not exported.
#define FAKE_NVML_DECLARE(name, signature) FAKE_API std::type_identity_t<signature> name;
QUORVEL_NVML_FUNCTIONS(FAKE_NVML_DECLARE)
#undef FAKE_NVML_DECLARE
}

namespace {

using Json = nlohmann::json;
// The number of distinct handles, and so the highest number of GPUs that can be addressed.
constexpr std::size_t kMaxDevices = 64;

// The mutex is not recursive, so helpers such as overridden and gpu_of rely on the caller's lock
// and must not take it again.
struct State {
  std::mutex mutex;
  bool loaded = false;
  std::string path;
  Json config = Json::object();
  // A copy of the description's GPU list. Power writes change this copy, and loading another
  // description replaces it.
  Json gpus = Json::array();
  std::size_t next_xid = 0;
};

State& state() {
  static State s;
  return s;
}

// Handles are addresses in this array and its bytes carry no data: GPU 3 is &g_devices[3]. Handles
// therefore stay the same across sessions and descriptions.
std::array<char, kMaxDevices> g_devices{};
// Its address is the one event-set handle, shared by all who create a set.
char g_event_set = 0;

nv::Device handle_of(std::size_t index) { return reinterpret_cast<nv::Device>(&g_devices[index]); }

// Undoes handle_of. A null or foreign pointer lies outside the array and gives -1.
long index_of(nv::Device device) {
  auto* p = reinterpret_cast<char*>(device);
  if (p < g_devices.data() || p >= g_devices.data() + kMaxDevices) return -1;
  return static_cast<long>(p - g_devices.data());
}

void log_line(const std::string& line) {
  const char* path = std::getenv("QUORVEL_FAKE_NVML_LOG");
  if (path == nullptr || *path == '\0') return;
  // Opened for each line, so the variable may name a new file between calls. O_APPEND places each
  // write at the end, which keeps lines from several processes from overwriting each other. If the
  // file can't be opened, the line is dropped and the call goes on.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

// Returns the configured code, or -1 for none. Zero is a real override: the call then reports
// success at once without filling its outputs. Needs the state's lock.
int overridden(const char* function, const Json* gpu) {
  // The GPU entry is const here, and looking up an absent key in a const Json object is undefined,
  // so contains() has to come first.
  if (gpu != nullptr && gpu->contains("returns") && (*gpu)["returns"].contains(function))
    return (*gpu)["returns"][function].get<int>();
  // This lookup is on a mutable object and adds a null member when "returns" is absent, hence the
  // is_object() test before it is used.
  const Json& returns = state().config["returns"];
  if (returns.is_object() && returns.contains(function)) return returns[function].get<int>();
  return -1;
}

// The GPU behind a handle, or null.
Json* gpu_of(nv::Device device) {
  const long index = index_of(device);
  // A handle can be well formed and still have no GPU: with three GPUs described, handle 5 gives
  // null. The pointer returned is good only under the lock, since a new description replaces the
  // list.
  if (index < 0 || static_cast<std::size_t>(index) >= state().gpus.size()) return nullptr;
  return &state().gpus[static_cast<std::size_t>(index)];
}

nv::Return put_text(const std::string& text, char* buffer, unsigned length) {
  if (buffer == nullptr) return nv::kErrorInvalidArgument;
  // The length includes the terminator, so a 4-character text needs 5 bytes. Too small a buffer is
  // left untouched rather than given a cut text.
  if (text.size() + 1 > length) return nv::kErrorInsufficientSize;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return nv::kSuccess;
}

// Copies one number out of the description. A holder that is not an object counts as a missing
// value, so callers can pass an optional group without testing it first.
template <typename T>
nv::Return put_number(const Json& holder, const char* key, T* out) {
  if (out == nullptr) return nv::kErrorInvalidArgument;
  if (!holder.is_object() || !holder.contains(key)) return nv::kErrorNotSupported;
  *out = holder[key].get<T>();
  return nv::kSuccess;
}

// Null marks a clock type the description has no key for; clock_from turns it into an invalid
// argument.
const char* clock_key(int type) {
  switch (type) {
    case nv::kClockGraphics:
      return "graphics";
    case nv::kClockSm:
      return "sm";
    case nv::kClockMem:
      return "mem";
    default:
      return nullptr;
  }
}

void fill_pci(const std::string& bus_id, nv::PciInfo* info) {
  *info = {};
  // The structure was zeroed just before and at most size - 1 characters are copied, so the text
  // stays terminated even when it is cut. Members other than the two bus ids stay zero.
  std::strncpy(info->bus_id, bus_id.c_str(), sizeof info->bus_id - 1);
  std::strncpy(info->bus_id_legacy, bus_id.c_str(), sizeof info->bus_id_legacy - 1);
}

// Waits while the description's stall file exists, without holding the state's lock.
void stall_while_gated() {
  std::string gate;
  {
    // The lock covers just the copying of the path. Polling happens outside it, so other threads
    // can still use the state while this one hangs.
    std::lock_guard lock(state().mutex);
    const Json& value = state().config["stall_while_exists"];
    if (value.is_string()) gate = value.get<std::string>();
  }
  if (gate.empty()) return;
  while (::access(gate.c_str(), F_OK) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// One device call: the state locked, the GPU found, an override applied.
#define FAKE_DEVICE_CALL(function)                          \
  stall_while_gated();                                      \
  std::lock_guard lock(state().mutex);                      \
  if (!state().loaded) return nv::kErrorUninitialized;      \
  Json* gpu_ptr = gpu_of(device);                           \
  if (gpu_ptr == nullptr) return nv::kErrorInvalidArgument; \
  Json& gpu = *gpu_ptr;                                     \
  if (int rc = overridden(function, &gpu); rc >= 0) return rc

// For calls without a device handle, so only the top-level "returns" apply. The stall comes before
// the lock because it takes the same mutex itself. The lock belongs to the calling function's
// scope and is held until that function returns. The last statement has no semicolon; the caller's
// supplies it.
#define FAKE_SYSTEM_CALL(function)                     \
  stall_while_gated();                                 \
  std::lock_guard lock(state().mutex);                 \
  if (!state().loaded) return nv::kErrorUninitialized; \
  if (int rc = overridden(function, nullptr); rc >= 0) return rc

// Serves both versions of the query; the older one passes null timestamps. It follows a two-step
// protocol: with 3 pages and a count of 0 it sets the count to 3 and answers insufficient size. A
// second call with room for 3 gets the addresses 0x1000, 0x2000 and 0x3000. With no pages, the
// first call already succeeds.
nv::Return retired_pages(Json& gpu, int cause, unsigned* count, unsigned long long* addresses,
                         unsigned long long* timestamps) {
  if (count == nullptr) return nv::kErrorInvalidArgument;
  if (!gpu.contains("retired_pages")) return nv::kErrorNotSupported;
  const char* key = cause == nv::kRetirementMultipleSingleBit ? "single_bit"
                    : cause == nv::kRetirementDoubleBit       ? "double_bit"
                                                              : nullptr;
  if (key == nullptr) return nv::kErrorInvalidArgument;
  const unsigned pages = gpu["retired_pages"].value(key, 0u);
  if (*count < pages) {
    *count = pages;
    return nv::kErrorInsufficientSize;
  }
  for (unsigned i = 0; i < pages; ++i) {
    // Either array may be null and is then skipped.
    if (addresses) addresses[i] = 0x1000ull * (i + 1);
    if (timestamps) timestamps[i] = 1700000000ull + i;
  }
  *count = pages;
  return nv::kSuccess;
}

}  // namespace

extern "C" {

nv::Return nvmlInit_v2() {
  std::lock_guard lock(state().mutex);
  const char* path = std::getenv("QUORVEL_FAKE_NVML");
  if (path == nullptr || *path == '\0') return nv::kErrorDriverNotLoaded;
  State& s = state();
  // Another path triggers a load; the same path keeps everything, including power limits written
  // earlier and the position in the event list, even if the file has changed since.
  if (!s.loaded || s.path != path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // Parsing without exceptions gives a discarded value on bad text, which the next test catches.
    // A failed load returns before the state is touched, so an earlier description stays in place.
    Json config = Json::parse(text.str(), nullptr, false);
    if (!in || config.is_discarded() || !config.is_object()) {
      std::fprintf(stderr, "fake NVML: cannot read the description %s\n", path);
      return nv::kErrorUnknown;
    }
    s.config = std::move(config);
    s.gpus = s.config.value("gpus", Json::array());
    // A new description starts its events from the beginning.
    s.next_xid = 0;
    s.loaded = true;
    s.path = path;
  }
  log_line("nvmlInit_v2");
  // Applied after loading, because the code comes from the description itself. The call is
  // therefore logged, and the description counts as loaded, even when the configured result is a
  // failure.
  if (int rc = overridden("nvmlInit_v2", nullptr); rc >= 0) return rc;
  return nv::kSuccess;
}

// Only logs: the description stays loaded, so a later init with the same path carries on where
// this session stopped.
nv::Return nvmlShutdown() {
  log_line("nvmlShutdown");
  return nv::kSuccess;
}

nv::Return nvmlSystemGetDriverVersion(char* version, unsigned length) {
  FAKE_SYSTEM_CALL("nvmlSystemGetDriverVersion");
  if (!state().config.contains("driver_version")) return nv::kErrorNotSupported;
  return put_text(state().config["driver_version"].get<std::string>(), version, length);
}

nv::Return nvmlDeviceGetCount_v2(unsigned* count) {
  FAKE_SYSTEM_CALL("nvmlDeviceGetCount_v2");
  if (count == nullptr) return nv::kErrorInvalidArgument;
  *count = static_cast<unsigned>(state().gpus.size());
  return nv::kSuccess;
}

// There is no handle yet, so the device macro can't be used: the lock, the loaded check and the
// override are written out here, and this call does not wait for the stall file.
nv::Return nvmlDeviceGetHandleByIndex_v2(unsigned index, nv::Device* device) {
  std::lock_guard lock(state().mutex);
  if (!state().loaded) return nv::kErrorUninitialized;
  // The second bound keeps handle_of inside its array when a description lists more than 64 GPUs.
  if (device == nullptr || index >= state().gpus.size() || index >= kMaxDevices) return nv::kErrorInvalidArgument;
  if (int rc = overridden("nvmlDeviceGetHandleByIndex_v2", &state().gpus[index]); rc >= 0) return rc;
  *device = handle_of(index);
  return nv::kSuccess;
}

nv::Return nvmlDeviceGetHandleByUUID(const char* uuid, nv::Device* device) {
  // The GPU is not known before the search, so a code in a GPU's own "returns" has no effect on
  // this call; it has to stand at the top level.
  FAKE_SYSTEM_CALL("nvmlDeviceGetHandleByUUID");
  if (uuid == nullptr || device == nullptr) return nv::kErrorInvalidArgument;
  for (std::size_t i = 0; i < state().gpus.size() && i < kMaxDevices; ++i) {
    if (state().gpus[i].value("uuid", std::string()) == uuid) {
      *device = handle_of(i);
      return nv::kSuccess;
    }
  }
  return nv::kErrorNotFound;
}

nv::Return nvmlDeviceGetName(nv::Device device, char* name, unsigned length) {
  FAKE_DEVICE_CALL("nvmlDeviceGetName");
  // Wins over "name". Listing bytes as numbers allows names that a JSON string can't hold, such as
  // one with the byte 255, which is not valid UTF-8.
  if (gpu.contains("name_bytes")) {
    std::string bytes;
    for (const auto& b : gpu["name_bytes"]) bytes.push_back(static_cast<char>(b.get<int>()));
    return put_text(bytes, name, length);
  }
  if (!gpu.contains("name")) return nv::kErrorNotSupported;
  return put_text(gpu["name"].get<std::string>(), name, length);
}

nv::Return nvmlDeviceGetUUID(nv::Device device, char* uuid, unsigned length) {
  FAKE_DEVICE_CALL("nvmlDeviceGetUUID");
  if (!gpu.contains("uuid")) return nv::kErrorNotSupported;
  return put_text(gpu["uuid"].get<std::string>(), uuid, length);
}

nv::Return nvmlDeviceGetSerial(nv::Device device, char* serial, unsigned length) {
  FAKE_DEVICE_CALL("nvmlDeviceGetSerial");
  if (!gpu.contains("serial")) return nv::kErrorNotSupported;
  return put_text(gpu["serial"].get<std::string>(), serial, length);
}

nv::Return nvmlDeviceGetPciInfo_v3(nv::Device device, nv::PciInfo* info) {
  FAKE_DEVICE_CALL("nvmlDeviceGetPciInfo_v3");
  if (info == nullptr) return nv::kErrorInvalidArgument;
  if (!gpu.contains("bus_id")) return nv::kErrorNotSupported;
  fill_pci(gpu["bus_id"].get<std::string>(), info);
  return nv::kSuccess;
}

#ifndef FAKE_NVML_NO_MEMORY
nv::Return nvmlDeviceGetMemoryInfo_v2(nv::Device device, nv::Memory_v2* memory) {
  FAKE_DEVICE_CALL("nvmlDeviceGetMemoryInfo_v2");
  if (memory == nullptr) return nv::kErrorInvalidArgument;
  // The caller has to set the version member before the call; it is an input, unlike the members
  // filled below.
  if (memory->version != nv::kMemoryV2Version) return nv::kErrorArgumentVersionMismatch;
  unsigned long long scale = 1;
  const Json* values = nullptr;
  if (gpu.contains("memory")) {
    values = &gpu["memory"];
  } else if (gpu.contains("memory_mib")) {
    values = &gpu["memory_mib"];
    // Sizes given in MiB are turned into bytes: 24576 becomes 25769803776. The 0ull defaults below
    // make the values 64 bits wide, since already 4096 MiB would not fit in 32.
    scale = 1024ull * 1024ull;
  } else {
    return nv::kErrorNotSupported;
  }
  memory->total = values->value("total", 0ull) * scale;
  memory->used = values->value("used", 0ull) * scale;
  memory->free = values->value("free", 0ull) * scale;
  memory->reserved = values->value("reserved", 0ull) * scale;
  return nv::kSuccess;
}
#endif

nv::Return nvmlDeviceGetUtilizationRates(nv::Device device, nv::Utilization* utilization) {
  FAKE_DEVICE_CALL("nvmlDeviceGetUtilizationRates");
  if (utilization == nullptr) return nv::kErrorInvalidArgument;
  if (!gpu.contains("utilization")) return nv::kErrorNotSupported;
  utilization->gpu = gpu["utilization"].value("gpu", 0u);
  utilization->memory = gpu["utilization"].value("memory", 0u);
  return nv::kSuccess;
}

nv::Return nvmlDeviceGetTemperature(nv::Device device, int sensor, unsigned* temperature) {
  FAKE_DEVICE_CALL("nvmlDeviceGetTemperature");
  // No other sensor is described, so asking for one is an invalid argument rather than an
  // unsupported value.
  if (sensor != nv::kTemperatureGpu) return nv::kErrorInvalidArgument;
  return put_number(gpu, "temperature", temperature);
}

nv::Return nvmlDeviceGetPowerUsage(nv::Device device, unsigned* milliwatts) {
  FAKE_DEVICE_CALL("nvmlDeviceGetPowerUsage");
  return put_number(gpu, "power_usage_mw", milliwatts);
}

nv::Return nvmlDeviceGetEnforcedPowerLimit(nv::Device device, unsigned* milliwatts) {
  FAKE_DEVICE_CALL("nvmlDeviceGetEnforcedPowerLimit");
  // nvmlDeviceSetPowerManagementLimit writes this same member, so the value read here follows the
  // last write.
  return put_number(gpu, "enforced_limit_mw", milliwatts);
}

nv::Return nvmlDeviceGetPowerManagementLimit(nv::Device device, unsigned* milliwatts) {
  FAKE_DEVICE_CALL("nvmlDeviceGetPowerManagementLimit");
  return put_number(gpu, "management_limit_mw", milliwatts);
}

nv::Return nvmlDeviceGetPowerManagementLimitConstraints(nv::Device device, unsigned* min_mw, unsigned* max_mw) {
  FAKE_DEVICE_CALL("nvmlDeviceGetPowerManagementLimitConstraints");
  if (min_mw == nullptr || max_mw == nullptr) return nv::kErrorInvalidArgument;
  if (!gpu.contains("limit_constraints_mw")) return nv::kErrorNotSupported;
  *min_mw = gpu["limit_constraints_mw"][0].get<unsigned>();
  *max_mw = gpu["limit_constraints_mw"][1].get<unsigned>();
  return nv::kSuccess;
}

// Shared by the three clock queries, which differ in the table they read. The type is checked
// first, so an unknown type is an invalid argument even for a GPU without the table.
static nv::Return clock_from(Json& gpu, const char* table, int type, unsigned* mhz) {
  const char* key = clock_key(type);
  if (key == nullptr) return nv::kErrorInvalidArgument;
  // Tested before indexing, because indexing a mutable object would add the missing table as null.
  if (!gpu.contains(table)) return nv::kErrorNotSupported;
  return put_number(gpu[table], key, mhz);
}

nv::Return nvmlDeviceGetClockInfo(nv::Device device, int type, unsigned* mhz) {
  FAKE_DEVICE_CALL("nvmlDeviceGetClockInfo");
  return clock_from(gpu, "clocks", type, mhz);
}

nv::Return nvmlDeviceGetMaxClockInfo(nv::Device device, int type, unsigned* mhz) {
  FAKE_DEVICE_CALL("nvmlDeviceGetMaxClockInfo");
  return clock_from(gpu, "max_clocks", type, mhz);
}

nv::Return nvmlDeviceGetApplicationsClock(nv::Device device, int type, unsigned* mhz) {
  FAKE_DEVICE_CALL("nvmlDeviceGetApplicationsClock");
  return clock_from(gpu, "applications_clocks", type, mhz);
}

nv::Return nvmlDeviceGetCudaComputeCapability(nv::Device device, int* major, int* minor) {
  FAKE_DEVICE_CALL("nvmlDeviceGetCudaComputeCapability");
  if (major == nullptr || minor == nullptr) return nv::kErrorInvalidArgument;
  if (!gpu.contains("compute_capability")) return nv::kErrorNotSupported;
  *major = gpu["compute_capability"][0].get<int>();
  *minor = gpu["compute_capability"][1].get<int>();
  return nv::kSuccess;
}

#ifndef FAKE_NVML_PARTIAL
nv::Return nvmlDeviceIsMigDeviceHandle(nv::Device device, unsigned* is_mig) {
  FAKE_DEVICE_CALL("nvmlDeviceIsMigDeviceHandle");
  if (is_mig == nullptr) return nv::kErrorInvalidArgument;
  *is_mig = gpu.contains("mig_parent") ? 1 : 0;
  return nv::kSuccess;
}
#endif

nv::Return nvmlDeviceGetDeviceHandleFromMigDeviceHandle(nv::Device device, nv::Device* parent) {
  FAKE_DEVICE_CALL("nvmlDeviceGetDeviceHandleFromMigDeviceHandle");
  // Asking for the parent of an entry that is not a MIG device is an invalid argument.
  if (parent == nullptr || !gpu.contains("mig_parent")) return nv::kErrorInvalidArgument;
  *parent = handle_of(gpu["mig_parent"].get<std::size_t>());
  return nv::kSuccess;
}

nv::Return nvmlDeviceGetNvLinkState(nv::Device device, unsigned link, int* active) {
  FAKE_DEVICE_CALL("nvmlDeviceGetNvLinkState");
  if (active == nullptr) return nv::kErrorInvalidArgument;
  // A link past the end of the list is not supported, so a caller can probe upwards until this
  // answer ends the search.
  if (!gpu.contains("nvlinks") || link >= gpu["nvlinks"].size()) return nv::kErrorNotSupported;
  *active = gpu["nvlinks"][link].value("state", 0);
  return nv::kSuccess;
}

nv::Return nvmlDeviceGetNvLinkRemotePciInfo_v2(nv::Device device, unsigned link, nv::PciInfo* info) {
  FAKE_DEVICE_CALL("nvmlDeviceGetNvLinkRemotePciInfo_v2");
  if (info == nullptr) return nv::kErrorInvalidArgument;
  if (!gpu.contains("nvlinks") || link >= gpu["nvlinks"].size()) return nv::kErrorNotSupported;
  const Json& entry = gpu["nvlinks"][link];
  // Wins over a remote bus id, so one link can fail while the others on the same GPU answer.
  if (entry.contains("remote_result")) return entry["remote_result"].get<int>();
  if (!entry.contains("remote_bus_id")) return nv::kErrorNotSupported;
  fill_pci(entry["remote_bus_id"].get<std::string>(), info);
  return nv::kSuccess;
}

nv::Return nvmlDeviceGetCurrPcieLinkGeneration(nv::Device device, unsigned* value) {
  FAKE_DEVICE_CALL("nvmlDeviceGetCurrPcieLinkGeneration");
  // Without a "pcie" group the default is an empty object, in which put_number finds no key and
  // answers not supported. The other PCIe queries work the same way.
  return put_number(gpu.value("pcie", Json::object()), "gen", value);
}

nv::Return nvmlDeviceGetCurrPcieLinkWidth(nv::Device device, unsigned* value) {
  FAKE_DEVICE_CALL("nvmlDeviceGetCurrPcieLinkWidth");
  return put_number(gpu.value("pcie", Json::object()), "width", value);
}

nv::Return nvmlDeviceGetMaxPcieLinkGeneration(nv::Device device, unsigned* value) {
  FAKE_DEVICE_CALL("nvmlDeviceGetMaxPcieLinkGeneration");
  return put_number(gpu.value("pcie", Json::object()), "max_gen", value);
}

nv::Return nvmlDeviceGetMaxPcieLinkWidth(nv::Device device, unsigned* value) {
  FAKE_DEVICE_CALL("nvmlDeviceGetMaxPcieLinkWidth");
  return put_number(gpu.value("pcie", Json::object()), "max_width", value);
}

nv::Return nvmlDeviceGetPcieReplayCounter(nv::Device device, unsigned* value) {
  FAKE_DEVICE_CALL("nvmlDeviceGetPcieReplayCounter");
  return put_number(gpu.value("pcie", Json::object()), "replay_counter", value);
}

nv::Return nvmlDeviceGetFanSpeed_v2(nv::Device device, unsigned fan, unsigned* speed) {
  FAKE_DEVICE_CALL("nvmlDeviceGetFanSpeed_v2");
  // A single fan is described, so only index 0 exists.
  if (fan != 0) return nv::kErrorInvalidArgument;
  return put_number(gpu, "fan_speed", speed);
}

nv::Return nvmlDeviceGetComputeRunningProcesses_v3(nv::Device device, unsigned* count, nv::ProcessInfo* infos) {
  FAKE_DEVICE_CALL("nvmlDeviceGetComputeRunningProcesses_v3");
  if (count == nullptr) return nv::kErrorInvalidArgument;
  const Json processes = gpu.value("processes", Json::array());
  // Processes that start after the caller's first, sizing query.
  const unsigned extra = infos != nullptr ? gpu.value("processes_grow_by", 0u) : 0u;
  // With processes [10, 20] growing by 3, a sizing query with null infos and a count of 0 is told
  // 2. A call with room for 2 is then told 5, and only a call with room for 5 succeeds. This
  // exercises a caller's retry when the list grows between the two calls.
  const unsigned running = static_cast<unsigned>(processes.size()) + extra;
  if (*count < running) {
    *count = running;
    return nv::kErrorInsufficientSize;
  }
  for (unsigned i = 0; i < running && infos != nullptr; ++i) {
    infos[i] = {};
    // Added processes get made-up ids from their position: after two listed ones, the third is
    // 90002.
    infos[i].pid = i < processes.size() ? processes[i].get<unsigned>() : 90000 + i;
  }
  *count = running;
  return nv::kSuccess;
}

nv::Return nvmlDeviceGetCurrentClocksThrottleReasons(nv::Device device, unsigned long long* reasons) {
  FAKE_DEVICE_CALL("nvmlDeviceGetCurrentClocksThrottleReasons");
  return put_number(gpu, "throttle_reasons", reasons);
}

nv::Return nvmlDeviceGetTotalEccErrors(nv::Device device, int error_type, int counter_type,
                                       unsigned long long* count) {
  FAKE_DEVICE_CALL("nvmlDeviceGetTotalEccErrors");
  // The description holds one set of totals, which answers for the aggregate counters; any other
  // counter type is refused.
  if (counter_type != nv::kAggregateEcc) return nv::kErrorInvalidArgument;
  if (!gpu.contains("ecc")) return nv::kErrorNotSupported;
  if (error_type == nv::kMemoryErrorCorrected) return put_number(gpu["ecc"], "corrected", count);
  if (error_type == nv::kMemoryErrorUncorrected) return put_number(gpu["ecc"], "uncorrected", count);
  return nv::kErrorInvalidArgument;
}

nv::Return nvmlDeviceGetRetiredPages(nv::Device device, int cause, unsigned* count, unsigned long long* addresses) {
  FAKE_DEVICE_CALL("nvmlDeviceGetRetiredPages");
  return retired_pages(gpu, cause, count, addresses, nullptr);
}

#ifndef FAKE_NVML_PARTIAL
nv::Return nvmlDeviceGetRetiredPages_v2(nv::Device device, int cause, unsigned* count, unsigned long long* addresses,
                                        unsigned long long* timestamps) {
  FAKE_DEVICE_CALL("nvmlDeviceGetRetiredPages_v2");
  return retired_pages(gpu, cause, count, addresses, timestamps);
}
#endif

nv::Return nvmlDeviceGetRetiredPagesPendingStatus(nv::Device device, int* pending) {
  FAKE_DEVICE_CALL("nvmlDeviceGetRetiredPagesPendingStatus");
  return put_number(gpu.value("retired_pages", Json::object()), "pending", pending);
}

// Each field gets its own result while the call as a whole succeeds, so the caller has to check
// nvml_return for every field.
nv::Return nvmlDeviceGetFieldValues(nv::Device device, int count, nv::FieldValue* values) {
  FAKE_DEVICE_CALL("nvmlDeviceGetFieldValues");
  if (count < 0 || values == nullptr) return nv::kErrorInvalidArgument;
  for (int i = 0; i < count; ++i) {
    nv::FieldValue& field = values[i];
    if (field.field_id != nv::kFieldMemoryTemperature || !gpu.contains("memory_temperature")) {
      field.nvml_return = nv::kErrorNotSupported;
      continue;
    }
    const Json& source = gpu["memory_temperature"];
    field.nvml_return = nv::kSuccess;
    // A plain number is reported as a double. The object form names the type tag itself, so a test
    // can try each member of the value union.
    if (source.is_number()) {
      field.value_type = nv::kValueDouble;
      field.value.d = source.get<double>();
      continue;
    }
    field.value_type = source.value("type", nv::kValueDouble);
    const Json& v = source["value"];
    // The tag decides which union member is written, and the reader has to pick the same one by
    // value_type.
    switch (field.value_type) {
      case nv::kValueDouble:
        field.value.d = v.get<double>();
        break;
      case nv::kValueUnsignedInt:
        field.value.ui = v.get<unsigned>();
        break;
      case nv::kValueUnsignedLong:
        field.value.ul = v.get<unsigned long>();
        break;
      case nv::kValueUnsignedLongLong:
        field.value.ull = v.get<unsigned long long>();
        break;
      case nv::kValueSignedLongLong:
        field.value.sll = v.get<long long>();
        break;
      // A tag not listed above is still handed out as a success, with the value in the widest
      // unsigned member, so a test can present a type that its reader doesn't handle.
      default:
        field.value.ull = v.get<unsigned long long>();
        break;
    }
  }
  return nv::kSuccess;
}

nv::Return nvmlDeviceSetPersistenceMode(nv::Device device, int mode) {
  FAKE_DEVICE_CALL("nvmlDeviceSetPersistenceMode");
  // Logged after the override check, so a write that was configured to fail leaves no line. The
  // line holds the function, the GPU's index and the value.
  log_line("nvmlDeviceSetPersistenceMode " + std::to_string(index_of(device)) + " " + std::to_string(mode));
  return nv::kSuccess;
}

#ifndef FAKE_NVML_PARTIAL
nv::Return nvmlDeviceSetGpuLockedClocks(nv::Device device, unsigned min_mhz, unsigned max_mhz) {
  FAKE_DEVICE_CALL("nvmlDeviceSetGpuLockedClocks");
  // The request is only logged; the clocks reported by the queries stay as described.
  log_line("nvmlDeviceSetGpuLockedClocks " + std::to_string(index_of(device)) + " " + std::to_string(min_mhz) + " " +
           std::to_string(max_mhz));
  return nv::kSuccess;
}
#endif

nv::Return nvmlDeviceResetGpuLockedClocks(nv::Device device) {
  FAKE_DEVICE_CALL("nvmlDeviceResetGpuLockedClocks");
  log_line("nvmlDeviceResetGpuLockedClocks " + std::to_string(index_of(device)));
  return nv::kSuccess;
}

nv::Return nvmlDeviceSetPowerManagementLimit(nv::Device device, unsigned milliwatts) {
  FAKE_DEVICE_CALL("nvmlDeviceSetPowerManagementLimit");
  // Logs the value as requested, before clamping, so a test can tell the request from its effect.
  log_line("nvmlDeviceSetPowerManagementLimit " + std::to_string(index_of(device)) + " " + std::to_string(milliwatts));
  const Json write = gpu.value("power_write", Json::object());
  // Signed and wide, so a negative offset can be added without wrapping. With a clamp of [100000,
  // 300000] and an offset of -500, a request for 350000 becomes 300000 and is stored as 299500; a
  // result below zero is stored as 0.
  long long enforced = milliwatts;
  if (write.contains("clamp_mw")) {
    enforced = std::max(enforced, write["clamp_mw"][0].get<long long>());
    enforced = std::min(enforced, write["clamp_mw"][1].get<long long>());
  }
  enforced = std::max(0ll, enforced + write.value("readback_offset_mw", 0ll));
  // Both limits take the adjusted value, so a caller that reads the limit back sees the clamp and
  // the offset even though the write reported success.
  gpu["enforced_limit_mw"] = enforced;
  gpu["management_limit_mw"] = enforced;
  return nv::kSuccess;
}

nv::Return nvmlEventSetCreate(nv::EventSet* set) {
  FAKE_SYSTEM_CALL("nvmlEventSetCreate");
  if (set == nullptr) return nv::kErrorInvalidArgument;
  *set = reinterpret_cast<nv::EventSet>(&g_event_set);
  log_line("nvmlEventSetCreate");
  return nv::kSuccess;
}

// Nothing is released, since the handle is a static address, and the position in the event list is
// kept.
nv::Return nvmlEventSetFree(nv::EventSet) {
  log_line("nvmlEventSetFree");
  return nv::kSuccess;
}

nv::Return nvmlDeviceGetSupportedEventTypes(nv::Device device, unsigned long long* types) {
  FAKE_DEVICE_CALL("nvmlDeviceGetSupportedEventTypes");
  if (types == nullptr) return nv::kErrorInvalidArgument;
  *types = gpu.value("supported_events", nv::kEventTypeXidCriticalError);
  return nv::kSuccess;
}

nv::Return nvmlDeviceRegisterEvents(nv::Device device, unsigned long long types, nv::EventSet set) {
  FAKE_DEVICE_CALL("nvmlDeviceRegisterEvents");
  if (set != reinterpret_cast<nv::EventSet>(&g_event_set)) return nv::kErrorInvalidArgument;
  // Any bit outside the supported mask refuses the whole request: with a mask of 8, a request for
  // 8 passes, while 12 leaves bit 4 and fails. The registration is logged but not stored, so it
  // does not filter what a wait hands out.
  if (types & ~gpu.value("supported_events", nv::kEventTypeXidCriticalError)) return nv::kErrorNotSupported;
  log_line("nvmlDeviceRegisterEvents " + std::to_string(index_of(device)) + " " + std::to_string(types));
  return nv::kSuccess;
}

// Hands out the next scripted event at once. It uses neither macro, so stall files and configured
// return codes don't apply; a failing wait is scripted with a "result" entry instead.
nv::Return nvmlEventSetWait_v2(nv::EventSet set, nv::EventData* data, unsigned timeout_ms) {
  {
    std::lock_guard lock(state().mutex);
    if (!state().loaded) return nv::kErrorUninitialized;
    if (set != reinterpret_cast<nv::EventSet>(&g_event_set) || data == nullptr) return nv::kErrorInvalidArgument;
    const Json events = state().config.value("xid_events", Json::array());
    if (state().next_xid < events.size()) {
      // The position moves on before the entry is examined, so timeouts and error results are used
      // up like events.
      const Json& event = events[state().next_xid++];
      // The key's presence decides, not its value. A scripted timeout returns without sleeping,
      // which keeps tests quick.
      if (event.contains("timeout")) return nv::kErrorTimeout;
      if (event.contains("result")) return event["result"].get<int>();
      *data = {};
      // A missing or null "gpu" gives a null device, an event that belongs to no particular GPU.
      data->device = event.contains("gpu") && !event["gpu"].is_null() ? handle_of(event["gpu"].get<std::size_t>())
                                                                      : nullptr;
      data->event_type = event.value("type", nv::kEventTypeXidCriticalError);
      data->event_data = event.value("data", 0ull);
      return nv::kSuccess;
    }
  }
  // Sleeps after the inner block has released the lock, so other threads can keep calling while
  // this one waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
  return nv::kErrorTimeout;
}

}  // extern "C"
