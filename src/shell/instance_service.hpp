// The single-instance service in the GTK loop: the first instance watches its
// socket and runs the second-instance handler with each later launch's
// arguments, on the main thread.
#pragma once

#include <glib.h>

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "shell/single_instance.hpp"

namespace zof::shell {

using SecondInstanceHandler = std::function<void(const std::vector<std::string>& argv)>;

class InstanceService {
 public:
  InstanceService(InstanceServer server, SecondInstanceHandler handler);
  ~InstanceService();
  InstanceService(const InstanceService&) = delete;
  InstanceService& operator=(const InstanceService&) = delete;

 private:
  static gboolean on_ready(gint fd, GIOCondition, gpointer self);

  InstanceServer server_;
  SecondInstanceHandler handler_;
  guint source_ = 0;
};

}  // namespace zof::shell
