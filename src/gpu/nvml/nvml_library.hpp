// One loaded copy of the NVML shared library with its entry points, and the fixed texts NVML
// failures travel as. The GPU provider, its memory handle and the Xid listener each hold one.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "gpu/nvml/nvml_api.hpp"

namespace quorvel::gpu::nvml {

inline constexpr const char* kLibraryName = "libnvidia-ml.so.1";

template <typename T>
using NvmlResult = std::expected<T, std::string>;

// The fixed lower-case phrase of an NVML return code; an insufficient size names the size
// NVML asked for when one is known.
std::string nvml_error_text(Return code, std::optional<std::uint64_t> required_size = std::nullopt);

// One entry point: its address, or why the loader could not find it.
template <typename Signature>
struct Entry {
  Signature* fn = nullptr;
  std::string missing;  // "function symbol failed to load: " + the loader's message

  explicit operator bool() const { return fn != nullptr; }
};

class NvmlLibrary {
 public:
  struct Table {
#define QUORVEL_NVML_ENTRY(name, signature) Entry<signature> name;
    QUORVEL_NVML_FUNCTIONS(QUORVEL_NVML_ENTRY)
#undef QUORVEL_NVML_ENTRY
  };

  // Opens the library by name (the loader's search path applies) and resolves every entry
  // point; a missing entry point is kept with its loader message, not refused here. Fails
  // with the loader's message when the file cannot be opened.
  static NvmlResult<std::unique_ptr<NvmlLibrary>> open(const char* name);

  // open + nvmlInit_v2; the error is the cause text that follows "NVML init failed: ".
  static NvmlResult<std::unique_ptr<NvmlLibrary>> open_initialised(const char* name);

  ~NvmlLibrary();
  NvmlLibrary(const NvmlLibrary&) = delete;
  NvmlLibrary& operator=(const NvmlLibrary&) = delete;

  const Table& api() const { return table_; }

 private:
  explicit NvmlLibrary(void* handle);
  void* handle_;
  Table table_;
};

// The return code of one call, or the missing-symbol text.
template <typename R, typename... P, typename... A>
NvmlResult<Return> raw_call(const Entry<R(P...)>& entry, A&&... args) {
  if (!entry.fn) return std::unexpected(entry.missing);
  return entry.fn(std::forward<A>(args)...);
}

// Nothing on success, else the text of the failure.
template <typename R, typename... P, typename... A>
NvmlResult<void> call(const Entry<R(P...)>& entry, A&&... args) {
  if (!entry.fn) return std::unexpected(entry.missing);
  const Return rc = entry.fn(std::forward<A>(args)...);
  if (rc != kSuccess) return std::unexpected(nvml_error_text(rc));
  return {};
}

// The text NVML wrote into `buffer` (up to its first NUL); fails when it is not UTF-8.
NvmlResult<std::string> text_from_buffer(const char* buffer, std::size_t capacity);

// A UUID or similar text handed to NVML; fails when it holds a NUL byte.
NvmlResult<std::string> c_string_argument(std::string_view text);

}  // namespace quorvel::gpu::nvml
