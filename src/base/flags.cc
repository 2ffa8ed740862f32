/*
 * Turns command-line arguments into values stored straight through the caller's pointers. The add
 * methods record a name, a type tag and the target in flags_, along with the default as text read
 * at that moment, so the variables must hold their defaults before they are registered. parse()
 * then walks the arguments, looks each flag up with find() and stores through set(), leaving
 * either the remaining arguments or an error text behind. parseOrExitCode() turns that outcome
 * into printed text and an exit code.
 */
#include "base/flags.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "base/strformat.h"

namespace korvo {

namespace {

// The default of a string flag in the usage text: in double quotes, '"' and
// '\' after a backslash.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool parseBool(std::string_view v, bool* out) {
  static const std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    // The comma operator stores the parsed value and then returns true for success, here and in
    // the loop over kFalse; an unlisted spelling such as "yes" leaves *out alone.
    if (v == t) return *out = true, true;
  }
  for (auto f : kFalse) {
    if (v == f) return *out = false, true;
  }
  return false;
}

}  // namespace

void FlagSet::addString(std::string name, std::string* target, std::string help) {
  // An empty default gives no default text, and usage() then prints no "(default ...)" part;
  // addInt does the same for 0 and addBool for false.
  flags_.push_back({std::move(name), Kind::kString, target, std::move(help),
                    target->empty() ? "" : quoted(*target)});
}

void FlagSet::addInt(std::string name, int64_t* target, std::string help) {
  flags_.push_back({std::move(name), Kind::kInt, target, std::move(help),
                    *target == 0 ? "" : std::to_string(*target)});
}

void FlagSet::addBool(std::string name, bool* target, std::string help) {
  flags_.push_back({std::move(name), Kind::kBool, target, std::move(help), *target ? "true" : ""});
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool FlagSet::set(Flag& f, std::string_view value) {
  // The add methods pair each kind with the pointer's real type, and the casts of the untyped
  // target rely on that.
  switch (f.kind) {
    case Kind::kString:
      *static_cast<std::string*>(f.target) = std::string(value);
      return true;
    case Kind::kBool:
      return parseBool(value, static_cast<bool*>(f.target));
    case Kind::kInt: {
      int64_t v = 0;
      std::string_view digits = value;
      bool negative = false;
      if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
      }
      // from_chars accepts a minus sign itself, so without this test "+-5" would pass as a number.
      if (digits.empty() || digits[0] == '+' || digits[0] == '-') return false;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      // The number must use up the whole text: "12x" and "0x10" stop at the x and are refused, as
      // is a magnitude beyond int64_t.
      if (ec != std::errc() || end != digits.data() + digits.size()) return false;
      *static_cast<int64_t*>(f.target) = negative ? -v : v;
      return true;
    }
  }
  return false;
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // first non-flag argument
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--" ends the flags
      // Steps past the "--" so that it is not among the remaining arguments.
      ++i;
      break;
    }
    std::string_view body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      error_ = strformat("bad flag syntax: %s", a);
      return Outcome::kError;
    }
    std::string_view name = body;
    std::string_view value;
    bool hasValue = false;
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    Flag* f = find(name);
    if (f == nullptr) {
      if (name == "h" || name == "help") return Outcome::kHelp;
      error_ = strformat("flag provided but not defined: -%s", name);
      return Outcome::kError;
    }
    // A boolean does not take the next argument: in "-v false" the flag becomes true and "false"
    // ends the flags.
    if (f->kind == Kind::kBool) {
      if (!hasValue) value = "true";
      if (!set(*f, value)) {
        error_ = strformat("invalid boolean value \"%s\" for -%s: parse error", value, name);
        return Outcome::kError;
      }
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        error_ = strformat("flag needs an argument: -%s", name);
        return Outcome::kError;
      }
      // Taken even when it starts with a dash, so "-n -5" stores -5.
      value = args[++i];
    }
    if (!set(*f, value)) {
      error_ = strformat("invalid value \"%s\" for flag -%s: parse error", value, name);
      return Outcome::kError;
    }
  }
  // Reached only on success; after help or an error rest_ is left as it was, while flags stored
  // before that point keep their new values.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

std::string FlagSet::usage() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = strformat("Usage of %s:\n", name_);
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    if (f->kind == Kind::kString) out += " string";
    if (f->kind == Kind::kInt) out += " int";
    out += "\n    \t" + f->help;
    if (!f->defaultText.empty()) out += " (default " + f->defaultText + ")";
    out += "\n";
  }
  return out;
}

std::optional<int> parseOrExitCode(FlagSet& flags, const std::vector<std::string>& args) {
  switch (flags.parse(args)) {
    case FlagSet::Outcome::kHelp:
      std::fputs(flags.usage().c_str(), stdout);
      return 0;
    case FlagSet::Outcome::kError:
      std::fprintf(stderr, "%s\n%s", flags.error().c_str(), flags.usage().c_str());
      return 2;
    case FlagSet::Outcome::kOk:
      break;
  }
  return std::nullopt;
}

}  // namespace korvo
