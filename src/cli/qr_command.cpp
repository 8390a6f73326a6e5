// `zof qr IMAGE`: the ticket in a picture of its QR code.
#include <ostream>

#include "cli/app_runner.hpp"
#include "cli/cli.hpp"

namespace zof::cli {

Subcommand qr_subcommand() {
  return {"qr", "IMAGE", "read a ticket from a QR code picture (PNG, JPEG, GIF)", [](auto args, Io io) {
            if (args.size() != 1) {
              io.err << "usage: zof qr IMAGE\n";
              return int{kExitUsage};
            }
            json::object call;
            call["path"] = args[0];
            return run_app_command("decode_qr_ticket", call, io);
          }};
}

}  // namespace zof::cli
