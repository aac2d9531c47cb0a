#include "desktop/window_host_linux.hpp"

#include <gtest/gtest.h>

namespace velkora {
namespace {

TEST(StartupToken, LauncherTokenGoesToGtkOnlyWhenItHasNoneOfItsOwn) {
    struct Case {
        const char* activation;
        const char* startup;
        std::optional<std::string> handed;
    };
    const Case cases[] = {
        {"wl-token", nullptr, "wl-token"},
        {"wl-token", "", "wl-token"},          // set but empty: as good as unset
        {"wl-token", "x11-id", std::nullopt},  // the launcher's own startup id wins
        {nullptr, nullptr, std::nullopt},
        {"", nullptr, std::nullopt},
        {nullptr, "x11-id", std::nullopt},      // already where GTK reads it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.activation ? c.activation : "(unset)") + " / " + (c.startup ? c.startup : "(unset)"));
        EXPECT_EQ(startupIdToHandOn(c.activation, c.startup), c.handed);
    }
}

}  // namespace
}  // namespace velkora
