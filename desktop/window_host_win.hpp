#pragma once
// The steps of the Windows window host, apart so that they can be tested.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace velkora {

// The embedded web view window; "WebView2 недоступен" when it cannot be created.
std::expected<void, std::string> runWebView();

// msedge.exe under ProgramFiles(x86), ProgramFiles or LOCALAPPDATA (first found), or empty.
std::filesystem::path edgePath();

// Edge in app mode on the interface with its own profile folder ("window" in the
// data folder); "Microsoft Edge не найден" without Edge. Built, not started.
std::expected<std::vector<std::string>, std::string> edgeCmd();

}  // namespace velkora
