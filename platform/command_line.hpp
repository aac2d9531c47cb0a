#pragma once
// Windows command lines: a child gets one text that its runtime splits back into
// arguments. These quote each argument so that CommandLineToArgvW and the C runtime
// give back exactly the bytes we started with (spaces, quotes, trailing backslashes).
// Pure text work, so it is tested on every platform.
#include <string>
#include <string_view>
#include <vector>

namespace velkora::platform {

// One argument, quoted only when it has to be.
std::string quoteWindowsArgument(std::string_view arg);

// The whole command line: every argument quoted and joined by single spaces.
std::string windowsCommandLine(const std::vector<std::string>& argv);

}  // namespace velkora::platform
