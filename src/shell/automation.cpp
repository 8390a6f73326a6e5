/*
 * Connects two WebKit signals in a chain: when an automation session starts on the context,
 * on_started describes the application to it and then connects the handler that supplies its view.
 * Both handlers receive the same AutomationTarget as their data pointer.
 */
#include "shell/automation.hpp"

#include <cstdio>

namespace zof::shell {
namespace {

// Holds its own copy of the configuration, so the signals may fire long after the caller's
// AppConfig is gone. The view is a plain pointer and takes no reference.
struct AutomationTarget {
  WebKitWebView* view;
  AppConfig config;
};

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<AutomationTarget*>(data)->view;
}

void on_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* target = static_cast<AutomationTarget*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, target->config.product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  // Parts that do not parse keep their 0: "1.2" gives 1, 2, 0.
  std::sscanf(target->config.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // This signal belongs to the session, not the context, so it has to be connected anew for each
  // session that starts.
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

}  // namespace

void enable_automation(WebKitWebContext* context, WebKitWebView* view, const AppConfig& config) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  // Lives as long as the context, which lives as long as the process.
  auto* target = new AutomationTarget{view, config};
  g_signal_connect(context, "automation-started", G_CALLBACK(on_started), target);
}

}  // namespace zof::shell
