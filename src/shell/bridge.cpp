/*
 * Carries messages between the page's script and the application. handle_message parses a request
 * and routes it to the dispatcher or the window; the outcome returns through answer, which queues
 * a call of the page's resolve function with the same id. Events from the application take the
 * same queued route through emit, and channels have one of their own. Queued work and callbacks
 * hold only a weak reference, so they do nothing once the bridge is gone. That requires the Bridge
 * to be owned by a shared_ptr.
 */
#include "shell/bridge.hpp"

#include "app/lib/dispatch.hpp"
#include "base/diag.hpp"
#include "shell/main_context.hpp"
#include "shell/page_channel.hpp"

namespace zof::shell {
namespace {

// The page functions; the values are their arguments. WebKitGTK refuses
// booleans as arguments, so the flag travels as an integer.
constexpr const char* kResolve = "if (window.__zofBridge) window.__zofBridge.resolve(id, ok, payload);";
// The guard on window.__zofBridge lets a call that reaches a page without the bridge script pass
// without an error.
constexpr const char* kEvent = "if (window.__zofBridge) window.__zofBridge.event(channel, message);";
constexpr const char* kEmit = "if (window.__zofBridge) window.__zofBridge.emit(name, payload);";

// Packs the named arguments into an a{sv} dictionary, whose keys become the variable names the
// function bodies above use. The result is a floating reference, which Page::call takes over.
GVariant* args_of(std::initializer_list<std::pair<const char*, GVariant*>> entries) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  for (const auto& [key, value] : entries) g_variant_builder_add(&b, "{sv}", key, value);
  return g_variant_builder_end(&b);
}

// The finish call is needed even though the outcome is dropped, since it hands over the error or
// value that must be freed here.
void finished(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  // A page that is loading or gone has nothing to take the call; that is not
  // worth a line.
  if (error != nullptr) g_error_free(error);
  if (value != nullptr) g_object_unref(value);
}

std::string json_text(const json::value& v) { return json::serialize(v); }

}  // namespace

void Page::call(const char* body, GVariant* args) {
  // Sinking the floating reference first gives this function one of its own, so the unref at the
  // end frees the arguments even when there is no view to call.
  g_variant_ref_sink(args);
  if (view_ != nullptr) {
    webkit_web_view_call_async_javascript_function(view_, body, -1, args, nullptr, nullptr, nullptr, finished,
                                                   nullptr);
  }
  g_variant_unref(args);
}

void Page::resolve(std::int64_t id, bool ok, const std::string& payload) {
  call(kResolve, args_of({{"id", g_variant_new_int64(id)},
                          {"ok", g_variant_new_int32(ok ? 1 : 0)},
                          {"payload", g_variant_new_string(payload.c_str())}}));
}

void Page::event(std::int64_t channel, const std::string& message) {
  call(kEvent, args_of({{"channel", g_variant_new_int64(channel)}, {"message", g_variant_new_string(message.c_str())}}));
}

void Page::emit(std::string_view name, const std::string& payload) {
  const std::string n(name);
  call(kEmit, args_of({{"name", g_variant_new_string(n.c_str())}, {"payload", g_variant_new_string(payload.c_str())}}));
}

// alive_ is shared with the channels handed out, so they can still read the flag after the bridge
// is destroyed.
Bridge::Bridge(WebKitWebView* view, app::AppContext& ctx, WindowActions& window)
    : page_(view), ctx_(ctx), window_(&window), alive_(std::make_shared<std::atomic<bool>>(true)) {}

Bridge::~Bridge() { alive_->store(false); }

bool Bridge::attached() const { return alive_->load(); }

// Cuts the bridge off while others may still hold it: emit then returns false, handle_message
// returns at once, and the page and window are no longer used.
void Bridge::detach() {
  alive_->store(false);
  page_.detach();
  window_ = nullptr;
}

bool Bridge::emit(std::string_view event, const json::value& payload) {
  if (!attached()) return false;
  // The name and JSON text are made before queueing, so the caller's arguments need not outlive
  // this call. A true result means queued, not delivered.
  run_on_main([self = weak_from_this(), name = std::string(event), text = json_text(payload)] {
    if (auto b = self.lock()) b->page().emit(name, text);
  });
  return true;
}

// payload_json must already be JSON text, with "null" for no value; on failure it is the error
// message as a JSON string.
void Bridge::answer(std::int64_t id, bool ok, std::string payload_json) {
  run_on_main([self = weak_from_this(), id, ok, text = std::move(payload_json)] {
    if (auto b = self.lock()) b->page().resolve(id, ok, text);
  });
}

app::EventChannelFactory Bridge::channels() {
  // The factory may outlive the bridge, so it captures the weak reference and the flag instead of
  // this. A value that is not a channel number gives an error and no channel.
  return [self = weak_from_this(), alive = alive_](const json::value& v) -> Result<std::shared_ptr<app::EventChannel>> {
    auto number = channel_number(v);
    if (!number.ok()) return std::move(number).error();
    return std::shared_ptr<app::EventChannel>(std::make_shared<PageChannel>(self, alive, *number));
  };
}

void Bridge::invoke(InvokeRequest req) {
  const std::int64_t id = req.id;
  // The answer callback may run after the bridge has gone, so it keeps just the id and a weak
  // reference, and drops the answer if the lock fails.
  app::dispatch(ctx_, req.cmd, req.args, channels(), [self = weak_from_this(), id](app::Answer a) {
    auto b = self.lock();
    if (!b) return;
    if (a.ok) {
      b->answer(id, true, json_text(a.value));
    } else {
      b->answer(id, false, json_text(json::value(a.message)));
    }
  });
}

void Bridge::handle_message(std::string_view text) {
  if (window_ == nullptr) return;
  auto parsed = parse_bridge_message(text);
  if (!parsed.ok()) {
    // If an id can still be recovered from the bad text, the error goes back to the waiting
    // request; otherwise it can only be logged.
    if (auto id = request_id_of(text)) {
      answer(*id, false, json_text(json::value(parsed.error().to_string())));
    } else {
      diag(parsed.error().to_string());
    }
    return;
  }
  std::visit(
      [this](auto&& m) {
        using M = std::decay_t<decltype(m)>;
        // A new message type needs its own branch: the chain has no final else, so an unmatched
        // type compiles and does nothing.
        if constexpr (std::is_same_v<M, InvokeRequest>) {
          invoke(std::move(m));
        } else if constexpr (std::is_same_v<M, DialogRequest>) {
          // The choice arrives through a callback, so the id is copied out of m, which does not
          // outlive this visit.
          window_->choose_path(m.mode, [self = weak_from_this(), id = m.id](Result<std::optional<std::string>> r) {
            auto b = self.lock();
            if (!b) return;
            if (!r.ok()) {
              b->answer(id, false, json_text(json::value(r.error().to_string())));
            } else {
              // Success without a path is answered as "null", so the page can tell it from a
              // failure.
              b->answer(id, true, *r ? json_text(json::value(**r)) : "null");
            }
          });
        } else if constexpr (std::is_same_v<M, ClipboardRequest>) {
          Status written = window_->write_clipboard(m.text);
          answer(m.id, written.ok(), written.ok() ? "null" : json_text(json::value(written.error().to_string())));
        } else if constexpr (std::is_same_v<M, DownloadsDirRequest>) {
          std::optional<std::string> dir = window_->downloads_dir();
          answer(m.id, true, dir ? json_text(json::value(*dir)) : "null");
        } else if constexpr (std::is_same_v<M, SubscribeCloseRequested>) {
          // This request and the destroy request below carry no id here and get no answer.
          window_->refuse_closes();
        } else if constexpr (std::is_same_v<M, DestroyWindowRequest>) {
          window_->destroy();
        }
      },
      std::move(*parsed));
}

}  // namespace zof::shell
