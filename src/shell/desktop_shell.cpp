/*
 * Shows the page embedded in the program in a WebKitGTK window and links it to a ShellClient. The
 * thread of the main loop owns the widgets and nearly all state. Page calls arrive there in
 * receiveMessage, run on a worker pool, and have their results queued back to that thread for the
 * reply; events and dropped paths travel to the page as script. A worker that needs a dialog
 * queues its opening and waits for the answer. Worker tasks are counted, and closing ends the loop
 * once the client's shutdown has returned and the count is zero.
 */
#include "shell/desktop_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "http/media_types.hpp"
#include "platform/desktop.hpp"
#include "platform/embedded.hpp"
#include "platform/single_instance.hpp"

namespace tamso {

std::span<const EmbeddedFile> embeddedPage();
std::span<const EmbeddedFile> embeddedBinding();

namespace {

// The page is served from inside the program under its own scheme: WebKitGTK has no virtual
// host mapping onto a folder, and a scheme of ours cannot reach anything outside the program.
constexpr const char* kScheme = "app";
// The closing "/" matters to the prefix tests in pageFile and decidePolicy: without it, a longer
// host name that merely begins with "localhost" would count as our origin too.
constexpr std::string_view kOrigin = "app://localhost/";
constexpr const char* kStartPage = "app://localhost/index.html";
constexpr std::string_view kPageFolder = "frontend/dist/";
// connectSignals spells this name again as the detail of
// "script-message-with-reply-received::tamso"; the two must change together, or page messages
// arrive at no handler.
constexpr const char* kChannel = "tamso";
// Page calls, later launches and the client's shutdown share these threads. A task that waits in
// chooseWith keeps its thread until the dialog is answered.
constexpr int kWorkerThreads = 4;
// Nothing from outside the program: the page's own files, and images from data addresses (the
// QR codes). Script that the shell injects is not subject to it.
constexpr const char* kContentPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src 'none'; "
    "object-src 'none'; base-uri 'none'; form-action 'none'";

// Runs `work` on the UI thread. An idle source attached to the main context, because
// g_main_context_invoke called from a worker may run the work right there on the worker.
void onUiThread(std::function<void()> work) {
  using Work = std::function<void()>;
  GSource* source = g_idle_source_new();
  // Idle sources start at a lower priority than ordinary events; raising it keeps this work from
  // waiting behind a busy window. Sources of equal priority run in the order they were attached,
  // so queued events reach the page in order.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<Work*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Work(std::move(work)), [](gpointer data) { delete static_cast<Work*>(data); });
  g_source_attach(source, g_main_context_default());
  // The context holds its own reference after the attach. Once the source has run it is removed,
  // and its destroy callback deletes the copied work.
  g_source_unref(source);
}

bool onUiThreadNow() { return g_main_context_is_owner(g_main_context_default()) != 0; }

// Runs `work` on the UI thread and returns once it has run.
void onUiThreadAndWait(const std::function<void()>& work) {
  // Queuing and then waiting on the UI thread itself would never end, because the thread that has
  // to run the work would be the one asleep.
  if (onUiThreadNow()) return work();
  std::mutex mutex;
  std::condition_variable ran;
  bool done = false;
  // Capturing the locals by reference is sound here because this frame does not return before
  // `done` is set.
  onUiThread([&] {
    work();
    std::lock_guard lock(mutex);
    done = true;
    // Notified while the lock is held: the waiter cannot see `done` and destroy the condition
    // variable until this call has returned.
    ran.notify_one();
  });
  std::unique_lock lock(mutex);
  ran.wait(lock, [&] { return done; });
}

// Finds the embedded bytes for an address of our scheme, or nothing for another origin or an
// unknown name. The query and fragment are cut off first, so "assets/a.js?v=1" after the origin
// looks up "assets/a.js"; with neither present, find_first_of gives npos and the whole path is
// kept.
std::optional<std::string_view> pageFile(std::string_view uri) {
  if (!uri.starts_with(kOrigin)) return std::nullopt;
  std::string_view path = uri.substr(kOrigin.size());
  path = path.substr(0, path.find_first_of("?#"));
  return findEmbedded(embeddedPage(), kPageFolder, path);
}

// Answers one request of the page's scheme on behalf of WebKit, either with a "not found" error or
// with the embedded bytes and their headers. Both ends finish the request, which would otherwise
// stay pending in the page.
void servePageFile(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto data = pageFile(uri);
  if (!data) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "404 page not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes are static: the stream reads them in place.
  GInputStream* stream = g_memory_input_stream_new_from_data(data->data(), static_cast<gssize>(data->size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(data->size()));
  // The extension is read from the address without its query or fragment; "a.js?v=1" would
  // otherwise seem to end in ".js?v=1". With "nosniff" set below, the browser engine relies on
  // this type for scripts and style sheets.
  std::string type = http::typeByExtension(std::string_view(uri).substr(0, std::string_view(uri).find_first_of("?#")));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Content-Security-Policy", kContentPolicy);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // The response takes over the headers, so they are not freed here, unlike the response and the
  // stream, whose references are dropped at the end.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// One native dialog that a worker waits on. Closing the window answers it too, so a shutdown
// never waits for a user who has walked away from a dialog.
struct PendingDialog {
  std::mutex mutex;
  std::condition_variable answered;
  // Empty until the dialog is answered; wait() sleeps on exactly this.
  std::optional<Result<std::string>> answer;
  GtkFileChooserNative* dialog = nullptr;  // UI thread only

  void finish(Result<std::string> result) {
    std::lock_guard lock(mutex);
    // The first answer wins. When beginClose has already answered "error.quitting", a later result
    // cannot replace it.
    if (!answer) answer = std::move(result);
    answered.notify_all();
  }
  Result<std::string> wait() {
    std::unique_lock lock(mutex);
    answered.wait(lock, [&] { return answer.has_value(); });
    return *answer;
  }
};

// The window, its web view and the worker pool, seen by the client as a Shell. Methods that touch
// GTK or WebKit objects move to the UI thread first: emit, showWindow and quit only queue their
// work and return, copyText waits until it has run, and the choosers wait for the user. Private
// methods run on the UI thread, except chooseWith, which blocks its caller.
class GtkShell final : public Shell {
 public:
  GtkShell(WindowSettings settings, ShellClient& client, InstanceLock lock)
      : settings_(std::move(settings)), client_(client), lock_(std::move(lock)) {}

  Result<void> run();

  void emit(std::string_view event, const nlohmann::ordered_json& data) override;
  Result<std::string> chooseFolder(std::string_view title, std::string_view startFolder) override {
    return chooseWith(title, startFolder, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  }
  Result<std::string> chooseFile(std::string_view title) override {
    return chooseWith(title, "", GTK_FILE_CHOOSER_ACTION_OPEN);
  }
  Result<void> copyText(std::string_view text) override;
  Result<void> openURL(std::string_view url) override;
  void showWindow() override;
  void quit() override {
    onUiThread([this] { beginClose(); });
  }

 private:
  void createWindow();
  WebKitWebView* createWebView();
  void connectSignals();
  void runOnWorker(std::function<void()> work);
  void taskDone();
  void answerCall(WebKitScriptMessageReply* reply, JSCContext* context, const CallResult& result);
  void receiveMessage(JSCValue* value, WebKitScriptMessageReply* reply);
  void deliver(std::string_view kind, std::string_view name, const nlohmann::ordered_json& data);
  void receiveDragData(GdkDragContext* drag, GtkSelectionData* data);
  void dropDragData(GdkDragContext* drag);
  Result<std::string> chooseWith(std::string_view title, std::string_view startFolder, GtkFileChooserAction action);
  void openDialog(const std::shared_ptr<PendingDialog>& pending, const std::string& title,
                  const std::string& startFolder, GtkFileChooserAction action);
  bool decidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void beginClose();
  void quitWhenIdle();

  WindowSettings settings_;
  ShellClient& client_;
  InstanceLock lock_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GThreadPool* workers_ = nullptr;
  GMainLoop* loop_ = nullptr;
  // UI thread only, except `closing_`, which workers read to refuse work once closing began.
  std::atomic<bool> closing_ = false;
  // Set on the UI thread after client_.shutdown() has returned; quitWhenIdle needs it, since the
  // task count also falls to zero between calls in normal use.
  bool shutdownDone_ = false;
  // Tasks handed to the pool whose taskDone has not yet run. A plain int is enough because it
  // changes on the UI thread only.
  int activeTasks_ = 0;
  // Dialogs that have been opened and not yet answered by the user, kept so that beginClose can
  // answer and hide them.
  std::set<std::shared_ptr<PendingDialog>> dialogs_;
  // The drag whose paths are in lastDragPaths_. It serves only as an identity to compare; no
  // reference is held and it is never followed.
  GdkDragContext* lastDrag_ = nullptr;
  std::vector<std::string> lastDragPaths_;
  // A drop that came before its data; receiveDragData completes it when the data for the same drag
  // arrives.
  GdkDragContext* dropWaitingForData_ = nullptr;
};

// --- window and web view -------------------------------------------------------------------

WebKitWebView* GtkShell::createWebView() {
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, kScheme, servePageFile, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const auto binding = embeddedBinding().front().data;
  // Injected at document start, so the binding is in place before the page's own scripts run, and
  // in the top frame only.
  WebKitUserScript* script = webkit_user_script_new(std::string(binding).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel, nullptr);

  // WebKit's WebDriver announces itself through this variable; only then may it drive the view.
  const bool automated = std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
  webkit_web_context_set_automation_allowed(context, automated);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "is-controlled-by-automation", automated, nullptr));
  // The view took its own references when it was created, so ours are released here.
  g_object_unref(content);
  g_object_unref(context);
  return view;
}

void GtkShell::createWindow() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), settings_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), settings_.width, settings_.height);
  GdkGeometry minimum{};
  minimum.min_width = settings_.minWidth;
  minimum.min_height = settings_.minHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &minimum, GDK_HINT_MIN_SIZE);
  gtk_window_set_icon_name(GTK_WINDOW(window_), "tamso-server");

  view_ = createWebView();
  // GdkRGBA channels run from 0 to 1, so a setting of 51 becomes 0.2.
  const GdkRGBA background{settings_.background.red / 255.0, settings_.background.green / 255.0,
                           settings_.background.blue / 255.0, 1.0};
  webkit_web_view_set_background_color(view_, &background);
  WebKitSettings* webSettings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(webSettings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(webSettings, FALSE);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
}

// --- page calls ----------------------------------------------------------------------------

// Tasks are counted so that the window stays until every call has answered and the process
// does not end under a worker.
void GtkShell::runOnWorker(std::function<void()> work) {
  // Call this on the UI thread, and let each piece of work end by queuing taskDone there. Without
  // that the count never returns to zero and the loop does not end after closing.
  ++activeTasks_;
  g_thread_pool_push(workers_, new std::function<void()>(std::move(work)), nullptr);
}

void GtkShell::taskDone() {
  --activeTasks_;
  quitWhenIdle();
}

// Finishes a call that receiveMessage handed to a worker. It runs on the UI thread, since it
// creates a script value, and drops the two references taken for the call whether it succeeded or
// failed.
void GtkShell::answerCall(WebKitScriptMessageReply* reply, JSCContext* context, const CallResult& result) {
  if (result.ok) {
    // The page parses this; JSON is escaped here, never pasted into script.
    std::string json = result.value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    JSCValue* value = jsc_value_new_string(context, json.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(reply, result.error.c_str());
  }
  webkit_script_message_reply_unref(reply);
  g_object_unref(context);
}

// Handles one message from the page. "openURL" is carried out and answered at once; "call" must
// name an operation and give an array of arguments, and its reply comes later from a worker. Text
// that does not parse becomes a discarded value, which is not an object, and so ends at
// "error.badCall".
void GtkShell::receiveMessage(JSCValue* value, WebKitScriptMessageReply* reply) {
  char* text = jsc_value_to_string(value);
  const auto message = nlohmann::json::parse(text ? text : "", nullptr, false);
  g_free(text);
  if (message.is_object() && message.value("kind", "") == "openURL" && message.contains("url") &&
      message["url"].is_string()) {
    auto opened = openURL(message["url"].get<std::string>());
    if (!opened) return webkit_script_message_reply_return_error_message(reply, opened.error().text().c_str());
    // The reply is the text "null" rather than a script null, because the page parses successful
    // replies as JSON.
    JSCValue* null = jsc_value_new_string(jsc_value_get_context(value), "null");
    webkit_script_message_reply_return_value(reply, null);
    return g_object_unref(null);
  }
  const bool call = message.is_object() && message.value("kind", "") == "call" && message.contains("operation") &&
                    message["operation"].is_string() && message.contains("args") && message["args"].is_array();
  if (!call) return webkit_script_message_reply_return_error_message(reply, "error.badCall");
  if (closing_) return webkit_script_message_reply_return_error_message(reply, "error.quitting");
  // The reply and the context must outlive this handler, because the worker's result arrives after
  // it has returned. answerCall releases both.
  webkit_script_message_reply_ref(reply);
  JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  runOnWorker([this, reply, context, operation = message["operation"].get<std::string>(), args = message["args"]] {
    // The client runs off the UI thread, so a slow operation does not freeze the window, and one
    // that opens a dialog can wait while the UI thread shows it.
    CallResult result = client_.call(operation, args);
    onUiThread([this, reply, context, result = std::move(result)] {
      answerCall(reply, context, result);
      // Last, because it may end the main loop; the reply has to be given before that.
      taskDone();
    });
  });
}

// Calls the page's delivery function with three JSON values, on the UI thread. An event "x" with
// the data {"a":1} runs window.__tamsoDeliver("event","x",{"a":1}); a drop uses the kind "drop",
// an empty name and an array of paths.
void GtkShell::deliver(std::string_view kind, std::string_view name, const nlohmann::ordered_json& data) {
  // Every value is JSON with everything outside ASCII escaped, so no text can end the string
  // or the call it sits in.
  const auto quote = [](const auto& json) {
    // Bytes that are not valid UTF-8, which a dropped path may contain, are replaced instead of
    // making dump throw.
    return json.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  };
  std::string script = "window.__tamsoDeliver(" + quote(nlohmann::json(kind)) + "," + quote(nlohmann::json(name)) +
                       "," + quote(data) + ");";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void GtkShell::emit(std::string_view event, const nlohmann::ordered_json& data) {
  // The name and data are copied because the caller's may be gone when the queued work runs.
  // closing_ is read at that later moment, so events still queued when closing starts are dropped.
  onUiThread([this, event = std::string(event), data] {
    if (!closing_) deliver("event", event, data);
  });
}

// --- native file drop -----------------------------------------------------------------------

// The web view keeps dropped paths from the page, but its own "drag-data-received" sees the
// URI list. WebKit asks for the data while the drag moves, so it usually arrives before the
// drop; a drop that comes first waits for it.
void GtkShell::receiveDragData(GdkDragContext* drag, GtkSelectionData* data) {
  gchar** uris = gtk_selection_data_get_uris(data);
  lastDrag_ = drag;
  lastDragPaths_.clear();
  for (gchar** uri = uris; uri && *uri; ++uri) {
    if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
      lastDragPaths_.emplace_back(path);
      g_free(path);
    }
  }
  g_strfreev(uris);
  // The drop was here first and has been waiting for these paths.
  if (dropWaitingForData_ == drag) dropDragData(drag);
}

// Delivers the paths of a finished drag, whichever of drop and data came first. If the data is for
// another drag or has not come, the drop is only remembered, and receiveDragData calls this again
// with the same drag.
void GtkShell::dropDragData(GdkDragContext* drag) {
  if (lastDrag_ != drag) {
    dropWaitingForData_ = drag;
    return;
  }
  dropWaitingForData_ = nullptr;
  // Forgetting the drag makes one set of paths go out once; another drop needs new data first.
  lastDrag_ = nullptr;
  if (!lastDragPaths_.empty() && !closing_) deliver("drop", "", lastDragPaths_);
  lastDragPaths_.clear();
}

// --- dialogs, clipboard, browser, window ------------------------------------------------------

void GtkShell::openDialog(const std::shared_ptr<PendingDialog>& pending, const std::string& title,
                          const std::string& startFolder, GtkFileChooserAction action) {
  // Closing may have begun after chooseWith made its own check and before this ran. beginClose has
  // then already gone through dialogs_, so a dialog opened now would leave its worker waiting.
  if (closing_) return pending->finish(fail("error.quitting"));
  pending->dialog = gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(window_), action, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(pending->dialog), TRUE);
  if (!startFolder.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(pending->dialog), startFolder.c_str());
  // Registered before it is shown, so beginClose finds each dialog that can be on screen.
  dialogs_.insert(pending);
  struct Context {
    GtkShell* shell;
    std::shared_ptr<PendingDialog> pending;
  };
  g_signal_connect_data(
      pending->dialog, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, Context* context) {
        std::string path;
        // Any other response, such as cancel, leaves the path empty: that is a successful answer
        // with no choice, not an error.
        if (response == GTK_RESPONSE_ACCEPT) {
          gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
          path = chosen ? chosen : "";
          g_free(chosen);
        }
        context->pending->finish(std::move(path));
        // Erasing drops only the set's share; the context still holds one, so the dialog pointer
        // can be read on the next line. That line releases the reference from creation, and the
        // running signal keeps the dialog alive until this handler returns.
        context->shell->dialogs_.erase(context->pending);
        g_object_unref(context->pending->dialog);
      }),
      new Context{this, pending}, [](gpointer data, GClosure*) { delete static_cast<Context*>(data); },
      G_CONNECT_DEFAULT);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(pending->dialog));
}

// Must run on a worker: the wait blocks its thread, and on the UI thread the queued openDialog
// could then never run. The PendingDialog is shared because the worker, the queued work and the
// response handler each need it for a different length of time.
Result<std::string> GtkShell::chooseWith(std::string_view title, std::string_view startFolder,
                                         GtkFileChooserAction action) {
  if (closing_) return fail("error.quitting");
  auto pending = std::make_shared<PendingDialog>();
  onUiThread([this, pending, title = std::string(title), start = std::string(startFolder), action] {
    openDialog(pending, title, start, action);
  });
  return pending->wait();
}

Result<void> GtkShell::copyText(std::string_view text) {
  onUiThreadAndWait([&] {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // The length is passed because a string_view need not end in a null byte.
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    // Hands the text to the desktop's clipboard manager, where there is one, so it outlives us.
    gtk_clipboard_store(clipboard);
  });
  return {};
}

Result<void> GtkShell::openURL(std::string_view url) {
  // Checked before the desktop sees the address: its default handler would also open files and
  // other schemes. No thread switch is made, so this runs on the caller's thread, be it a worker
  // or the UI thread.
  if (!webAddress(url)) return fail("error.openURL", "not a web address");
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(std::string(url).c_str(), nullptr, &error)) {
    std::string detail = error->message;
    g_error_free(error);
    return fail("error.openURL", std::move(detail));
  }
  return {};
}

void GtkShell::showWindow() {
  onUiThread([this] {
    if (closing_) return;
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
  });
}

// Returns true when the decision was made here and false to leave it to WebKit, as for responses.
// Our own origin is used only for a navigation in this view; a request for a new window is ignored
// even when it names our page.
bool GtkShell::decidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return false;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string_view uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.starts_with(kOrigin)) {
    webkit_policy_decision_use(decision);
    return true;
  }
  // The window shows only our page; a link to the web opens in the browser instead.
  webkit_policy_decision_ignore(decision);
  // Without a user gesture the address is dropped, so script in the page cannot open browser tabs
  // by navigating on its own.
  if (webAddress(uri) && webkit_navigation_action_is_user_gesture(action)) (void)openURL(uri);
  return true;
}

// --- lifecycle --------------------------------------------------------------------------------

// Closing: the window goes at once, open dialogs are answered, the App shuts down on a thread
// of its own (it may wait for an operation that is waiting for us), and the loop ends once
// every call has answered.
void GtkShell::beginClose() {
  // The window, the page, a signal and quit can each ask to close; only the first request gets
  // past this line.
  if (closing_.exchange(true)) return;
  gtk_widget_hide(window_);
  for (const auto& pending : dialogs_) {
    // The answer wakes the waiting worker. Hiding emits no response, so the handler that erases
    // from dialogs_ does not run during this loop.
    pending->finish(fail("error.quitting"));
    gtk_native_dialog_hide(GTK_NATIVE_DIALOG(pending->dialog));
  }
  // Shutdown is counted like any other task. With two calls in progress the count goes from 2 to
  // 3, and the loop ends after the third taskDone, in whatever order they finish.
  runOnWorker([this] {
    client_.shutdown();
    onUiThread([this] {
      // Set before taskDone, whose check for the end reads it.
      shutdownDone_ = true;
      taskDone();
    });
  });
}

void GtkShell::quitWhenIdle() {
  if (shutdownDone_ && activeTasks_ == 0) g_main_loop_quit(loop_);
}

void GtkShell::connectSignals() {
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, GtkShell* self) -> gboolean {
                     // A true result from beforeClose keeps the window open. TRUE is returned
                     // either way, so GTK does not destroy the window itself: beginClose hides it,
                     // and run destroys it after the loop.
                     if (!self->closing_ && !self->client_.beforeClose()) self->beginClose();
                     return TRUE;
                   }),
                   this);
  // The page (or WebDriver ending its session) asks to close the window.
  g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, GtkShell* self) { self->beginClose(); }), this);
  // The page's title names the folder and whether it is served, so the window list shows it too.
  g_signal_connect(view_, "notify::title", G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, GtkShell* self) {
                     // An absent or empty page title falls back to the configured one, for
                     // instance before the page has loaded.
                     const char* title = webkit_web_view_get_title(view);
                     gtk_window_set_title(GTK_WINDOW(self->window_),
                                          title && *title ? title : self->settings_.title.c_str());
                   }),
                   this);
  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  GtkShell* self) -> gboolean { return self->decidePolicy(decision, type); }),
                   this);
  g_signal_connect(webkit_web_view_get_user_content_manager(view_), "script-message-with-reply-received::tamso",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  GtkShell* self) -> gboolean {
                     self->receiveMessage(value, reply);
                     // Tells WebKit that the reply is dealt with here, even when it is only given
                     // later by answerCall.
                     return TRUE;
                   }),
                   this);
  g_signal_connect(view_, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* drag, gint, gint, GtkSelectionData* data, guint, guint,
                                  GtkShell* self) { self->receiveDragData(drag, data); }),
                   this);
  // FALSE lets WebKit finish the drop as usual; the page itself ignores it.
  g_signal_connect(view_, "drag-drop",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* drag, gint, gint, guint, GtkShell* self) -> gboolean {
                     self->dropDragData(drag);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(webkit_web_view_get_context(view_), "automation-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, GtkShell* self) {
                     // A WebDriver session asks for a view to drive; it gets the one in the window
                     // instead of a new one.
                     g_signal_connect(
                         session, "create-web-view",
                         G_CALLBACK(+[](WebKitAutomationSession*, GtkShell* shell) { return shell->view_; }), self);
                   }),
                   this);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        signal,
        +[](gpointer self) -> gboolean {
          // GLib calls this from the main loop and not inside the signal handler, so GTK may be
          // used. The source stays installed, and a repeated signal ends at the closing_ check.
          static_cast<GtkShell*>(self)->beginClose();
          return G_SOURCE_CONTINUE;
        },
        this);
  }
  g_unix_fd_add(
      lock_.fd(), G_IO_IN,
      +[](gint, GIOCondition, gpointer data) -> gboolean {
        auto* self = static_cast<GtkShell*>(data);
        // acceptLaunch comes first in the condition, so it is called for each launch even while
        // closing; only showing the window is then left out.
        if (self->lock_.acceptLaunch() && !self->closing_)
          self->runOnWorker([self] {
            self->client_.show();
            onUiThread([self] { self->taskDone(); });
          });
        return G_SOURCE_CONTINUE;
      },
      this);
}

// Builds the pool, loop and window, runs until quitWhenIdle stops the loop, then takes them down.
// The pool and loop must exist before the signals are connected and the client starts, since both
// can lead to runOnWorker or beginClose.
Result<void> GtkShell::run() {
  if (!gtk_init_check(nullptr, nullptr)) return fail("error.display", "cannot open the display");
  workers_ = g_thread_pool_new(
      +[](gpointer work, gpointer) {
        auto* task = static_cast<std::function<void()>*>(work);
        (*task)();
        // Frees the function that runOnWorker allocated.
        delete task;
      },
      nullptr, kWorkerThreads, FALSE, nullptr);
  loop_ = g_main_loop_new(nullptr, FALSE);
  createWindow();
  connectSignals();
  webkit_web_view_load_uri(view_, kStartPage);
  gtk_widget_show_all(window_);
  // Runs before the loop does, so what it queues for the UI thread waits until g_main_loop_run.
  client_.startup(*this);
  g_main_loop_run(loop_);
  // FALSE lets queued work finish and TRUE waits for the threads, so no worker still uses this
  // shell when the window is destroyed.
  g_thread_pool_free(workers_, FALSE, TRUE);
  gtk_widget_destroy(window_);
  g_main_loop_unref(loop_);
  return {};
}

}  // namespace

Result<void> runDesktopShell(const WindowSettings& settings, ShellClient& client, int argc, char** argv) {
  // Passes the arguments without the program's name: argc 3 gives two strings. The std::min keeps
  // the range empty, not reversed, when argc is 0.
  auto launch = claimInstance(settings.instanceKey, std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
  if (!launch) return std::unexpected(launch.error());
  // Another instance has taken this launch over, so ending without a window counts as success.
  if (std::holds_alternative<HandedOver>(*launch)) return {};
  GtkShell shell(settings, client, std::get<InstanceLock>(std::move(*launch)));
  return shell.run();
}

}  // namespace tamso
