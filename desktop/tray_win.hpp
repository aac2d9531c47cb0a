#pragma once
// The notification-area icon of the host window and its menu. trayRemove() is
// declared in window_host.hpp: the bridge's quit command calls it on every desktop.
#include <windows.h>

#include <cstdint>

namespace velkora {

// The shell's callback message for our icon (WM_APP + 77).
inline constexpr UINT kTrayMessage = WM_APP + 77;
inline constexpr UINT kTrayOpenItem = 1;
inline constexpr UINT kTrayQuitItem = 2;
// TPM_RETURNCMD | TPM_BOTTOMALIGN | TPM_RIGHTALIGN: the call returns the chosen id.
inline constexpr UINT kTrayMenuFlags = 0x128;
// The host window's timer on which the icon follows the connection's state (its
// messages go straight to the tray's timer procedure, not to the window's).
inline constexpr UINT_PTR kTrayStateTimer = 0x564B;
// Icon groups of the program file: the connected look (also the program's icon)
// and the disconnected one.
inline constexpr int kIconConnected = 1;
inline constexpr int kIconDisconnected = 2;

// NOTIFYICONDATAW in its full 64-bit form, declared here so that its size and
// layout are ours to check rather than whatever a header's version macros pick.
struct notifyIconData {
    std::uint32_t CbSize;
    HWND HWnd;
    std::uint32_t UID;
    std::uint32_t UFlags;
    std::uint32_t UCallbackMessage;
    HICON HIcon;
    wchar_t SzTip[128];
    std::uint32_t DwState;
    std::uint32_t DwStateMask;
    wchar_t SzInfo[256];
    std::uint32_t UVersion;
    wchar_t SzInfoTitle[64];
    std::uint32_t DwInfoFlags;
    GUID GuidItem;
    HICON HBalloonIcon;
};

// Puts the icon up for the window (trayRemove takes it down only if the shell took it),
// in the look and with the tooltip of the connection's state, and starts following it.
void trayAdd(HWND window);
// The window's messages: true when it was the tray's callback message (then consumed).
bool trayEvent(HWND window, UINT message, LPARAM lParam);
// Brings the icon and tooltip in line with the connection's state (the timer's work);
// tells the shell only when they change.
void trayFollowState();
// Shows, restores and activates the window.
void showMain(HWND window);

}  // namespace velkora
