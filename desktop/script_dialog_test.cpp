/*
 * Walks a table with one row for each of the four dialog kinds and compares the answer's way and
 * its two button texts with what the windows are to show. A byte comparison at the end pins the
 * alert's button.
 */
#include "desktop/script_dialog.hpp"

#include <gtest/gtest.h>

namespace velkora {
namespace {

TEST(ScriptDialog, ConfirmAsksWithDaAndOtmenaAlertHasOneButtonTheRestAreAnsweredAtOnce) {
    struct Case {
        ScriptDialogKind kind;
        ScriptDialogWay way;
        std::string_view accept, cancel;
    } cases[] = {
        {ScriptDialogKind::confirm, ScriptDialogWay::ask, "Да", "Отмена"},
        {ScriptDialogKind::alert, ScriptDialogWay::ask, "ОК", ""},
        {ScriptDialogKind::prompt, ScriptDialogWay::decline, "", ""},
        {ScriptDialogKind::beforeUnload, ScriptDialogWay::accept, "", ""},
    };
    for (const auto& c : cases) {
        auto look = scriptDialogLook(c.kind);
        // A scoped enum has no stream output of its own, so the kind is printed as its number to
        // tell which row failed.
        EXPECT_EQ(look.way, c.way) << static_cast<int>(c.kind);
        EXPECT_EQ(look.accept, c.accept) << static_cast<int>(c.kind);
        EXPECT_EQ(look.cancel, c.cancel) << static_cast<int>(c.kind);
    }
    // Cyrillic letters, not the Latin "OK" the system would show.
    EXPECT_EQ(scriptDialogLook(ScriptDialogKind::alert).accept, "\xD0\x9E\xD0\x9A");
    EXPECT_EQ(kScriptDialogTitle, "VELKORA VPN");
}

}  // namespace
}  // namespace velkora
