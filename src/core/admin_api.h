// The control-panel listener's handler: guards, token check and routes.
// The handler runs on the HTTP server's worker threads.
#pragma once

#include "base/http.h"
#include "core/app.h"

namespace korvo {

HttpHandler adminHandler(App& app);

}  // namespace korvo
