/*
 * Takes snapshots of /proc and answers questions about them by parent number, name or program
 * file. Each query reads the system afresh, so a result may be outdated as soon as it is returned.
 * Zombies are left out throughout.
 */
#include "tests/support/processes.hpp"

#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace velkora::test {
namespace {

struct Entry {
    long pid = 0;
    long ppid = 0;
    char state = '?';
    std::string name;
};

// /proc/PID/stat: "pid (name) state ppid ..."; the name may hold spaces and parentheses.
bool readStat(const std::filesystem::path& file, Entry& e) {
    std::ifstream in(file);
    std::string line;
    if (!std::getline(in, line)) return false;
    // The first "(" and the last ")" bound the name: "42 (a) b) S 1" gives the name "a) b", then
    // state S and parent 1.
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size()) return false;
    e.pid = std::atol(line.c_str());
    e.name = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    rest >> e.state >> e.ppid;
    return static_cast<bool>(rest);
}

std::vector<Entry> liveProcesses() {
    std::vector<Entry> all;
    std::error_code ec;
    for (const auto& dir : std::filesystem::directory_iterator("/proc", ec)) {
        auto name = dir.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        Entry e;
        // A process may end between the listing and this read; readStat then fails and the entry
        // is skipped.
        if (readStat(dir.path() / "stat", e) && e.state != 'Z') all.push_back(std::move(e));
    }
    return all;
}

}  // namespace

bool processAlive(long pid) {
    Entry e;
    return readStat("/proc/" + std::to_string(pid) + "/stat", e) && e.state != 'Z';
}

std::vector<long> descendantsNamed(long root, std::string_view name) {
    // Holds pointers into all, which must not change while they are in use.
    std::map<long, std::vector<const Entry*>> children;
    auto all = liveProcesses();
    for (const auto& e : all) children[e.ppid].push_back(&e);
    // The walk starts at root but never reports it. It also descends through processes whose names
    // do not match, so a matching grandchild is still found.
    std::vector<long> found, todo{root};
    while (!todo.empty()) {
        long p = todo.back();
        todo.pop_back();
        for (const Entry* c : children[p]) {
            if (c->name.starts_with(name)) found.push_back(c->pid);
            todo.push_back(c->pid);
        }
    }
    return found;
}

std::vector<long> childrenRunning(long parent, const std::filesystem::path& file) {
    std::vector<long> pids;
    for (const auto& e : liveProcesses()) {
        if (e.ppid != parent) continue;
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(e.pid) + "/exe", ec);
        // An unreadable link, as when the process has just ended, counts as no match.
        if (!ec && exe.filename() == file) pids.push_back(e.pid);
    }
    return pids;
}

}  // namespace velkora::test
