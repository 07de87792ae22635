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

TEST(CommandError, DisplayTexts) {
  struct Case {
    CommandError error;
    CommandError::Kind kind;
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {CommandError::unavailable("no NVIDIA GPU on this node"), CommandError::Kind::unavailable,
       "no NVIDIA GPU on this node", "capability unavailable: no NVIDIA GPU on this node"},
      {CommandError::bad_payload("missing field `containerId`"), CommandError::Kind::bad_payload,
       "missing field `containerId`", "bad payload: missing field `containerId`"},
      {CommandError::failed("container not found"), CommandError::Kind::failed, "container not found",
       "container not found"},
      {CommandError::failed(""), CommandError::Kind::failed, "", ""},
      {CommandError::bad_payload(""), CommandError::Kind::bad_payload, "", "bad payload: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.message;
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.message(), c.message);
  }
  // Same text, different form: not the same error.
  EXPECT_NE(CommandError::failed("x"), CommandError::unavailable("x"));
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
  static constexpr std::string_view kCommandArray[] = {"cmd:host_mkdir", "cmd:host_browse"};
  static constexpr std::span<const std::string_view> kCommands{kCommandArray};
};

using ModuleDefaults = quorvel::testing::FrameTest;

TEST_F(ModuleDefaults, StartNothingReleaseContextFinishDisconnectAtOnceNoSnapshot) {
  open_session();
  BareModule module;
  EXPECT_TRUE(module.start(ctx_).empty());
  EXPECT_EQ(ctx_.use_count(), 1);  // the default keeps no reference to the context
  EXPECT_TRUE(run(quorvel::base::with_deadline(std::chrono::seconds(30), module.on_disconnect())));
  EXPECT_FALSE(module.snapshot(*ctx_).has_value());
  // Nothing was queued by any of them.
  EXPECT_TRUE(drain().empty());
}

}  // namespace
