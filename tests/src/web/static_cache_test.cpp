// The memory of missing client-file names: a name found missing is served
// once a file appears there, however it appears, and the memory turns
// itself off where it cannot see every change.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "src/web/engine.h"
#include "src/web/static_cache.h"
#include "tests/support/http_client.h"
#include "tests/support/inproc_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/files.h"

namespace {

namespace fsys = std::filesystem;
using testsupport::TempDir;
using testsupport::WriteFile;

// Polls `cond` for up to two seconds.
bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 400; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// Remembers `name` as missing once the watcher has settled; true when the
// memory then answers for it.
bool Remember(const web::MissingNames& m, const std::string& name) {
  return Eventually([&] {
    m.RememberMissing(name, m.Ticket());
    return m.KnownMissing(name);
  });
}

TEST(MissingNames, EveryKindOfChangeIsSeen) {
  struct Case {
    const char* what;
    std::string name;                         // below the root
    std::function<void(const std::string&)> change;  // given the root
  };
  Case cases[] = {
      {"file created", "new.txt", [](const std::string& r) { WriteFile(r + "/new.txt", "x"); }},
      {"file renamed into place", "placed.txt",
       [](const std::string& r) { fsys::rename(r + "/../.tmp", r + "/placed.txt"); }},
      {"folder created", "made", [](const std::string& r) { fsys::create_directory(r + "/made"); }},
      {"file in an existing folder", "sub/deep/f",
       [](const std::string& r) { WriteFile(r + "/sub/deep/f", "x"); }},
      {"file where a file stood in the way", "plain/inner",
       [](const std::string& r) {
         fsys::remove(r + "/plain");
         WriteFile(r + "/plain/inner", "x");
       }},
      {"attributes changed", "sub/deep/f",
       [](const std::string& r) { ::chmod((r + "/sub/deep").c_str(), 0700); }},
  };
  for (auto& c : cases) {
    TempDir t;
    const std::string root = t.Path() + "/public";
    fsys::create_directories(root + "/sub/deep");
    WriteFile(root + "/plain", "a file");
    WriteFile(t.Path() + "/.tmp", "x");  // outside the tree
    web::MissingNames m(root);
    ASSERT_TRUE(m.Enabled()) << c.what;
    const std::string name = root + "/" + c.name;
    ASSERT_TRUE(Remember(m, name)) << c.what;
    c.change(root);
    EXPECT_TRUE(Eventually([&] { return !m.KnownMissing(name); })) << c.what;
    EXPECT_TRUE(m.Enabled()) << c.what;
  }
}

TEST(MissingNames, NewFoldersAreWatchedDownToTheBottom) {
  TempDir t;
  const std::string root = t.Path() + "/public";
  fsys::create_directories(root);
  web::MissingNames m(root);
  ASSERT_TRUE(m.Enabled());
  // Made in one go, faster than the watcher can follow.
  fsys::create_directories(root + "/a/b/c");
  const std::string name = root + "/a/b/c/f";
  ASSERT_TRUE(Remember(m, name));
  WriteFile(name, "x");
  EXPECT_TRUE(Eventually([&] { return !m.KnownMissing(name); }));
  fsys::remove(name);
  ASSERT_TRUE(Remember(m, name));
  // A folder removed and made again is watched again.
  fsys::remove_all(root + "/a/b");
  fsys::create_directories(root + "/a/b/c");
  ASSERT_TRUE(Remember(m, name));
  WriteFile(name, "x");
  EXPECT_TRUE(Eventually([&] { return !m.KnownMissing(name); }));
  EXPECT_TRUE(m.Enabled());
}

TEST(MissingNames, TurnsOffWhereChangesCouldGoUnseen) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> before;  // before the start
    std::function<void(const std::string&)> after;   // while watching
    size_t max_dirs = 4096;
  };
  Case cases[] = {
      {"link to a folder at the start",
       [](const std::string& r) { fsys::create_directory_symlink(r + "/../outside", r + "/sub/link"); }, nullptr},
      {"link to a file at the start",
       [](const std::string& r) { fsys::create_symlink(r + "/../outside/f", r + "/flink"); }, nullptr},
      {"root is a link",
       [](const std::string& r) {
         fsys::rename(r, r + ".real");
         fsys::create_directory_symlink(r + ".real", r);
       },
       nullptr},
      {"root missing", [](const std::string& r) { fsys::remove_all(r); }, nullptr},
      {"too many folders", nullptr, nullptr, 2},
      {"link made later", nullptr,
       [](const std::string& r) { fsys::create_directory_symlink(r + "/../outside", r + "/sub/link"); }},
      {"link renamed into place", nullptr,
       [](const std::string& r) {
         fsys::create_symlink(r + "/../outside/f", r + "/../l");
         fsys::rename(r + "/../l", r + "/l");
       }},
      {"folder moved inside", nullptr, [](const std::string& r) { fsys::rename(r + "/sub", r + "/moved"); }},
      {"folder moved in", nullptr,
       [](const std::string& r) { fsys::rename(r + "/../outside", r + "/outside"); }},
      {"root moved", nullptr, [](const std::string& r) { fsys::rename(r, r + ".old"); }},
      {"root removed", nullptr, [](const std::string& r) { fsys::remove_all(r); }},
      {"parent moved", nullptr,
       [](const std::string& r) { fsys::rename(fsys::path(r).parent_path(), fsys::path(r).parent_path().string() + ".x"); }},
      {"too many folders later", nullptr,
       [](const std::string& r) { fsys::create_directories(r + "/x/y/z"); }, 4},
  };
  for (auto& c : cases) {
    TempDir t;
    const std::string base = t.Path() + "/p";
    const std::string root = base + "/public";
    fsys::create_directories(root + "/sub/deep");
    fsys::create_directories(base + "/outside");
    if (c.before) c.before(root);
    web::MissingNames m(root, c.max_dirs);
    if (c.before || !c.after) {
      EXPECT_FALSE(m.Enabled()) << c.what;
    } else {
      ASSERT_TRUE(m.Enabled()) << c.what;
      c.after(root);
      EXPECT_TRUE(Eventually([&] { return !m.Enabled(); })) << c.what;
    }
    // Off means nothing is remembered.
    const std::string name = root + "/nothing";
    m.RememberMissing(name, m.Ticket());
    EXPECT_FALSE(m.KnownMissing(name)) << c.what;
  }
}

// Through the client-file handler on one kept-alive connection, whose
// thread remembers what it found missing.
class ServedAfterMissing : public ::testing::Test {
 protected:
  void Start(const std::string& root) {
    web::SetMode(web::Mode::Release);
    auto e = std::make_shared<web::Engine>();
    e->Use(web::Static("/", root));
    server_ = std::make_unique<testsupport::InProcServer>(e);
    conn_ = std::make_unique<testsupport::Connection>(server_->Port());
  }
  testsupport::Response Get(const std::string& target) { return conn_->Request("GET", target); }

  TempDir t_;
  std::unique_ptr<testsupport::InProcServer> server_;
  std::unique_ptr<testsupport::Connection> conn_;
};

TEST_F(ServedAfterMissing, FilesComeAndGoWithoutDelay) {
  const std::string root = t_.Path() + "/public";
  fsys::create_directories(root + "/dir");
  Start(root);
  struct {
    std::string target, file;
    std::string made;  // a folder the file brings along, removed now and then
  } cases[] = {
      {"/x.txt", root + "/x.txt", ""},
      {"/dir/y.txt", root + "/dir/y.txt", ""},
      {"/new/deeper/z.txt", root + "/new/deeper/z.txt", root + "/new"},
  };
  for (const auto& c : cases) {
    // Over and over, so that a change the memory missed shows up.
    for (int i = 0; i < 30; ++i) {
      ASSERT_EQ(Get(c.target).status, 404) << c.target << " round " << i;
      ASSERT_EQ(Get(c.target).status, 404) << c.target << " round " << i;
      const std::string body = "body " + std::to_string(i);
      if (i % 2 == 0) {
        WriteFile(c.file, body);
      } else {
        WriteFile(c.file + ".part", body);
        fsys::rename(c.file + ".part", c.file);
      }
      // Served as soon as the watcher has seen it (found files are never
      // remembered, so a removal counts at once).
      testsupport::Response r;
      ASSERT_TRUE(Eventually([&] { return (r = Get(c.target)).status == 200; })) << c.target << " round " << i;
      EXPECT_EQ(r.body, body);
      fsys::remove(c.file);
      if (!c.made.empty() && i % 3 == 2) fsys::remove_all(c.made);
    }
  }
  // An index file makes a folder servable.
  ASSERT_EQ(Get("/dir/").status, 404);
  WriteFile(root + "/dir/index.html", "index");
  EXPECT_TRUE(Eventually([&] { return Get("/dir/").body == "index"; }));
}

TEST_F(ServedAfterMissing, BehindALinkAndWithoutARoot) {
  // A link in the tree turns the memory off: a file that appears behind a
  // link is served at once where the link stays inside the root, and never
  // where it leads out.
  const std::string root = t_.Path() + "/public";
  const std::string outside = t_.Path() + "/outside";
  fsys::create_directories(root + "/inner");
  fsys::create_directories(outside);
  fsys::create_directory_symlink("inner", root + "/linked");
  fsys::create_directory_symlink(outside, root + "/out");
  Start(root);
  for (const char* target : {"/linked/f.txt", "/out/f.txt"}) {
    ASSERT_EQ(Get(target).status, 404) << target;
    ASSERT_EQ(Get(target).status, 404) << target;
  }
  WriteFile(root + "/inner/f.txt", "through the link");
  WriteFile(outside + "/f.txt", "outside");
  EXPECT_EQ(Get("/linked/f.txt").body, "through the link");
  EXPECT_EQ(Get("/out/f.txt").status, 404);

  // A root that appears only after the start.
  const std::string late = t_.Path() + "/late";
  auto e = std::make_shared<web::Engine>();
  e->Use(web::Static("/", late));
  testsupport::InProcServer s(e);
  testsupport::Connection c(s.Port());
  ASSERT_EQ(c.Request("GET", "/f.txt").status, 404);
  ASSERT_EQ(c.Request("GET", "/f.txt").status, 404);
  WriteFile(late + "/f.txt", "late");
  EXPECT_EQ(c.Request("GET", "/f.txt").body, "late");
}

}  // namespace
