// Automation mode (`zof --automation`, for the WebDriver tests): WebKit's
// automation is allowed on the web context, and the session that
// WebKitWebDriver opens is handed the one main view instead of a new one.
#pragma once

#include <webkit2/webkit2.h>

#include "shell/app_config.hpp"

namespace zof::shell {

inline constexpr const char* kAutomationFlag = "--automation";

// Call before the view loads anything. The view must have been created with
// is-controlled-by-automation set.
void enable_automation(WebKitWebContext* context, WebKitWebView* view, const AppConfig& config);

}  // namespace zof::shell
