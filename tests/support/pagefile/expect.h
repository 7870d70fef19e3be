// Helpers shared by the format tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/format/pagefile.h"

namespace fmttest {

class TempDir {
 public:
  TempDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/fmtcheck-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

inline bool allowedNote(const std::string& n, const std::vector<std::string>& allowed) {
  for (auto& a : allowed)
    if (n.find(a) != std::string::npos) return true;
  return false;
}

// The file must read without damage; notes are failures unless allowed.
inline void ExpectClean(const pagefile::ReadResult& r, const std::vector<std::string>& allowedNotes = {},
                        const std::string& where = "") {
  EXPECT_TRUE(r.fatal.empty()) << where << r.Report();
  EXPECT_TRUE(r.errors.empty()) << where << r.Report();
  for (auto& n : r.notes)
    if (!allowedNote(n, allowedNotes)) ADD_FAILURE() << where << "note: " << n;
}

inline std::string Describe(const pagefile::Content& c) {
  std::string s;
  for (auto& [b, es] : c) {
    s += "[" + b + "] " + std::to_string(es.size()) + " keys\n";
  }
  return s;
}

}  // namespace fmttest
