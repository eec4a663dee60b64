/*
 * Passes messages and file-dialog requests to callbacks that the host can swap. One mutex guards
 * both callbacks: the setters exchange them under it, while the show functions copy the callback
 * under it and call the copy after unlocking. A callback may therefore call back into these
 * functions without deadlock, and a replaced one may still finish a call in progress.
 */
#include "platform/utilon/notify.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/os/text.h"
#include "platform/utilon/errorreportlog.h"

namespace {

std::mutex g_mutex;
MessageNotifier g_notifier;
FileDialogCallback g_dialog;

void DefaultNotify(std::u16string_view text, std::u16string_view caption) {
  std::u16string line;
  if (!caption.empty()) {
    line.append(caption);
    line.append(u": ");
  }
  line.append(text);
  CErrorReportLog::GetInstance()->WriteLine(line);
  std::string narrow = os::Utf16ToUtf8Lossy(line);
  // The emptiness test comes first because back() needs a character; a line that already ends in a
  // newline gets no second one.
  if (narrow.empty() || narrow.back() != '\n') narrow.push_back('\n');
  std::fputs(narrow.c_str(), stderr);
}

}  // namespace

MessageNotifier SetMessageNotifier(MessageNotifier notifier) {
  std::lock_guard<std::mutex> lock(g_mutex);
  MessageNotifier old = std::move(g_notifier);
  g_notifier = std::move(notifier);
  return old;
}

void ShowMessage(std::u16string_view text, std::u16string_view caption) {
  MessageNotifier notifier;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    notifier = g_notifier;
  }
  if (notifier) {
    notifier(text, caption);
    return;
  }
  DefaultNotify(text, caption);
}

FileDialogCallback SetFileDialogCallback(FileDialogCallback callback) {
  std::lock_guard<std::mutex> lock(g_mutex);
  FileDialogCallback old = std::move(g_dialog);
  g_dialog = std::move(callback);
  return old;
}

bool ShowFileDialog(const FileDialogRequest& request, std::u16string* path) {
  FileDialogCallback dialog;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    dialog = g_dialog;
  }
  if (!dialog || path == nullptr) return false;
  // The callback fills a local string, so a cancelled dialog leaves *path as it was.
  std::u16string chosen;
  if (!dialog(request, &chosen)) return false;
  *path = std::move(chosen);
  return true;
}
