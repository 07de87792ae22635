# libFuzzer build (the "fuzz" preset): every library compiled with coverage instrumentation and
# ASan/UBSan, the fuzz targets under fuzz/ linked with the libFuzzer driver.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "QUORVEL_FUZZ needs clang (the fuzz preset selects clang++-16)")
endif()

# libstdc++ 12 declares std::expected only when __cpp_concepts >= 202002L. Clang 16 implements
# what that guard stands for (conditionally trivial special members) but still reports
# 201907L, so the macro is raised; the probe below proves the result really works.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts> $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L")
check_cxx_source_compiles([[
#include <expected>
#include <string>
#include <type_traits>
static_assert(std::is_trivially_destructible_v<std::expected<int, int>>);
static_assert(!std::is_trivially_destructible_v<std::expected<std::string, int>>);
static_assert(std::is_trivially_copy_constructible_v<std::expected<int, int>>);
int main() {
  std::expected<std::string, int> a = std::string(40, 'a');
  auto b = a;
  return b->size() == 40 ? 0 : 1;
}
]] QUORVEL_CLANG_HAS_EXPECTED)
unset(CMAKE_REQUIRED_FLAGS)
if(NOT QUORVEL_CLANG_HAS_EXPECTED)
  message(FATAL_ERROR "this clang cannot use libstdc++'s <expected> (clang 16 or later is needed)")
endif()

add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                    -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)
