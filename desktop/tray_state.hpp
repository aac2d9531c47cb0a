#pragma once
// What the tray shows of the connection, on every desktop: its icon and tooltip
// follow whether the VPN is on, read a few times a second on the window thread.
#include <chrono>
#include <functional>
#include <string_view>

namespace velkora {

inline constexpr std::string_view kTrayTipConnected = "VELKORA VPN — подключено";
inline constexpr std::string_view kTrayTipDisconnected = "VELKORA VPN — отключено";
// How often the tray looks: a change shows well within a second.
inline constexpr std::chrono::milliseconds kTrayStatePeriod{250};

// Set once by the program before the window starts: whether the VPN is on now.
// It is called on the window thread, so it must not block.
void setTrayConnectedSource(std::function<bool()> source);
// The source's answer; false while none is set.
bool trayConnected();

inline std::string_view trayTip(bool connected) { return connected ? kTrayTipConnected : kTrayTipDisconnected; }

}  // namespace velkora
