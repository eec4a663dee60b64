// Toy commands over a std::map model, for the command log tests: a fixed
// record command (set one value) and one whose text lives in the assist
// file. Every toy command counts itself, so tests see how many are alive.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/undora/commandlog.h"
#include "platform/undora/dbcommand.h"

namespace toy {

inline constexpr int kSetType = 10;
inline constexpr int kTextType = 11;

struct Model {
  std::map<int, int64_t> values;
  std::map<int, std::string> texts;
  std::vector<std::string> replayed;  // "u<key>" / "r<key>" in replay order
  CCommandLog* log = nullptr;         // where assist data goes
  bool recordDuringReplay = false;    // replays try to record a command
  int recordRefused = 0;              // such tries that the log refused
  int maxLiveInReplay = 0;            // live toy commands seen during replays
};

class Counted : public CDbCommand {
 public:
  Counted() { ++live; }
  ~Counted() override { --live; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  static inline int live = 0;
};

// Sets values[key]; record: int32 key, int64 old, int64 new (20 bytes).
class SetCommand : public Counted {
 public:
  explicit SetCommand(Model* model) : model_(model) {}
  int Type() const override { return kSetType; }
  CDbCommand* NewCommand() const override { return new SetCommand(model_); }
  int DataSize() const override { return 20; }
  bool ReadData(void* record, int size) override {
    if (size != 20) return false;
    const auto* p = static_cast<const unsigned char*>(record);
    std::memcpy(&key, p, 4);
    std::memcpy(&oldValue, p + 4, 8);
    std::memcpy(&newValue, p + 12, 8);
    return true;
  }
  void WriteData(void* record) const override {
    auto* p = static_cast<unsigned char*>(record);
    std::memcpy(p, &key, 4);
    std::memcpy(p + 4, &oldValue, 8);
    std::memcpy(p + 12, &newValue, 8);
  }
  void Undo() override { Apply(oldValue, "u"); }
  void Redo() override { Apply(newValue, "r"); }

  // Changes the model and fills the command, as a writer does.
  void Set(int k, int64_t value) {
    key = k;
    oldValue = model_->values.count(k) ? model_->values[k] : 0;
    newValue = value;
    model_->values[k] = value;
  }

  int32_t key = 0;
  int64_t oldValue = 0;
  int64_t newValue = 0;

 private:
  void Apply(int64_t value, const char* what);
  Model* model_;
};

inline void SetCommand::Apply(int64_t value, const char* what) {
  if (live > model_->maxLiveInReplay) model_->maxLiveInReplay = live;
  model_->values[key] = value;
  model_->replayed.push_back(what + std::to_string(key));
  if (model_->recordDuringReplay && model_->log) {
    auto* again = new SetCommand(model_);
    if (!model_->log->AddCommand(again)) ++model_->recordRefused;
  }
}

// Sets texts[key]; the old and new texts go to the assist file on
// SaveAssistData. Record: int32 key, int32 old size, int32 new size,
// int64 assist position, int32 assist size (24 bytes).
class TextCommand : public Counted {
 public:
  explicit TextCommand(Model* model) : model_(model) {}
  int Type() const override { return kTextType; }
  CDbCommand* NewCommand() const override { return new TextCommand(model_); }
  int DataSize() const override { return 24; }
  int MemorySize() const override {
    return 24 + static_cast<int>(oldSize_) + static_cast<int>(newSize_);
  }
  bool ReadData(void* record, int size) override {
    if (size != 24) return false;
    const auto* p = static_cast<const unsigned char*>(record);
    std::memcpy(&key_, p, 4);
    std::memcpy(&oldSize_, p + 4, 4);
    std::memcpy(&newSize_, p + 8, 4);
    std::memcpy(&m_assistPos, p + 12, 8);
    std::memcpy(&m_assistSize, p + 20, 4);
    if (oldSize_ < 0 || newSize_ < 0 || m_assistSize != oldSize_ + newSize_) return false;
    oldText_.clear();
    newText_.clear();
    m_saved = true;
    return true;
  }
  void WriteData(void* record) const override {
    auto* p = static_cast<unsigned char*>(record);
    std::memcpy(p, &key_, 4);
    std::memcpy(p + 4, &oldSize_, 4);
    std::memcpy(p + 8, &newSize_, 4);
    std::memcpy(p + 12, &m_assistPos, 8);
    std::memcpy(p + 20, &m_assistSize, 4);
  }
  int SaveAssistData() override {
    if (m_saved) return m_assistSize;
    m_assistPos = model_->log->GetCurAssistFilePos();
    std::string both = oldText_ + newText_;
    if (!model_->log->WriteAssistData(both.data(), static_cast<int>(both.size()))) return 0;
    m_assistSize = static_cast<int32_t>(both.size());
    oldText_.clear();
    newText_.clear();
    m_saved = true;
    ++saves;
    return m_assistSize;
  }
  void Undo() override {
    if (Load()) model_->texts[key_] = oldText_;
  }
  void Redo() override {
    if (Load()) model_->texts[key_] = newText_;
  }

  void Set(int k, const std::string& text) {
    key_ = k;
    oldText_ = model_->texts[k];
    newText_ = text;
    oldSize_ = static_cast<int32_t>(oldText_.size());
    newSize_ = static_cast<int32_t>(newText_.size());
    model_->texts[k] = text;
  }
  bool saved() const { return m_saved; }
  static inline int saves = 0;

 private:
  bool Load() {
    if (!m_saved) return true;
    std::string both(static_cast<size_t>(m_assistSize), '\0');
    if (!model_->log->ReadAssistData(both.data(), m_assistSize, m_assistPos)) return false;
    oldText_ = both.substr(0, static_cast<size_t>(oldSize_));
    newText_ = both.substr(static_cast<size_t>(oldSize_));
    return true;
  }

  Model* model_;
  int32_t key_ = 0;
  int32_t oldSize_ = 0;
  int32_t newSize_ = 0;
  std::string oldText_;
  std::string newText_;
};

}  // namespace toy
