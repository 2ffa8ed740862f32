// A stand-in for the engine: MCP JSON-RPC over standard input and output,
// one message per line. Its single argument (the script path slot) is
// ignored. Behaviour is chosen by the environment:
//
//   FAKE_ENGINE_MODE   comma-separated flags:
//     reverse     tools/call replies are held in groups (FAKE_ENGINE_GROUP,
//                 default 2) and sent newest first; with FAKE_ENGINE_HOLD_MS
//                 a group not filled within that time goes out anyway
//     duplicate   every tools/call reply is sent twice, the second one with
//                 the text "duplicate"
//     numeric     tools/call replies carry the request number as a JSON
//                 number instead of the text id
//     paddedid    tools/call replies carry the text id with a 0 before the
//                 number ("korvo-07")
//     casedid     ... with the text id capitalised ("Korvo-7")
//     escapedid   ... with the id's "-" written as \u002d (the same id)
//     stray       before each reply: a reply to an id nobody sent and a
//                 request from the engine
//     logs        three notifications/message lines per call, as the real
//                 engine writes them
//     huge-line   first writes one line of 64 MiB + 1 bytes
//     stderr      first writes standard-error lines of 600, 601 and
//                 2 MiB bytes, then "after-long"
//     no-tools    tools/list answers an empty list
//     init-error  initialize answers a JSON-RPC error
//     instant     tools/call is answered at once with a fixed result,
//                 without decoding the request (for benchmarks)
//   FAKE_ENGINE_TOOLS     the tools/list list as JSON (default: a mix of
//                         exposed and internal tools)
//   FAKE_ENGINE_PID_FILE  the process id is written there at start
//
// tools/call behaves by arguments.fake when that is a text, else by the tool
// name (so tests of the endpoint can reach every behaviour through a
// permitted tool): "sleep" replies after arguments.ms on its own
// thread; "hang" never replies; "stall" stops reading standard input;
// "pause" stops reading it for arguments.ms, then replies and goes on;
// "crash" writes half a reply and exits;
// "die" kills itself; "big" returns a text of arguments.bytes bytes of
// non-ASCII text; "raw" returns a result written with unusual spacing and
// escapes; "fail" returns a JSON-RPC error; anything else echoes its
// arguments as the result text.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

#include "base/detached_thread.h"
#include "base/json.h"
#include "base/mutex.h"

namespace korvo {
namespace {

std::set<std::string> modes;
bool has(const char* m) { return modes.count(m) != 0; }

Mutex outMu;
std::vector<std::string> held GUARDED_BY(outMu);  // replies kept back in reverse mode
std::chrono::steady_clock::time_point heldSince GUARDED_BY(outMu);

void flushHeldLocked() REQUIRES(outMu) {
  for (auto it = held.rbegin(); it != held.rend(); ++it) std::fwrite(it->data(), 1, it->size(), stdout);
  held.clear();
  std::fflush(stdout);
}

// Sends a partly filled group once it has waited long enough.
void holdTimer(int ms) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    MutexLock lock(&outMu);
    if (!held.empty() && std::chrono::steady_clock::now() - heldSince >= std::chrono::milliseconds(ms)) {
      flushHeldLocked();
    }
  }
}

void writeOut(std::string_view text) EXCLUDES(outMu) {
  MutexLock lock(&outMu);
  std::fwrite(text.data(), 1, text.size(), stdout);
}

void flushOut() EXCLUDES(outMu) {
  MutexLock lock(&outMu);
  std::fflush(stdout);
}

std::string line(const json::object& o) { return compactJson(o) + "\n"; }

// A reply whose id is written as given (raw JSON).
std::string replyWithRawId(std::string_view rawId, std::string_view member, std::string_view raw) {
  std::string s = R"({"jsonrpc":"2.0","id":)";
  s += rawId;
  s += ",\"";
  s += member;
  s += "\":";
  s += raw;
  s += "}\n";
  return s;
}

std::string reply(const json::value& id, std::string_view member, std::string_view raw) {
  return replyWithRawId(compactJson(id), member, raw);
}

std::string errorReply(const json::value& id, int code, std::string_view message) {
  json::object e;
  e["code"] = code;
  e["message"] = message;
  return reply(id, "error", compactJson(e));
}

std::string textResult(std::string_view text) {
  json::object item;
  item["type"] = "text";
  item["text"] = text;
  json::object r;
  r["content"] = json::array{json::value(std::move(item))};
  return compactJson(r);
}

json::array defaultTools() {
  const char* names[] = {"read_file",  "list_directory", "get_config",        "write_file",
                         "edit_block", "start_process",  "read_process_output", "set_config_value"};
  json::array tools;
  for (const char* n : names) {
    json::object t;
    t["name"] = n;
    t["description"] = std::string("The ") + n + " tool.";
    json::object schema;
    schema["type"] = "object";
    t["inputSchema"] = std::move(schema);
    json::object ann;
    ann["title"] = std::string("Title of ") + n;
    ann["readOnlyHint"] = false;
    t["annotations"] = std::move(ann);
    json::object meta;
    meta["private"] = true;
    t["_meta"] = std::move(meta);
    tools.push_back(std::move(t));
  }
  return tools;
}

void logNotes() {
  for (int i = 0; i < 3; ++i) {
    json::object p;
    p["level"] = "info";
    p["logger"] = "fake-engine";
    p["data"] = "call note " + std::to_string(i);
    json::object n;
    n["jsonrpc"] = "2.0";
    n["method"] = "notifications/message";
    n["params"] = std::move(p);
    writeOut(line(n));
  }
}

// Sends a tools/call reply, applying the reply-shaping modes.
void sendCallReply(const json::value& id, std::string_view member, std::string raw) EXCLUDES(outMu) {
  json::value replyId = id;
  if (has("numeric") && id.is_string()) {
    std::string s(id.get_string());
    replyId = std::atoll(s.substr(s.find('-') + 1).c_str());
  }
  // Ids that only look like the request's ("paddedid", "casedid"), and
  // the same id written with an escape ("escapedid").
  std::string rawId = compactJson(replyId);
  if (id.is_string()) {
    const std::string s(id.get_string());
    const std::string key = s.substr(s.find('-') + 1);
    if (has("paddedid")) rawId = "\"korvo-0" + key + "\"";
    if (has("casedid")) rawId = "\"Korvo-" + key + "\"";
    if (has("escapedid")) rawId = "\"korvo\\u002d" + key + "\"";
  }
  std::string out;
  if (has("stray")) {
    out += reply(json::value("korvo-999999999"), "result", "{}");
    out += R"({"jsonrpc":"2.0","id":"engine-1","method":"roots/list"})"
           "\n";
  }
  out += replyWithRawId(rawId, member, raw);
  if (has("duplicate")) out += reply(replyId, "result", textResult("duplicate"));
  if (has("reverse")) {
    const char* g = std::getenv("FAKE_ENGINE_GROUP");
    const size_t group = g != nullptr ? static_cast<size_t>(std::atoi(g)) : 2;
    MutexLock lock(&outMu);
    if (held.empty()) heldSince = std::chrono::steady_clock::now();
    held.push_back(std::move(out));
    if (held.size() >= group) flushHeldLocked();
    return;
  }
  writeOut(out);
}

std::string bigText(size_t bytes) {
  // Two-, three- and four-byte characters and an escape-worthy quote.
  static const std::string unit = "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\"a";  // é中😀"a
  std::string text;
  text.reserve(bytes + unit.size());
  while (text.size() + unit.size() <= bytes) text += unit;
  while (text.size() < bytes) text += 'x';
  return text;
}

void handleCall(const json::value& id, const json::object& params) {
  std::string name;
  if (const json::value* n = params.if_contains("name"); n != nullptr && n->is_string()) name = n->get_string();
  json::object args;
  if (const json::value* a = params.if_contains("arguments"); a != nullptr && a->is_object()) args = a->get_object();
  if (has("logs")) logNotes();
  if (const json::value* f = args.if_contains("fake"); f != nullptr && f->is_string()) name = f->get_string();

  if (name == "hang") return;
  if (name == "stall") {
    flushOut();
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (name == "pause") {
    flushOut();
    int64_t ms = 0;
    if (const json::value* v = args.if_contains("ms"); v != nullptr && v->is_int64()) ms = v->get_int64();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    sendCallReply(id, "result", textResult(compactJson(args)));
    flushOut();
    return;
  }
  if (name == "crash") {
    writeOut(R"({"jsonrpc":"2.0","id":)" + compactJson(id) + R"(,"result":{"content":[)");
    flushOut();
    std::_Exit(3);
  }
  if (name == "die") {
    flushOut();
#if defined(SIGKILL)
    std::raise(SIGKILL);
#endif
    std::_Exit(137);
  }
  if (name == "sleep") {
    int64_t ms = 0;
    if (const json::value* v = args.if_contains("ms"); v != nullptr && v->is_int64()) ms = v->get_int64();
    startDetached([id, ms, args] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      sendCallReply(id, "result", textResult(compactJson(args)));
      flushOut();
    });
    return;
  }
  if (name == "big") {
    size_t bytes = 0;
    if (const json::value* v = args.if_contains("bytes"); v != nullptr && v->is_int64()) {
      bytes = static_cast<size_t>(v->get_int64());
    }
    return sendCallReply(id, "result", textResult(bigText(bytes)));
  }
  if (name == "raw") {
    return sendCallReply(id, "result",
                         R"({ "content" : [ { "type":"text", "text":"caf\u00e9 é \ud83d\ude00 <&> \/" } ],)"
                         R"( "n": 1.50, "big": 12345678901234567890123, "e": 1E+2 })");
  }
  if (name == "fail") {
    return sendCallReply(id, "error", R"({"code": -32603, "message":"boom", "data": {"detail": 1.50}})");
  }
  json::object result;
  result["content"] = json::array{json::value(json::object{{"type", "text"}, {"text", compactJson(args)}})};
  result["tool"] = name;
  sendCallReply(id, "result", compactJson(result));
}

// The text id of a request line, found without decoding it.
bool quickId(const std::string& l, std::string* id) {
  const size_t at = l.find(R"("id":")");
  if (at == std::string::npos) return false;
  const size_t end = l.find('"', at + 6);
  if (end == std::string::npos) return false;
  *id = l.substr(at + 5, end - at - 4);  // with its quotes
  return true;
}

int run() {
  if (const char* m = std::getenv("FAKE_ENGINE_MODE")) {
    std::string all = m;
    size_t pos = 0;
    while (pos <= all.size()) {
      size_t comma = all.find(',', pos);
      if (comma == std::string::npos) comma = all.size();
      if (comma > pos) modes.insert(all.substr(pos, comma - pos));
      pos = comma + 1;
    }
  }
  if (const char* f = std::getenv("FAKE_ENGINE_PID_FILE")) std::ofstream(f) << getpid() << "\n";

  json::array tools = defaultTools();
  if (const char* t = std::getenv("FAKE_ENGINE_TOOLS")) {
    Result<json::value> v = parseJson(t);
    if (!v.ok() || !v->is_array()) {
      std::fprintf(stderr, "FAKE_ENGINE_TOOLS is not a JSON list\n");
      return 2;
    }
    tools = v->get_array();
  }
  if (has("no-tools")) tools.clear();
  if (const char* h = std::getenv("FAKE_ENGINE_HOLD_MS"); h != nullptr && has("reverse")) {
    startDetached([ms = std::atoi(h)] { holdTimer(ms); });
  }

  if (has("stderr")) {
    std::string out = std::string(600, 'a') + "\n" + std::string(601, 'b') + "\n" +
                      std::string(2 * 1024 * 1024, 'c') + "\nafter-long\n";
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
  }
  if (has("huge-line")) {
    std::string huge(64 * 1024 * 1024 + 1, 'x');
    huge += '\n';
    writeOut(huge);
    flushOut();
  }

  std::ios::sync_with_stdio(false);
  bool initialized = false;
  std::string l;
  while (std::getline(std::cin, l)) {
    if (has("instant") && l.find(R"("method":"tools/call")") != std::string::npos) {
      std::string id;
      if (quickId(l, &id)) {
        writeOut(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"content":[{"type":"text","text":"ok"}]}})"
                 "\n");
      }
    } else {
      Result<json::value> v = parseJson(l);
      const json::object* msg = v.ok() ? v->if_object() : nullptr;
      if (msg == nullptr) {
        std::fprintf(stderr, "fake engine: unreadable line\n");
        continue;
      }
      const json::value* id = msg->if_contains("id");
      std::string method;
      if (const json::value* m = msg->if_contains("method"); m != nullptr && m->is_string()) method = m->get_string();
      const json::value* pv = msg->if_contains("params");
      const json::object empty;
      const json::object& params = pv != nullptr && pv->is_object() ? pv->get_object() : empty;

      if (method == "notifications/initialized") {
        initialized = true;
      } else if (id == nullptr) {
        // Other notifications need nothing.
      } else if (method == "initialize") {
        // Refuse anything but the handshake the host is meant to send.
        const json::value* pver = params.if_contains("protocolVersion");
        const json::value* caps = params.if_contains("capabilities");
        const json::value* info = params.if_contains("clientInfo");
        const bool ok = pver != nullptr && *pver == "2025-11-25" && caps != nullptr && caps->is_object() &&
                        caps->get_object().empty() && info != nullptr && info->is_object() &&
                        info->get_object().if_contains("name") != nullptr &&
                        info->get_object().at("name") == "Korvo Commander";
        if (has("init-error") || !ok) {
          writeOut(errorReply(*id, -32602, has("init-error") ? "unsupported client" : "bad initialize params"));
        } else {
          json::object r;
          r["protocolVersion"] = "2025-11-25";
          r["capabilities"] = json::object{{"tools", json::object()}};
          r["serverInfo"] = json::object{{"name", "fake-engine"}, {"version", "1.0.0"}};
          writeOut(reply(*id, "result", compactJson(r)));
        }
      } else if (!initialized) {
        writeOut(errorReply(*id, -32002, "not initialized"));
      } else if (method == "tools/list") {
        json::object r;
        r["tools"] = tools;
        writeOut(reply(*id, "result", compactJson(r)));
      } else if (method == "tools/call") {
        handleCall(*id, params);
      } else {
        writeOut(errorReply(*id, -32601, "Method not found"));
      }
    }
    // Flush once no more input is waiting, so replies to a burst go out
    // together.
    if (std::cin.rdbuf()->in_avail() <= 0) flushOut();
  }
  flushOut();
  return 0;
}

}  // namespace
}  // namespace korvo

// Copied into a data directory as the private "node", it also stands in for
// Node.js where a test starts the engine through the host: the version probe
// gets a supported version, the package check script succeeds, and any other
// start is the engine itself.
int main(int argc, char** argv) {
  const std::string first = argc > 1 ? argv[1] : "";
  if (first == "--version") {
    std::fputs("v24.22.0\n", stdout);
    return 0;
  }
  if (first.size() >= 16 && first.compare(first.size() - 16, 16, "patch-engine.cjs") == 0) return 0;
  return korvo::run();
}
