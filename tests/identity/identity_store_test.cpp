// Identity directory: persisting and loading, file modes, the record's exact bytes and
// decoding rules, and that a failed persist leaves the previous identity in place.
#include "identity/identity.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <set>

#include "base/fs.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::identity {
namespace {

namespace stdfs = std::filesystem;
using Kind = WorkerError::Kind;

// Puts the tag in each field except role and expiry, so a test can tell which persist a loaded
// value came from: reply("old") gives "worker-old", "CERT old", "pin-old". The braces follow the
// field order of EnrollResponse, where the expiry comes last, unlike in IdentityMeta.
EnrollResponse reply(std::string tag) {
  return EnrollResponse{"worker-" + tag, "org-" + tag, "gpu", "CERT " + tag, "CA " + tag, "pin-" + tag,
                        "2030-01-01T00:00:00Z"};
}

// The mask drops the file type and keeps the permission bits together with setuid, setgid and
// sticky, so an unexpected special bit fails the comparison too. If stat fails the result is 0, as
// the struct starts zeroed.
mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Lists whatever the directory holds, hidden names included, so a leftover temporary file shows up
// under any name. The directory must exist, since the iterator throws otherwise.
std::set<std::string> names_in(const stdfs::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : stdfs::directory_iterator(dir)) out.insert(entry.path().filename().string());
  return out;
}

using quorvel::testing::write_text;

// A file that cannot be read turns into a marker text, so the comparison fails with a readable
// difference.
std::string read(const stdfs::path& p) { return base::fs::read_file(p).value_or("<unreadable>"); }

const std::set<std::string> kFourFiles{"ca.pem", "cert.pem", "identity.json", "key.pem"};

class IdentityStore : public ::testing::Test {
 protected:
  // The umask belongs to the whole process and decides the mode of "ca.pem": 0666 without the bits
  // of 022 is 0644. Fixing it keeps the result independent of the shell that runs the tests, and
  // TearDown puts the old value back.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }
  testing::TempDir tmp;
  // Built from tmp, which therefore has to be declared first. The parent folders do not exist yet,
  // so the first persist must create the whole path.
  stdfs::path dir = tmp / "etc/gpu-quorvel/identity";
  mode_t old_umask_ = 0;
};

TEST_F(IdentityStore, PersistThenLoadRoundTripsWithPrivateModes) {
  ASSERT_TRUE(persist_identity_in(dir, "ctl.example", 8443, "KEY a", reply("a")).has_value());

  auto loaded = load_identity(dir);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  // The fields are positional: worker, organisation, role, expiry, pin, address. The address is
  // composed from the host and port given to the persist call.
  EXPECT_EQ(loaded->meta, (IdentityMeta{"worker-a", "org-a", "gpu", "2030-01-01T00:00:00Z", "pin-a",
                                        "wss://ctl.example:8443/ws/worker"}));
  EXPECT_EQ(loaded->key_pem, "KEY a");
  EXPECT_EQ(loaded->cert_pem, "CERT a");
  EXPECT_EQ(loaded->ca_pem, "CA a");

  EXPECT_EQ(names_in(dir), kFourFiles);  // no temporary file left behind
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "key.pem"), 0600u);
  EXPECT_EQ(mode_of(dir / "cert.pem"), 0600u);
  EXPECT_EQ(mode_of(dir / "identity.json"), 0600u);
  EXPECT_EQ(mode_of(dir / "ca.pem"), 0644u);  // as the umask leaves it
}

TEST_F(IdentityStore, RecordIsPrettyJsonInFieldOrderWithoutFinalLineBreak) {
  ASSERT_TRUE(persist_identity_in(dir, "10.0.0.5", 9443, "k", reply("b")).has_value());
  // Compares bytes because a load would not notice a changed key order: it accepts the keys in any
  // order.
  EXPECT_EQ(read(dir / "identity.json"),
            "{\n"
            "  \"worker_id\": \"worker-b\",\n"
            "  \"org_id\": \"org-b\",\n"
            "  \"role\": \"gpu\",\n"
            "  \"not_after\": \"2030-01-01T00:00:00Z\",\n"
            "  \"spki_pin\": \"pin-b\",\n"
            "  \"controller_url\": \"wss://10.0.0.5:9443/ws/worker\"\n"
            "}");
}

TEST_F(IdentityStore, ReEnrollmentReplacesAllFourFiles) {
  ASSERT_TRUE(persist_identity_in(dir, "old", 1, "KEY old", reply("old")).has_value());
  // Host and port change as well, so the address in the record shows that it was rewritten along
  // with the three PEM files.
  ASSERT_TRUE(persist_identity_in(dir, "new", 2, "KEY new", reply("new")).has_value());
  auto loaded = load_identity(dir);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->meta.worker_id, "worker-new");
  EXPECT_EQ(loaded->meta.controller_url, "wss://new:2/ws/worker");
  EXPECT_EQ(loaded->key_pem, "KEY new");
  EXPECT_EQ(loaded->cert_pem, "CERT new");
  EXPECT_EQ(loaded->ca_pem, "CA new");
  EXPECT_EQ(names_in(dir), kFourFiles);
}

// Writes larger than the file-size limit fail with EFBIG: a real failure in the middle of a
// persist, at the file named, while the files before it were already written.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // The default action of SIGXFSZ ends the process. With the signal ignored, the write returns
    // an error that the code under test can handle.
    previous_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limit = previous_;
    // Lowers the soft limit only. The hard limit stays as it was, so the destructor can raise the
    // soft one again without privileges.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // The limit goes back before the signal handling does; in the other order a large write in
  // between could end the process.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_signal_);
  }

 private:
  rlimit previous_{};
  void (*previous_signal_)(int) = nullptr;
};

TEST_F(IdentityStore, FailedPersistLeavesThePreviousIdentityWhole) {
  const std::string big(64 * 1024, 'x');
  struct Case {
    const char* name;
    EnrollResponse reply;
    std::string key;
  };
  // 64 KiB is over the 16 KiB limit set below, while the ordinary texts are far under it, so each
  // row fails at exactly one file.
  EnrollResponse big_cert = reply("new");
  big_cert.certificate = big;
  // The worker id is written to the record and to none of the PEM files, so those are staged
  // successfully before the failure.
  EnrollResponse big_record = reply("new");  // only "identity.json", staged last, is too big
  big_record.worker_id = big;
  const Case cases[] = {{"key.pem fails", reply("new"), big},
                        {"cert.pem fails", big_cert, "KEY new"},
                        {"identity.json fails", big_record, "KEY new"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each row, so every one starts from a complete old identity and leftovers
    // of one failure cannot affect the next.
    testing::TempDir local;
    const stdfs::path d = local / "identity";
    ASSERT_TRUE(persist_identity_in(d, "old", 1, "KEY old", reply("old")).has_value());
    std::expected<void, WorkerError> result;
    {
      // The limit covers the whole process, so it is held for this one call and is gone before the
      // checks load files or print.
      FileSizeLimit limit(16 * 1024);
      result = persist_identity_in(d, "new", 2, c.key, c.reply);
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), Kind::Io);
    EXPECT_EQ(result.error().message(), "io: write: File too large");

    // The record and all three PEM files must still be the old ones; a mix would pair a key with a
    // certificate made for another.
    auto loaded = load_identity(d);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->meta.worker_id, "worker-old");
    EXPECT_EQ(loaded->key_pem, "KEY old");
    EXPECT_EQ(loaded->cert_pem, "CERT old");
    EXPECT_EQ(loaded->ca_pem, "CA old");
    // Also shows that the staged files were removed, including the one whose write broke off.
    EXPECT_EQ(names_in(d), kFourFiles);
  }
}

TEST_F(IdentityStore, FirstPersistThatFailsLeavesTheNodeNotEnrolled) {
  EnrollResponse big = reply("new");
  big.worker_id.assign(64 * 1024, 'x');
  {
    FileSizeLimit limit(16 * 1024);
    ASSERT_FALSE(persist_identity_in(dir, "h", 1, "KEY", big).has_value());
  }
  // With no record in place the node counts as not enrolled, the same state as before the attempt,
  // so enrolling again is the way on.
  EXPECT_EQ(load_identity(dir).error().kind(), Kind::NotEnrolled);
  // The directory itself remains, as names_in would throw without it, but the key and certificates
  // staged before the failure are gone.
  EXPECT_TRUE(names_in(dir).empty());
}

TEST_F(IdentityStore, DirectoryThatCannotBeCreatedIsAnIoError) {
  // A regular file stands where a parent folder is needed, so creating the directory fails
  // whatever user runs the test.
  write_text(tmp / "file", "x");
  auto result = persist_identity_in(tmp / "file/identity", "h", 1, "k", reply("a"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), Kind::Io);
}

struct LoadCase {
  const char* name;
  std::optional<std::string> record;  // nullopt: no identity.json
  // Checked only when a message is expected; rows that load successfully carry Kind::Io merely to
  // fill the field.
  Kind kind;
  std::string message;  // expected display text; empty when the load succeeds
};

TEST_F(IdentityStore, LoadDecodesTheRecordStrictly) {
  // Left without its closing brace so that a row can end it with "}" or first append another key,
  // as the repeated-key row does.
  const std::string full =
      R"({"worker_id":"w","org_id":"o","role":"r","not_after":"t","spki_pin":"p","controller_url":"u")";
  // Objects are matched by name, so order is free and an unknown key is skipped, but a missing or
  // repeated one is an error. An array is matched by position in the order of IdentityMeta and
  // needs all six elements.
  const LoadCase cases[] = {
      {"no record beside the PEM files", std::nullopt, Kind::NotEnrolled,
       "not enrolled: run `gpu-quorvel-worker enroll --controller <wss-url> --token <gq_enroll_...>` first"},
      {"keys in file order", full + "}", Kind::Io, ""},
      {"keys in another order, unknown key ignored",
       R"({"controller_url":"u","extra":1,"spki_pin":"p","not_after":"t","role":"r","org_id":"o","worker_id":"w"})",
       Kind::Io, ""},
      {"six-element array", R"(["w","o","r","t","p","u"])", Kind::Io, ""},
      {"missing controller_url", R"({"worker_id":"w","org_id":"o","role":"r","not_after":"t","spki_pin":"p"})",
       Kind::IdentityStore, "identity store: identity.json: missing field `controller_url`"},
      {"repeated key", full + R"(,"role":"x"})", Kind::IdentityStore, "identity store: identity.json: duplicate field `role`"},
      {"number instead of text", R"({"worker_id":5,"org_id":"o","role":"r","not_after":"t","spki_pin":"p","controller_url":"u"})",
       Kind::IdentityStore, "identity store: identity.json: invalid type: integer `5`, expected a string"},
      {"array too short", R"(["w","o"])", Kind::IdentityStore,
       "identity store: identity.json: invalid length 2, expected struct IdentityMeta with 6 elements"},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir local;
    // The PEM files are present in every row, so the outcome depends on the record alone; without
    // it, they do not count as an enrollment.
    write_text(local / "key.pem", "K");
    write_text(local / "cert.pem", "C");
    write_text(local / "ca.pem", "A");
    if (c.record) write_text(local / "identity.json", *c.record);
    auto loaded = load_identity(local.path());
    if (c.message.empty()) {
      ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
      EXPECT_EQ(loaded->meta, (IdentityMeta{"w", "o", "r", "t", "p", "u"}));
      // Joined in the order key, certificate, CA, so two files loaded into each other's fields
      // would give another text than "KCA".
      EXPECT_EQ(loaded->key_pem + loaded->cert_pem + loaded->ca_pem, "KCA");
    } else {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error().kind(), c.kind);
      EXPECT_EQ(loaded.error().message(), c.message);
    }
  }
}

TEST_F(IdentityStore, UnreadableFilesNameThemselves) {
  const std::string record = R"(["w","o","r","t","p","u"])";
  {
    SCOPED_TRACE("bad JSON");
    testing::TempDir local;
    // There are no PEM files here, yet the error is about the record: it is decoded before they
    // are read.
    write_text(local / "identity.json", "{not json");
    auto loaded = load_identity(local.path());
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind(), Kind::IdentityStore);
    EXPECT_TRUE(loaded.error().text().starts_with("identity.json: ")) << loaded.error().text();
  }
  {
    SCOPED_TRACE("record is a directory");
    testing::TempDir local;
    // Something exists under the name but cannot be read as a file. That is reported as a store
    // error and not as "not enrolled", which is kept for an absent record.
    stdfs::create_directory(local / "identity.json");
    auto loaded = load_identity(local.path());
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message(), "identity store: Is a directory");
  }
  for (const char* missing : {"key.pem", "cert.pem", "ca.pem"}) {
    SCOPED_TRACE(missing);
    testing::TempDir local;
    write_text(local / "identity.json", record);
    // Writes the other two files, so the one left out is the only possible cause and the message
    // has to name it.
    for (const char* name : {"key.pem", "cert.pem", "ca.pem"})
      if (std::string_view(name) != missing) write_text(local / name, "x");
    auto loaded = load_identity(local.path());
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message(), std::string("identity store: ") + missing + ": No such file or directory");
  }
  {
    SCOPED_TRACE("key.pem not text");
    testing::TempDir local;
    write_text(local / "identity.json", record);
    // Neither byte can occur in UTF-8. The other files are valid text, so the error must come from
    // the key.
    write_text(local / "key.pem", "\xff\xfe");
    write_text(local / "cert.pem", "c");
    write_text(local / "ca.pem", "a");
    EXPECT_EQ(load_identity(local.path()).error().message(), "identity store: key.pem: stream did not contain valid UTF-8");
  }
}

TEST(IdentityDir, EnvironmentChoosesTheDirectoryAndEmptyCountsAsUnset) {
  ::setenv("VREL_IDENTITY_DIR", "/srv/ident", 1);
  EXPECT_EQ(identity_dir(), stdfs::path("/srv/ident"));
  ::setenv("VREL_IDENTITY_DIR", "", 1);
  EXPECT_EQ(identity_dir(), stdfs::path("/etc/gpu-quorvel/identity"));
  ::unsetenv("VREL_IDENTITY_DIR");
  // The last step leaves the variable unset, so later tests in the same process do not inherit a
  // directory from here.
  EXPECT_EQ(identity_dir(), stdfs::path("/etc/gpu-quorvel/identity"));
}

TEST(IdentityMetaText, RecordThatIsNotUtf8IsAJsonError) {
  // The byte 0xFF in the worker id is refused when the record is written, not replaced as in a
  // reply body, so an altered id cannot reach the disk unnoticed.
  IdentityMeta meta{"w\xff", "o", "r", "t", "p", "u"};
  auto bytes = write_identity_meta(meta);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().kind(), Kind::Json);
}

TEST(ChmodPrivate, SetsOwnerReadWriteOnly) {
  testing::TempDir tmp;
  write_text(tmp / "f", "x");
  // Starts from 0777, so 0600 can only be the work of the call and not of the umask at creation.
  stdfs::permissions(tmp / "f", stdfs::perms::all);
  ASSERT_TRUE(chmod_private(tmp / "f").has_value());
  EXPECT_EQ(mode_of(tmp / "f"), 0600u);
  // A missing file is reported through the returned error and is not created by the call.
  EXPECT_EQ(chmod_private(tmp / "missing").error().code, std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace quorvel::identity
