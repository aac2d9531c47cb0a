// The Linux window names to WebKit only the page's fonts that are installed.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "desktop/web_view_linux.hpp"

namespace velkora {
namespace {

// Compares text exactly: a change of order, quoting or spacing in ui/index.html fails here until
// pageFontLists() follows it.
TEST(PageFonts, TheListsAreThePagesOwn) {
    std::ifstream in(VELKORA_SOURCE_DIR "/ui/index.html");
    std::stringstream page;
    page << in.rdbuf();
    // A file that did not open leaves the stream empty; stopping here keeps that apart from a list
    // that differs.
    ASSERT_FALSE(page.str().empty());
    for (const auto& list : pageFontLists()) {
        const auto declared = std::string(list.property) + ": " + cssFontList(list.families, list.generic) + ";";
        EXPECT_NE(page.str().find(declared), std::string::npos) << declared;
    }
}

// In the last case the set iterates Roboto before Segoe UI, yet the sheet must name "Segoe UI"
// first: order comes from the page's list, and the installed DejaVu Sans stays out.
TEST(PageFonts, OnlyInstalledFamiliesAreNamedInTheirOrderBeforeTheGenericOne) {
    struct Case {
        std::set<std::string> installed;
        const char* sheet;
    } cases[] = {
        {{}, ":root { --font: sans-serif !important; --mono: monospace !important; }"},
        {{"Roboto", "Liberation Mono"},
         ":root { --font: Roboto, sans-serif !important; --mono: \"Liberation Mono\", monospace !important; }"},
        {{"Roboto", "Segoe UI", "Menlo", "DejaVu Sans"},
         ":root { --font: \"Segoe UI\", Roboto, sans-serif !important; --mono: Menlo, monospace !important; }"},
    };
    for (const auto& c : cases) {
        // The set's default comparison takes only std::string, hence the copy.
        auto sheet = installedFontsSheet([&](std::string_view f) { return c.installed.contains(std::string(f)); });
        EXPECT_EQ(sheet, c.sheet);
    }
}

}  // namespace
}  // namespace velkora
