// Installs the pinned engine privately into the data directory: the embedded
// manifest and lock file, npm ci without install scripts, the engine patch,
// the ripgrep and image checks, and the ready marker written last. Blocking;
// call from the operation's thread, never with a lock held.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "provision/engine_layout.h"
#include "provision/node_runtime.h"

namespace korvo {

// Runs one program to its end in workDir with exactly env (App::runLogged:
// output into the activity log, killed with everything it started when ctx
// ends). Returns the exit or start error.
using ChildRunner = std::function<Error(const Context& ctx, const std::string& workDir,
                                        const std::vector<std::string>& env, const std::string& program,
                                        const std::vector<std::string>& args)>;

struct EngineInstallOptions {
  std::string dataDir;              // absolute
  NodePaths node;                   // from ensureNode
  std::vector<std::string> env;     // engineEnv, for the patch and the checks
  std::vector<std::string> npmEnv;  // engineEnv with npm's private cache
  ChildRunner run;
  std::function<void(std::string)> setStage;
};

// npm's arguments after node: npm-cli.js, ci and its fixed flags.
std::vector<std::string> npmCiArgs(const std::string& npmCli);
// node's arguments for the two native checks; each prints its "ready" line,
// or its error's message on standard error and exits with status 1.
std::vector<std::string> ripgrepCheckArgs();
std::vector<std::string> imageCheckArgs();

// Everything from creating <data>/engine to writing the ready marker. The
// marker is deleted before anything else changes and written only after
// every check passed, so a failed or cancelled run leaves the engine counted
// as not installed. A failed child run is wrapped in its step's message;
// directory and file errors are returned as they are.
Error installEnginePackage(const Context& ctx, const EngineInstallOptions& options);

}  // namespace korvo
