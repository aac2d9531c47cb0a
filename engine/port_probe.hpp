#pragma once
// TCP connect with a time limit, to tell whether something listens on a loopback port.
#include <chrono>
#include <cstdint>

namespace velkora {

// Whether 127.0.0.1:port accepts a connection within the limit; the connection is
// closed at once.
bool loopbackAccepts(std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace velkora
