#include "shell/context.hpp"

#include "shell/app_icon.hpp"

namespace sorvane::shell {

platform::Context make_context() {
  platform::Context ctx;
  ctx.identifier = std::string(kAppIdentifier);
  ctx.product_name = "Sorvane";
  ctx.version = std::string(kAppVersion);

  platform::WindowConfig main;
  main.label = "main";
  main.page = "index.html";
  main.title = "Sorvane";
  main.width = 1100;
  main.height = 760;
  // Small enough for a 1024 x 768 screen with a panel; the pages are laid out (and tested) down to
  // this size in every language.
  main.min_width = 800;
  main.min_height = 600;
  // The page draws its own title bar (drag region, minimise, maximise, close) and edge grips.
  main.decorations = false;
  ctx.windows.push_back(main);

  platform::WindowConfig capsule;
  capsule.label = "capsule";
  capsule.page = "capsule.html";
  capsule.title = "Sorvane Capsule";
  capsule.width = 560;
  capsule.height = 76;
  capsule.transparent = true;
  capsule.decorations = false;
  capsule.always_on_top = true;
  capsule.skip_taskbar = true;
  ctx.windows.push_back(capsule);

  ctx.default_window_icon = app_icons();

  // The pages load only from the app's own scheme and talk only to the local server on loopback.
  ctx.content_security_policy =
      "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; "
      "connect-src 'self' http://127.0.0.1:*; object-src 'none'; base-uri 'none'";
  return ctx;
}

}  // namespace sorvane::shell
