/*
 * Builds a GTK window around a WebKit view and routes their signals into one object. The
 * constructor makes the web context, then the view, then the window; attach() supplies the bridge,
 * without which page messages are dropped, and load_interface() starts the page. Closing by any
 * route here ends in gtk_widget_destroy, whose "destroy" signal runs on_destroy; that clears
 * window_ and view_, and the methods that can be called later test window_ for null. The signal
 * handlers receive the object as a raw pointer, so it has to stay at one address while the widgets
 * live.
 */
#include "shell/window.hpp"

#include "app/cache/app_data.hpp"
#include "base/diag.hpp"
#include "shell/automation.hpp"
#include "shell/clipboard.hpp"
#include "shell/content_policy.hpp"
#include "shell/dialogs.hpp"
#include "shell/render_policy.hpp"
#include "shell/uri_scheme.hpp"
#include "shell/user_dirs.hpp"

namespace zof::shell {
namespace {

// A URI from outside, shortened for a diagnostic line.
std::string shown(const char* uri) {
  // A null URI becomes an empty string, because std::string cannot be built from null. Longer ones
  // are cut to 200 bytes plus three dots, so 500 bytes come out as 203.
  std::string s = uri != nullptr ? uri : "";
  if (s.size() > 200) s = s.substr(0, 200) + "...";
  for (char& c : s) {
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative, compare
    // below 0x20 and turn into '?'. Replacing control bytes such as newlines keeps the diagnostic
    // on one line.
    if (static_cast<unsigned char>(c) < 0x20) c = '?';
  }
  return s;
}

// WebKit's own storage (the page's local storage, caches) below the
// application's folders rather than under the program's name.
WebKitWebsiteDataManager* data_manager() {
  auto app_data = app::default_app_data_dir();
  const std::string data = app_data.ok() ? (*app_data / "webkit").string() : std::string();
  const std::string cache =
      (std::filesystem::path(g_get_user_cache_dir()) / app::kAppIdentifier / "webkit").string();
  // Without an application data folder only the cache location is set, and WebKit chooses the data
  // location itself.
  if (data.empty()) return webkit_website_data_manager_new("base-cache-directory", cache.c_str(), nullptr);
  return webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(),
                                         nullptr);
}

}  // namespace

MainWindow::MainWindow(const AppConfig& config, bool automation)
    : label_(config.window.label), start_page_(config.window.start_page) {
  WebKitWebsiteDataManager* manager = data_manager();
  context_ = webkit_web_context_new_with_website_data_manager(manager);
  // The context holds its own reference to the manager, so the one from creation is dropped here.
  // The content manager below is treated the same way once the view has it.
  g_object_unref(manager);
  // The scheme is registered before a view exists, so the first load of the start page already
  // finds it.
  register_app_scheme(context_);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // These properties can be set only during construction, which is why the view comes from
  // g_object_new and not from a plain constructor followed by setters.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content,
                                       "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  if (automation) enable_automation(context_, view_, config);

  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
#ifdef __linux__
  // Render nodes are how Linux hands out GPUs; elsewhere WebKit's default
  // stands. See render_policy.hpp for why software OpenGL is worse than none.
  if (!has_usable_render_node(kRenderNodeDir) &&
      !forces_compositing(g_getenv("WEBKIT_FORCE_COMPOSITING_MODE"))) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
#endif

  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, config.window.title.c_str());
  gtk_window_set_default_size(window_, config.window.width, config.window.height);
  GdkGeometry geometry{};
  geometry.min_width = config.window.min_width;
  geometry.min_height = config.window.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  // The container takes over the view's floating reference. Destroying the window therefore
  // releases the view too, and the destructor has no unref for it.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
}

MainWindow::~MainWindow() {
  // Both helpers were built on the view or the window, so they go before the widgets. If the
  // window still exists, gtk_widget_destroy runs on_destroy before returning; its resets then find
  // empty pointers, and detach() is called a second time.
  drag_drop_.reset();
  close_request_.reset();
  if (bridge_) bridge_->detach();
  if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
  if (context_ != nullptr) g_object_unref(context_);
}

void MainWindow::attach(std::shared_ptr<Bridge> bridge) {
  bridge_ = std::move(bridge);
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
  // The handler is connected before the name is registered, so a message cannot arrive with nobody
  // listening. The signal's detail and the registered name must be the same string.
  g_signal_connect(content, "script-message-received::zof", G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler(content, "zof");
  // The callbacks hold the bridge weakly, so they do not prolong its life; an event that comes
  // after it has gone is dropped.
  drag_drop_ = std::make_unique<DragDrop>(view_, [weak = std::weak_ptr<Bridge>(bridge_)](std::string_view event,
                                                                                          json::value payload) {
    if (auto b = weak.lock()) b->emit(event, payload);
  });
  close_request_ = std::make_unique<CloseRequest>(window_, [weak = std::weak_ptr<Bridge>(bridge_)] {
    if (auto b = weak.lock()) b->emit("close-requested", nullptr);
  });
}

void MainWindow::load_interface() {
  // The slash is added here, so a start page of "index.html" gives the origin followed by
  // "/index.html".
  const std::string start = std::string(kAppOrigin) + "/" + start_page_;
  webkit_web_view_load_uri(view_, start.c_str());
}

void MainWindow::show() { gtk_widget_show_all(GTK_WIDGET(window_)); }

void MainWindow::focus() {
  if (window_ == nullptr) return;
  gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
}

void MainWindow::choose_path(DialogMode mode, std::function<void(Result<std::optional<std::string>>)> done) {
  // The callback still gets an answer when the window is gone, and gets it before this method
  // returns.
  if (window_ == nullptr) {
    done(Error("the window is gone"));
    return;
  }
  shell::choose_path(window_, mode, std::move(done));
}

Status MainWindow::write_clipboard(std::string_view text) { return write_clipboard_text(text); }

std::optional<std::string> MainWindow::downloads_dir() { return shell::downloads_dir(); }

void MainWindow::refuse_closes() {
  // Does nothing before attach() or after the window is destroyed, since there is no CloseRequest
  // then.
  if (close_request_) close_request_->refuse_from_now_on();
}

void MainWindow::destroy() {
  // on_destroy clears window_, so a second call does nothing.
  if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
}

gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer) {
  // FALSE hands the other decision types, such as responses, to WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Only navigation inside the view can be allowed: a new-window request is refused even for a
  // built-in URI, and so is a request without a URI. TRUE tells WebKit that the decision has been
  // made here.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr && is_builtin_uri(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  diag("navigation to " + shown(uri) + " refused");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void MainWindow::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  if (!self->bridge_ || self->view_ == nullptr) return;
  // Only the built-in page may use the bridge.
  const char* page = webkit_web_view_get_uri(self->view_);
  if (page == nullptr || !is_builtin_uri(page)) {
    diag("bridge message from " + shown(page) + " refused");
    return;
  }
  // This value still belongs to the result and is not released here, unlike the string made from
  // it below, which needs g_free.
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) {
    diag("bridge message refused: not a string");
    return;
  }
  gchar* text = jsc_value_to_string(value);
  self->bridge_->handle_message(text != nullptr ? text : "");
  g_free(text);
}

void MainWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  self->drag_drop_.reset();
  self->close_request_.reset();
  if (self->bridge_) self->bridge_->detach();
  self->window_ = nullptr;
  self->view_ = nullptr;
  // gtk_main_quit needs a running main loop. The level is 0 when the window is destroyed outside
  // one, for example by the destructor after the loop has ended.
  if (gtk_main_level() > 0) gtk_main_quit();
}

void MainWindow::on_view_close(WebKitWebView*, gpointer data) { static_cast<MainWindow*>(data)->destroy(); }

// The reason changes only the diagnostic text; each one leads to a reload, which brings the page
// back in a new web process.
void MainWindow::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  diag(reason == WEBKIT_WEB_PROCESS_CRASHED ? "the page's process crashed; reloading the interface"
                                            : "the page's process ended; reloading the interface");
  webkit_web_view_reload(view);
}

}  // namespace zof::shell
