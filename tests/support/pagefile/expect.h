// Checks of what the independent reader found, for the tests that compare
// the engine's files with it (header only, gtest).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/pagefile/reader.h"

namespace testsupport::pagefile {

// Whether the note contains one of the allowed texts.
inline bool AllowedNote(const std::string& n, const std::vector<std::string>& allowed) {
  for (auto& a : allowed)
    if (n.find(a) != std::string::npos) return true;
  return false;
}

// The file must read without damage; notes are failures unless allowed.
inline void ExpectClean(const ReadResult& r, const std::vector<std::string>& allowedNotes = {},
                        const std::string& where = "") {
  EXPECT_TRUE(r.fatal.empty()) << where << r.Report();
  EXPECT_TRUE(r.errors.empty()) << where << r.Report();
  for (auto& n : r.notes)
    if (!AllowedNote(n, allowedNotes)) ADD_FAILURE() << where << "note: " << n;
}

// One line per bucket with its number of keys.
inline std::string Describe(const Content& c) {
  std::string s;
  for (auto& [b, es] : c) {
    s += "[" + b + "] " + std::to_string(es.size()) + " keys\n";
  }
  return s;
}

}  // namespace testsupport::pagefile
