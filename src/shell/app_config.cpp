/*
 * Fills the configuration from compile-time constants, either directly or on a short-lived thread
 * with a larger stack that the caller waits for.
 */
#include "shell/app_config.hpp"

#include <pthread.h>

#include <memory>

#include "app/cache/app_data.hpp"
#include "app/deeplink/deep_link.hpp"

namespace zof::shell {

AppConfig builtin_config() {
  AppConfig c;
  c.product_name = "zof";
  c.version = ZOF_VERSION;
  c.identifier = std::string(app::kAppIdentifier);
  c.window = WindowConfig{"main", "zof", 1000, 720, 880, 600, "index.html"};
  c.deep_link_schemes = {std::string(app::kDeepLinkScheme)};
  return c;
}

Result<AppConfig> build_config_on_large_stack() {
  // 8 << 20 is 8,388,608 bytes, the 8 MiB named in the error texts.
  constexpr std::size_t kStack = 8u << 20;
  struct Job {
    AppConfig config;
  };
  // This function keeps ownership and the thread only borrows the pointer, so the join below must
  // come before the job is read or freed.
  auto job = std::make_unique<Job>();
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return Error("unable to create thread with 8MiB stack");
  pthread_t thread;
  int rc = pthread_attr_setstacksize(&attr, kStack);
  if (rc == 0) {
    rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
          static_cast<Job*>(p)->config = builtin_config();
          return nullptr;
        },
        job.get());
  }
  // Runs before rc is checked so that both outcomes release the attributes; a thread already
  // created no longer needs them.
  pthread_attr_destroy(&attr);
  if (rc != 0) return Error("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  return std::move(job->config);
}

}  // namespace zof::shell
