// The start-up sweep over planted states: records in the in-memory store,
// temporary and finished files in a real storage root.
#include "src/handlers/fileshdr/upload_sweep.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "src/fs/local/fs.h"
#include "src/handlers/fileshdr/handlers.h"
#include "src/handlers/fileshdr/upload_mgr.h"
#include "tests/support/files.h"
#include "tests/support/mem_kv.h"
#include "tests/support/temp_dir.h"

namespace {

// The in-memory store with the real store's limit on record length.
struct LimitedKV : testsupport::MemKV {
  LimitedKV() { maxStringLen = 1024; }
};

using errors::Error;
using fileshdr::getTmpPath;
using fileshdr::UploadInfo;
using fileshdr::UploadNS;
using testsupport::ReadFile;
namespace stdfs = std::filesystem;

void writeAll(const std::string& path, const std::string& data) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
  std::fclose(f);
}

std::string messages(const std::vector<Error>& errs) {
  std::string out;
  for (const Error& e : errs) out += e.Message() + "\n";
  return out;
}

// A storage root, a store and the sweep over both.
class Sweep : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::mkdir(at("uploadings").c_str(), 0755), 0); }

  std::string at(const std::string& rel) const { return dir_.Path() + "/" + rel; }
  // A record as Create and the chunks store it.
  void plantRecord(const std::string& user, const std::string& path, int64_t size, int64_t uploaded) {
    kv_.Put(UploadNS(user), getTmpPath(path), fileshdr::EncodeUploadInfo(UploadInfo{path, size, uploaded}));
  }
  void plantTmp(const std::string& path, const std::string& bytes) { writeAll(at(getTmpPath(path)), bytes); }
  // The record's received count, or nothing when it is gone.
  std::optional<int64_t> uploaded(const std::string& user, const std::string& path) {
    auto [text, found] = kv_.GetStringIn(UploadNS(user), getTmpPath(path));
    if (!found) return std::nullopt;
    UploadInfo info;
    EXPECT_FALSE(fileshdr::DecodeUploadInfo(text, info));
    return info.Uploaded;
  }
  bool tmpExists(const std::string& path) const { return stdfs::exists(at(getTmpPath(path))); }
  std::vector<std::string> namespaces() const {
    std::vector<std::string> out{"users", "locks"};  // not records: skipped
    for (const auto& [name, keys] : kv_.ns) out.push_back(name);
    return out;
  }
  std::vector<Error> sweep() { return fileshdr::SweepUploads(kv_, *fs_, namespaces()); }

  testsupport::TempDir dir_;
  LimitedKV kv_;
  std::shared_ptr<fs::local::LocalFS> fs_ = fs::local::NewLocalFS(dir_.Path(), 0660, 128, 60);
};

// One upload in each state a kill between two steps can leave, and the
// ordinary states beside them, which the sweep must leave alone.
TEST_F(Sweep, EveryStateEndsResumableOrGone) {
  struct Case {
    const char* name;
    bool record;
    int64_t size, uploaded;             // of the record
    std::optional<std::string> tmp;     // the temporary file's bytes
    std::optional<std::string> target;  // a file at the target before the sweep
    bool target_dir;                    // the target folder exists
    // After the sweep:
    std::optional<int64_t> want_uploaded;  // the record's count, or gone
    bool want_tmp;
  };
  const Case cases[] = {
      // Create killed after the temporary file: nothing names it.
      {"file without record", false, 0, 0, "", std::nullopt, false, std::nullopt, false},
      {"partial file without record", false, 0, 0, "abc", std::nullopt, true, std::nullopt, false},
      // Create killed after the record, before the target folder.
      {"record before its folder", true, 6, 0, "", std::nullopt, false, 0, true},
      // Ordinary unfinished uploads, and one killed before its record
      // counted the synced bytes: the chunk is simply sent again.
      {"created", true, 6, 0, "", std::nullopt, true, 0, true},
      {"receiving", true, 6, 3, "abc", std::nullopt, true, 3, true},
      {"bytes written, count not", true, 6, 3, "abcdef", std::nullopt, true, 3, true},
      // The final chunk killed before the move: an empty chunk moves it.
      {"counted, not moved", true, 6, 6, "abcdef", std::nullopt, true, 6, true},
      // ... and after the move, before the record went.
      {"moved, record left", true, 6, 6, std::nullopt, "abcdef", true, std::nullopt, false},
      {"empty file moved, record left", true, 0, 0, std::nullopt, "", true, std::nullopt, false},
      // A cancel killed after removing the file.
      {"cancelled, record left", true, 6, 3, std::nullopt, std::nullopt, true, std::nullopt, false},
      // The temporary file lost (by hand) while a user's own file stands at
      // the target: the record goes, the user's file stays.
      {"file lost, other file at target", true, 6, 3, std::nullopt, "mine", true, std::nullopt, false},
      // Stuck: the move was refused by a user's file at the target.
      {"stuck behind a user's file", true, 6, 6, "abcdef", "mine", true, 6, true},
      // A record counting bytes the file does not hold.
      {"count above the file", true, 6, 5, "ab", std::nullopt, true, 2, true},
  };
  int n = 0;
  for (const Case& k : cases) {
    const std::string path = "case" + std::to_string(n++) + "/sub/f.bin";
    if (k.record) plantRecord("admin", path, k.size, k.uploaded);
    if (k.tmp) plantTmp(path, *k.tmp);
    if (k.target_dir)
      stdfs::create_directories(at("files/" + path).substr(0, at("files/" + path).rfind('/')));
    if (k.target) writeAll(at("files/" + path), *k.target);
  }
  const std::vector<Error> problems = sweep();
  EXPECT_TRUE(problems.empty()) << messages(problems);
  n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string path = "case" + std::to_string(n++) + "/sub/f.bin";
    EXPECT_EQ(uploaded("admin", path), k.want_uploaded);
    EXPECT_EQ(tmpExists(path), k.want_tmp);
    if (k.tmp && k.want_tmp) {
      EXPECT_EQ(ReadFile(at(getTmpPath(path))), *k.tmp) << "the temporary file's bytes stay";
    }
    if (k.target) {
      EXPECT_EQ(ReadFile(at("files/" + path)), *k.target) << "a file at the target is never touched";
    } else {
      EXPECT_FALSE(stdfs::exists(at("files/" + path))) << "nothing is moved into place";
    }
    if (k.want_uploaded) {
      EXPECT_TRUE(stdfs::is_directory(at("files/case" + std::to_string(n - 1) + "/sub")))
          << "a kept upload has its target folder";
    }
  }
  // A second sweep finds nothing more to do.
  const std::vector<Error> again = sweep();
  EXPECT_TRUE(again.empty()) << messages(again);
}

// The temporary file depends on the client path alone: another user's
// record naming it keeps it, and each user's records are swept.
TEST_F(Sweep, RecordsOfEveryUserNameTheirFiles) {
  plantRecord("bob", "shared.bin", 4, 2);
  plantTmp("shared.bin", "ab");
  plantRecord("alice", "gone.bin", 4, 4);  // moved, record left
  writeAll(at("files/gone.bin"), "abcd");
  plantTmp("orphan.bin", "xy");
  kv_.ns[UploadNS("carol")];  // a user whose uploads all finished
  ASSERT_TRUE(sweep().empty());
  EXPECT_EQ(uploaded("bob", "shared.bin"), 2);
  EXPECT_TRUE(tmpExists("shared.bin"));
  EXPECT_EQ(uploaded("alice", "gone.bin"), std::nullopt);
  EXPECT_EQ(ReadFile(at("files/gone.bin")), "abcd");
  EXPECT_FALSE(tmpExists("orphan.bin"));
}

// Only what an upload made is removed: names that are not temporary names,
// folders, and links in the upload folder stay, and so does everything
// outside it.
TEST_F(Sweep, RemovesOnlyTemporaryFilesOfUploads) {
  writeAll(at("uploadings/notes.txt"), "keep");
  writeAll(at("uploadings/ABCDEF0123456789ABCDEF0123456789ABCDEF01"), "keep");  // upper case
  const std::string hex_dir = "uploadings/" + std::string(40, 'a');
  stdfs::create_directories(at(hex_dir));
  writeAll(at(hex_dir + "/inner"), "keep");
  writeAll(at("files/real.bin"), "keep");
  const std::string hex_link = "uploadings/" + std::string(40, 'b');
  stdfs::create_symlink(at("files/real.bin"), at(hex_link));
  plantTmp("orphan.bin", "");
  ASSERT_TRUE(sweep().empty());
  EXPECT_FALSE(tmpExists("orphan.bin"));
  EXPECT_EQ(ReadFile(at("uploadings/notes.txt")), "keep");
  EXPECT_EQ(ReadFile(at("uploadings/ABCDEF0123456789ABCDEF0123456789ABCDEF01")), "keep");
  EXPECT_EQ(ReadFile(at(hex_dir + "/inner")), "keep");
  EXPECT_TRUE(stdfs::is_symlink(at(hex_link)));
  EXPECT_EQ(ReadFile(at("files/real.bin")), "keep");
}

// Problems are reported and leave their entries as they were; a namespace
// that cannot be listed might name any temporary file, so none is removed.
TEST_F(Sweep, ProblemsLeaveTheirEntries) {
  plantTmp("orphan.bin", "xy");
  kv_.Put(UploadNS("admin"), getTmpPath("damaged.bin"), "{not json");
  plantTmp("damaged.bin", "ab");
  plantRecord("dave", "over.bin", 6, 5);
  plantTmp("over.bin", "ab");
  kv_.failingNamespaces.insert(UploadNS("dave"));  // the lowered count cannot be stored
  std::vector<std::string> names = namespaces();
  names.push_back(UploadNS("ghost"));  // listed by the store, gone when read
  const std::vector<Error> problems = fileshdr::SweepUploads(kv_, *fs_, names);
  const std::string text = messages(problems);
  ASSERT_EQ(problems.size(), 3u) << text;
  EXPECT_NE(text.find("upload record uploads/admin " + getTmpPath("damaged.bin")), std::string::npos) << text;
  EXPECT_NE(text.find("fake: cannot write uploads/dave"), std::string::npos) << text;
  EXPECT_NE(text.find("upload records uploads/ghost: bucket not found"), std::string::npos) << text;
  EXPECT_TRUE(tmpExists("orphan.bin"));
  EXPECT_TRUE(tmpExists("damaged.bin"));
  EXPECT_EQ(uploaded("dave", "over.bin"), 5);

  // Once every namespace can be read, the orphan goes; the damaged record
  // still names its file.
  kv_.failingNamespaces.clear();
  const std::vector<Error> again = sweep();
  ASSERT_EQ(again.size(), 1u) << messages(again);
  EXPECT_FALSE(tmpExists("orphan.bin"));
  EXPECT_TRUE(tmpExists("damaged.bin"));
  EXPECT_EQ(uploaded("dave", "over.bin"), 2);
}

// A root where no upload ever ran has no upload folder: nothing to do.
TEST(SweepRoot, MissingUploadFolderIsNoError) {
  testsupport::TempDir dir;
  LimitedKV kv;
  auto fs = fs::local::NewLocalFS(dir.Path(), 0660, 128, 60);
  EXPECT_TRUE(fileshdr::SweepUploads(kv, *fs, {"users"}).empty());
}

}  // namespace
