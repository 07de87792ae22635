// A docker program on PATH that records every call (arguments separated by tabs, one call a
// line) and answers from rules: the first rule whose prefix the joined arguments start with
// gives the exit status and standard output. The values of variables passed by name only ("-e NAME")
// are recorded from its environment, one "NAME=value" a line.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::apps::stubtest {
namespace {

class StubDocker {
 public:
  StubDocker() : path_env_("PATH", (tmp_.path().string() + ":" + original_path()).c_str()) {
    const std::string script = R"SH(#!/bin/sh
dir=$(dirname "$0")
line="CALL"
for a in "$@"; do line="$line	$a"; done
printf '%s\n' "$line" >> "$dir/calls"
prev=""
for a in "$@"; do
  if [ "$prev" = "-e" ]; then
    case "$a" in *=*) ;; *) printf '%s=%s\n' "$a" "$(printenv "$a")" >> "$dir/childenv";; esac
  fi
  prev="$a"
done
[ -f "$dir/sleep.$1" ] && sleep "$(cat "$dir/sleep.$1")"
[ -f "$dir/noexec-after.$1" ] && chmod 0644 "$dir/docker"
joined="$*"
if [ -f "$dir/rules" ]; then
  us=$(printf '\037')
  while IFS="$us" read -r prefix code out err; do
    case "$joined" in
      "$prefix"*) [ -n "$out" ] && printf '%b\n' "$out"; [ -n "$err" ] && printf '%b\n' "$err" >&2; exit "$code";;
    esac
  done < "$dir/rules"
fi
exit 0
)SH";
    const auto file = tmp_.path() / "docker";
    std::ofstream(file) << script;
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  }

  // Adds a rule: calls whose joined arguments start with `prefix` exit with `code` and print `out`.
  void rule(const std::string& prefix, int code, const std::string& out = "", const std::string& err = "") {
    std::ofstream(tmp_.path() / "rules", std::ios::app) << prefix << '\x1f' << code << '\x1f' << out << '\x1f' << err << '\n';
  }

  // Every recorded call as its argument list.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(tmp_.path() / "calls");
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> args;
      std::stringstream fields(line);
      std::string field;
      std::getline(fields, field, '\t');  // "CALL"
      while (std::getline(fields, field, '\t')) args.push_back(field);
      out.push_back(std::move(args));
    }
    return out;
  }

  // The calls joined by spaces, one string each (for readable comparisons).
  std::vector<std::string> joined_calls() const {
    std::vector<std::string> out;
    for (const auto& call : calls()) {
      std::string text;
      for (const auto& a : call) text += (text.empty() ? "" : " ") + a;
      out.push_back(text);
    }
    return out;
  }

  std::string read(const std::string& name) const {
    std::ifstream in(tmp_.path() / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Makes calls of the subcommand `first` sleep `seconds` before answering.
  void sleep_on(const std::string& first, int seconds) { std::ofstream(tmp_.path() / ("sleep." + first)) << seconds; }

  // After answering a call of the subcommand `first`, the stub loses its execute bit, so every
  // later docker call fails to start (use with a PATH that holds no other docker).
  void unrunnable_after(const std::string& first) { std::ofstream(tmp_.path() / ("noexec-after." + first)); }

  const std::filesystem::path& dir() const { return tmp_.path(); }

  void clear_calls() { std::filesystem::remove(tmp_.path() / "calls"); }

 private:
  static std::string original_path() {
    const char* p = std::getenv("PATH");
    return p ? p : "/usr/bin:/bin";
  }
  quorvel::testing::TempDir tmp_;
  quorvel::testing::ScopedEnv path_env_;
};

}  // namespace
}  // namespace quorvel::apps::stubtest
