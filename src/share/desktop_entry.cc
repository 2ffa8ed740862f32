/*
 * Turns an argument list into the text of an Exec key and back, and reads the keys of a launcher
 * file's main group. Writing applies two layers: desktopExecValue quotes the arguments, then
 * desktopStringValue escapes the whole line. parseDesktopExec removes them in the opposite order.
 * parseDesktopEntry returns values still escaped, so an Exec value taken from its map goes to
 * parseDesktopExec unchanged.
 */
#include "share/desktop_entry.h"

namespace korvo {

namespace {

// Undoes the escapes of a string value.
Result<std::string> unescapeStringValue(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      out.push_back(value[i]);
      continue;
    }
    if (++i == value.size()) return Error::make("desktop entry value ends in a backslash");
    switch (value[i]) {
      case 's': out.push_back(' '); break;
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case '\\': out.push_back('\\'); break;
      default: return errorf("desktop entry value has the unknown escape \\%s", std::string(1, value[i]));
    }
  }
  return out;
}

}  // namespace

std::string desktopStringValue(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      // Only a space at the very start is escaped, because parseDesktopEntry strips the spaces
      // that follow '='. Later spaces survive as they are.
      case ' ': out += i == 0 ? "\\s" : " "; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string desktopExecValue(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& arg : argv) {
    if (!line.empty()) line.push_back(' ');
    line.push_back('"');
    for (char c : arg) {
      // The argument a\b becomes "a\\b" here, and desktopStringValue then doubles each backslash
      // again, giving "a\\\\b". The percent sign is doubled instead of escaped, since a backslash
      // before it is an error to parseDesktopExec.
      if (c == '"' || c == '`' || c == '$' || c == '\\') line.push_back('\\');
      line.push_back(c);
      if (c == '%') line.push_back('%');
    }
    line.push_back('"');
  }
  return desktopStringValue(line);
}

Result<std::vector<std::string>> parseDesktopExec(std::string_view value) {
  ASSIGN_OR_RETURN(std::string line, unescapeStringValue(value));
  std::vector<std::string> args;
  std::string current;
  bool inArg = false;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // Tested before the quote state, so percent signs follow the same rule inside and outside
    // quotes. A single '%' at the end of the line is refused too.
    if (c == '%') {
      if (i + 1 < line.size() && line[i + 1] == '%') {
        current.push_back('%');
        inArg = true;
        ++i;
        continue;
      }
      return Error::make("Exec holds a field code");
    }
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\') {
        if (i + 1 == line.size()) return Error::make("Exec ends inside a quoted argument");
        const char next = line[++i];
        if (next != '"' && next != '`' && next != '$' && next != '\\') {
          return Error::make("Exec has an unknown escape in a quoted argument");
        }
        current.push_back(next);
      } else {
        current.push_back(c);
      }
      continue;
    }
    if (c == ' ') {
      // inArg, not the length of current, decides whether an argument exists: a "" b yields three
      // arguments, the middle one empty, while a run of spaces yields none.
      if (inArg) args.push_back(std::move(current));
      current.clear();
      inArg = false;
    } else if (c == '"') {
      quoted = true;
      inArg = true;
    } else {
      current.push_back(c);
      inArg = true;
    }
  }
  if (quoted) return Error::make("Exec has an unbalanced quote");
  if (inArg) args.push_back(std::move(current));
  if (args.empty()) return Error::make("Exec is empty");
  return args;
}

Result<std::map<std::string, std::string>> parseDesktopEntry(std::string_view file) {
  std::map<std::string, std::string> keys;
  bool inMain = false;
  bool sawMain = false;
  size_t pos = 0;
  // With a final newline, pos equals the size once more and gives an empty line, which is skipped.
  // Without one, pos ends past the size and the loop stops.
  while (pos <= file.size()) {
    size_t end = file.find('\n', pos);
    if (end == std::string_view::npos) end = file.size();
    std::string_view line = file.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      inMain = line == "[Desktop Entry]";
      sawMain = sawMain || inMain;
      continue;
    }
    if (!inMain) continue;
    // The first '=' splits the line, so a value may contain more of them. A repeated key keeps its
    // last value.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return Error::make("desktop entry line without '='");
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    keys[std::string(key)] = std::string(value);
  }
  if (!sawMain) return Error::make("no [Desktop Entry] group");
  return keys;
}

}  // namespace korvo
