// The node manifest file on disk: its path and sibling names, reading with the version-1
// upgrade, validation rules in order, the atomic private write, and the writer locks that
// order threads and processes.
#include "core/manifest_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "support/scoped_env.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::core {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::TempDir;

using quorvel::testing::read_text;
using quorvel::testing::write_text;

// Follows symbolic links, because it uses stat and not lstat. The mask 07777 keeps the set-id and
// sticky bits beside the permission bits, so a stray special bit also fails a comparison with
// 0600. If stat fails, the expectation is recorded and the zeroed struct makes the result 0.
mode_t mode_of_target(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Smallest manifest that passes validation: the data root is the one value without a usable
// default. Mode stays "worker" and the image empty, so no proxy may be present.
Manifest worker_manifest() {
  Manifest m;
  m.data_root = "/data";
  return m;
}

// A non-blank image together with a mode other than "worker" makes this a controller manifest, and
// validation then demands the proxy. The proxy values are container name, listen port, drain
// timeout in seconds and environment, in that order.
Manifest controller_manifest() {
  Manifest m;
  m.image = "registry.local/app:1";
  m.mode = "controller";
  m.data_root = "/data";
  m.proxy = ProxyContainer{"gpu-quorvel-proxy", 9443, 900, {}};
  return m;
}

using testing::ScopedEnv;

// The first two overrides sit in blocks of their own, so each guard is destroyed before the next
// one for the same variable is built. The last guard has to stay alive for the sibling-name
// checks, which call manifest_path() again.
TEST(ManifestFile, PathComesFromTheEnvironmentUnlessEmpty) {
  {
    ScopedEnv env("VREL_MANIFEST_PATH", nullptr);
    EXPECT_EQ(manifest_path(), "/etc/gpu-quorvel/manifest.json");
  }
  {
    ScopedEnv env("VREL_MANIFEST_PATH", "");
    EXPECT_EQ(manifest_path(), "/etc/gpu-quorvel/manifest.json");
  }
  ScopedEnv env("VREL_MANIFEST_PATH", "/tmp/m/node.json");
  EXPECT_EQ(manifest_path(), "/tmp/m/node.json");
  EXPECT_EQ(manifest_lock_path(manifest_path()), "/tmp/m/node.json.lock");
  // The temporary file is hidden and sits in the manifest's own folder. The process id keeps
  // processes apart and the counter keeps writes within one process apart: process 4321 with
  // counter 7 gives /tmp/m/.node.json.4321.7.tmp.
  EXPECT_EQ(manifest_temp_path(manifest_path(), 7), fs::path(fmt::format("/tmp/m/.node.json.{}.7.tmp", ::getpid())));
}

TEST(ManifestFile, SiblingNamesFallBackForPathsWithoutAFileName) {
  EXPECT_EQ(manifest_lock_path("/etc/gpu-quorvel/manifest.json"), "/etc/gpu-quorvel/manifest.json.lock");
  EXPECT_EQ(manifest_lock_path("node.json"), "node.json.lock");
  // A path that ends in a slash has no file name, so the default name manifest.json is put in its
  // place before ".lock" is added.
  EXPECT_EQ(manifest_lock_path("/srv/"), "/srv/manifest.json.lock");
  // A bare file name has an empty parent path; the temporary name is then anchored to the current
  // folder with "./".
  EXPECT_EQ(manifest_temp_path("node.json", 0), fs::path(fmt::format("./.node.json.{}.0.tmp", ::getpid())));
  // The byte 0xff cannot occur in UTF-8, so this name is not usable as text and the default name
  // is returned.
  EXPECT_EQ(manifest_file_name("/srv/\xff.json"), "manifest.json");
}

// Callers have to tell an absent manifest from a broken one, so read_manifest returns an error
// that keeps its code, while load_manifest turns the same failure into one line of text.
TEST(ManifestFile, ReadKeepsTheKindOfItsFailure) {
  TempDir dir;
  auto missing = read_manifest(dir / "absent.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(is_not_found(missing.error()));

  write_text(dir / "bad.json", R"({"dataRoot": "/d"})");
  auto bad = read_manifest(dir / "bad.json");
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(is_not_found(bad.error()));
  // A decoding failure travels as bad_message, with the decoder's own sentence as the message in
  // place of the generic text for that code.
  EXPECT_EQ(bad.error().code, std::errc::bad_message);
  EXPECT_EQ(bad.error().message(), "missing field `image`");

  // The first object is complete and valid; the second value after it is what makes the read fail.
  write_text(dir / "trailing.json", R"({"image": "", "dataRoot": "/d"} {})");
  EXPECT_FALSE(read_manifest(dir / "trailing.json").has_value());

  auto loaded = load_manifest(dir / "bad.json");
  ASSERT_FALSE(loaded.has_value());
  // The code is gone at this level and just the prefixed message is left, so code that must react
  // to a missing file needs read_manifest and is_not_found.
  EXPECT_EQ(loaded.error(), "cannot read manifest: missing field `image`");
  auto absent = load_manifest(dir / "absent.json");
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error(), "cannot read manifest: No such file or directory");
}

// The upgrade builds a proxy from settings that version 1 kept in env and ports. The settings it
// absorbs, the listen address and the 8200 port entries, are removed from those maps, and
// unrelated entries stay.
TEST(ManifestFile, VersionOneControllerManifestsGainAProxy) {
  struct Case {
    const char* name;
    // Pasted in as the last member of the object, so it must be complete key and value text with
    // no comma at either end.
    const char* extra;  // env and ports of the version-1 document
    std::uint16_t port;
    // The public port variable survives exactly as written, spaces included, while the listen
    // address disappears even when its port was not usable.
    std::map<std::string, std::string> env_after;
    std::map<std::string, std::uint16_t> ports_after;
  };
  // The public port is trimmed and tried before the listen address: " 9300 " beats 9100, whereas
  // "x" does not parse and the bare address "9150" supplies the port. Among port entries "8200"
  // goes before "8200/tcp", so 8250 beats 8300, and both entries are dropped. Port 0 counts as
  // unusable, so "[::]:0" ends at the default 8200, as does a document with no hint at all.
  const Case cases[] = {
      {"listen address", R"("env": {"VREL_LISTEN_ADDR": "0.0.0.0:9100", "K": "v"})", 9100, {{"K", "v"}}, {}},
      {"public port wins", R"("env": {"VREL_LISTEN_ADDR": "0.0.0.0:9100", "VREL_PROXY_PUBLIC_PORT": " 9300 "})",
       9300, {{"VREL_PROXY_PUBLIC_PORT", " 9300 "}}, {}},
      {"unparsable public port falls through", R"("env": {"VREL_PROXY_PUBLIC_PORT": "x", "VREL_LISTEN_ADDR": "9150"})",
       9150, {{"VREL_PROXY_PUBLIC_PORT", "x"}}, {}},
      {"tcp port entry", R"("ports": {"8200/tcp": 8300, "443": 443})", 8300, {}, {{"443", 443}}},
      {"plain port entry first", R"("ports": {"8200": 8250, "8200/tcp": 8300})", 8250, {}, {}},
      {"nothing at all", R"("ports": {})", 8200, {}, {}},
      {"port zero", R"("env": {"VREL_LISTEN_ADDR": "[::]:0"})", 8200, {}, {}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const auto path = dir / "v1.json";
    // Doubled braces are literal braces to fmt; the single pair receives the case's text. The same
    // file is overwritten for each case.
    write_text(path, fmt::format(R"({{"schemaVersion": 1, "image": "app:1", "mode": "controller",
                                      "dataRoot": "/d", {}}})",
                                 c.extra));
    auto m = read_manifest(path);
    ASSERT_TRUE(m.has_value()) << c.name << ": " << m.error().message();
    EXPECT_EQ(m->schema_version, 2u) << c.name;
    ASSERT_TRUE(m->proxy.has_value()) << c.name;
    EXPECT_EQ(*m->proxy, (ProxyContainer{"gpu-quorvel-proxy", c.port, 900, {}})) << c.name;
    EXPECT_EQ(m->env, c.env_after) << c.name;
    EXPECT_EQ(m->ports, c.ports_after) << c.name;
    // The upgraded manifest must satisfy the version-2 rules as it stands, including the one that
    // a controller declares its proxy.
    EXPECT_TRUE(validate_manifest(*m).has_value()) << c.name;
  }
}

// The document names no mode and so reads as a worker. Its listen address and its 8200 port entry
// stay in place, although the controller upgrade would have absorbed both.
TEST(ManifestFile, VersionOneWorkerManifestsOnlyChangeTheirVersion) {
  TempDir dir;
  write_text(dir / "w.json", R"({"schemaVersion": 1, "image": "app:1", "dataRoot": "/d",
                                  "env": {"VREL_LISTEN_ADDR": "0.0.0.0:9100"}, "ports": {"8200": 8200}})");
  auto m = read_manifest(dir / "w.json");
  ASSERT_TRUE(m.has_value());
  // A default Manifest already carries version 2, so comparing whole values also proves that the
  // version was raised.
  Manifest expected;
  expected.image = "app:1";
  expected.data_root = "/d";
  expected.env = {{"VREL_LISTEN_ADDR", "0.0.0.0:9100"}};
  expected.ports = {{"8200", 8200}};
  EXPECT_EQ(*m, expected);
  // The file itself stays version 1 until someone writes it.
  EXPECT_NE(read_text(dir / "w.json").find("\"schemaVersion\": 1"), std::string::npos);

  // Reading accepts a newer version and keeps its number; the refusal comes from
  // validate_manifest. A successful read alone therefore does not mean that the manifest may be
  // used.
  write_text(dir / "v3.json", R"({"schemaVersion": 3, "image": "", "dataRoot": "/d"})");
  auto v3 = read_manifest(dir / "v3.json");
  ASSERT_TRUE(v3.has_value());
  EXPECT_EQ(v3->schema_version, 3u);
  EXPECT_EQ(validate_manifest(*v3).error(),
            "manifest.schemaVersion is 3, this worker reads version 2; regenerate it explicitly with: vrel install "
            "--reset-manifest");
}

// Rules are checked in a fixed order and the first failure is returned alone. A rule added to the
// validator needs a row here, and its position matters to manifests that break two rules at once.
TEST(ManifestFile, ValidationReportsTheFirstBrokenRule) {
  using Edit = void (*)(Manifest&);
  struct Case {
    const char* message;
    bool controller;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    Edit edit;
  };
  const Case cases[] = {
      {"manifest.dataRoot is empty", false, [](Manifest& m) { m.data_root = " \t"; }},
      {"manifest.containerName is empty", false, [](Manifest& m) { m.container_name = ""; }},
      {"manifest.peerServe.maxSessions must be positive", false, [](Manifest& m) { m.peer_serve.max_sessions = 0; }},
      {"a controller manifest declares its proxy container (manifest.proxy)", true,
       [](Manifest& m) { m.proxy.reset(); }},
      {"manifest.proxy belongs to a controller manifest only (an image and a mode other than worker)", false,
       [](Manifest& m) { m.proxy = ProxyContainer{"p", 1, 1, {}}; }},
      {"manifest.proxy.containerName must be set and differ from the app container's", true,
       [](Manifest& m) { m.proxy->container_name = "  "; }},
      {"manifest.proxy.containerName must be set and differ from the app container's", true,
       [](Manifest& m) {
         // Names are compared after trimming: " app\t" becomes "app", equals the app container's
         // name and is refused.
         m.container_name = "app";
         m.proxy->container_name = " app\t";
       }},
      {"manifest.proxy.listenPort must be a port in 1..65535", true, [](Manifest& m) { m.proxy->listen_port = 0; }},
      {"manifest.proxy.drainTimeoutSecs must be positive", true,
       [](Manifest& m) { m.proxy->drain_timeout_secs = 0; }},
      {"manifest.proxy.env cannot set VREL_ROLE: the worker derives it", true,
       [](Manifest& m) { m.proxy->env = {{"VREL_TOKEN", "t"}, {"VREL_ROLE", "r"}, {"OTHER", "o"}}; }},
      // Earlier rules win over later ones.
      {"manifest.dataRoot is empty", true,
       [](Manifest& m) {
         // Breaks two rules, an empty data root and a missing proxy; the data root is checked
         // earlier and is the one reported.
         m.data_root = "";
         m.proxy.reset();
       }},
  };
  for (const auto& c : cases) {
    Manifest m = c.controller ? controller_manifest() : worker_manifest();
    // Shows that the starting manifest is valid, so the error found below can come from the edit
    // alone.
    ASSERT_TRUE(validate_manifest(m).has_value());
    c.edit(m);
    auto v = validate_manifest(m);
    ASSERT_FALSE(v.has_value()) << c.message;
    EXPECT_EQ(v.error(), c.message);
  }
  Manifest allowed = controller_manifest();
  // The reserved name is matched whole and not as a prefix, so a longer name that starts with
  // VREL_ROLE is allowed.
  allowed.proxy->env = {{"VREL_ROLE_EXTRA", "x"}};
  EXPECT_TRUE(validate_manifest(allowed).has_value());
}

TEST(ManifestFile, WriteIsPrettyPrivateAndLeavesNoTemporaryFile) {
  TempDir dir;
  const auto path = dir / "manifest.json";
  // An older file with wider permissions is already there, which shows that the replacement does
  // not take over the mode 0644.
  write_text(path, "old");
  ::chmod(path.c_str(), 0644);
  // 0600 with the bits of 0277 removed is 0400, so the final 0600 proves that the mode is set
  // explicitly after creation.
  const mode_t old_umask = ::umask(0277);  // creation alone could not give 0600
  Manifest m = worker_manifest();
  m.cache_disks.push_back(CacheDisk{"/a", std::nullopt, std::nullopt, 1.5, false});
  m.env = {{"K", "v"}};
  // The result is checked after the umask is put back: a failing ASSERT leaves the test at once,
  // and the umask belongs to the whole process.
  auto written = write_manifest(path, m);
  ::umask(old_umask);
  ASSERT_TRUE(written.has_value()) << written.error().message();

  EXPECT_EQ(mode_of_target(path), 0600u);
  const std::string text = read_text(path);
  EXPECT_EQ(text, manifest_file_text(m).value());
  // These 28 characters pin the two-space indent, the space after the colon and schemaVersion as
  // the first key.
  EXPECT_EQ(text.substr(0, 28), "{\n  \"schemaVersion\": 2,\n  \"i");
  EXPECT_NE(text.find("\n  \"cacheDisks\": [\n    {\n      \"hostPath\": \"/a\",\n"), std::string::npos);
  // Empty containers stay on one line even in the indented form.
  EXPECT_NE(text.find("\n  \"ports\": {},\n"), std::string::npos);
  EXPECT_NE(text.find("\"budgetGb\": 1.5,"), std::string::npos);
  // The text ends at the closing brace, with no newline after it.
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(*read_manifest(path), m);

  std::size_t entries = 0;
  // A lock file would be counted too, so a total of one also shows that write_manifest takes no
  // lock file itself; a caller that needs ordering holds lock_manifest around the write.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

// The temporary file must be created new. If the name is taken, the write fails, the leftover is
// removed and the manifest keeps its old content.
TEST(ManifestFile, WriteRefusesAnExistingTemporaryNameAndRemovesIt) {
  TempDir dir;
  const auto path = dir / "manifest.json";
  ASSERT_TRUE(write_manifest(path, worker_manifest()).has_value());
  const std::string before = read_text(path);
  const auto victim = dir / "victim";
  write_text(victim, "precious");

  for (bool as_link : {false, true}) {
    // Yields the value that the next write will take without using it up; otherwise the planted
    // name and the written name would differ and nothing would collide.
    const auto temp = manifest_temp_path(path, next_manifest_write_counter());
    if (as_link) {
      // With a link in the way, opening it for writing would overwrite the victim, hence the check
      // below that its text is intact.
      fs::create_symlink(victim, temp);
    } else {
      write_text(temp, "stale");
    }
    Manifest changed = worker_manifest();
    changed.cluster = "other";
    auto written = write_manifest(path, changed);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().code, std::errc::file_exists);
    // symlink_status looks at the link itself. A plain exists would follow it to the victim, which
    // is still there, and report the wrong thing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp))) << temp;
    EXPECT_EQ(read_text(path), before);
    EXPECT_EQ(read_text(victim), "precious");
  }
  // Every write takes its own counter value, so the next one goes through.
  EXPECT_TRUE(write_manifest(path, worker_manifest()).has_value());
}

// Parent folders are not created on demand; the caller has to make them first.
TEST(ManifestFile, WriteIntoAMissingFolderFails) {
  TempDir dir;
  auto written = write_manifest(dir / "no/such/manifest.json", worker_manifest());
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code, std::errc::no_such_file_or_directory);
}

TEST(ManifestFile, LockFileIsCreatedPrivateAndNeverTruncated) {
  TempDir dir;
  const auto path = dir / "manifest.json";
  {
    // The inner block ends the guard's life and so frees the lock. The lock file remains on disk
    // afterwards, which the mode check relies on.
    auto guard = lock_manifest(path);
    ASSERT_TRUE(guard.has_value()) << guard.error().message();
  }
  EXPECT_EQ(mode_of_target(dir / "manifest.json.lock"), 0600u);
  write_text(dir / "manifest.json.lock", "kept");
  { auto guard = lock_manifest(path); ASSERT_TRUE(guard.has_value()); }
  EXPECT_EQ(read_text(dir / "manifest.json.lock"), "kept");
  EXPECT_FALSE(fs::exists(path));

  // The lock file sits beside the manifest, so it cannot be created when the folder is missing and
  // the attempt fails.
  auto failed = lock_manifest(dir / "missing-folder/manifest.json");
  ASSERT_FALSE(failed.has_value());
  // A failed attempt releases the process-wide mutex.
  EXPECT_TRUE(lock_manifest(path).has_value());
}

TEST(ManifestFile, ALockFileThatIsASymbolicLinkIsNotFollowed) {
  TempDir dir;
  const auto path = dir / "manifest.json";
  const auto elsewhere = dir / "elsewhere";
  // The target does not exist on purpose: an open that followed the link and was allowed to create
  // would leave a new file there.
  fs::create_symlink(elsewhere, dir / "manifest.json.lock");
  auto guard = lock_manifest(path);
  ASSERT_FALSE(guard.has_value());
  // This is the error that open gives for a symbolic link when told not to follow one.
  EXPECT_EQ(guard.error().code, std::errc::too_many_symbolic_link_levels);
  EXPECT_FALSE(fs::exists(elsewhere));  // nothing was created through the link
  // A failed attempt releases the process-wide mutex.
  fs::remove(dir / "manifest.json.lock");
  EXPECT_TRUE(lock_manifest(path).has_value());
}

// Waits for a second locker to get through, after checking it has not done so while blocked.
void expect_blocked_until_released(std::future<void>& acquired, const std::function<void()>& release) {
  // Timing out is the expected result here: the second locker must still be waiting while the
  // first one holds the lock.
  EXPECT_EQ(acquired.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
  release();
  // The wait returns as soon as the lock is taken, so the generous limit costs a passing run
  // nothing and tolerates a slow machine.
  EXPECT_EQ(acquired.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// Covers exclusion between threads of one process; the fork test below covers exclusion between
// processes.
TEST(ManifestFile, SecondWriterInTheProcessWaitsForTheFirst) {
  TempDir dir;
  const auto path = dir / "manifest.json";
  auto first = lock_manifest(path);
  ASSERT_TRUE(first.has_value());
  std::promise<void> got;
  auto acquired = got.get_future();
  // The thread uses path and got by reference, so it must be joined before this function returns.
  std::thread second([&] {
    auto guard = lock_manifest(path);
    EXPECT_TRUE(guard.has_value());
    got.set_value();
  });
  // Assigning an error destroys the guard stored in first, and that destruction is what releases
  // the lock.
  expect_blocked_until_released(acquired, [&] { first = std::unexpected(IoError{}); });
  second.join();
}

TEST(ManifestFile, WriterInTheDaemonWaitsForAnotherProcess) {
  TempDir dir;
  const auto path = dir / "manifest.json";
  // One pipe tells the parent that the child holds the lock; the other keeps the child waiting
  // until the parent closes its end.
  int locked_pipe[2];
  int release_pipe[2];
  ASSERT_EQ(::pipe(locked_pipe), 0);
  ASSERT_EQ(::pipe(release_pipe), 0);
  // Forking comes before the waiter thread starts. Each side then closes the pipe ends it does not
  // use: if the child kept its copy of the release pipe's write end, its read would not see end of
  // file.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(locked_pipe[0]);
    ::close(release_pipe[1]);
    // The guard is still alive when the child calls _exit, which runs no destructors, so the lock
    // goes when the kernel closes the child's descriptors.
    auto guard = lock_manifest(path);
    char byte = guard ? 'y' : 'n';
    (void)!::write(locked_pipe[1], &byte, 1);
    (void)!::read(release_pipe[0], &byte, 1);
    ::_exit(0);
  }
  ::close(locked_pipe[1]);
  ::close(release_pipe[0]);
  char byte = 0;
  // Blocks until the child has tried the lock, so the waiter cannot get there first. If the child
  // died early, the read would return 0 and the assertion would fail instead of hanging.
  ASSERT_EQ(::read(locked_pipe[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');

  std::promise<void> got;
  auto acquired = got.get_future();
  std::thread waiter([&] {
    auto guard = lock_manifest(path);
    EXPECT_TRUE(guard.has_value());
    got.set_value();
  });
  // Closing the last write end gives the child end of file; it leaves its read and exits, and the
  // lock falls to the waiter.
  expect_blocked_until_released(acquired, [&] { ::close(release_pipe[1]); });
  waiter.join();
  // Collected just to reap the child; whether it got the lock was already reported through the
  // pipe.
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(locked_pipe[0]);
}

}  // namespace
}  // namespace quorvel::core
