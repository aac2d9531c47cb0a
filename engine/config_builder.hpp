#pragma once
// The engine's configuration ("config.json"), built from what the page sends with a connect.
#include <expected>
#include <string>
#include <string_view>

namespace velkora {

// Finished user messages; the controller shows them as they are.
inline constexpr std::string_view kServerListDamaged = "Список серверов повреждён — обновите";
inline constexpr std::string_view kServerNotFound = "Сервер не найден — выберите другой";

// servers: the service's server list (JSON array of entries with "id" and "outbound");
// selected: "auto" or one server id; routing: the routing preference JSON, may be empty.
// Returns the UTF-8 JSON text to write as "config.json", or one of the two messages above.
// Pure: reads no file and keeps no state.
std::expected<std::string, std::string> buildConfig(std::string_view servers, std::string_view selected,
                                                    std::string_view routing);

}  // namespace velkora
