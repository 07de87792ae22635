// The NFS client against a scripted server: the credential and source ports, the NFSv4 hint,
// the portmapper, transfer sizes, and replies a real server will not produce on request
// (oversized READs, partial and unstable WRITEs, pages that do not advance, unsafe names).
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include "support/temp_dir.hpp"

#include "fake_rpc.hpp"
#include "nfs/origin_ops.hpp"
#include "nfs/services.hpp"
#include "nfs/session.hpp"
#include "nfs/striped.hpp"
#include "nfs/walk.hpp"
#include "nfs_fixture.hpp"

namespace quorvel::nfs {
namespace {

using namespace testing;

const FileHandle kRoot{1, 2, 3, 4};
const FileHandle kFile{9, 9, 9, 9};

// MNT answers the root; FSINFO, LOOKUP, READ, WRITE, COMMIT, CREATE and READDIRPLUS go to the
// test's `nfs` handler, which may leave them to the defaults by returning nothing.
struct ScriptedServer {
  using NfsHandler = std::function<std::optional<FakeReply>(const FakeCall&)>;
  explicit ScriptedServer(NfsHandler nfs = {}, std::uint32_t mount_accept = 0)
      : server([this, nfs, mount_accept](const FakeCall& call) -> FakeReply {
          if (call.program == kMountProgram) {
            if (mount_accept != 0) return FakeReply{mount_accept, {}};
            XdrWriter w;
            w.u32(0);
            w.opaque(kRoot);
            w.u32(1);
            w.u32(1);
            return FakeReply{0, w.take()};
          }
          if (nfs) {
            if (auto r = nfs(call)) return *r;
          }
          if (call.procedure == static_cast<std::uint32_t>(Proc::fsinfo)) {
            XdrWriter w;
            w.u32(0);
            w.u32(0);
            for (std::uint32_t v : {4194304u, 0u, 0u, 0u, 0u, 0u, 0u}) w.u32(v);
            return FakeReply{0, w.take()};
          }
          return FakeReply{3, {}};  // PROC_UNAVAIL
        }) {}

  Origin origin() const {
    Origin o;
    o.host = "127.0.0.1";
    o.export_path = "/export";
    o.nfs_port = server.port();
    o.mount_port = server.port();
    o.uid = 7;
    o.gid = 8;
    return o;
  }
  FakeRpcServer server;
};

TEST(NfsClient, PresentsTheCredentialFromAReservedPortAndCapsTheSizes) {
  ScriptedServer fake;
  Session s = open_ok(fake.origin());
  EXPECT_EQ(s.read_size, 1048576u);   // rtmax 4 MiB capped
  EXPECT_EQ(s.write_size, 262144u);   // wtmax 0
  run(close_session(std::move(s)));
  const auto calls = fake.server.calls();
  ASSERT_GE(calls.size(), 3u);  // MNT, FSINFO, UMNT
  for (const auto& call : calls) {
    EXPECT_EQ(call.stamp, 0x7672656Cu);
    EXPECT_EQ(call.machine, "gpu-quorvel-worker");
    EXPECT_EQ(call.uid, 7u);
    EXPECT_EQ(call.gid, 8u);
    if (::geteuid() == 0) {
      EXPECT_LT(call.client_port, 1024) << call.procedure;
    }
  }
  EXPECT_EQ(fake.server.calls_of(3, kMountProgram).size(), 1u);  // UMNT at close
}

TEST(NfsClient, ProgramRefusalsCarryTheNfsv4HintAndBothAttemptsAreMade) {
  for (std::uint32_t refusal : {1u, 2u}) {  // PROG_UNAVAIL, PROG_MISMATCH
    ScriptedServer fake({}, refusal);
    auto failed = run(open_session(fake.origin()));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), std::string("nfs origin: mount nfs://127.0.0.1/export failed: rpc: ") +
                                  (refusal == 1 ? "PROG_UNAVAIL" : "PROG_MISMATCH") +
                                  " (the server offers no NFSv3 service \u2014 it may be NFSv4-only; declare an "
                                  "already-mounted path instead)");
    const auto mounts = fake.server.calls_of(1, kMountProgram);
    ASSERT_EQ(mounts.size(), 2u);
    if (::geteuid() == 0) {
      EXPECT_LT(mounts[0].client_port, 1024);
    }
    EXPECT_GE(mounts[1].client_port, 1024);  // the second attempt leaves from an ordinary port
  }
  ScriptedServer other({}, 5);  // SYSTEM_ERR: no hint
  auto failed = run(open_session(other.origin()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "nfs origin: mount nfs://127.0.0.1/export failed: rpc: SYSTEM_ERR");
}

TEST(NfsClient, AsksThePortmapperForPortsNotConfigured) {
  ScriptedServer fake;
  FakeRpcServer portmapper([&](const FakeCall& call) {
    XdrReader r(call.args);
    const auto program = r.u32();
    return FakeReply{0, body_of({program == kMountProgram || program == kNfsProgram ? fake.server.port() : 0u})};
  });
  set_portmapper_port(portmapper.port());
  Origin origin = fake.origin();
  origin.nfs_port.reset();
  origin.mount_port.reset();
  auto s = run(open_session(origin));
  ASSERT_TRUE(s) << s.error();
  run(close_session(std::move(*s)));
  EXPECT_EQ(portmapper.calls_of(3, kPmapProgram).size(), 2u);
  FakeRpcServer empty([](const FakeCall&) { return FakeReply{0, body_of({0u})}; });
  set_portmapper_port(empty.port());
  auto unregistered = run(open_session(origin));
  set_portmapper_port(111);
  ASSERT_FALSE(unregistered);
  EXPECT_NE(unregistered.error().find("no MOUNT version 3 service registered (PROG_UNAVAIL)"), std::string::npos)
      << unregistered.error();
  EXPECT_NE(unregistered.error().find("NFSv4-only"), std::string::npos);
}

TEST(NfsClient, WritesResendWhatWasNotAcceptedAndCommitUnstableReplies) {
  std::vector<std::uint32_t> accept{3, 2, 5, 5};       // counts the server accepts, call by call
  std::vector<std::uint32_t> committed{2, 0, 2, 2};    // FILE_SYNC, UNSTABLE, ...
  std::size_t writes = 0;
  ScriptedServer fake([&](const FakeCall& call) -> std::optional<FakeReply> {
    if (call.procedure == static_cast<std::uint32_t>(Proc::write)) {
      const std::size_t i = writes++;
      XdrWriter w;
      w.u32(0);
      w.u32(0);  // no pre-op attributes
      w.u32(0);  // no post-op attributes
      w.u32(i < accept.size() ? accept[i] : 0);
      w.u32(i < committed.size() ? committed[i] : 2);
      w.u64(0);
      return FakeReply{0, w.take()};
    }
    if (call.procedure == static_cast<std::uint32_t>(Proc::commit)) {
      return FakeReply{0, body_of({0, 0, 0, 0, 0})};
    }
    return std::nullopt;
  });
  Session s = open_ok(fake.origin());
  const std::vector<std::uint8_t> five{'a', 'b', 'c', 'd', 'e'};
  auto sent = run(write_span(s, kFile, 0, five));
  ASSERT_TRUE(sent) << sent.error();
  const auto calls = fake.server.calls_of(static_cast<std::uint32_t>(Proc::write));
  ASSERT_EQ(calls.size(), 2u);
  // Second WRITE: offset 3, the remaining 2 bytes.
  XdrReader second(calls[1].args);
  second.opaque(64);
  EXPECT_EQ(second.u64(), 3u);
  EXPECT_EQ(second.u32(), 2u);
  EXPECT_EQ(fake.server.calls_of(static_cast<std::uint32_t>(Proc::commit)).size(), 1u);  // after the UNSTABLE reply

  accept = {0};
  writes = 0;
  auto zero = run(write_span(s, kFile, 0, five));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), "nfs origin write: server accepted zero bytes");
  run(close_session(std::move(s)));
}

TEST(NfsClient, RefusesOversizedReadsStalledPagesAndUnsafeNames) {
  enum class Mode { oversized, stalled, unsafe, refused } mode = Mode::oversized;
  ScriptedServer fake([&](const FakeCall& call) -> std::optional<FakeReply> {
    XdrWriter w;
    if (call.procedure == static_cast<std::uint32_t>(Proc::read)) {
      w.u32(0);
      w.u32(0);
      w.u32(8);
      w.u32(0);
      const std::vector<std::uint8_t> eight(8, 'x');
      w.opaque(eight);  // asked for 4
      return FakeReply{0, w.take()};
    }
    if (call.procedure == static_cast<std::uint32_t>(Proc::readdirplus)) {
      w.u32(0);
      w.u32(0);
      w.u64(0);  // verifier
      if (mode == Mode::unsafe) {
        w.u32(1);
        w.u64(5);
        w.string("a/b");
        w.u64(1);
        w.u32(0);
        w.u32(0);
      }
      w.u32(0);  // no (more) entries
      w.u32(0);  // not eof
      return FakeReply{0, w.take()};
    }
    if (call.procedure == static_cast<std::uint32_t>(Proc::lookup)) {
      w.u32(13);  // NFS3ERR_ACCES
      w.u32(0);
      return FakeReply{0, w.take()};
    }
    return std::nullopt;
  });
  Session s = open_ok(fake.origin());
  auto read = run(nfs_read_file(s, kFile, 0, 4));
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().starts_with("nfs origin read: malformed reply")) << read.error();

  mode = Mode::stalled;
  auto stalled = run(nfs_read_dir(s, kRoot));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), "nfs origin readdir: server made no progress");
  mode = Mode::unsafe;
  auto unsafe = run(nfs_read_dir(s, kRoot));
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error(), "nfs origin readdir: server returned an unsafe entry name (a name with a slash)");

  auto refused = run(nfs_lookup(s, kRoot, "x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "nfs origin lookup x: NFS3ERR_ACCES");
  run(close_session(std::move(s)));
}

// Whatever ends a probe after MNT (a subpath the server refuses, a listing it refuses) is
// followed by one UMNT of the export, so that no mount is left on the server.
TEST(NfsClient, FailingProbesAndRefusedSubpathsUnmountWhatTheyMounted) {
  enum class Lookup { absent, regular_file, refused, directory };
  const struct {
    const char* name;
    Lookup lookup;
    bool listing_refused;
    bool status_probe;  // the cache status probe instead of the origin probe
    std::string outcome;
  } cases[] = {
      {"absent subpath", Lookup::absent, false, false,
       "nfs origin: subpath component \"team\" not found under nfs://127.0.0.1/export/team"},
      {"subpath naming a file", Lookup::regular_file, false, false,
       "nfs origin: subpath component \"team\" not found under nfs://127.0.0.1/export/team"},
      {"refused subpath", Lookup::refused, false, false, "nfs origin lookup team: NFS3ERR_ACCES"},
      {"refused listing", Lookup::directory, true, false, "nfs origin readdir: NFS3ERR_ACCES"},
      {"status probe of a refused listing", Lookup::directory, true, true, "opened, unreadable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer fake([&](const FakeCall& call) -> std::optional<FakeReply> {
      XdrWriter w;
      if (call.procedure == static_cast<std::uint32_t>(Proc::lookup)) {
        if (c.lookup == Lookup::absent || c.lookup == Lookup::refused) {
          w.u32(c.lookup == Lookup::absent ? 2 : 13);  // NFS3ERR_NOENT, NFS3ERR_ACCES
          w.u32(0);
          return FakeReply{0, w.take()};
        }
        w.u32(0);
        w.opaque(kFile);
        w.u32(1);
        put_fattr(w, c.lookup == Lookup::regular_file ? NF3REG : NF3DIR, 5);
        w.u32(0);
        return FakeReply{0, w.take()};
      }
      if (call.procedure == static_cast<std::uint32_t>(Proc::readdirplus) && c.listing_refused) {
        w.u32(13);
        w.u32(0);
        return FakeReply{0, w.take()};
      }
      return std::nullopt;
    });
    Origin origin = fake.origin();
    origin.subpath = "team";
    std::string outcome;
    if (c.status_probe) {
      const cache::NfsStatusProbe status = run(nfs_status_probe(origin));
      outcome = std::string(status.opened ? "opened" : "not opened") + (status.readable ? ", readable" : ", unreadable");
    } else {
      NfsOriginServices services;
      auto probed = run(services.probe(core::SharedOrigin(origin)));
      outcome = probed ? "probed" : probed.error();
    }
    EXPECT_EQ(outcome, c.outcome);
    const auto calls = fake.server.calls();
    EXPECT_EQ(fake.server.calls_of(1, kMountProgram).size(), 1u);
    const auto unmounts = fake.server.calls_of(3, kMountProgram);
    ASSERT_EQ(unmounts.size(), 1u);
    EXPECT_EQ(unmounts[0].args, encode_dirpath("/export"));
    EXPECT_EQ(unmounts[0].version, 3u);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().program, kMountProgram);  // nothing after the UMNT
    EXPECT_EQ(calls.back().procedure, 3u);
  }
}

// A READ of a file of `size` bytes whose every MiB is filled with its index, answered after
// `delay` (the server's pace per chunk and connection).
FakeReply chunk_read_reply(const FakeCall& call, std::uint64_t size, std::chrono::milliseconds delay) {
  XdrReader r(call.args);
  r.opaque(64);
  const std::uint64_t offset = r.u64().value_or(0);
  const std::uint32_t count = r.u32().value_or(0);
  std::this_thread::sleep_for(delay);
  const std::vector<std::uint8_t> data(std::min<std::uint64_t>(count, size - offset), static_cast<std::uint8_t>(offset >> 20));
  XdrWriter w;
  w.u32(0);
  w.u32(0);
  w.u32(static_cast<std::uint32_t>(data.size()));
  w.u32(offset + data.size() >= size ? 1 : 0);
  w.opaque(data);
  return FakeReply{0, w.take()};
}

FakeReply mount_reply() {
  XdrWriter w;
  w.u32(0);
  w.opaque(kRoot);
  w.u32(0);
  return FakeReply{0, w.take()};
}

TEST(NfsClient, AStripeReaderWithoutASessionIsRetiredAndTheReadGoesOn) {
  constexpr std::uint64_t kSize = 60 * kStripeChunk;
  std::atomic<int> mounts{0};
  FakeRpcServer server([&](const FakeCall& call) -> FakeReply {
    if (call.program == kMountProgram) {
      if (call.procedure == 1 && mounts++ > 0) return FakeReply{5, {}};  // only the first reader mounts
      return mount_reply();
    }
    if (call.procedure == static_cast<std::uint32_t>(Proc::read)) return chunk_read_reply(call, kSize, std::chrono::milliseconds(8));
    return FakeReply{3, {}};
  });
  Origin origin;
  origin.host = "127.0.0.1";
  origin.export_path = "/export";
  origin.nfs_port = server.port();
  origin.mount_port = server.port();
  quorvel::testing::TempDir tmp;
  std::uint64_t reported = 0;
  cache::OriginBytesSink progress = [&](std::uint64_t n) { reported += n; };
  auto copied = run(striped_read(origin, kFile, tmp / "part", 0, kSize, {}, progress));
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(reported, kSize);
  EXPECT_EQ(stdfs::file_size(tmp / "part"), kSize);
  EXPECT_GE(mounts.load(), 3);  // the first reader's, and both attempts of a newcomer
  const std::string bytes = read_text(tmp / "part");
  for (std::uint64_t i = 0; i < 60; ++i) ASSERT_EQ(static_cast<std::uint8_t>(bytes[i * kStripeChunk]), i) << i;
}

TEST(NfsClient, StripedReadGrowsRetiresAndFreezesByTheMeasuredRate) {
  // Window rates 100, 150, 150, 160 (MB/s): grow, keep, grow, retire; then never again.
  StripeRamp ramp;
  const struct {
    double rate;
    StripeRamp::Step step;
    std::size_t readers;
  } windows[] = {{100e6, StripeRamp::Step::grow, 2},  {150e6, StripeRamp::Step::none, 2},
                 {150e6, StripeRamp::Step::grow, 3},  {160e6, StripeRamp::Step::retire, 2},
                 {300e6, StripeRamp::Step::none, 2}};
  for (const auto& w : windows) {
    EXPECT_EQ(ramp.after_window(w.rate, false, 1000), w.step) << w.rate;
    EXPECT_EQ(ramp.readers, w.readers) << w.rate;
  }
  // A capped window skips growth; a later uncapped one may grow.
  StripeRamp capped;
  EXPECT_EQ(capped.after_window(95e6, true, 1000), StripeRamp::Step::none);
  EXPECT_EQ(capped.after_window(80e6, false, 1000), StripeRamp::Step::grow);
  // No growth with 32 chunks or fewer left, nor beyond six readers.
  StripeRamp late;
  EXPECT_EQ(late.after_window(1e6, false, 32), StripeRamp::Step::none);
  StripeRamp full;
  full.readers = 6;
  EXPECT_EQ(full.after_window(1e6, false, 1000), StripeRamp::Step::none);
}

TEST(NfsClient, TheStripeLimiterCountsAsReachedAtNineTenthsOfItsRate) {
  const struct {
    double window_rate;
    std::uint64_t limiter_rate;
    bool reached;
  } cases[] = {{95e6, 100'000'000, true},  {90e6, 100'000'000, true}, {89.9e6, 100'000'000, false},
               {80e6, 100'000'000, false}, {150e6, 100'000'000, true}, {1e12, 0, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(stripe_limiter_reached(c.window_rate, c.limiter_rate), c.reached) << c.window_rate << " of " << c.limiter_rate;
  }
}

// The limiter is judged by its rate, not by how long it kept the writer waiting: a limiter the
// windows reach holds the fan-out at one reader though it never waits, and one far above them
// lets it grow though every chunk waits for it.
TEST(NfsClient, AStripedReadGrowsOnlyWhileItsWindowsStayBelowTheLimitersRate) {
  // 40 ms a chunk keeps a window of 0.4 s to about ten chunks, so growth has room.
  constexpr std::uint64_t kSize = 96 * kStripeChunk;
  const struct {
    const char* name;
    std::uint64_t limiter_rate;
    std::chrono::milliseconds wait_per_chunk;
    bool grows;
  } cases[] = {{"reached, never waiting", 1, std::chrono::milliseconds(0), false},
               {"far above, waiting half of each chunk", 1'000'000'000'000, std::chrono::milliseconds(20), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRpcServer server([&](const FakeCall& call) -> FakeReply {
      if (call.program == kMountProgram) return mount_reply();
      if (call.procedure == static_cast<std::uint32_t>(Proc::read)) return chunk_read_reply(call, kSize, std::chrono::milliseconds(40));
      return FakeReply{3, {}};
    });
    Origin origin;
    origin.host = "127.0.0.1";
    origin.export_path = "/export";
    origin.nfs_port = server.port();
    origin.mount_port = server.port();
    const std::chrono::milliseconds wait = c.wait_per_chunk;
    auto acquire = [wait](std::uint64_t) -> boost::asio::awaitable<void> {
      if (wait.count() == 0) co_return;
      const auto ex = co_await boost::asio::this_coro::executor;
      boost::asio::steady_timer timer(ex, wait);
      co_await timer.async_wait(boost::asio::use_awaitable);
    };
    const std::uint64_t rate = c.limiter_rate;
    const cache::ByteLimiter limiter(std::move(acquire), [rate] { return rate; });
    quorvel::testing::TempDir tmp;
    auto copied = run(striped_read(origin, kFile, tmp / "part", 0, kSize, limiter, {}));
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_EQ(stdfs::file_size(tmp / "part"), kSize);
    // Every reader mounts once: more than one mount is a grown fan-out.
    const std::size_t mounts = server.calls_of(1, kMountProgram).size();
    if (c.grows) {
      EXPECT_GE(mounts, 2u);
    } else {
      EXPECT_EQ(mounts, 1u);
    }
  }
}

}  // namespace
}  // namespace quorvel::nfs
