#pragma once
// What the window shows when the page calls alert() or confirm(): the program's own
// title and Russian buttons in place of the web view's "JavaScript - http://…" box
// with the system's English ones. Shared by both desktops' window hosts.
#include <string_view>

namespace velkora {

inline constexpr std::string_view kScriptDialogTitle = "VELKORA VPN";

enum class ScriptDialogKind { alert, confirm, prompt, beforeUnload };

// How a dialog is answered: shown to the user, or answered at once without a window.
enum class ScriptDialogWay { ask, accept, decline };

struct ScriptDialogLook {
    ScriptDialogWay way = ScriptDialogWay::ask;
    std::string_view accept;  // the button that answers yes (or closes an alert)
    std::string_view cancel;  // empty: the dialog has only the one button
};

// The page asks with confirm() and may tell with alert(). It never prompts for text or
// guards leaving: a prompt is declined and leaving is let through, so that nothing of
// the sort can hold the window with a box the page did not mean to show.
constexpr ScriptDialogLook scriptDialogLook(ScriptDialogKind kind) {
    switch (kind) {
    case ScriptDialogKind::alert: return {ScriptDialogWay::ask, "ОК", ""};
    case ScriptDialogKind::confirm: return {ScriptDialogWay::ask, "Да", "Отмена"};
    case ScriptDialogKind::prompt: return {ScriptDialogWay::decline, "", ""};
    case ScriptDialogKind::beforeUnload: return {ScriptDialogWay::accept, "", ""};
    }
    return {ScriptDialogWay::decline, "", ""};
}

}  // namespace velkora
