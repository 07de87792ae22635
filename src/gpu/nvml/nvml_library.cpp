// Loading NVML with the dynamic loader and the texts of its return codes.
#include "gpu/nvml/nvml_library.hpp"

#include <dlfcn.h>

#include <cstring>

#include "base/utf8.hpp"

namespace quorvel::gpu::nvml {

// Gives a text for every int, so callers need no check of their own. call() passes only the code
// and therefore never gets the size suffix.
std::string nvml_error_text(Return code, std::optional<std::uint64_t> required_size) {
  switch (code) {
    case kErrorUninitialized:
      return "NVML was not initialized";
    case kErrorInvalidArgument:
      return "a supplied argument was invalid";
    case kErrorNotSupported:
      return "the requested operation is not available on the target device";
    case kErrorNoPermission:
      return "the current user does not have permission to perform this operation";
    case kErrorAlreadyInitialized:
      return "NVML was already initialized";
    case kErrorNotFound:
      return "a query to find an object was unsuccessful";
    // The braces give the local string its own scope, since later case labels may not jump past
    // its initialisation. With a size of 128 the text ends in ", needs to be at least 128".
    case kErrorInsufficientSize: {
      std::string text = "an input argument is not large enough";
      if (required_size) text += ", needs to be at least " + std::to_string(*required_size);
      return text;
    }
    case kErrorInsufficientPower:
      return "device's external power cables are not properly attached";
    case kErrorDriverNotLoaded:
      return "NVIDIA driver is not loaded";
    case kErrorTimeout:
      return "the provided timeout was reached";
    case kErrorIrqIssue:
      return "NVIDIA kernel detected an interrupt issue with a device";
    case kErrorLibraryNotFound:
      return "a shared library couldn't be found or loaded";
    case kErrorFunctionNotFound:
      return "a function couldn't be found in a shared library";
    case kErrorCorruptedInforom:
      return "the infoROM is corrupted";
    case kErrorGpuIsLost:
      return "device fell off the bus or has otherwise become inacessible";
    case kErrorResetRequired:
      return "device requires a reset before it can be used again";
    case kErrorOperatingSystem:
      return "device control has been blocked by the operating system/cgroups";
    case kErrorLibRmVersionMismatch:
      return "RM detects a driver/library version mismatch";
    case kErrorInUse:
      return "operation cannot be performed because the GPU is currently in use";
    case kErrorMemory:
      return "insufficient memory";
    case kErrorNoData:
      return "no data";
    case kErrorVgpuEccNotSupported:
      return "the requested vgpu operation is not available on the target device because ECC is enabled";
    case kErrorUnknown:
      return "an internal driver error occurred";
    default:
      return "unexpected enum variant value: " + std::to_string(code);
  }
}

namespace {

// dlerror hands out its message once and then clears it, so call this only once per failure. The
// text is copied because later loader calls may overwrite it, and the fallback keeps a null
// pointer out of std::string.
std::string nvml_loader_message() {
  const char* message = ::dlerror();
  return message ? message : "unknown loader error";
}

// Fills in exactly one side of the entry: fn on success, missing on failure. A missing symbol is
// not fatal, so a driver without one of the newer functions still loads. The dlerror call first
// drops any stale message, so the recorded one belongs to this symbol.
template <typename Signature>
void resolve(void* handle, const char* symbol, Entry<Signature>& entry) {
  ::dlerror();
  void* address = ::dlsym(handle, symbol);
  if (address == nullptr) {
    entry.missing = "function symbol failed to load: " + nvml_loader_message();
    return;
  }
  // The loader knows only the name, so nothing checks the signature. A wrong one in
  // QUORVEL_NVML_FUNCTIONS compiles and then misbehaves at the call.
  entry.fn = reinterpret_cast<Signature*>(address);
}

}  // namespace

// Takes ownership of the handle, which the destructor closes.
NvmlLibrary::NvmlLibrary(void* handle) : handle_(handle) {
// #name turns the list entry into the symbol string while table_.name picks the member generated
// from the same list, so adding a function to the list is enough to have it resolved.
#define QUORVEL_NVML_RESOLVE(name, signature) resolve(handle_, #name, table_.name);
  QUORVEL_NVML_FUNCTIONS(QUORVEL_NVML_RESOLVE)
#undef QUORVEL_NVML_RESOLVE
}

// Every address in table_ points into the library, so no Entry copied from it may be called after
// this.
NvmlLibrary::~NvmlLibrary() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

NvmlResult<std::unique_ptr<NvmlLibrary>> NvmlLibrary::open(const char* name) {
  ::dlerror();
  // RTLD_NOW makes unresolved dependencies fail here rather than at a later call, and RTLD_LOCAL
  // keeps the library's symbols out of global lookup. Opening the same library again only raises
  // the loader's reference count, so each object closes its own reference.
  void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::unexpected("could not load the NVML library: " + nvml_loader_message());
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<NvmlLibrary>(new NvmlLibrary(handle));
}

NvmlResult<std::unique_ptr<NvmlLibrary>> NvmlLibrary::open_initialised(const char* name) {
  auto library = open(name);
  if (!library) return library;
  // A missing nvmlInit_v2 and a failing one both end here, each with its own text. Returning drops
  // the local unique_ptr, which closes the library again.
  if (auto init = call((*library)->api().nvmlInit_v2); !init) return std::unexpected(std::move(init.error()));
  return library;
}

// The search stops at capacity, so a buffer without a NUL is taken whole instead of being read
// past its end.
NvmlResult<std::string> text_from_buffer(const char* buffer, std::size_t capacity) {
  const void* end = std::memchr(buffer, '\0', capacity);
  const std::size_t length = end ? static_cast<std::size_t>(static_cast<const char*>(end) - buffer) : capacity;
  std::string text(buffer, length);
  if (!base::is_valid_utf8(text)) return std::unexpected(std::string("could not interpret string as utf-8"));
  return text;
}

// NVML stops at the first NUL, so "GPU-1\0x" would silently be looked up as "GPU-1". The result is
// an owned copy because a string_view need not end in a NUL; keep it alive while its c_str() is in
// use.
NvmlResult<std::string> c_string_argument(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::unexpected(std::string("nul byte inside string"));
  return std::string(text);
}

}  // namespace quorvel::gpu::nvml
