// Loading the driver library: the entry-point rule, the UUID fallback, cuInit's failure, the
// library closed again after a failed load, and result codes as texts.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/utf8.hpp"
#include "fakes/cuda/fake_cuda_control.hpp"
#include "gpu/cuda/cuda_driver.hpp"

namespace quorvel::gpu::cuda {
namespace {

// The fake is built in several variants that share one file name, so the directory alone decides
// which entry points a test finds.
std::string lib(const char* dir) { return std::string(dir) + "/libcuda.so.1"; }

// RTLD_NOLOAD yields a handle only when the library is already in the process and never loads it.
// A successful call still adds a reference, which has to be closed again or this check would
// itself keep the library loaded.
bool still_loaded(const std::string& path) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  ::dlclose(handle);
  return true;
}

TEST(CudaLoading, FullLibraryLoadsEveryEntryPointAndCallsInitOnce) {
  const std::string path = lib(QUORVEL_FAKE_CUDA_FULL_DIR);
  auto driver = load_cuda_driver(path.c_str());
  ASSERT_TRUE(driver) << driver.error();
  const CudaDriver& d = **driver;
  EXPECT_NE(d.library, nullptr);
  // Checked apart from the list below because this entry point is optional: a library without it
  // still loads, with a null pointer here.
  EXPECT_NE(d.get_error_string, nullptr);
  // The entry points have different function types, so they are cast to void pointers to be tested
  // in one loop.
  for (const void* entry : {(void*)d.device_get_uuid, (void*)d.device_get_count, (void*)d.device_get,
                            (void*)d.device_get_attribute, (void*)d.primary_ctx_retain, (void*)d.primary_ctx_release,
                            (void*)d.ctx_set_current, (void*)d.ctx_synchronize, (void*)d.ctx_set_limit,
                            (void*)d.mem_get_info, (void*)d.mem_alloc, (void*)d.mem_free, (void*)d.memset_d32,
                            (void*)d.memcpy_dtoh, (void*)d.module_load_data_ex, (void*)d.module_unload,
                            (void*)d.module_get_function, (void*)d.launch_kernel}) {
    EXPECT_NE(entry, nullptr);
  }
  // The control symbol is looked up through the driver's own handle, so the init count comes from
  // the very image the driver loaded.
  auto control = reinterpret_cast<testing::fake_cuda::ControlFn>(::dlsym(d.library, testing::fake_cuda::kControlSymbol))();
  EXPECT_EQ(control->counters.init_calls, 1);
  // The newer UUID entry point is the one taken when both exist.
  EXPECT_EQ(reinterpret_cast<void*>(d.device_get_uuid), ::dlsym(d.library, "cuDeviceGetUuid_v2"));
}

TEST(CudaLoading, OlderUuidEntryPointIsTheFallback) {
  const std::string path = lib(QUORVEL_FAKE_CUDA_UUID_V1_DIR);
  auto driver = load_cuda_driver(path.c_str());
  ASSERT_TRUE(driver) << driver.error();
  // Comparing addresses shows which symbol was taken; a non-null pointer alone would not tell.
  EXPECT_EQ(reinterpret_cast<void*>((*driver)->device_get_uuid), ::dlsym((*driver)->library, "cuDeviceGetUuid"));
}

TEST(CudaLoading, FailedLoadsNameWhatIsMissingAndCloseTheLibrary) {
  struct Case {
    const char* dir;
    const char* prefix;
  };
  // The message uses the plain name cuDeviceGetUuid, although the _v2 symbol is looked for as
  // well.
  const Case cases[] = {
      {QUORVEL_FAKE_CUDA_NO_UUID_DIR, "libcuda missing cuDeviceGetUuid: "},
      {QUORVEL_FAKE_CUDA_NO_LAUNCH_DIR, "libcuda missing cuLaunchKernel: "},
  };
  for (const auto& c : cases) {
    const std::string path = lib(c.dir);
    auto driver = load_cuda_driver(path.c_str());
    ASSERT_FALSE(driver) << c.dir;
    EXPECT_TRUE(driver.error().starts_with(c.prefix)) << driver.error();
    // The loader's own message of the (last) lookup follows.
    EXPECT_NE(driver.error().find("undefined symbol"), std::string::npos) << driver.error();
    // Holds only while nothing else in the process has this library open, since any other handle
    // would keep it loaded. The same goes for the check after a failed cuInit below.
    EXPECT_FALSE(still_loaded(path)) << c.dir;
  }
}

TEST(CudaLoading, InitFailureCarriesTheCodeAndClosesTheLibrary) {
  // This variant has no error-text entry point, so the expected message ends with the bare code.
  const std::string path = lib(QUORVEL_FAKE_CUDA_NO_ERROR_STRING_DIR);
  ::setenv("QUORVEL_FAKE_CUDA_INIT_RESULT", "100", 1);
  auto driver = load_cuda_driver(path.c_str());
  ::unsetenv("QUORVEL_FAKE_CUDA_INIT_RESULT");
  ASSERT_FALSE(driver);
  EXPECT_EQ(driver.error(), "cuInit failed (CUresult 100)");
  EXPECT_FALSE(still_loaded(path));
}

TEST(CudaLoading, MissingLibraryGivesTheOpenText) {
  auto opened = open_libcuda("/nonexistent/libcuda.so.1");
  ASSERT_FALSE(opened);
  // Both ends of the message are fixed, the path at the start and the capability hint at the end.
  // What lies between is the system loader's wording and is not compared.
  EXPECT_TRUE(opened.error().starts_with("CUDA driver library (libcuda.so.1) not available: /nonexistent/libcuda.so.1"))
      << opened.error();
  EXPECT_TRUE(opened.error().ends_with(" \u2014 the worker needs NVIDIA_DRIVER_CAPABILITIES to include 'compute'"))
      << opened.error();
}

TEST(CudaLoading, ResultCodesBecomeStepTexts) {
  const std::string full = lib(QUORVEL_FAKE_CUDA_FULL_DIR);
  // Both drivers stay open for the whole test, because the cases below borrow plain pointers to
  // them.
  auto with_text = load_cuda_driver(full.c_str());
  ASSERT_TRUE(with_text) << with_text.error();
  const std::string bare = lib(QUORVEL_FAKE_CUDA_NO_ERROR_STRING_DIR);
  auto without_text = load_cuda_driver(bare.c_str());
  ASSERT_TRUE(without_text) << without_text.error();
  EXPECT_EQ((*without_text)->get_error_string, nullptr);
  auto control = reinterpret_cast<testing::fake_cuda::ControlFn>(
      ::dlsym((*with_text)->library, testing::fake_cuda::kControlSymbol))();

  struct Case {
    const CudaDriver* driver;
    CUresult code;
    const char* expected;
  };
  // A text is added only when the library supplies one. A null text, a failed lookup, an unknown
  // negative code or a missing entry point all fall back to the number alone. For 998 the text
  // holds a byte that is not valid UTF-8, which comes out as the replacement character EF BF BD.
  const Case cases[] = {
      {with_text->get(), 2, "cuMemAlloc failed (CUresult 2: out of memory)"},
      {with_text->get(), 700, "cuMemAlloc failed (CUresult 700: an illegal memory access was encountered)"},
      {with_text->get(), 999, "cuMemAlloc failed (CUresult 999)"},   // text pointer null
      {with_text->get(), 12345, "cuMemAlloc failed (CUresult 12345)"},  // the lookup itself fails
      {with_text->get(), -7, "cuMemAlloc failed (CUresult -7)"},
      {with_text->get(), 998, "cuMemAlloc failed (CUresult 998: bad \xEF\xBF\xBD byte)"},
      {without_text->get(), 2, "cuMemAlloc failed (CUresult 2)"},
  };
  for (const auto& c : cases) {
    auto checked = check_cuda_result(c.driver, c.code, "cuMemAlloc");
    ASSERT_FALSE(checked) << c.code;
    EXPECT_EQ(checked.error(), c.expected);
  }
  // The loop above has already caused lookups, so the count is saved here and must be unchanged
  // after a successful result.
  const auto lookups = control->counters.error_string_calls;
  EXPECT_TRUE(check_cuda_result(with_text->get(), 0, "cuMemAlloc"));
  EXPECT_EQ(control->counters.error_string_calls, lookups) << "success never asks for a text";
}

TEST(CudaLoading, LossyUtf8ReplacesEachBrokenSequence) {
  struct Case {
    std::string in, out;
  };
  // One replacement stands for each broken piece, not for each byte: E2 82 is a valid beginning
  // cut short and gives one. In ED A0 80 the second byte may not follow ED, so the three bytes are
  // rejected one by one and give three. "a\xFF" is split from "b" because b would be read as
  // another hex digit.
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},           // truncated three-byte sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate half
  };
  for (const auto& c : cases) EXPECT_EQ(base::utf8_lossy(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quorvel::gpu::cuda
