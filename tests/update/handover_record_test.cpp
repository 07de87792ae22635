// The handover record's JSON form, transition table, private-file checks, process identity
// and liveness, and the old generation's locked update.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "base/proc.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "update/handover.hpp"
#include "update/marker.hpp"
#include "update/minisign_fixture.hpp"

namespace quorvel::update {
namespace {

using S = HandoverState;

// A prepared record with no replacement yet, expiring 600,000 ms after its creation. Its times lie
// close to the epoch, so liveness checks on it must be given a matching time and not the real
// clock.
HandoverRecord sample() {
  HandoverRecord r;
  r.generation = std::string(32, 'a');
  r.token = std::string(64, 'b');
  r.expected_artifact_sha256 = std::string(64, 'c');
  r.old_pid = 42;
  r.old_start_ticks = 7;
  r.gateway_port = 8302;
  r.old_gateway_port = 8300;
  r.created_at_ms = 1000;
  r.expires_at_ms = 601000;
  return r;
}

TEST(HandoverRecordJson, RoundTripAndOptionalKeys) {
  const HandoverRecord r = sample();
  const std::string text = encode_handover_record(r);
  EXPECT_EQ(text.find("\"replacementPid\":null"), text.find("\"replacementPid\""));
  // The searched text is 19 characters long, so finding it at `size() - 19` means the state is the
  // last key of the object.
  EXPECT_EQ(text.rfind("\"state\":\"prepared\"}"), text.size() - 19);
  EXPECT_EQ(decode_handover_record(text), r);

  // A record without these two keys must decode to the same values: no barrier failures and no
  // replacement. One erase takes the leading comma and the other the trailing one, so the
  // remaining JSON stays well formed.
  std::string without = text;
  const auto at = without.find(",\"systemdBarrierFailures\":0");
  without.erase(at, std::string(",\"systemdBarrierFailures\":0").size());
  const auto rp = without.find("\"replacementPid\":null,");
  without.erase(rp, std::string("\"replacementPid\":null,").size());
  auto read = decode_handover_record(without);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, r);

  // State names are matched exactly: a capital letter or a hyphen in place of the underscore is
  // refused.
  for (std::string bad : {std::string("Prepared"), std::string("abort-requested")}) {
    std::string t = text;
    t.replace(t.find("prepared"), 8, bad);
    EXPECT_FALSE(decode_handover_record(t)) << bad;
  }
  EXPECT_FALSE(decode_handover_record(text + "x"));
  // `substr(1)` drops the opening brace, so the result is one object holding `generation` twice.
  EXPECT_FALSE(decode_handover_record("{\"generation\":\"a\"," + text.substr(1)));  // duplicated key
}

TEST(HandoverRecordTransitions, TableAndText) {
  struct Case {
    S from, to;
    bool ok;
  };
  // Repeating a state is allowed for `drain_authorized` and `draining` but not for `claimed`,
  // which keeps a claim single. A claimed handover may complete directly while a prepared one may
  // not, and once committing it can no longer be aborted.
  const std::vector<Case> cases = {
      {S::drain_authorized, S::drain_authorized, true}, {S::draining, S::draining, true},
      {S::claimed, S::claimed, false},                  {S::committing, S::abort_requested, false},
      {S::claimed, S::complete, true},                  {S::prepared, S::complete, false},
      {S::complete, S::draining, false},                {S::abort_finalized, S::aborted, true},
      {S::old_resumed, S::abort_finalized, true},       {S::replacement_ready, S::abort_requested, true},
  };
  for (const auto& c : cases) {
    HandoverRecord r = sample();
    r.state = c.from;
    auto moved = check_handover_transition(r, c.to);
    EXPECT_EQ(moved.has_value(), c.ok) << fmt_handover_state(c.from) << "->" << fmt_handover_state(c.to);
    // The check also performs the move: on success it stores the new state in the record, and on
    // refusal it leaves the record as it was.
    EXPECT_EQ(r.state, c.ok ? c.to : c.from);
  }
  HandoverRecord r = sample();
  r.state = S::committing;
  EXPECT_EQ(check_handover_transition(r, S::abort_requested).error().message(),
            "handover state committing cannot transition to abort_requested");
}

TEST(HandoverRecordFiles, PrivateFileCheck) {
  testing::TempDir dir;
  const auto file = dir / "worker-handover.json";
  test::spit(file, encode_handover_record(sample()));
  ::chmod(file.c_str(), 0600);
  EXPECT_TRUE(read_private_record(file));
  const std::string refused =
      "handover record must be a private, singly-linked regular file owned by root or the effective user";
  ::chmod(file.c_str(), 0640);
  EXPECT_EQ(read_private_record(file).error().message(), refused);
  ::chmod(file.c_str(), 0600);
  // A second name raises the link count to 2, which breaks the singly-linked rule although mode
  // and owner are right. It is removed again so that the next refusal can only come from the
  // owner.
  std::filesystem::create_hard_link(file, dir / "second");
  EXPECT_EQ(open_private_file(file).error().message(), refused);
  std::filesystem::remove(dir / "second");
  ::chown(file.c_str(), 4321, 4321);
  EXPECT_EQ(open_private_file(file).error().message(), refused);
  ::chown(file.c_str(), 0, 0);
  // Links are not followed to a record elsewhere.
  std::filesystem::create_symlink(file, dir / "link");
  auto linked = read_private_record(dir / "link");
  ASSERT_FALSE(linked);
  // The link is refused by the open itself, before any check of mode or owner, hence the different
  // error text.
  EXPECT_EQ(linked.error().message().rfind("open handover record: ", 0), 0u);
  // A lock file that is not private is refused too.
  test::spit(dir / "worker-handover.state.lock", "");
  ::chmod((dir / "worker-handover.state.lock").c_str(), 0640);
  EXPECT_EQ(lock_state(dir.path()).error().message(), refused);
}

TEST(HandoverRecordFiles, AtomicWriteIsPrivateAndCompact) {
  testing::TempDir dir;
  // The `run` directory does not exist yet, so the write has to create it.
  const auto file = dir / "run" / "worker-handover.json";
  HandoverRecord r = sample();
  r.systemd_barrier_failures = 3;
  ASSERT_TRUE(write_handover_record(file, r));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_handover_record(file), r);
  // No value in the sample contains a space, so any space found would come from the JSON
  // formatting.
  EXPECT_EQ(test::slurp(file).find(' '), std::string::npos);
}

TEST(HandoverProcessIdentity, StartTicksAndLiveness) {
  const auto own = current_process_identity();
  ASSERT_TRUE(own);
  EXPECT_TRUE(process_matches(static_cast<std::uint32_t>(::getpid()), *own));
  // A live pid is not enough: the ticks must match exactly, and 0 does not act as a wildcard.
  EXPECT_FALSE(process_matches(static_cast<std::uint32_t>(::getpid()), 0));
  EXPECT_FALSE(process_matches(static_cast<std::uint32_t>(::getpid()), *own + 1));

  // A command name holding ") " still yields its start ticks.
  testing::TempDir dir;
  // `/proc/<pid>/stat` puts the command name in parentheses before the numeric fields. A parser
  // stopping at the first ")" would split this name and read the wrong field as the start time.
  const auto odd = dir / "a) b";
  std::filesystem::copy_file("/bin/sleep", odd);
  testing::ProcessOptions o;
  o.args = {"30"};
  auto child = testing::ChildProcess::start(odd.string(), o);
  std::optional<std::uint64_t> ticks;
  // Until its exec the child still carries the parent's command name, so the loop waits for the
  // odd name to show. It gives up after 3000 rounds of 10 ms, about 30 seconds.
  for (int i = 0; i < 3000 && (!ticks || test::slurp("/proc/" + std::to_string(child.pid()) + "/comm") != "a) b\n"); ++i) {
    ticks = base::proc::process_start_ticks(child.pid());
    ::usleep(10'000);
  }
  ASSERT_TRUE(ticks);
  EXPECT_TRUE(process_matches(static_cast<std::uint32_t>(child.pid()), *ticks));

  HandoverRecord r = sample();
  r.old_pid = static_cast<std::uint32_t>(::getpid());
  r.old_start_ticks = *own;
  // The expiry is inclusive: the record is live at 601000 and stale at 601001.
  EXPECT_TRUE(handover_is_live(r, r.expires_at_ms));
  EXPECT_FALSE(handover_is_live(r, r.expires_at_ms + 1));  // an expired prepared record is stale
  // Once claimed, the expiry no longer counts and only the processes decide.
  r.state = S::claimed;
  EXPECT_TRUE(handover_is_live(r, r.expires_at_ms + 1));
  r.state = S::complete;
  EXPECT_FALSE(handover_is_live(r, 0));
  r.state = S::claimed;
  // These ticks no longer match our pid, so the old worker counts as gone, and with no replacement
  // recorded nothing keeps the handover live.
  r.old_start_ticks = 1;
  EXPECT_FALSE(handover_is_live(r, 0));
  // One living side is enough: a matching replacement makes the record live again although the old
  // worker is gone.
  r.replacement_pid = static_cast<std::uint32_t>(child.pid());
  r.replacement_start_ticks = *ticks;
  EXPECT_TRUE(handover_is_live(r, 0));
}

TEST(HandoverOldUpdate, OperatorAbortReachesTheOldGeneration) {
  testing::TempDir dir;
  PreparedHandover prepared{sample(), dir / "worker-handover.json", dir / "worker-handover.claim"};
  HandoverRecord r = sample();
  r.state = S::abort_requested;
  ASSERT_TRUE(write_handover_record(prepared.record_path, r));
  // The abort is found in the record on disk, not in the `prepared` copy, which still says
  // prepared. It is reported as its own error kind so that the caller can tell it from a refused
  // transition, and the record is not changed.
  auto draining = advance_old_handover(prepared, S::draining, 3);
  ASSERT_FALSE(draining);
  EXPECT_EQ(draining.error().kind(), HandoverError::Kind::OperatorAborted);
  EXPECT_EQ(read_handover_record(prepared.record_path)->state, S::abort_requested);
  ASSERT_TRUE(advance_old_handover(prepared, S::old_resumed, 0));
  EXPECT_EQ(read_handover_record(prepared.record_path)->state, S::old_resumed);

  PreparedHandover other = prepared;
  // The generation still matches and only the token differs, so both have to agree for the old
  // worker to update the record.
  other.record.token = std::string(64, 'x');
  EXPECT_EQ(advance_old_handover(other, S::abort_finalized, 0).error().message(),
            "handover record no longer belongs to the old generation");
}

TEST(HandoverErrors, DisplayTexts) {
  auto timeout = HandoverError::timeout("x to happen", "g1", std::chrono::seconds(300), S::draining, "try again");
  EXPECT_EQ(timeout.message(), "timed out after 300s waiting for x to happen in handover generation g1 (last state: draining); try again");
  // Durations under a second are shown in milliseconds, not rounded down to 0s.
  EXPECT_EQ(short_duration(std::chrono::milliseconds(250)), "250ms");
  EXPECT_EQ(HandoverError::operator_aborted().message(), "worker handover was aborted by the operator");
  EXPECT_EQ(handover_command_error(HandoverError::state("plain")).message(), "plain");
}

}  // namespace
}  // namespace quorvel::update
