// The module framework's own behaviour: CommandError's display texts and the defaults a module
// gets for start, on_disconnect and snapshot.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/module.hpp"
#include "frame_fixture.hpp"

namespace {

namespace core = quorvel::core;
using core::CommandError;

// Compares error values, report tags and module defaults with literal expectations. The error
// tests build values through CommandError's factories and read them back through kind, text,
// message and report_kind, and the inequality checks show that equality covers form and report
// kind as well as text. The tag test walks the enumerators by number and maps each to its tag and
// back. The last test runs a module with just the required overrides inside the frame fixture,
// whose context, run and drain show what the defaults leave behind.
TEST(CommandError, DisplayTexts) {
  struct Case {
    CommandError error;
    CommandError::Kind kind;
    std::string text;
    std::string message;
  };
  // text() is the bare argument, while message() adds the prefix of the form: bad_payload("")
  // still gives "bad payload: ", whereas failed("") and the infrastructure form add nothing.
  const std::vector<Case> cases = {
      {CommandError::unavailable("no NVIDIA GPU on this node"), CommandError::Kind::unavailable,
       "no NVIDIA GPU on this node", "capability unavailable: no NVIDIA GPU on this node"},
      {CommandError::bad_payload("missing field `containerId`"), CommandError::Kind::bad_payload,
       "missing field `containerId`", "bad payload: missing field `containerId`"},
      {CommandError::failed("container not found"), CommandError::Kind::failed, "container not found",
       "container not found"},
      {CommandError::failed(""), CommandError::Kind::failed, "", ""},
      {CommandError::bad_payload(""), CommandError::Kind::bad_payload, "", "bad payload: "},
      {CommandError::infrastructure("Models cache \"/m\" has no usable space.", core::ErrorReportKind::storage_disk),
       CommandError::Kind::infrastructure, "Models cache \"/m\" has no usable space.",
       "Models cache \"/m\" has no usable space."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.message;
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.message(), c.message);
  }
  // Same text, different form: not the same error.
  EXPECT_NE(CommandError::failed("x"), CommandError::unavailable("x"));
}

TEST(CommandError, OnlyTheInfrastructureFormCarriesAReportKind) {
  using core::ErrorReportKind;
  EXPECT_EQ(CommandError::infrastructure("x", ErrorReportKind::docker).report_kind(), ErrorReportKind::docker);
  for (const CommandError& other : {CommandError::failed("x"), CommandError::unavailable("x"), CommandError::bad_payload("x")}) {
    EXPECT_EQ(other.report_kind(), std::nullopt) << other.message();
  }
  // with_kind picks the form from its optional argument: a kind gives the infrastructure form,
  // nullopt gives a plain failed error.
  EXPECT_EQ(CommandError::with_kind("x", ErrorReportKind::storage_origin),
            CommandError::infrastructure("x", ErrorReportKind::storage_origin));
  EXPECT_EQ(CommandError::with_kind("x", std::nullopt), CommandError::failed("x"));
  // Same text, another kind or no kind: not the same error.
  EXPECT_NE(CommandError::infrastructure("x", ErrorReportKind::docker), CommandError::failed("x"));
  EXPECT_NE(CommandError::infrastructure("x", ErrorReportKind::docker),
            CommandError::infrastructure("x", ErrorReportKind::engine_launch));
}

TEST(ErrorReportKinds, WireTagsAndTheirLookup) {
  using core::ErrorReportKind;
  // The list follows the numeric order of the enumerators, because the loop casts the index:
  // "docker" stands at index 5 and must be the tag of value 5. An enumerator inserted in the
  // middle needs its tag inserted at the same place.
  const std::vector<std::string_view> tags = {
      "unhandled", "gpu.unknown_model", "gpu.nvml",     "hardware.rgb", "hardware.host",
      "docker",    "engine.launch",     "bench.artifact", "model.transfer", "storage.origin",
      "storage.disk", "worker.link",    "proxy",        "db",           "central.link"};
  for (std::size_t i = 0; i < tags.size(); ++i) {
    const auto kind = static_cast<ErrorReportKind>(i);
    EXPECT_EQ(core::wire_tag(kind), tags[i]);
    EXPECT_EQ(core::error_report_kind_of_tag(tags[i]), kind);
  }
  // The lookup is exact: a capital letter, a bare prefix, a trailing space or an underscore for
  // the dot each give nullopt, as does the empty string.
  for (std::string_view unknown : {"", "Docker", "storage", "storage.disk ", "engine_launch"}) {
    EXPECT_EQ(core::error_report_kind_of_tag(unknown), std::nullopt) << unknown;
  }
}

// Supplies only what every module must; everything else is the framework's default.
class BareModule : public core::WorkerModule {
 public:
  std::string_view name() const override { return "host"; }
  std::span<const std::string_view> commands() const override { return kCommands; }
  boost::asio::awaitable<core::CommandResult> handle(std::string_view, core::Json, const core::ModuleContext&) override {
    co_return core::Json(nullptr);
  }
  core::ModuleStatus status(const core::ModuleContext&) override { return {"host browsing available", "host", true}; }

 private:
  // The span below is a view, so the names need static storage to outlive the call that returns
  // it.
  static constexpr std::string_view kCommandArray[] = {"cmd:host_mkdir", "cmd:host_browse"};
  static constexpr std::span<const std::string_view> kCommands{kCommandArray};
};

using ModuleDefaults = quorvel::testing::FrameTest;

TEST_F(ModuleDefaults, StartNothingReleaseContextFinishDisconnectAtOnceNoSnapshot) {
  open_session();
  BareModule module;
  EXPECT_TRUE(module.start(ctx_).empty());
  EXPECT_EQ(ctx_.use_count(), 1);  // the default keeps no reference to the context
  // The deadline turns a default that hangs into a failed expectation after 30 seconds instead of
  // a stuck test run.
  EXPECT_TRUE(run(quorvel::base::with_deadline(std::chrono::seconds(30), module.on_disconnect())));
  EXPECT_FALSE(module.snapshot(*ctx_).has_value());
  // Nothing was queued by any of them.
  EXPECT_TRUE(drain().empty());
}

}  // namespace
