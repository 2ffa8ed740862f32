# Values fixed when the program is built. They reach the code through the one
# generated definition file of BuildSettings; the program has no run-time
# override for them.
set(KORVO_VERSION "0.2.1" CACHE STRING "Program version text")
set(KORVO_CHATGPT_ORIGIN "https://chatgpt.com" CACHE STRING "Origin of the ChatGPT web client")
set(KORVO_QUICK_TUNNEL_DOMAIN "trycloudflare.com" CACHE STRING "Quick-tunnel service domain")
set(KORVO_NODE_DIST_SITE "https://nodejs.org" CACHE STRING "Official Node.js distribution site")
set(KORVO_CLOUDFLARED_SITE "https://github.com" CACHE STRING "cloudflared release download site")
set(KORVO_SHARE_GATEWAY_URL "https://share.korvo.example" CACHE STRING "Share gateway base URL")
set(KORVO_SHARE_DEVICE_DOMAIN "devices.korvo.example" CACHE STRING "Domain of the devices' named-tunnel hostnames")
set(KORVO_PLUGIN_SCHEMA_HOST "https://schema.korvo.example" CACHE STRING "https origin of the plugin package schemas")
set(KORVO_PUBLISHER_NAME "Korvo" CACHE STRING "Publisher's display name in the plugin package")
set(KORVO_EXAMPLE_HOSTNAME "mcp.example.com" CACHE STRING "Example hostname shown to users")

# SHA-256 of the pinned cloudflared 2026.10.1 release file of the target
# platform (cloudflared-windows-amd64.exe or cloudflared-linux-amd64). Not a
# cache variable: the digest belongs to the release, not to a build.
if(WIN32)
  set(KORVO_CLOUDFLARED_SHA256 "4d2490e74082c5d48dbfedaf92576fa5bd1702379ab88eb7faa0cfbe8dc891b6")
else()
  set(KORVO_CLOUDFLARED_SHA256 "3bfc539f45d2620c71debb7a86be0efa737ed5ccbad9eb85c787116900e5c586")
endif()
