// Autostart on Linux: the XDG autostart entry velkora-vpn.desktop in the user's
// configuration folder, which the session starts at log-in.
#include "desktop/autostart.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/private_file.hpp"

namespace velkora {
namespace {

// $XDG_CONFIG_HOME when it is an absolute path (the rules ignore anything else),
// otherwise ~/.config.
std::expected<std::filesystem::path, std::string> entryPath() {
    std::filesystem::path base;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') {
        base = config;
    } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        base = std::filesystem::path(home) / ".config";
    } else {
        return std::unexpected(std::string("не найдена папка настроек (HOME не задан)"));
    }
    return base / "autostart" / "velkora-vpn.desktop";
}

std::expected<std::string, std::string> ownPath() {
    std::error_code ec;
    std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec) return std::unexpected(ec.message());
    // A program file replaced while it runs (an upgrade) still names its place.
    constexpr std::string_view kReplaced = " (deleted)";
    if (self.ends_with(kReplaced)) self.resize(self.size() - kReplaced.size());
    return self;
}

}  // namespace

std::expected<bool, std::string> autostartEnabled() {
    auto file = entryPath();
    if (!file) return std::unexpected("Не удалось прочитать автозапуск: " + file.error());
    auto self = ownPath();
    if (!self) return std::unexpected("Не удалось прочитать автозапуск: " + self.error());
    std::ifstream in(*file, std::ios::binary);
    if (!in) return false;  // no entry: off
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return desktopEntryStarts(text, *self);
}

std::expected<void, std::string> setAutostart(bool on) {
    const std::string failed = on ? "Не удалось включить автозапуск: " : "Не удалось выключить автозапуск: ";
    auto file = entryPath();
    if (!file) return std::unexpected(failed + file.error());
    std::error_code ec;
    if (!on) {
        std::filesystem::remove(*file, ec);
        if (ec) return std::unexpected(failed + ec.message());
        return {};
    }
    auto self = ownPath();
    if (!self) return std::unexpected(failed + self.error());
    std::filesystem::create_directories(file->parent_path(), ec);
    if (ec) return std::unexpected(failed + ec.message());
    auto written = platform::writePrivateFile(*file, autostartDesktopEntry(*self));
    if (!written) return std::unexpected(failed + written.error());
    return {};
}

}  // namespace velkora
