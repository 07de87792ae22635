// Our own declarations of the small part of NVML's C interface the worker calls: opaque
// handles, return codes, the records NVML fills in, and the entry points, which are resolved
// from the library at run time (the worker never links against it).
#pragma once

namespace quorvel::gpu::nvml {

// nvmlReturn_t. Enumerations cross the C boundary as int.
using Return = int;

// The one value call() treats as success; every other code, listed here or not, becomes an error
// text through nvml_error_text.
inline constexpr Return kSuccess = 0;
inline constexpr Return kErrorUninitialized = 1;
inline constexpr Return kErrorInvalidArgument = 2;
inline constexpr Return kErrorNotSupported = 3;
inline constexpr Return kErrorNoPermission = 4;
inline constexpr Return kErrorAlreadyInitialized = 5;
inline constexpr Return kErrorNotFound = 6;
// nvml_error_text adds the needed size to the phrase for this code alone, and only when its caller
// supplies one.
inline constexpr Return kErrorInsufficientSize = 7;
inline constexpr Return kErrorInsufficientPower = 8;
inline constexpr Return kErrorDriverNotLoaded = 9;
inline constexpr Return kErrorTimeout = 10;
inline constexpr Return kErrorIrqIssue = 11;
inline constexpr Return kErrorLibraryNotFound = 12;
inline constexpr Return kErrorFunctionNotFound = 13;
inline constexpr Return kErrorCorruptedInforom = 14;
inline constexpr Return kErrorGpuIsLost = 15;
inline constexpr Return kErrorResetRequired = 16;
inline constexpr Return kErrorOperatingSystem = 17;
inline constexpr Return kErrorLibRmVersionMismatch = 18;
inline constexpr Return kErrorInUse = 19;
inline constexpr Return kErrorMemory = 20;
inline constexpr Return kErrorNoData = 21;
inline constexpr Return kErrorVgpuEccNotSupported = 22;
// nvml_error_text has no phrase for this code, so it reaches the default branch and reads
// "unexpected enum variant value: 25".
inline constexpr Return kErrorArgumentVersionMismatch = 25;
// Sits far outside the run of the other codes, so the codes cannot serve as indexes into a dense
// table.
inline constexpr Return kErrorUnknown = 999;

// Left incomplete on purpose: the worker can only pass the pointer back to NVML, never dereference
// or delete it.
struct DeviceSt;
using Device = DeviceSt*;
// A separate tag type from DeviceSt, so the compiler rejects an event set passed where a device is
// expected. A set comes from nvmlEventSetCreate and goes back through nvmlEventSetFree.
struct EventSetSt;
using EventSet = EventSetSt*;

// Enumerations the calls take.
inline constexpr int kTemperatureGpu = 0;
// The clock domains are the int argument of nvmlDeviceGetClockInfo, nvmlDeviceGetMaxClockInfo and
// nvmlDeviceGetApplicationsClock, which answer in MHz.
inline constexpr int kClockGraphics = 0;
inline constexpr int kClockSm = 1;
inline constexpr int kClockMem = 2;
// nvmlDeviceGetTotalEccErrors takes the error type first and the counter type second. Both are
// plain int, so the compiler will not notice if they are swapped.
inline constexpr int kMemoryErrorCorrected = 0;
inline constexpr int kMemoryErrorUncorrected = 1;
// Selects the counts kept over the device's lifetime; the other counter type, 0, covers only the
// time since the last driver load.
inline constexpr int kAggregateEcc = 1;
// The cause argument of both nvmlDeviceGetRetiredPages calls. One call lists the pages of one
// cause, so a full list needs a call for each.
inline constexpr int kRetirementMultipleSingleBit = 0;
inline constexpr int kRetirementDoubleBit = 1;
// NVML's on/off state, used in both directions: written through the int* of
// nvmlDeviceGetNvLinkState and nvmlDeviceGetRetiredPagesPendingStatus, and passed in to
// nvmlDeviceSetPersistenceMode.
inline constexpr int kFeatureDisabled = 0;
inline constexpr int kFeatureEnabled = 1;

// A bit in a mask, not an ordinal. Test it with & against the mask from
// nvmlDeviceGetSupportedEventTypes before handing it to nvmlDeviceRegisterEvents.
inline constexpr unsigned long long kEventTypeXidCriticalError = 0x8;
// A field id for nvmlDeviceGetFieldValues, which is how memory temperature is read;
// nvmlDeviceGetTemperature is given only the GPU sensor above.
inline constexpr unsigned kFieldMemoryTemperature = 82;

// Field value types.
inline constexpr int kValueDouble = 0;
// FieldValue::value_type holds one of these and decides which member of Value is valid: 1 means
// ui, 2 ul, 3 ull and 4 sll.
inline constexpr int kValueUnsignedInt = 1;
inline constexpr int kValueUnsignedLong = 2;
inline constexpr int kValueUnsignedLongLong = 3;
inline constexpr int kValueSignedLongLong = 4;

// Buffer sizes the text queries are given.
inline constexpr unsigned kNameBufferSize = 96;
inline constexpr unsigned kUuidBufferSize = 96;
// The sizes count the closing NUL, so a serial has room for at most 29 characters.
inline constexpr unsigned kSerialBufferSize = 30;
inline constexpr unsigned kDriverVersionBufferSize = 80;
// An upper bound for the link argument, so valid indexes are 0 to 17. A device may have fewer
// links, and its calls then return an error for the rest.
inline constexpr unsigned kNvLinkCount = 18;

// Version 2 of the memory record: its size in the low bytes, the version in the top byte.
struct Memory_v2 {
  // Must be set to kMemoryV2Version before the call, because NVML reads it to learn which layout
  // the caller passed. Four bytes of padding follow it.
  unsigned int version;
  // This and the three amounts below are in bytes.
  unsigned long long total;
  unsigned long long reserved;
  unsigned long long free;
  unsigned long long used;
};
// 4 bytes of version, 4 of padding and four 8-byte amounts make 40. A different layout would make
// NVML write at the wrong offsets, so the build stops instead.
static_assert(sizeof(Memory_v2) == 40);
// With a size of 40 (0x28) and version 2 this is 0x02000028. The size is taken from the struct, so
// the two cannot disagree.
inline constexpr unsigned kMemoryV2Version = static_cast<unsigned>(sizeof(Memory_v2)) | (2u << 24);

// Both fields are percentages, 0 to 100, of the last sample period during which the GPU, or its
// memory, was busy.
struct Utilization {
  unsigned int gpu;
  unsigned int memory;
};

// Filled in by NVML, so field order and array sizes must match its C record exactly: 16 + 5 * 4 +
// 32 = 68 bytes, without padding.
struct PciInfo {
  // The short form with a four-digit domain, such as "0000:3B:00.0". The eight-digit form takes 16
  // characters plus a NUL, 17 bytes, and would not fit here, hence bus_id below.
  char bus_id_legacy[16];
  unsigned int domain;
  unsigned int bus;
  unsigned int device;
  // Device and vendor id packed together, with the vendor in the low 16 bits.
  unsigned int pci_device_id;
  unsigned int pci_subsystem_id;
  char bus_id[32];  // "00000000:3B:00.0"
};

// nvmlDeviceGetComputeRunningProcesses_v3 fills an array of these, so the size is also the stride:
// 4 + 4 padding + 8 + 4 + 4 = 24 bytes. A wrong size would garble every entry after the first.
struct ProcessInfo {
  unsigned int pid;
  // In bytes. NVML stores all one bits when the amount is not available, so check for that before
  // adding or showing it.
  unsigned long long used_gpu_memory;
  // This and the compute instance id are 0xFFFFFFFF when the process does not run in a MIG
  // instance.
  unsigned int gpu_instance_id;
  unsigned int compute_instance_id;
};

// All members share the same eight bytes and nothing here records which one was written. Read only
// the member that FieldValue::value_type names.
union Value {
  double d;
  unsigned int ui;
  unsigned long ul;
  unsigned long long ull;
  long long sll;
};

// The caller sets field_id, and scope_id where the field needs one, then passes an array; NVML
// fills in the remaining fields of each element.
struct FieldValue {
  unsigned int field_id;
  unsigned int scope_id;
  long long timestamp;
  long long latency_usec;
  int value_type;
  // The result for this field alone. nvmlDeviceGetFieldValues can succeed as a whole while a
  // single field fails, so check this before reading value.
  Return nvml_return;
  Value value;
};
// 4 + 4 + 8 + 8 + 4 + 4 + 8 = 40 with no padding. The records are passed as an array, so this is
// also the step from one to the next.
static_assert(sizeof(FieldValue) == 40);

// One event as nvmlEventSetWait_v2 delivers it. A set can cover several devices, and device tells
// which one raised the event.
struct EventData {
  Device device;
  unsigned long long event_type;
  // For kEventTypeXidCriticalError this is the Xid number itself.
  unsigned long long event_data;
  unsigned int gpu_instance_id;
  unsigned int compute_instance_id;
};

// Every entry point the worker resolves: X(symbol, signature).
#define QUORVEL_NVML_FUNCTIONS(X)                                                                          \
  X(nvmlInit_v2, ::quorvel::gpu::nvml::Return())                                                          \
  X(nvmlShutdown, ::quorvel::gpu::nvml::Return())                                                         \
  X(nvmlSystemGetDriverVersion, ::quorvel::gpu::nvml::Return(char*, unsigned))                            \
  X(nvmlDeviceGetCount_v2, ::quorvel::gpu::nvml::Return(unsigned*))                                       \
  X(nvmlDeviceGetHandleByIndex_v2, ::quorvel::gpu::nvml::Return(unsigned, ::quorvel::gpu::nvml::Device*)) \
  X(nvmlDeviceGetHandleByUUID, ::quorvel::gpu::nvml::Return(const char*, ::quorvel::gpu::nvml::Device*))  \
  X(nvmlDeviceGetName, ::quorvel::gpu::nvml::Return(::quorvel::gpu::nvml::Device, char*, unsigned))       \
  X(nvmlDeviceGetUUID, ::quorvel::gpu::nvml::Return(::quorvel::gpu::nvml::Device, char*, unsigned))       \
  X(nvmlDeviceGetSerial, ::quorvel::gpu::nvml::Return(::quorvel::gpu::nvml::Device, char*, unsigned))     \
  X(nvmlDeviceGetPciInfo_v3,                                                                              \
    ::quorvel::gpu::nvml::Return(::quorvel::gpu::nvml::Device, ::quorvel::gpu::nvml::PciInfo*))           \
  X(nvmlDeviceGetMemoryInfo_v2,                                                                           \
    ::quorvel::gpu::nvml::Return(::quorvel::gpu::nvml::Device, ::quorvel::gpu::nvml::Memory_v2*))         \
  X(nvmlDeviceGetUtilizationRates,                                                                        \
    ::quorvel::gpu::nvml::Return(::quorvel::gpu::nvml::Device, ::quorvel::gpu::nvml::Utilization*))       \
  X(nvmlDeviceGetTemperature, ::quorvel::gpu::nvml::Return(::quorvel::gpu::nvml::Device, int, unsigned*)) \
  X(nvmlDeviceGetPowerUsage, ::quorvel::gpu::nvml::Return(::quorvel::gpu::nvml::Device, unsigned*))       \
  X(nvmlDeviceGetEnforcedPowerLimit, ::quorvel::gpu::nvml::Return(::quorvel::gpu::nvml::Device, unsigned*)) \
  X(nvmlDeviceGetPowerManagementLimit,                                                                    \
    ::quorvel::gpu::nvml::Return(::quorvel::gpu::nvml::Device, unsigned*))                                \
  X(nvmlDeviceGetPowerManagementLimitConstraints,                                                         \
    ::quorvel::gpu::nvml::Return(::quorvel::gpu::nvml::Device, unsigned*, unsigned*))                     \
  X(nvmlDeviceGetClockInfo, ::quorvel::gpu::nvml::Return(::quorvel::gpu::nvml::Device, int, unsigned*))   \
  X(nvmlDeviceGetMaxClockInfo, ::quorvel::gpu::nvml::Return(::quorvel::gpu::nvml::Device, int, unsigned*)) \
  X(nvmlDeviceGetApplicationsClock,                                                                       \
    ::quorvel::gpu::nvml::Return(::quorvel::gpu::nvml::Device, int, unsigned*))                           \
  X(nvmlDeviceGetCudaComputeCapability,                                                                   \
    ::quorvel::gpu::nvml::Return(::quorvel::gpu::nvml::Device, int*, int*))                               \
  X(nvmlDeviceIsMigDeviceHandle, ::quorvel::gpu::nvml::Return(::quorvel::gpu::nvml::Device, unsigned*))   \
  X(nvmlDeviceGetDeviceHandleFromMigDeviceHandle,                                                         \
    ::quorvel::gpu::nvml::Return(::quorvel::gpu::nvml::Device, ::quorvel::gpu::nvml::Device*))            \
  X(nvmlDeviceGetNvLinkState, ::quorvel::gpu::nvml::Return(::quorvel::gpu::nvml::Device, unsigned, int*)) \
  X(nvmlDeviceGetNvLinkRemotePciInfo_v2,                                                                  \
    ::quorvel::gpu::nvml::Return(::quorvel::gpu::nvml::Device, unsigned, ::quorvel::gpu::nvml::PciInfo*)) \
  X(nvmlDeviceGetCurrPcieLinkGeneration,                                                                  \
    ::quorvel::gpu::nvml::Return(::quorvel::gpu::nvml::Device, unsigned*))                                \
  X(nvmlDeviceGetCurrPcieLinkWidth, ::quorvel::gpu::nvml::Return(::quorvel::gpu::nvml::Device, unsigned*)) \
  X(nvmlDeviceGetMaxPcieLinkGeneration,                                                                   \
    ::quorvel::gpu::nvml::Return(::quorvel::gpu::nvml::Device, unsigned*))                                \
  X(nvmlDeviceGetMaxPcieLinkWidth, ::quorvel::gpu::nvml::Return(::quorvel::gpu::nvml::Device, unsigned*)) \
  X(nvmlDeviceGetFanSpeed_v2, ::quorvel::gpu::nvml::Return(::quorvel::gpu::nvml::Device, unsigned, unsigned*)) \
  X(nvmlDeviceGetComputeRunningProcesses_v3,                                                              \
    ::quorvel::gpu::nvml::Return(::quorvel::gpu::nvml::Device, unsigned*, ::quorvel::gpu::nvml::ProcessInfo*)) \
  X(nvmlDeviceGetCurrentClocksThrottleReasons,                                                            \
    ::quorvel::gpu::nvml::Return(::quorvel::gpu::nvml::Device, unsigned long long*))                      \
  X(nvmlDeviceGetTotalEccErrors,                                                                          \
    ::quorvel::gpu::nvml::Return(::quorvel::gpu::nvml::Device, int, int, unsigned long long*))            \
  X(nvmlDeviceGetRetiredPages,                                                                            \
    ::quorvel::gpu::nvml::Return(::quorvel::gpu::nvml::Device, int, unsigned*, unsigned long long*))      \
  X(nvmlDeviceGetRetiredPages_v2,                                                                         \
    ::quorvel::gpu::nvml::Return(::quorvel::gpu::nvml::Device, int, unsigned*, unsigned long long*,        \
                                 unsigned long long*))                                                    \
  X(nvmlDeviceGetRetiredPagesPendingStatus, ::quorvel::gpu::nvml::Return(::quorvel::gpu::nvml::Device, int*)) \
  X(nvmlDeviceGetPcieReplayCounter, ::quorvel::gpu::nvml::Return(::quorvel::gpu::nvml::Device, unsigned*)) \
  X(nvmlDeviceGetFieldValues,                                                                             \
    ::quorvel::gpu::nvml::Return(::quorvel::gpu::nvml::Device, int, ::quorvel::gpu::nvml::FieldValue*))   \
  X(nvmlDeviceSetPersistenceMode, ::quorvel::gpu::nvml::Return(::quorvel::gpu::nvml::Device, int))        \
  X(nvmlDeviceSetGpuLockedClocks, ::quorvel::gpu::nvml::Return(::quorvel::gpu::nvml::Device, unsigned, unsigned)) \
  X(nvmlDeviceResetGpuLockedClocks, ::quorvel::gpu::nvml::Return(::quorvel::gpu::nvml::Device))           \
  X(nvmlDeviceSetPowerManagementLimit, ::quorvel::gpu::nvml::Return(::quorvel::gpu::nvml::Device, unsigned)) \
  X(nvmlEventSetCreate, ::quorvel::gpu::nvml::Return(::quorvel::gpu::nvml::EventSet*))                    \
  X(nvmlEventSetFree, ::quorvel::gpu::nvml::Return(::quorvel::gpu::nvml::EventSet))                       \
  X(nvmlDeviceGetSupportedEventTypes,                                                                     \
    ::quorvel::gpu::nvml::Return(::quorvel::gpu::nvml::Device, unsigned long long*))                      \
  X(nvmlDeviceRegisterEvents,                                                                             \
    ::quorvel::gpu::nvml::Return(::quorvel::gpu::nvml::Device, unsigned long long, ::quorvel::gpu::nvml::EventSet)) \
  X(nvmlEventSetWait_v2,                                                                                  \
    ::quorvel::gpu::nvml::Return(::quorvel::gpu::nvml::EventSet, ::quorvel::gpu::nvml::EventData*, unsigned))

}  // namespace quorvel::gpu::nvml
