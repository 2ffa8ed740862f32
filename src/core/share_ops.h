// The share edition's operations on the application record: the gateway this
// build enrolls with and the save of an opened configuration. Called from the
// activation operation's task.
#pragma once

#include "core/app.h"
#include "share/enrollment.h"

namespace korvo {

// The gateway of app's build settings.
ShareGateway shareGateway(const App& app);

// The application's state and switches as the save sees them.
ShareSaveHooks shareSaveHooks(App& app);

// saveShareConfiguration on app.
Error saveShareConfiguration(App& app, bool startup, const ShareConfiguration& config);

}  // namespace korvo
