// Keeps what the host's notifier is told while it lives, and puts the
// notifier it replaced back when it goes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/utilon/notify.h"

namespace vorntest {

class MessageCapture {
 public:
  MessageCapture()
      : previous_(SetMessageNotifier(
            [this](std::u16string_view text, std::u16string_view) { messages.emplace_back(text); })) {}
  ~MessageCapture() { SetMessageNotifier(previous_); }
  MessageCapture(const MessageCapture&) = delete;
  MessageCapture& operator=(const MessageCapture&) = delete;

  std::vector<std::u16string> messages;

 private:
  MessageNotifier previous_;
};

}  // namespace vorntest
