// The archive's bytes over real files: pieces and plain reads give the same
// stream, any slice read on its own equals that slice of the whole (what a
// resumed download relies on), the CRCs are those of the files' bytes, and
// a file that changed after the layout was made ends the stream with an
// error instead of a wrong archive.
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/fs/local/fs.h"
#include "src/zip/archive_reader.h"
#include "src/zip/collect.h"
#include "src/zip/crc_worker.h"
#include "src/zip/file_source.h"
#include "src/zip/layout.h"
#include "tests/support/error_assert.h"
#include "tests/support/files.h"
#include "tests/support/random_bytes.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::WriteFile;

class ZipReader : public ::testing::Test {
 protected:
  void SetUp() override {
    fs_ = fs::local::NewLocalFS(dir_.Path(), 0660, 100, 60);
    // Sizes around the inline limit and the reader's buffer, an empty
    // file and an empty folder.
    WriteFile(dir_ / "files/t/a.txt", "hello");
    WriteFile(dir_ / "files/t/big.bin", testsupport::RandomBytes(300000, 1));
    WriteFile(dir_ / "files/t/sub/inline.bin", testsupport::RandomBytes(zip::ArchiveReader::kInlineBody, 2));
    WriteFile(dir_ / "files/t/sub/over.bin", testsupport::RandomBytes(zip::ArchiveReader::kInlineBody + 1, 3));
    WriteFile(dir_ / "files/t/zero", "");
    ::mkdir((dir_ / "files/t/empty").c_str(), 0755);
    auto [entries, err] = zip::CollectEntries(*fs_, {"files/t"});
    ASSERT_OK(err);
    auto [l, lerr] = zip::Layout::Build(std::move(entries));
    ASSERT_OK(lerr);
    layout_ = std::move(l);
  }

  // [start, end) of the archive, read as the web layer reads pieces (file
  // regions read from their descriptors) or as a plain reader.
  std::pair<std::string, errors::Error> read(int64_t start, int64_t end, bool pieces, size_t bufSize = 65536) {
    zip::FileSource files(*fs_);
    zip::CrcWorker crcs(layout_, files, start, end);
    zip::ArchiveReader r(layout_, files, crcs, start, end);
    std::string out;
    std::vector<char> buf(bufSize);
    for (;;) {
      if (pieces) {
        auto [p, err] = r.ReadPiece(buf.data(), buf.size());
        if (p.IsRegion()) {
          std::string region(size_t(p.length), '\0');
          EXPECT_EQ(::pread(p.fd, region.data(), region.size(), p.offset), ssize_t(region.size()));
          out += region;
        } else {
          out.append(buf.data(), p.n);
        }
        if (err) return {out, err.Is(errors::ErrEOF) ? errors::Error() : err};
      } else {
        auto [n, err] = r.Read(buf.data(), buf.size());
        out.append(buf.data(), n);
        if (err) return {out, err.Is(errors::ErrEOF) ? errors::Error() : err};
      }
    }
  }

  static uint32_t le32(const std::string& b, int64_t off) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = (v << 8) | uint8_t(b.at(size_t(off) + size_t(i)));
    return v;
  }

  testsupport::TempDir dir_{"ferrydock-zip"};
  std::shared_ptr<fs::local::LocalFS> fs_;
  zip::Layout layout_;
};

TEST_F(ZipReader, PiecesAndReadsGiveOneStreamWithTheFilesCRCs) {
  auto [whole, err] = read(0, layout_.Size(), true);
  ASSERT_OK(err);
  ASSERT_EQ(int64_t(whole.size()), layout_.Size());
  for (size_t bufSize : {size_t(7), size_t(4096), size_t(65536)}) {
    auto [plain, perr] = read(0, layout_.Size(), false, bufSize);
    ASSERT_OK(perr);
    EXPECT_TRUE(plain == whole) << "plain reads with a buffer of " << bufSize;
  }
  int bodies = 0;
  for (size_t i = 0; i < layout_.Count(); i++) {
    const zip::Entry& e = layout_.EntryAt(i);
    if (!e.HasBody()) continue;
    bodies++;
    const std::string content = testsupport::ReadFile(dir_ / e.fsPath);
    ASSERT_EQ(int64_t(content.size()), e.size);
    EXPECT_EQ(whole.substr(size_t(layout_.BodyOffset(i)), content.size()), content) << e.name;
    const uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(content.data()), uInt(content.size())));
    EXPECT_EQ(le32(whole, layout_.DescriptorOffset(i) + 4), crc) << e.name << ": descriptor";
  }
  EXPECT_EQ(bodies, 4);
}

TEST_F(ZipReader, EverySliceEqualsThatSliceOfTheWhole) {
  auto [whole, err] = read(0, layout_.Size(), true);
  ASSERT_OK(err);
  // Positions at and around every segment's edges: inside headers, bodies,
  // descriptors, the central directory and the end record.
  std::vector<int64_t> cuts = {0, layout_.Size()};
  for (int64_t pos = 0; pos < layout_.Size();) {
    zip::Layout::Segment s = layout_.At(pos);
    for (int64_t d : {int64_t(-1), int64_t(0), int64_t(1), s.length / 2}) {
      if (s.start + d >= 0 && s.start + d <= layout_.Size()) cuts.push_back(s.start + d);
    }
    pos = s.start + s.length;
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  for (size_t a = 0; a < cuts.size(); a += 2) {
    for (size_t b = a; b < cuts.size(); b += 3) {
      const int64_t start = cuts[a], end = cuts[b];
      auto [part, perr] = read(start, end, (a + b) % 2 == 0);
      ASSERT_OK(perr) << start << "-" << end;
      ASSERT_TRUE(part == whole.substr(size_t(start), size_t(end - start))) << "bytes " << start << "-" << end;
    }
  }
}

TEST_F(ZipReader, AFileThatChangedEndsTheStream) {
  // Grown after the layout: its bytes (and the CRC of them) no longer fit.
  WriteFile(dir_ / "files/t/big.bin", testsupport::RandomBytes(300001, 4));
  for (bool pieces : {true, false}) {
    auto [out, err] = read(0, layout_.Size(), pieces);
    EXPECT_TRUE(err.Is(zip::ErrChanged)) << err.Message();
    EXPECT_LT(int64_t(out.size()), layout_.Size());
  }
  // A range of the central directory alone still needs that file's CRC.
  auto [tail, terr] = read(layout_.CentralOffset(), layout_.Size(), true);
  EXPECT_TRUE(terr.Is(zip::ErrChanged)) << terr.Message();
  // A range that needs neither its body nor its CRC is served.
  size_t a = 0;
  while (layout_.EntryAt(a).name != "t/a.txt") a++;
  auto [first, ferr] = read(0, layout_.DescriptorOffset(a) + 16, true);
  EXPECT_OK(ferr);
}

// A large body goes out in several regions, so that the CRC worker's pace
// (the reader's position) moves along inside it; they join up exactly.
TEST_F(ZipReader, ALargeBodyComesInBoundedRegions) {
  // (a tail of at most kInlineBody would be copied in beside the descriptor)
  const int64_t size = 2 * zip::ArchiveReader::kMaxRegion + zip::ArchiveReader::kInlineBody + 1;
  ::truncate((dir_ / "files/t/big.bin").c_str(), size);
  auto [entries, err] = zip::CollectEntries(*fs_, {"files/t/big.bin"});
  ASSERT_OK(err);
  auto [l, lerr] = zip::Layout::Build(std::move(entries));
  ASSERT_OK(lerr);
  zip::FileSource files(*fs_);
  zip::CrcWorker crcs(l, files, 0, l.Size());
  zip::ArchiveReader r(l, files, crcs, 0, l.Size());
  std::vector<char> buf(65536);
  int64_t pos = 0, regionBytes = 0;
  int regions = 0;
  for (;;) {
    auto [p, rerr] = r.ReadPiece(buf.data(), buf.size());
    if (p.IsRegion()) {
      EXPECT_LE(p.length, zip::ArchiveReader::kMaxRegion);
      EXPECT_EQ(p.offset, regionBytes) << "regions follow each other";
      regionBytes += p.length;
      regions++;
      pos += p.length;
    } else {
      pos += int64_t(p.n);
    }
    if (rerr) {
      ASSERT_TRUE(rerr.Is(errors::ErrEOF)) << rerr.Message();
      break;
    }
  }
  EXPECT_EQ(regions, 3);
  EXPECT_EQ(regionBytes, size);
  EXPECT_EQ(pos, l.Size());
}

// The files the worker opened, by entry name.
class CountingSource : public zip::FileSource {
 public:
  using zip::FileSource::FileSource;
  std::pair<std::unique_ptr<io::ReadSeekCloser>, errors::Error> Open(const zip::Entry& e) const override {
    std::lock_guard<std::mutex> lk(mu);
    opened.push_back(e.name);
    return zip::FileSource::Open(e);
  }
  size_t Count() const {
    std::lock_guard<std::mutex> lk(mu);
    return opened.size();
  }
  mutable std::mutex mu;
  mutable std::vector<std::string> opened;
};

// A reader that does not move on (a slow client) keeps the worker within
// kLookahead of its position, so that the tree is not read into the page
// cache long before it is sent; once the reader moves, the worker does too.
TEST_F(ZipReader, TheWorkerKeepsPaceWithTheReader) {
  const int64_t each = 4 << 20;
  const int n = int(3 * zip::CrcWorker::kLookahead / each);
  for (int i = 0; i < n; i++) {
    const std::string p = dir_ / ("files/paced/" + std::to_string(1000 + i));
    WriteFile(p, "x");
    ASSERT_EQ(::truncate(p.c_str(), each), 0);
  }
  auto [entries, err] = zip::CollectEntries(*fs_, {"files/paced"});
  ASSERT_OK(err);
  auto [l, lerr] = zip::Layout::Build(std::move(entries));
  ASSERT_OK(lerr);
  CountingSource files(*fs_);
  zip::CrcWorker crcs(l, files, 0, l.Size());
  size_t last = 0;
  for (int i = 0; i < 100; i++) {  // until it stops, up to 2 s
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (files.Count() == last && last > 0) break;
    last = files.Count();
  }
  const size_t within = size_t(zip::CrcWorker::kLookahead / each) + 1;
  EXPECT_GE(files.Count(), 1u);
  EXPECT_LE(files.Count(), within) << "read ahead of a reader standing at 0";
  crcs.Progress(l.Size());
  EXPECT_OK(crcs.Crc(l.Count() - 1).second);
  EXPECT_EQ(files.Count(), size_t(n));
}

TEST_F(ZipReader, TheWorkerComputesOnlyWhatTheRangeNeeds) {
  zip::FileSource files(*fs_);
  // The first local header alone: no CRC at all.
  zip::CrcWorker none(layout_, files, 0, 10);
  size_t withBody = 0;
  while (!layout_.EntryAt(withBody).HasBody()) withBody++;
  EXPECT_FALSE(none.Crc(withBody).second.ok());
  // The central directory: every one.
  zip::CrcWorker all(layout_, files, layout_.CentralOffset(), layout_.Size());
  for (size_t i = 0; i < layout_.Count(); i++) {
    if (layout_.EntryAt(i).HasBody()) {
      EXPECT_OK(all.Crc(i).second) << layout_.EntryAt(i).name;
    }
  }
}

}  // namespace
