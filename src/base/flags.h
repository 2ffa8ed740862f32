// Command-line flags: one or two dashes, "-name=value" or "-name value",
// booleans only as "-name" or "-name=value" (1 t T TRUE true True, 0 f F
// FALSE false False), integers in decimal with an optional sign. The flags
// end at "--" or at the first argument that does not start with '-' ("-"
// alone included); -h/--help asks for the usage text unless a flag of that
// name is defined. Single-threaded use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvo {

class FlagSet {
 public:
  explicit FlagSet(std::string programName) : name_(std::move(programName)) {}

  // The pointers must outlive parse(); they hold the defaults until then.
  void addString(std::string name, std::string* target, std::string help);
  void addInt(std::string name, int64_t* target, std::string help);
  void addBool(std::string name, bool* target, std::string help);

  enum class Outcome { kOk, kHelp, kError };
  // On kError, error() says why; args() holds what follows the flags.
  Outcome parse(const std::vector<std::string>& args);
  const std::string& error() const { return error_; }
  const std::vector<std::string>& args() const { return rest_; }

  // "Usage of NAME:" and one entry per flag, sorted by name.
  std::string usage() const;

 private:
  enum class Kind { kString, kInt, kBool };
  struct Flag {
    std::string name;
    Kind kind;
    void* target;
    std::string help;
    std::string defaultText;
  };
  Flag* find(std::string_view name);
  bool set(Flag& f, std::string_view value);

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
  std::string error_;
};

// Parses a program's command line: on -h or --help prints the usage to
// standard output and gives 0; on a bad flag prints the error and the usage
// to standard error and gives 2; otherwise gives nothing and the program
// goes on.
std::optional<int> parseOrExitCode(FlagSet& flags, const std::vector<std::string>& args);

}  // namespace korvo
