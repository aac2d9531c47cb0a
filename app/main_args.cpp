#include "app/main_args.hpp"

#include <string_view>

#include "desktop/device_facts.hpp"
#include "velkora/build_settings.hpp"

namespace velkora {
namespace {

constexpr std::string_view kHelp =
    "VELKORA VPN — клиент VPN-сервиса VELKORA.\n"
    "\n"
    "Запуск: velkora-vpn [параметр]\n"
    "\n"
    "Без параметров открывается окно программы. Повторный запуск выводит вперёд окно\n"
    "уже запущенной программы.\n"
    "\n"
    "Параметры:\n"
    "  --background   запуск без окна, только значок в трее (так программа\n"
    "                 запускается при входе в систему)\n"
    "  --help, -h     эта справка\n"
    "  --version      версия программы\n";

std::string version() {
    return "VELKORA VPN " + std::string(kClientVersion) + ", сборка " + std::string(settings::buildStamp) + "\n";
}

}  // namespace

LaunchChoice readArguments(const std::vector<std::string>& args) {
    // The first question asked wins; a refusal needs only one unknown option.
    for (const auto& a : args) {
        if (a == "--help" || a == "-h") return {LaunchChoice::Kind::Help, std::string(kHelp), 0};
        if (a == "--version") return {LaunchChoice::Kind::Version, version(), 0};
    }
    for (const auto& a : args) {
        if (a == "--background" || a.empty() || a[0] != '-') continue;
        return {LaunchChoice::Kind::Refused,
                "velkora-vpn: неизвестный параметр «" + a + "»\nСправка: velkora-vpn --help\n", 2};
    }
    return {};
}

}  // namespace velkora
