// The adapter list of this machine. tests/windows/adapters.sh runs these with a
// network interface that it created (and takes down again) in the test namespace;
// VELKORA_EXPECT_VPN names the adapter that must be reported, empty for none.
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/other_vpn.hpp"

using namespace velkora;

TEST(WinAdapters, DISABLED_ReportsThePreparedAdapter) {
    const char* expected = std::getenv("VELKORA_EXPECT_VPN");
    ASSERT_NE(expected, nullptr);
    auto lines = upAdapterLines();
    // Lines are "name|description", each ended by a line break.
    for (std::size_t at = 0; at < lines.size();) {
        auto end = lines.find('\n', at);
        ASSERT_NE(end, std::string::npos) << lines;
        EXPECT_NE(lines.substr(at, end - at).find('|'), std::string::npos) << lines;
        at = end + 1;
    }
    EXPECT_EQ(otherVPN(), expected) << lines;
}
