// The archive's layout read back by a small reader of the zip records
// written here from the format's description, not from the writer: the end
// records find the central directory, each central record its local header,
// each local header its body and descriptor, and every length adds up to
// Size(). Bodies are never read, so entries can declare sizes of many
// gigabytes without a file behind them (the Zip64 thresholds).
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "src/zip/layout.h"
#include "tests/support/error_assert.h"

namespace {

using zip::Entry;
using zip::Layout;

// The bytes [pos, pos+n) of the archive, none of them in a body; CRCs are
// those of crcOf.
uint32_t crcOf(size_t i) { return 0x10000000u + uint32_t(i); }

std::string bytesAt(const Layout& l, int64_t pos, int64_t n) {
  std::string out;
  while (n > 0) {
    Layout::Segment s = l.At(pos);
    if (s.part == Layout::Part::Body) throw std::runtime_error("read inside a body at " + std::to_string(pos));
    std::string seg;
    l.Render(s, crcOf(s.entry), seg);
    if (int64_t(seg.size()) != s.length) throw std::runtime_error("segment length differs from its bytes");
    const int64_t k = std::min(n, s.start + s.length - pos);
    out.append(seg, size_t(pos - s.start), size_t(k));
    pos += k;
    n -= k;
  }
  return out;
}

uint64_t le(const std::string& b, size_t off, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = (v << 8) | uint8_t(b.at(off + size_t(i)));
  return v;
}

// Extra fields by tag.
std::map<uint16_t, std::string> extras(const std::string& b) {
  std::map<uint16_t, std::string> m;
  size_t p = 0;
  while (p + 4 <= b.size()) {
    uint16_t tag = uint16_t(le(b, p, 2)), len = uint16_t(le(b, p + 2, 2));
    m[tag] = b.substr(p + 4, len);
    p += 4 + len;
  }
  EXPECT_EQ(p, b.size()) << "extra fields do not fill their area";
  return m;
}

struct Member {
  std::string name;
  uint16_t flags = 0, versionNeeded = 0;
  uint32_t crc = 0;
  uint64_t size = 0, offset = 0;
  bool zip64Size = false, zip64Offset = false;
  int64_t mtime = -1;
};

struct Archive {
  bool zip64End = false;
  uint64_t count = 0;
  std::vector<Member> members;
};

// Reads the archive the way an extractor does, checking every record on
// the way; a broken rule fails the test.
Archive readBack(const Layout& l) {
  Archive a;
  const int64_t size = l.Size();
  std::string eocd = bytesAt(l, size - 22, 22);
  EXPECT_EQ(le(eocd, 0, 4), 0x06054b50u);
  uint64_t count = le(eocd, 10, 2), cdSize = le(eocd, 12, 4), cdOff = le(eocd, 16, 4);
  const bool markers = count == 0xFFFF || cdSize == 0xFFFFFFFF || cdOff == 0xFFFFFFFF;
  if (size >= 22 + 20 && le(bytesAt(l, size - 42, 4), 0, 4) == 0x07064b50) {
    a.zip64End = true;
    std::string loc = bytesAt(l, size - 42, 20);
    const uint64_t recOff = le(loc, 8, 8);
    EXPECT_EQ(int64_t(recOff), size - 42 - 56);
    std::string rec = bytesAt(l, int64_t(recOff), 56);
    EXPECT_EQ(le(rec, 0, 4), 0x06064b50u);
    EXPECT_EQ(le(rec, 4, 8), 44u);
    EXPECT_EQ(le(rec, 24, 8), le(rec, 32, 8));
    count = le(rec, 32, 8);
    cdSize = le(rec, 40, 8);
    cdOff = le(rec, 48, 8);
    EXPECT_EQ(int64_t(cdOff + cdSize), int64_t(recOff));
  } else {
    EXPECT_FALSE(markers) << "classic end record with Zip64 markers and no Zip64 record";
    EXPECT_EQ(int64_t(cdOff + cdSize), size - 22);
  }
  a.count = count;
  int64_t p = int64_t(cdOff);
  int64_t expectLocal = 0;
  for (uint64_t i = 0; i < count; i++) {
    std::string h = bytesAt(l, p, 46);
    EXPECT_EQ(le(h, 0, 4), 0x02014b50u) << "central record " << i;
    Member m;
    m.versionNeeded = uint16_t(le(h, 6, 2));
    m.flags = uint16_t(le(h, 8, 2));
    EXPECT_EQ(le(h, 10, 2), 0u) << "stored";
    m.crc = uint32_t(le(h, 16, 4));
    uint64_t csize = le(h, 20, 4), usize = le(h, 24, 4);
    const size_t nameLen = size_t(le(h, 28, 2)), extraLen = size_t(le(h, 30, 2)), commentLen = size_t(le(h, 32, 2));
    m.offset = le(h, 42, 4);
    std::string rest = bytesAt(l, p + 46, int64_t(nameLen + extraLen));
    m.name = rest.substr(0, nameLen);
    auto ex = extras(rest.substr(nameLen));
    if (ex.count(0x0001)) {
      const std::string& z = ex[0x0001];
      size_t q = 0;
      if (usize == 0xFFFFFFFF) usize = le(z, q, 8), q += 8, m.zip64Size = true;
      if (csize == 0xFFFFFFFF) csize = le(z, q, 8), q += 8;
      if (m.offset == 0xFFFFFFFF) m.offset = le(z, q, 8), q += 8, m.zip64Offset = true;
      EXPECT_EQ(q, z.size()) << "Zip64 field holds exactly the overflowing values";
    } else {
      EXPECT_NE(usize, 0xFFFFFFFFu);
      EXPECT_NE(m.offset, 0xFFFFFFFFu);
    }
    if (ex.count(0x5455)) m.mtime = int64_t(le(ex[0x5455], 1, 4));
    EXPECT_EQ(csize, usize);
    m.size = usize;
    if (m.zip64Size || m.zip64Offset) {
      EXPECT_EQ(m.versionNeeded, 45);
    }
    EXPECT_EQ(int64_t(m.offset), expectLocal) << "members follow each other without gaps";

    // The local header agrees, and says where the body and descriptor are.
    std::string lh = bytesAt(l, int64_t(m.offset), 30);
    EXPECT_EQ(le(lh, 0, 4), 0x04034b50u);
    EXPECT_EQ(le(lh, 4, 2), m.versionNeeded);
    EXPECT_EQ(le(lh, 6, 2), m.flags);
    EXPECT_EQ(le(lh, 14, 4), (m.flags & 8) ? 0u : m.crc) << "CRC in the local header unless a descriptor has it";
    const size_t lnl = size_t(le(lh, 26, 2)), lel = size_t(le(lh, 28, 2));
    std::string lrest = bytesAt(l, int64_t(m.offset) + 30, int64_t(lnl + lel));
    EXPECT_EQ(lrest.substr(0, lnl), m.name);
    auto lex = extras(lrest.substr(lnl));
    uint64_t lsize = le(lh, 22, 4);
    if (m.zip64Size) {
      EXPECT_EQ(lsize, 0xFFFFFFFFu);
      EXPECT_EQ(lex[0x0001].size(), 16u);
      lsize = le(lex[0x0001], 0, 8);
      EXPECT_EQ(le(lex[0x0001], 8, 8), m.size);
    } else {
      EXPECT_EQ(lex.count(0x0001), 0u);
    }
    EXPECT_EQ(lsize, m.size);
    int64_t next = int64_t(m.offset) + 30 + int64_t(lnl + lel) + int64_t(m.size);
    if (m.flags & 8) {
      const int64_t dlen = m.zip64Size ? 24 : 16;
      std::string d = bytesAt(l, next, dlen);
      EXPECT_EQ(le(d, 0, 4), 0x08074b50u);
      EXPECT_EQ(le(d, 4, 4), m.crc);
      const int w = m.zip64Size ? 8 : 4;
      EXPECT_EQ(le(d, 8, w), m.size);
      EXPECT_EQ(le(d, 8 + size_t(w), w), m.size);
      next += dlen;
    }
    expectLocal = next;
    p += 46 + int64_t(nameLen + extraLen + commentLen);
    a.members.push_back(m);
  }
  EXPECT_EQ(expectLocal, int64_t(cdOff)) << "the central directory follows the last member";
  EXPECT_EQ(p, int64_t(cdOff + cdSize));
  return a;
}

Entry file(std::string name, int64_t size, int64_t mtime = 1700000000) {
  Entry e;
  e.name = std::move(name);
  e.fsPath = "files/" + e.name;
  e.size = size;
  e.modSec = mtime;
  return e;
}

Entry folder(std::string name) {
  Entry e;
  e.name = std::move(name);
  e.isDir = true;
  e.modSec = 1700000000;
  return e;
}

Layout build(std::vector<Entry> entries) {
  auto [l, err] = Layout::Build(std::move(entries));
  EXPECT_OK(err);
  return l;
}

TEST(Layout, SmallArchiveReadsBack) {
  Layout l = build({folder("d/"), file("d/a.txt", 6), file("d/zero", 0), file("d/über.txt", 3)});
  Archive a = readBack(l);
  ASSERT_EQ(a.members.size(), 4u);
  EXPECT_FALSE(a.zip64End);
  EXPECT_EQ(a.members[0].name, "d/");
  EXPECT_EQ(a.members[2].name, "d/zero");
  // Folders and empty files have CRC 0 and no descriptor; files with bytes
  // get their CRC in the descriptor and the central directory.
  EXPECT_EQ(a.members[0].flags & 8, 0);
  EXPECT_EQ(a.members[0].crc, 0u);
  EXPECT_EQ(a.members[2].flags & 8, 0);
  EXPECT_EQ(a.members[1].flags & 8, 8);
  EXPECT_EQ(a.members[1].crc, crcOf(1));
  for (const Member& m : a.members) {
    EXPECT_EQ(m.flags & 0x800, 0x800) << m.name << ": UTF-8 names";
    EXPECT_EQ(m.versionNeeded, 20);
    EXPECT_EQ(m.mtime, 1700000000);
  }
  // Header bytes plus bodies: 4 local headers, 2 descriptors, 4 central
  // records and the end record.
  const int64_t names = int64_t(std::string("d/d/a.txtd/zerod/über.txt").size());
  EXPECT_EQ(l.Size(), 4 * (30 + 9) + names + 9 + 2 * 16 + 4 * (46 + 9) + names + 22);
}

TEST(Layout, NamesThatAreNotUTF8AreNotFlagged) {
  Archive a = readBack(build({file("caf\xe9.txt", 1)}));
  EXPECT_EQ(a.members.at(0).flags & 0x800, 0);
}

TEST(Layout, TimesOutsideTheExtendedFieldAreLeftOut) {
  Archive a = readBack(build({file("old", 1, -5), file("far", 1, int64_t(1) << 33), file("now", 1, 0)}));
  EXPECT_EQ(a.members.at(0).mtime, -1);
  EXPECT_EQ(a.members.at(1).mtime, -1);
  EXPECT_EQ(a.members.at(2).mtime, 0);
}

// Each row: the entries, and which members (by index) must use Zip64
// sizes or offsets, and whether the Zip64 end records are there.
struct Zip64Case {
  const char* what;
  std::vector<Entry> entries;
  std::vector<size_t> bigSize, bigOffset;
  bool end64;
};

TEST(Layout, Zip64ExactlyWhereAFieldOverflows) {
  const int64_t k4G = 0xFFFFFFFFLL;
  std::vector<Zip64Case> cases = {
      {"everything just below the limits", {file("a", k4G - 200)}, {}, {}, false},
      // (and the central directory then starts past the offset limit)
      {"size 0xFFFFFFFF is the marker itself", {file("a", k4G)}, {0}, {}, true},
      // a's 0xFFFFFFFE bytes put b's header past the offset limit.
      {"an offset past the limit", {file("a", k4G - 1), file("b", 1), file("c", 1)}, {}, {1, 2}, true},
      {"a 5 GiB file then a small one", {file("big", 5LL << 30), file("small", 10)}, {0}, {1}, true},
  };
  for (const Zip64Case& c : cases) {
    SCOPED_TRACE(c.what);
    Layout l = build(c.entries);
    Archive a = readBack(l);
    ASSERT_EQ(a.members.size(), c.entries.size());
    for (size_t i = 0; i < a.members.size(); i++) {
      const bool wantSize = std::find(c.bigSize.begin(), c.bigSize.end(), i) != c.bigSize.end();
      const bool wantOff = std::find(c.bigOffset.begin(), c.bigOffset.end(), i) != c.bigOffset.end();
      EXPECT_EQ(a.members[i].zip64Size, wantSize) << i;
      EXPECT_EQ(a.members[i].zip64Offset, wantOff) << i;
      EXPECT_EQ(a.members[i].size, uint64_t(c.entries[i].size));
    }
    EXPECT_EQ(a.zip64End, c.end64);
    EXPECT_EQ(l.Zip64End(), c.end64);
  }
}

TEST(Layout, EntryCountsAtTheClassicLimit) {
  for (size_t n : {size_t(0), size_t(65534), size_t(65535), size_t(70000)}) {
    SCOPED_TRACE(n);
    std::vector<Entry> entries;
    for (size_t i = 0; i < n; i++) entries.push_back(file("f" + std::to_string(i), int64_t(i % 3)));
    Layout l = build(entries);
    Archive a = readBack(l);
    EXPECT_EQ(a.count, n);
    EXPECT_EQ(a.zip64End, n >= 65535);
    if (n == 0) {
      EXPECT_EQ(l.Size(), 22);
    }
  }
}

TEST(Layout, SegmentsTileTheArchive) {
  Layout l = build({folder("d/"), file("d/a", 40), file("d/e", 0), file("d/b", 1), folder("d/x/")});
  int64_t pos = 0;
  std::vector<Layout::Part> parts;
  while (pos < l.Size()) {
    Layout::Segment s = l.At(pos);
    ASSERT_EQ(s.start, pos);
    ASSERT_GT(s.length, 0);
    // Every byte inside the segment finds the same one.
    for (int64_t q = pos; q < pos + s.length; q++) {
      Layout::Segment t = l.At(q);
      ASSERT_EQ(t.start, s.start);
      ASSERT_EQ(t.part, s.part);
      ASSERT_EQ(t.entry, s.entry);
    }
    parts.push_back(s.part);
    pos += s.length;
  }
  EXPECT_EQ(pos, l.Size());
  using P = Layout::Part;
  std::vector<P> want = {P::LocalHeader, P::LocalHeader, P::Body, P::Descriptor, P::LocalHeader,
                         P::LocalHeader, P::Body, P::Descriptor, P::LocalHeader, P::Central,
                         P::Central,     P::Central, P::Central, P::Central, P::End};
  EXPECT_EQ(parts, want);
  EXPECT_EQ(l.BodyOffset(1) + 40, l.DescriptorOffset(1));
}

TEST(Layout, RefusesWhatTheFormatCannotHold) {
  EXPECT_TRUE(Layout::Build({file(std::string(65536, 'n'), 1)}).second.Is(zip::ErrNameTooLong));
  EXPECT_OK(Layout::Build({file(std::string(65535, 'n'), 1)}).second);
  EXPECT_TRUE(Layout::Build({file("a", -1)}).second.Is(zip::ErrNegativeSize));
}

}  // namespace
