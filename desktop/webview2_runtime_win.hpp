#pragma once
// Where the Edge web view runtime comes from: the SDK's loader DLL when a packager
// put it beside the program, otherwise the installed runtime found in the registry.
#include <filesystem>

namespace velkora {

// WebView2Loader.dll in the program's folder, or empty.
std::filesystem::path webViewLoaderBesideProgram();

// EmbeddedBrowserWebView.dll of the installed runtime (stable channel), or empty
// when none is registered, or when the registered one is too old for the entry
// point we call.
std::filesystem::path installedWebViewRuntime();

}  // namespace velkora
