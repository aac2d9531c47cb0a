#include "app/startup.hpp"

#include <system_error>

#include "app/log.hpp"
#include "platform/data_dir.hpp"

namespace velkora {

int runProgram() {
    auto dir = platform::dataDirFromEnvironment();
    platform::setDataDir(dir);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);  // a failure shows later, in the writes
    logOpen(dir / "velkora.log");
    return 0;
}

}  // namespace velkora
