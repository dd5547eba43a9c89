#pragma once
// This process as the system describes it: what a restart into a new
// version needs to know and to tidy before it executes the new file.
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace platform {

// The arguments this process was started with, its program name first.
support::Result<std::vector<std::string>> command_line();

// The pieces of a NUL-separated command line, as Linux keeps one.
std::vector<std::string> split_command_line(std::string_view text);

// Marks every open descriptor above standard error close-on-exec, so that
// nothing open here passes to a program this process executes.
void close_descriptors_on_exec();

}  // namespace platform
