/*
 * Copies main's arguments byte for byte, without converting their encoding.
 */
#include "platform/command_line.h"

namespace korvo {

std::vector<std::string> programArguments(int argc, char** argv) { return {argv, argv + argc}; }

}  // namespace korvo
