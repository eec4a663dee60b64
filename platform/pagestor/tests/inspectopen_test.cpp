// The inspect open reads a damaged file that Open refuses, keeps every read
// inside the file and its pages, and writes nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/os/fault_file.h"
#include "platform/pagestor/filemanager.h"
#include "platform/utilon/bytes.h"

namespace {

constexpr const char16_t* kDb = u"inspect.vrd";

struct Patch {
  const char* name;
  int64_t offset;  // from the start of the file; -1: cut the file to `value` bytes
  int32_t value;
  int openError;   // what Open says
};

// Each test starts from a closed, healthy file made without a protection file. pages_ keeps the
// numbers of its five pages for later lookups.
class InspectOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CFileManager fm(256, 1 << 20, 8192, 100);
    ASSERT_TRUE(fm.New(kDb, nullptr));
    for (int i = 0; i < 5; ++i) pages_.push_back(fm.NewPage());
    ASSERT_TRUE(fm.Close());
  }
  std::string Bytes() {
    std::string out;
    // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
    // returns a string.
    EXPECT_EQ(os::ReadWholeFile(kDb, &out), os::Status::Ok);
    return out;
  }
  void Apply(const Patch& p) {
    std::string bytes = Bytes();
    // The cut must be told apart first, since -1 is no usable offset. For the last case it leaves
    // 40 * 4096 = 163840 bytes.
    if (p.offset < 0) {
      bytes.resize(static_cast<size_t>(p.value));
    } else {
      std::memcpy(bytes.data() + p.offset, &p.value, 4);
    }
    ASSERT_EQ(os::WriteWholeFile(kDb, bytes, false), os::Status::Ok);
  }

  os::MemFileSystem mem_;
  os::ScopedFileSystem scope_{&mem_};
  std::vector<int> pages_;
};

TEST_F(InspectOpenTest, DamagedFilesOpenForInspectionAndStayUntouched) {
  // Physical page n starts at (n + 1) * 4096, because one page with the file title comes before
  // page 0.
  constexpr int64_t kSegTable0 = 4096;      // physical page 0
  constexpr int64_t kSegPage0 = 257 * 4096;  // physical page 256
  const Patch cases[] = {
      {"FileCount 0", 16, 0, PAGESTOR_ERR_HEADER},
      {"PageCount beyond FileCount", 20, 100000, PAGESTOR_ERR_HEADER},
      {"SegCount huge", 24, 2000000000, PAGESTOR_ERR_HEADER},
      {"StartSegTablePage 1000", 28, 1000, PAGESTOR_ERR_SEGTABLE},
      {"StartSegTablePage negative", 28, -5, PAGESTOR_ERR_SEGTABLE},
      {"segment-table count 255", 40, 255, PAGESTOR_ERR_SEGTABLE},
      {"entry count 1000", kSegTable0 + 0, 1000, PAGESTOR_ERR_SEGTABLE},
      {"free entry chain loops", kSegTable0 + 4, 0, PAGESTOR_ERR_SEGTABLE},
      {"segment page elsewhere", kSegTable0 + 16, 9999, PAGESTOR_ERR_SEGTABLE},
      {"allocated slots 5000", kSegPage0 + 8, 5000, PAGESTOR_ERR_SEGTABLE},
      {"free slot chain", kSegPage0 + 12, 1019, PAGESTOR_ERR_SEGTABLE},
      {"slot points past the file", kSegPage0 + 16, 100000, PAGESTOR_ERR_SEGTABLE},
      {"file cut inside the segment tables", -1, 40 * 4096, PAGESTOR_ERR_SIZE},
  };
  // Each case starts again from these bytes, so damage from one case never carries over to the
  // next.
  const std::string clean = Bytes();
  for (const Patch& p : cases) {
    SCOPED_TRACE(p.name);
    ASSERT_EQ(os::WriteWholeFile(kDb, clean, false), os::Status::Ok);
    Apply(p);
    const std::string damaged = Bytes();
    {
      CFileManager fm(256, 1 << 20, 8192, 100);
      // A read-only Open still checks the structure and refuses. The same manager object must then
      // be usable for the inspect open.
      EXPECT_FALSE(fm.Open(kDb, nullptr, false, nullptr, 0, FILEMODE_READONLY));
      EXPECT_EQ(fm.GetLastError(), p.openError);
      ASSERT_TRUE(fm.OpenInspect(kDb));
      EXPECT_TRUE(fm.isReadOnly());
      FileTitle title = fm.GetFileTitle();
      // The title starts at byte 16 and is handed out as stored, damaged values included, so an
      // inspector sees what the file really says.
      EXPECT_EQ(std::memcmp(&title, damaged.data() + 16, sizeof title), 0);
      EXPECT_EQ(fm.GetSegTableCount(), utilon::Load<int32_t>(damaged.data(), 40));
      EXPECT_EQ(fm.RealFileSize(), static_cast<int64_t>(damaged.size()));
      // Every page lookup and read stays inside the file and the images.
      for (int page : pages_) {
        // Damage may leave a page unreachable, so null is accepted here, and only a page that was
        // obtained is released.
        if (fm.GetCache(page, 1) != nullptr) fm.ReleaseCache(page, 1, false);
      }
      // Probes numbers from 0 to 1995, far beyond the five pages made. The results are ignored:
      // the point is that lookups through damaged tables return at all.
      for (int page = 0; page < 2000; page += 7) fm.GetPageAddr(page);
      for (int phys = 256; phys < 300; ++phys) fm.GetSegPage(phys);
      EXPECT_TRUE(fm.Close());
    }
    // Compared after the manager is closed and destroyed, so a write made on closing would be
    // noticed as well.
    EXPECT_EQ(Bytes(), damaged);
  }
}

TEST_F(InspectOpenTest, CleanFileReadsAsOpenReadsIt) {
  CFileManager fm(256, 1 << 20, 8192, 100);
  ASSERT_TRUE(fm.OpenInspect(kDb));
  for (int page : pages_) {
    // The result is a physical page number. Page 256 is where the first segment page lies, and the
    // file's own pages are never expected below it.
    EXPECT_GE(fm.GetPageAddr(page), 256) << page;
    const char* image = fm.GetCache(page, 1);
    ASSERT_NE(image, nullptr);
    // A page's image begins with its own page number, which proves that the lookup led to the
    // right place.
    EXPECT_EQ(utilon::Load<int32_t>(image, 0), page);
    fm.ReleaseCache(page, 1, false);
  }
  // One past the last page made has no address, and -1 says so.
  EXPECT_EQ(fm.GetPageAddr(pages_.back() + 1), -1);
}

TEST_F(InspectOpenTest, RefusesWhatIsNoPagedFile) {
  CFileManager fm(256, 1 << 20, 8192, 100);
  EXPECT_FALSE(fm.OpenInspect(u"missing.vrd"));
  EXPECT_EQ(fm.GetLastError(), PAGESTOR_ERR_NOFILE);
  // One byte short of a full 4096-byte page, so the header is incomplete.
  ASSERT_EQ(os::WriteWholeFile(kDb, std::string(4095, 'x'), false), os::Status::Ok);
  EXPECT_FALSE(fm.OpenInspect(kDb));
  EXPECT_EQ(fm.GetLastError(), PAGESTOR_ERR_HEADER);
  // Now the size is enough and the content alone must cause the refusal. The manager has to stay
  // closed after three failed tries.
  ASSERT_EQ(os::WriteWholeFile(kDb, std::string(8192, 'x'), false), os::Status::Ok);
  EXPECT_FALSE(fm.OpenInspect(kDb));
  EXPECT_FALSE(fm.IsOpen());
}

// Pages only the protection file holds yet count as the file's.
TEST_F(InspectOpenTest, SizeCountsTheJournalsPages) {
  CFileManager fm(256, 1 << 20, 8192, 100);
  ASSERT_TRUE(fm.New(u"journaled.vrd", u"journaled.vrp"));
  ASSERT_TRUE(fm.BeginAtom());
  for (int i = 0; i < 40; ++i) ASSERT_GE(fm.NewPage(), 0);
  ASSERT_TRUE(fm.EndAtom());
  // The added 1 is the title page. Widening to int64_t before multiplying keeps the byte count
  // from overflowing an int.
  const int64_t expected = (int64_t{fm.GetFileTitle().FileCount} + 1) * 4096;
  EXPECT_EQ(fm.RealFileSize(), expected);
  ASSERT_TRUE(fm.Close());
  ASSERT_TRUE(fm.OpenInspect(u"journaled.vrd"));
  // The inspect open must report the same size as the normal open did before Close.
  EXPECT_EQ(fm.RealFileSize(), expected);
}

}  // namespace
