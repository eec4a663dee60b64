// Sample host: a short tour of the library.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/os/file.h"
#include "platform/os/system.h"
#include "platform/os/text.h"
#include "platform/pagestor/block.h"
#include "vorn/vorndbmgr.h"
#include "vorn/vorndef.h"

namespace {

std::string Narrow(const std::u16string& s) { return os::Utf16ToUtf8Lossy(s); }

// One edit: a small item with a value in the database's block.
FileAddress StoreValue(qor::CDatabase& db, int32_t value) {
  db.BeginEdit();
  FileAddress at = db.Block()->Alloc(sizeof(value));
  if (char* data = at.page >= 0 ? db.Block()->GetData(at) : nullptr) {
    std::memcpy(data, &value, sizeof(value));
    db.Block()->ReleaseData(at, true);
  }
  bool ok = db.EndEdit(u"撤销 修改记录", u"重复 修改记录");
  std::printf("edit: stored %d at page %d offset %d (%s)\n", value, at.page, at.offset,
              ok ? "committed" : "failed");
  return at;
}

int32_t ReadValue(qor::CDatabase& db, FileAddress at) {
  int32_t value = -1;
  if (const char* data = db.Block()->GetData(at)) {
    std::memcpy(&value, data, sizeof(value));
    db.Block()->ReleaseData(at, false);
  }
  return value;
}

}  // namespace

int main() {
  std::printf("vorn %s\n", qor::VersionText());
  std::printf("%s\n", os::Describe().c_str());

  os::FileSystem* fs = os::CurrentFileSystem();
  // A folder of its own beside the executable; the files are removed at the end.
  std::u16string dir = os::PathJoin(os::ExecutableDirectory(), u"vorn-demo");
  if (!fs->IsDirectory(dir)) fs->CreateDirectory(dir);
  const std::u16string path = os::PathJoin(dir, u"demo.vrd");
  const std::u16string protection = os::PathJoin(dir, u"demo.vrp");
  const std::u16string temp = os::PathJoin(dir, u"demo.tmp");
  const std::u16string tempProtection = os::PathJoin(dir, u"demo.tmpp");
  std::printf("folder: %s\n", Narrow(dir).c_str());

  FileAddress at;
  {
    qor::CDatabase db(256, false, false);
    if (!db.New(path.c_str(), protection.c_str(), temp.c_str(), tempProtection.c_str(), 0)) {
      std::printf("creating the database failed\n");
      return 1;
    }
    std::printf("created: %s (version %s)\n", Narrow(db.DBName()).c_str(), db.VersionText());
    at = StoreValue(db, 42);
    db.Close();
  }

  int result = 0;
  {
    qor::CDatabase db(256, false, false);
    bool opened = db.Open(path.c_str(), protection.c_str(), FILEMODE_NORMAL, false, false,
                          temp.c_str(), false, false, tempProtection.c_str());
    std::printf("reopened: %s, code %d\n", opened ? "yes" : "no", db.GetOpenDBErrorCode());
    if (opened) {
      std::printf("version %s, %d tables, separate temporary file: %s\n", db.VersionText(),
                  db.TableCount(), db.TempFileManager() != db.FileManager() ? "yes" : "no");
      int32_t value = ReadValue(db, at);
      std::printf("found: %d at page %d offset %d\n", value, at.page, at.offset);
      if (value != 42) result = 1;
    } else {
      result = 1;
    }
  }

  for (const std::u16string& file : {path, protection, temp, tempProtection, path + u".vornlog",
                                     path + u".vornlog.assist"}) {
    if (fs->Exists(file)) fs->Delete(file);
  }
  return result;
}
