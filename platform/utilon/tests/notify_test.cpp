/*
 * Exercises the replaceable hooks behind ShowMessage and ShowFileDialog: an installed notifier
 * gets the text and caption, without one the message goes to the error report log, and the dialog
 * asks its callback for a path. The hooks and the log path outlive a test, so each test puts back
 * what it has set.
 */
#include "platform/utilon/notify.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/os/text.h"
#include "platform/utilon/errorreportlog.h"
#include "tests/testutil/tempdir.h"

namespace {

TEST(UtilonNotify, InstalledNotifierReceivesTextAndCaption) {
  std::u16string text, caption;
  int calls = 0;
  SetMessageNotifier([&](std::u16string_view t, std::u16string_view c) {
    text = t;
    caption = c;
    ++calls;
  });
  ShowMessage(u"发现逻辑页错误", u"Warning");
  // The lambda holds references to locals, so it must be gone before they are.
  SetMessageNotifier(nullptr);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(text, u"发现逻辑页错误");
  EXPECT_EQ(caption, u"Warning");
}

TEST(UtilonNotify, DefaultWritesTheErrorReportLog) {
  vorntest::TempDir dir;
  CErrorReportLog* log = CErrorReportLog::GetInstance();
  log->SetLogFilePath(vorntest::Widen(dir.file("n.log")));
  ShowMessage(u"放弃导出数据库", u"提示");
  log->SetLogFilePath(u"");
  std::ifstream in(dir.file("n.log"), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  // The default line is caption, colon, space, text and newline, written as UTF-8.
  EXPECT_EQ(ss.str(), os::Utf16ToUtf8Lossy(u"提示: 放弃导出数据库\n"));
}

TEST(UtilonNotify, FileDialogWithoutCallbackIsCancelled) {
  FileDialogRequest request;
  request.save = true;
  std::u16string path = u"unchanged";
  EXPECT_FALSE(ShowFileDialog(request, &path));
  EXPECT_EQ(path, u"unchanged");

  FileDialogRequest seen;
  SetFileDialogCallback([&](const FileDialogRequest& r, std::u16string* out) {
    seen = r;
    if (r.save) *out = u"/tmp/chosen.vrd";
    // This answer becomes the result of ShowFileDialog.
    return r.save;
  });
  request.title = u"数据库修复成功,请选择保存到";
  request.defaultExtension = u"VRD";
  EXPECT_TRUE(ShowFileDialog(request, &path));
  EXPECT_EQ(path, u"/tmp/chosen.vrd");
  EXPECT_EQ(seen.title, request.title);
  request.save = false;
  path = u"kept";
  EXPECT_FALSE(ShowFileDialog(request, &path));
  EXPECT_EQ(path, u"kept");
  SetFileDialogCallback(nullptr);
}

}  // namespace
