// One environment variable set (or removed) for a scope and put back as it was afterwards.
#pragma once

#include <optional>
#include <string>

namespace quorvel::testing {

class ScopedEnv {
 public:
  // No value removes the variable.
  ScopedEnv(const char* name, std::optional<std::string> value);
  ScopedEnv(const char* name, const char* value)
      : ScopedEnv(name, value ? std::optional<std::string>(value) : std::nullopt) {}
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace quorvel::testing
