#pragma once
// Small helpers shared by the development service's API and its pages.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velkora::devservice {

using Params = std::vector<std::pair<std::string, std::string>>;

// The first value of a query or form parameter, or empty.
inline std::string param(const Params& params, std::string_view key) {
    for (const auto& [k, v] : params)
        if (k == key) return v;
    return {};
}

// Header values and query text may hold bytes that are not UTF-8; never let that
// turn into an exception while answering.
inline std::string dumpJson(const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct Plan {
    const char* id;
    int price;
    int days;
    const char* label;
};
inline constexpr Plan kPlans[] = {
    {"1m", 200, 30, "1 месяц"},
    {"3m", 570, 90, "3 месяца"},
    {"6m", 1080, 180, "6 месяцев"},
    {"12m", 2040, 365, "12 месяцев"},
};

inline const Plan* findPlan(std::string_view id) {
    for (const auto& p : kPlans)
        if (id == p.id) return &p;
    return nullptr;
}

inline std::string htmlEscape(std::string_view s) {
    std::string out;
    for (char ch : s) {
        switch (ch) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += ch;
        }
    }
    return out;
}

}  // namespace velkora::devservice
