#pragma once
// The engine's configuration ("config.json"), built from what the page sends with a connect.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velkora {

// Finished user messages; the controller shows them as they are.
inline constexpr std::string_view kServerListDamaged = "Список серверов повреждён — обновите";
inline constexpr std::string_view kServerNotFound = "Сервер не найден — выберите другой";
// A fault of this program, never of the input; the connect fails rather than go without the list.
inline constexpr std::string_view kNoPlaceForNationalList =
    "Не удалось собрать настройки: нет места для списка российских адресов";

// servers: the service's server list (JSON array of entries with "id" and "outbound");
// selected: "auto" or one server id; routing: the routing preference JSON, may be empty.
// Returns the UTF-8 JSON text to write as "config.json", or one of the two messages above.
// Pure: reads no file and keeps no state.
std::expected<std::string, std::string> buildConfig(std::string_view servers, std::string_view selected,
                                                    std::string_view routing);

// The configuration's text. With `nationalRule`, the national list goes into the "ip" list of
// that rule of doc["routing"]["rules"], which the mode step left empty; when there is no such
// rule with an empty "ip" list, the result is kNoPlaceForNationalList.
std::expected<std::string, std::string> writeConfig(nlohmann::json doc, std::optional<std::size_t> nationalRule);

}  // namespace velkora
