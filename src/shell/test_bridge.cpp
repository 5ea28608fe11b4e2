/*
 * Dialog answers wait in a first-in, first-out queue that a route fills and the App's chooser
 * calls drain; copied text and opened addresses are kept for other routes to return. An answer
 * must be posted before the action that opens its dialog, since the choosers never wait for one.
 * One mutex guards the queue and both records.
 */
#include "shell/test_bridge.hpp"

namespace tamso {

namespace asio = boost::asio;
using http::Status;
using Json = nlohmann::json;

TestBridge::TestBridge(App& app, PageFiles page, std::string token, int port, std::function<void()> onQuit)
    : LoopbackShell(app, {.page = std::move(page), .token = std::move(token), .port = port}),
      onQuit_(std::move(onQuit)) {}

TestBridge::~TestBridge() {
  // The calls in progress may still ask for a dialog or the clipboard of this object.
  close();
  // Waiting in the base destructor would be too late: this class's members are gone by then.
  drainCalls();
}

// False means nothing was sent and the request is still unanswered; a known path with the wrong
// method, such as GET /test/drop, ends there too.
asio::awaitable<bool> TestBridge::serveMore(http::Exchange& exchange, std::string_view path) {
  const bool get = exchange.method() == "GET";
  const bool post = exchange.method() == "POST";
  if (post && path == "/test/drop") {
    co_await raiseDrop(exchange);
  } else if (post && path == "/test/dialog") {
    co_await scriptDialog(exchange);
  } else if (get && (path == "/test/clipboard" || path == "/test/opened")) {
    // Copied under the lock, which is released before the co_await: a suspended coroutine would
    // keep it held and might resume on another thread.
    std::unique_lock lock(mu_);
    nlohmann::ordered_json recorded =
        path == "/test/clipboard" ? nlohmann::ordered_json(clipboard_) : nlohmann::ordered_json(opened_);
    lock.unlock();
    co_await sendJson(exchange, Status::ok, recorded);
  } else {
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> TestBridge::raiseDrop(http::Exchange& exchange) {
  auto paths = co_await readJson(exchange);
  // An empty array passes and raises a drop of no paths.
  bool valid =
      paths && paths->is_array() && std::ranges::all_of(*paths, [](const Json& path) { return path.is_string(); });
  if (!valid) co_return co_await refuse(exchange, Status::bad_request, "a JSON array of paths is expected");
  emit("drop", nlohmann::ordered_json(*paths));
  co_await answerDone(exchange);
}

asio::awaitable<void> TestBridge::scriptDialog(http::Exchange& exchange) {
  auto answer = co_await readJson(exchange);
  Result<std::string> next;
  if (answer && answer->is_string()) {
    next = answer->get<std::string>();
  } else if (answer && answer->is_object() && answer->contains("error") && (*answer)["error"].is_string()) {
    // Queued as a failed Result, so {"error": "denied"} makes the next chooser call fail.
    next = fail((*answer)["error"].get<std::string>());
  } else {
    co_return co_await refuse(exchange, Status::bad_request, R"(a path, "" to cancel, or {"error": text} is expected)");
  }
  {
    std::lock_guard lock(mu_);
    dialogAnswers_.push_back(std::move(next));
  }
  co_await answerDone(exchange);
}

Result<std::string> TestBridge::nextDialogAnswer() {
  std::lock_guard lock(mu_);
  // With nothing scripted, the user cancels.
  if (dialogAnswers_.empty()) return std::string{};
  auto next = std::move(dialogAnswers_.front());
  dialogAnswers_.pop_front();
  return next;
}

// Both choosers share one queue, so answers go out in call order, whichever kind asks.
Result<std::string> TestBridge::chooseFolder(std::string_view, std::string_view) { return nextDialogAnswer(); }

Result<std::string> TestBridge::chooseFile(std::string_view) { return nextDialogAnswer(); }

Result<void> TestBridge::copyText(std::string_view text) {
  std::lock_guard lock(mu_);
  clipboard_ = text;
  return {};
}

Result<void> TestBridge::openURL(std::string_view url) {
  std::lock_guard lock(mu_);
  // Repeats are kept in order, and reading them clears nothing.
  opened_.emplace_back(url);
  return {};
}

}  // namespace tamso
