/*
 * Stands in for the window during tests: what the App sends out is stored in public fields for a
 * test to inspect, and both choosers go through one helper that logs the dialog and takes the next
 * scripted result. A test fills answers before the App opens a dialog and reads the records
 * afterwards. Emitting and taking events share the mutex; the dialog records and answers are
 * handled without it.
 */
#pragma once

#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/shell.hpp"

namespace tamso::test {

// Records what the App asks of its window and answers dialogs from a script.
class FakeShell final : public Shell {
 public:
  struct Event {
    std::string name;
    nlohmann::ordered_json data;
  };
  struct Dialog {
    std::string kind;  // "folder" or "file"
    std::string title;
    std::string startFolder;
  };

  void emit(std::string_view event, const nlohmann::ordered_json& data) override {
    std::lock_guard lock(mu_);
    events.push_back({std::string(event), data});
  }
  Result<std::string> chooseFolder(std::string_view title, std::string_view startFolder) override {
    return answer({"folder", std::string(title), std::string(startFolder)});
  }
  Result<std::string> chooseFile(std::string_view title) override { return answer({"file", std::string(title), ""}); }
  Result<void> copyText(std::string_view text) override {
    if (clipboardFails) return fail("clipboard busy");
    clipboard = text;
    return {};
  }
  Result<void> openURL(std::string_view url) override {
    opened.emplace_back(url);
    return {};
  }
  void showWindow() override { ++shown; }
  void quit() override { ++quits; }

  // Hands over the events gathered so far and leaves the list empty, so a second call returns just
  // what was emitted in between.
  std::vector<Event> takeEvents() {
    std::lock_guard lock(mu_);
    return std::exchange(events, {});
  }

  // The next dialog answers: a path ("" is a cancel), or a failure with its text.
  std::deque<Result<std::string>> answers;
  std::vector<Dialog> dialogs;
  std::vector<Event> events;
  std::string clipboard;
  // While true, copyText fails and leaves clipboard as it was.
  bool clipboardFails = false;
  std::vector<std::string> opened;
  std::atomic<int> shown{0};
  int quits = 0;

 private:
  Result<std::string> answer(Dialog dialog) {
    dialogs.push_back(std::move(dialog));
    // Once the script is used up, a dialog counts as cancelled rather than failed.
    if (answers.empty()) return std::string{};
    auto next = answers.front();
    answers.pop_front();
    return next;
  }
  std::mutex mu_;
};

}  // namespace tamso::test
