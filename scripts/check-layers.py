#!/usr/bin/env python3
"""Shows that the build's include roots refuse upward includes: compiles a
one-line file with each library's own flags (from compile_commands.json),
once with a header of a layer the library may use and once with one above it.
Usage: scripts/check-layers.py BUILD_DIR"""
import json
import subprocess
import sys

build = sys.argv[1]
commands = json.load(open(f"{build}/compile_commands.json"))
# (a source file of the library, a header it may include, a header above it)
cases = [
    ("src/base/codec.cc", "base/error.h", "platform/files.h"),
    ("src/platform/files.cc", "base/error.h", "engine/engine_client.h"),
    ("src/engine/tool_policy.cc", "platform/files.h", "oauth/oauth_server.h"),
    ("src/oauth/oauth_util.cc", "platform/files.h", "engine/mcp_handler.h"),
    ("src/provision/archive.cc", "platform/files.h", "engine/engine_config.h"),
    ("src/tunnel/tunnel_settings.cc", "provision/download.h", "core/app.h"),
    ("src/share/enrollment.cc", "tunnel/tunnel_settings.h", "core/app.h"),
    ("src/plugin/plugin_package.cc", "base/json.h", "platform/files.h"),
]
failed = False
for source, allowed, above in cases:
    entry = next(c for c in commands if c["file"].endswith(source))
    flags = entry["command"].split(" -o ")[0].split()
    flags = [f for f in flags if not f.endswith("ccache")]
    results = []
    for header in (allowed, above):
        probe = f"{build}/layer-probe.cc"
        with open(probe, "w") as f:
            f.write(f'#include "{header}"\n')
        r = subprocess.run(flags + ["-fsyntax-only", probe], cwd=entry["directory"], capture_output=True)
        results.append(r.returncode == 0)
    ok = results[0] and not results[1]
    failed |= not ok
    print(f"{'ok  ' if ok else 'FAIL'} {source}: {allowed} {'builds' if results[0] else 'refused'}, "
          f"{above} {'builds' if results[1] else 'refused'}")
sys.exit(1 if failed else 0)
