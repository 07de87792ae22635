// A stand-in for the driver's NVML library that forwards every call to the library named by
// QUORVEL_NVML_TIMER_TARGET (the fake NVML) and counts and times the calls, per thread, so a
// benchmark can tell the NVML share of a tick from the worker's own. It carries the driver's
// soname: the provider, which opens NVML by that name, gets this library once it is loaded.
//
// Each entry point takes six machine words and hands the first N on, converted back to the
// real parameter types. That holds on x86-64 and AArch64, where every NVML argument we pass
// (pointers, integers) travels in a general register; the static_assert below keeps it so.
#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <utility>

#include "gpu/nvml/nvml_api.hpp"

#if !defined(__x86_64__) && !defined(__aarch64__)
#error "the NVML call timer forwards register words; only x86-64 and AArch64 are supported"
#endif

namespace nv = quorvel::gpu::nvml;

#define TIMER_API extern "C" __attribute__((visibility("default")))

namespace {

using Word = std::uintptr_t;

template <typename T>
constexpr bool kRegisterWord = (std::is_pointer_v<T> || std::is_integral_v<T>) && sizeof(T) <= sizeof(Word);

template <typename Signature>
struct Forward;

template <typename R, typename... P>
struct Forward<R(P...)> {
  static_assert(sizeof...(P) <= 6 && (kRegisterWord<P> && ...), "an NVML entry point takes a non-register argument");

  template <typename T>
  static T from_word(Word w) {
    if constexpr (std::is_pointer_v<T>) {
      return reinterpret_cast<T>(w);
    } else {
      return static_cast<T>(w);
    }
  }

  template <std::size_t... I>
  static R call(void* fn, const Word (&words)[6], std::index_sequence<I...>) {
    return reinterpret_cast<R (*)(P...)>(fn)(from_word<P>(words[I])...);
  }

  static R call(void* fn, const Word (&words)[6]) { return call(fn, words, std::index_sequence_for<P...>{}); }
};

void* target_library() {
  static void* handle = [] {
    const char* path = std::getenv("QUORVEL_NVML_TIMER_TARGET");
    void* h = path != nullptr ? ::dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (h == nullptr) std::fprintf(stderr, "nvml timer: cannot open QUORVEL_NVML_TIMER_TARGET: %s\n", ::dlerror());
    return h;
  }();
  return handle;
}

void* target_symbol(const char* name) {
  void* handle = target_library();
  return handle != nullptr ? ::dlsym(handle, name) : nullptr;
}

thread_local std::uint64_t t_calls = 0;
thread_local std::uint64_t t_nanos = 0;

}  // namespace

// The calling thread's totals since it started.
TIMER_API void quorvel_nvml_timer_totals(std::uint64_t* calls, std::uint64_t* nanos) {
  *calls = t_calls;
  *nanos = t_nanos;
}

#define TIMED_ENTRY(name, signature)                                                          \
  TIMER_API nv::Return name(Word a, Word b, Word c, Word d, Word e, Word f) {                  \
    static void* const real = target_symbol(#name);                                          \
    if (real == nullptr) return nv::kErrorFunctionNotFound;                                   \
    const Word words[6] = {a, b, c, d, e, f};                                                 \
    const auto start = std::chrono::steady_clock::now();                                      \
    const nv::Return rc = Forward<signature>::call(real, words);                              \
    const auto spent = std::chrono::steady_clock::now() - start;                              \
    ++t_calls;                                                                                \
    t_nanos += static_cast<std::uint64_t>(std::chrono::nanoseconds(spent).count());          \
    return rc;                                                                                \
  }
QUORVEL_NVML_FUNCTIONS(TIMED_ENTRY)
#undef TIMED_ENTRY
