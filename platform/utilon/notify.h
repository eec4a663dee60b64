// What stands in for message boxes and file dialogs: the host installs a
// notifier and a file-dialog callback. Without a notifier a message becomes a
// line in the error report log and a line on stderr; without a dialog
// callback every dialog counts as cancelled.
//
// Thread use: install the callbacks before the library runs; ShowMessage and
// ShowFileDialog may be called from any thread (the callbacks are called
// under no lock of the library's, and may be called concurrently).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "vorn/vornexport.h"

using MessageNotifier = std::function<void(std::u16string_view text, std::u16string_view caption)>;

// Installs the notifier (an empty function restores the default) and returns
// the previous one.
VORN_API MessageNotifier SetMessageNotifier(MessageNotifier notifier);
VORN_API void ShowMessage(std::u16string_view text, std::u16string_view caption = {});

struct FileDialogRequest {
  bool save = false;                // a save dialog, else an open dialog
  std::u16string title;             // e.g. the question put to the user
  std::u16string filterName;        // e.g. u"文件类型 (*.VRD)"
  std::u16string filterPattern;     // e.g. u"*.vrd;"
  std::u16string defaultExtension;  // e.g. u"VRD"
  bool mustExist = false;           // an open dialog's chosen file must exist
};

// Returns true and sets *path when the user chose a file; false on cancel.
using FileDialogCallback = std::function<bool(const FileDialogRequest& request, std::u16string* path)>;

VORN_API FileDialogCallback SetFileDialogCallback(FileDialogCallback callback);
// false (and path untouched) when no callback is installed or it cancels.
VORN_API bool ShowFileDialog(const FileDialogRequest& request, std::u16string* path);
