// The share edition on the application record: the gateway this build
// enrolls with, the save of an opened configuration, the activation
// operation, the connect assistant's view of the record and the
// /api/share/ routes of the control panel.
#pragma once

#include <string>

#include "base/http.h"
#include "core/app.h"
#include "share/enrollment.h"
#include "share/share_connect.h"

namespace korvo {

// The gateway of app's build settings.
ShareGateway shareGateway(const App& app);

// The application's state and switches as the save sees them.
ShareSaveHooks shareSaveHooks(App& app);

// saveShareConfiguration on app.
Error saveShareConfiguration(App& app, bool startup, const ShareConfiguration& config);

// The application as the connect assistant sees it.
ShareConnectHooks shareConnectHooks(App& app);

// Operation work: recover this computer from the gateway (enrolling it with
// *inviteCode when the gateway does not know its key), save the
// configuration, install the engine when missing, start it and the named
// tunnel, and write the plugin package. *inviteCode is wiped as soon as the
// claim no longer needs it, whatever the outcome.
Error activateShare(App& app, const Context& ctx, std::string* inviteCode, bool startup);

// The control panel's routes under /api/share/ (after its token check).
// False, with nothing written, for any other path.
bool shareAPI(App& app, const HttpRequest& req, HttpResponse& res);

}  // namespace korvo
