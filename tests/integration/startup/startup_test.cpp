// The real program: start-up, single instance, take-over, port busy, ways out.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/integration/harness/program.hpp"
#include "tests/support/http_client.hpp"
#include "velkora/build_settings.hpp"

using namespace velkora;
using namespace velkora::itest;
namespace fs = std::filesystem;

namespace {

const std::string kStamp(settings::buildStamp);

// The log without the window host's report of the missing display: these tests
// run with none, and the program says so before it tries the app-mode browser.
std::string withoutDisplayReport(const std::string& log) {
    std::istringstream in(log);
    std::string out;
    for (std::string line; std::getline(in, line);)
        if (line.find(" webview: нет дисплея") == std::string::npos && line.find(" нет дисплея: ") == std::string::npos)
            out += line + "\n";
    return out;
}

// The log's messages, each line without its time stamp.
std::string messages(const std::string& log) {
    std::istringstream in(log);
    std::string out;
    for (std::string line; std::getline(in, line);) out += (line.size() > 20 ? line.substr(20) : line) + "\n";
    return out;
}

const std::string kTicketPattern = R"(http://127\.0\.0\.1:47321/\?ticket=[0-9a-f]{32})";
const std::regex kTicketURL(kTicketPattern);

// The address of the first app-mode argument ("--app=…"), or "".
std::string appAddress(const std::string& browserArgs) {
    auto first = browserArgs.substr(0, browserArgs.find('\n'));
    return first.starts_with("--app=") ? first.substr(6) : std::string();
}

// The seven app-mode arguments for a data folder, at an address with a ticket.
void expectAppModeArgs(const std::string& args, const fs::path& dataDir) {
    EXPECT_TRUE(std::regex_match(appAddress(args), kTicketURL)) << args;
    EXPECT_EQ(args.substr(std::min(args.size(), args.find('\n') + 1)),
              "--user-data-dir=" + (dataDir / "window").string() + "\n"
              "--window-size=430,880\n--no-first-run\n--no-default-browser-check\n"
              "--disable-features=Translate,msEdgeSidebarV2\n--disable-sync\n");
}

// Every command line and environment in /proc that holds `secret`, as "pid: file".
std::vector<std::string> processesHolding(const std::string& secret) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        for (const char* file : {"cmdline", "environ"})
            if (test::readFile(entry.path() / file).find(secret) != std::string::npos) found.push_back(name + ": " + file);
    }
    return found;
}

// The one-use exchange as the browser makes it: the first answers 303 with the
// key's cookie, which opens the page and the bridge; a second gets the note page.
void expectSignsInOnce(const std::string& address, const std::string& key) {
    ASSERT_TRUE(std::regex_match(address, kTicketURL)) << address;
    const std::string target = address.substr(std::string("http://127.0.0.1:47321").size());
    auto first = test::rawRequest(kPort, "GET", target, {{"Sec-Fetch-Site", "none"}});
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->status, 303);
    EXPECT_EQ(first->header("Location"), "/");
    const std::string cookie = "velkora_key=" + key;
    EXPECT_EQ(first->header("Set-Cookie"), cookie + "; HttpOnly; SameSite=Strict; Path=/");
    auto page = test::rawRequest(kPort, "GET", "/", {{"Cookie", cookie}, {"Sec-Fetch-Site", "same-origin"}});
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("bridge.js"), std::string::npos);
    auto state = test::rawRequest(kPort, "POST", "/bridge/state", {{"Cookie", cookie}}, "[]");
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->status, 200);
    EXPECT_NE(state->body.find("\"state\":\"OFF\""), std::string::npos) << state->body;
    auto again = test::rawRequest(kPort, "GET", target, {{"Sec-Fetch-Site", "none"}});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->status, 403);
    EXPECT_NE(again->body.find("Откройте VELKORA VPN из её окна или значка в трее"), std::string::npos);
    EXPECT_FALSE(again->header("Set-Cookie"));
}

// A stand-in instance of some build on the local port. It keeps its key in the
// data folder under root(), where a program started with that root finds it, as
// a second start of this user finds the first one's. Unproven, it is a program
// that took the port and answers like us without knowing any key.
enum class StandInKind { Ours, NoShow, Unproven, Windowless };
class StandIn {
public:
    explicit StandIn(const std::string& build, StandInKind kind = StandInKind::Ours) {
        std::vector<std::string> argv{VELKORA_STANDIN, "127.0.0.1:" + std::to_string(kPort), build,
                                      (dir_ / "calls").string(), (root_ / "VELKORA VPN").string()};
        if (kind == StandInKind::NoShow) argv.push_back("no-show");
        if (kind == StandInKind::Unproven) argv.push_back("no-proof");
        if (kind == StandInKind::Windowless) argv.push_back("no-window");
        auto p = platform::spawn(argv);
        EXPECT_TRUE(p) << p.error();
        if (p) process_ = std::move(*p);
        EXPECT_TRUE(waitForPort(kPort));
    }
    ~StandIn() {
        if (process_) process_->kill();
        if (process_) process_->wait();
    }
    std::string calls() const { return test::readFile(dir_ / "calls"); }
    int wait() { return process_->wait(); }
    // Options for a program of this user, beside the stand-in.
    Options sameUser() const {
        Options o;
        o.localAppData = root_.path();
        return o;
    }

private:
    test::TempDir dir_{"standin"};
    test::TempDir root_{"standin-root"};
    std::unique_ptr<platform::Process> process_;
};

// A listener that accepts into its backlog and never answers.
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;  // earlier tests' connections may linger in TIME_WAIT
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(kPort);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
    }
    ~SilentListener() { ::close(fd_); }
    // True once a caller's connection waits to be accepted (it never is).
    bool waitForCaller(std::chrono::milliseconds limit) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
    }

private:
    int fd_ = -1;
};

class Startup : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(portAccepts(kPort)) << "port 47321 is taken before the test"; }
    void TearDown() override { EXPECT_TRUE(waitForPortFree(kPort)) << "the port was left taken"; }
};

}  // namespace

TEST_F(Startup, FreshStartServesMakesItsFolderAndOpensTheAppWindow) {
    test::TempDir root("root");
    fs::create_directories(root / "VELKORA VPN");
    std::ofstream(root / "VELKORA VPN" / "velkora.log") << "a line from the last run\n";
    {
        Options o;
        o.localAppData = root;
        auto p = Program::start(o);
        ASSERT_TRUE(p) << p.error();
        ASSERT_TRUE(p->waitServing()) << p->output();
        // No service runs in the test's network: the relay answers 502 and logs why.
        auto r = test::request(kPort, "GET", "/api/app/me");
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->status, 502);
        EXPECT_EQ(r->body, "");
        auto refused = test::request(kPort, "GET", "/api/app/me", {{"Host", "127.0.0.2:47321"}});
        ASSERT_TRUE(refused) << refused.error();
        EXPECT_EQ(refused->status, 403);

        struct stat st {};
        ASSERT_EQ(::stat((root / "VELKORA VPN").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        ASSERT_EQ(::stat((root / "VELKORA VPN" / "velkora.log").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        auto log = withoutDisplayReport(p->log());
        EXPECT_EQ(log.find("a line from the last run"), std::string::npos) << "the log starts empty at every start";
        std::string origin(settings::serviceOrigin);
        EXPECT_EQ(countLines(log, " http: proxy error: dial tcp " + origin.substr(origin.find("://") + 3) + ": "), 1)
            << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        auto until = std::chrono::steady_clock::now() + 5s;
        while (p->browserArgs().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
        expectAppModeArgs(p->browserArgs(), p->dataDir());

        p->signal(SIGTERM);
        EXPECT_EQ(p->waitExit(10s), 0);
    }
}

TEST_F(Startup, InterruptAndTerminateEndWithStatusZero) {
    for (int sig : {SIGINT, SIGTERM}) {
        auto p = Program::start();
        ASSERT_TRUE(p) << p.error();
        ASSERT_TRUE(p->waitServing()) << p->output();
        p->signal(sig);
        EXPECT_EQ(p->waitExit(10s), 0) << "signal " << sig;
        EXPECT_TRUE(waitForPortFree(kPort));
        // The way out and the disconnect it made (nothing was connected).
        auto log = messages(withoutDisplayReport(p->log()));
        EXPECT_EQ(countLines(log, "quit: "), 1) << log;
        EXPECT_NE(("\n" + log).find("\nquit: signal\ndisconnect at exit: was OFF, now OFF\n"), std::string::npos) << log;
    }
}

TEST_F(Startup, ClosingTheAppWindowEndsTheProgram) {
    Options o;
    o.browser = Browser::Close;
    auto p = Program::start(o);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->waitExit(10s), 0);
    expectAppModeArgs(p->browserArgs(), p->dataDir());
    EXPECT_EQ(messages(withoutDisplayReport(p->log())), "quit: window closed\ndisconnect at exit: was OFF, now OFF\n");
}

// Asked for help or the version, or given an option it does not know, the program
// answers and ends: no data folder, log or key, no window, and no call to a running
// instance (whose port it never tries).
TEST_F(Startup, HelpAndVersionAnswerAndStartNothing) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    const Case cases[] = {
        {{"--help"}, 0, "Параметры:\n  --background "},
        {{"-h"}, 0, "Параметры:\n  --background "},
        {{"--version"}, 0, "VELKORA VPN 1.0 (Linux), сборка " + kStamp + "\n"},
        {{"--background", "--version"}, 0, "VELKORA VPN 1.0 (Linux), сборка " + kStamp + "\n"},
        {{"--no-such-option"}, 2, "velkora-vpn: неизвестный параметр «--no-such-option»\nСправка: velkora-vpn --help\n"},
    };
    SilentListener holder;  // what a running instance would be to a start
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        Options o;
        o.args = c.args;
        auto p = Program::start(o);
        ASSERT_TRUE(p) << p.error();
        EXPECT_EQ(p->waitExit(10s), c.status);
        EXPECT_NE(p->output().find(c.says), std::string::npos) << p->output();
        EXPECT_FALSE(fs::exists(p->dataDir())) << "a folder, a log or a key was made";
        EXPECT_EQ(p->browserArgs(), "");
        EXPECT_EQ(p->openedURLs(), "");
    }
    EXPECT_FALSE(holder.waitForCaller(0ms)) << "a start called the port's holder";
}

TEST_F(Startup, WithoutAWindowTheDefaultBrowserGetsTheInterfaceAndServingGoesOn) {
    for (auto browser : {Browser::Missing, Browser::Fail}) {
        Options o;
        o.browser = browser;
        auto p = Program::start(o);
        ASSERT_TRUE(p) << p.error();
        ASSERT_TRUE(p->waitServing()) << p->output();
        auto until = std::chrono::steady_clock::now() + 5s;
        while (p->openedURLs().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
        auto opened = p->openedURLs();
        EXPECT_TRUE(std::regex_match(opened, std::regex(kTicketPattern + "\n"))) << opened;
        EXPECT_EQ(countLines(p->log(), " window: "), 1) << p->log();
        if (browser == Browser::Missing) {
            EXPECT_EQ(countLines(p->log(), " window: Браузер не найден"), 1) << p->log();
        }
        EXPECT_FALSE(p->waitExit(500ms)) << "the fallback keeps running";
        EXPECT_TRUE(test::request(kPort, "GET", "/x"));
        p->signal(SIGINT);
        EXPECT_EQ(p->waitExit(10s), 0);
        EXPECT_TRUE(waitForPortFree(kPort));
    }
}

TEST_F(Startup, NoProcessHoldsTheKeyAndEveryWayOpensWithATicketThatSignsInOnce) {
    for (auto browser : {Browser::Linger, Browser::Missing}) {
        SCOPED_TRACE(browser == Browser::Linger ? "app-mode browser" : "default browser");
        Options o;
        o.browser = browser;
        auto p = Program::start(o);
        ASSERT_TRUE(p) << p.error();
        ASSERT_TRUE(p->waitServing()) << p->output();
        const std::string key = p->key();
        ASSERT_EQ(key.size(), 64u);
        auto recorded = [&] { return browser == Browser::Linger ? p->browserArgs() : p->openedURLs(); };
        auto until = std::chrono::steady_clock::now() + 5s;
        while (recorded().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
        // The fake browser (or the handler) is still running with its arguments.
        EXPECT_EQ(processesHolding(key), std::vector<std::string>{}) << "the key on a command line";
        const std::string address =
            browser == Browser::Linger ? appAddress(recorded()) : recorded().substr(0, recorded().find('\n'));
        ASSERT_FALSE(address.empty()) << recorded();
        EXPECT_FALSE(processesHolding(address.substr(address.find('=') + 1)).empty())
            << "the scan sees the browser's own command line";

        // Without a display the program also says where the interface is, with a
        // ticket of its own; the log names the fact, with neither key nor ticket.
        auto output = p->output();
        const std::string said = "нет дисплея: интерфейс доступен по адресу ";
        auto at = output.find(said);
        ASSERT_NE(at, std::string::npos) << output;
        auto from = at + said.size();
        const std::string printed = output.substr(from, output.find(' ', from) - from);
        EXPECT_NE(printed, address);
        auto log = p->log();
        EXPECT_EQ(countLines(log, said + "http://127.0.0.1:47321/ "), 1) << log;
        EXPECT_EQ(log.find("ticket="), std::string::npos) << log;
        EXPECT_EQ(log.find(key), std::string::npos);
        EXPECT_EQ(output.find(key), std::string::npos);

        expectSignsInOnce(address, key);
        expectSignsInOnce(printed, key);
        p->signal(SIGTERM);
        EXPECT_EQ(p->waitExit(10s), 0);
        EXPECT_TRUE(waitForPortFree(kPort));
    }
}

TEST_F(Startup, SecondStartOfTheSameBuildShowsTheFirstAndLeaves) {
    StandIn first(kStamp);
    auto second = Program::start(first.sameUser());
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->waitExit(10s), 0);
    // The key goes out only once the holder proved it has it.
    EXPECT_EQ(first.calls(), "ready\nbuild\nshow +key\n");
    EXPECT_EQ(second->browserArgs(), "") << "the acknowledged show opens nothing";
    EXPECT_EQ(second->log(), "");
    EXPECT_TRUE(portAccepts(kPort)) << "the first instance keeps serving";
}

TEST_F(Startup, SecondStartOpensAWindowWhenShowGetsNoAnswer) {
    StandIn first(kStamp, StandInKind::NoShow);
    auto second = Program::start(first.sameUser());
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->waitExit(10s), 0);
    EXPECT_EQ(first.calls(), "ready\nbuild\nshow +key\n");
    auto until = std::chrono::steady_clock::now() + 5s;
    while (second->browserArgs().empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    // No ticket could be had from a holder that answered nothing: the bare address,
    // which at least says where the interface is, and never the key.
    auto args = second->browserArgs();
    EXPECT_EQ(appAddress(args), "http://127.0.0.1:47321/") << args;
    EXPECT_EQ(args.find(test::readFile(second->dataDir() / "instance-key")), std::string::npos);
}

TEST_F(Startup, SecondStartOpensTheTicketOfAHolderWithoutAWindow) {
    StandIn first(kStamp, StandInKind::Windowless);
    auto second = Program::start(first.sameUser());
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->waitExit(10s), 0);
    EXPECT_EQ(first.calls(), "ready\nbuild\nshow +key\n");
    auto until = std::chrono::steady_clock::now() + 5s;
    while (second->browserArgs().empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    expectAppModeArgs(second->browserArgs(), second->dataDir());
    EXPECT_EQ(appAddress(second->browserArgs()), "http://127.0.0.1:47321/?ticket=" + std::string(32, '7'));
    EXPECT_NE(second->output().find("интерфейс доступен по адресу http://127.0.0.1:47321/?ticket="), std::string::npos)
        << second->output();
    auto log = second->log();
    EXPECT_EQ(countLines(log, " show: opening the interface at a fresh one-use address"), 1) << log;
    EXPECT_EQ(log.find("ticket="), std::string::npos) << "the log keeps no ticket";
}

TEST_F(Startup, AnotherBuildIsAskedToQuitAndThePortIsClaimedOnARetry) {
    for (std::string other : {std::string("1700000000"), kStamp + "\n", std::string("")}) {
        StandIn old(other);
        auto p = Program::start(old.sameUser());
        ASSERT_TRUE(p) << p.error();
        EXPECT_EQ(old.wait(), 0);
        EXPECT_EQ(old.calls(), "ready\nbuild\nquit +key\n");
        // Ours now: the stand-in is gone, and the program answers on the port.
        ASSERT_TRUE(p->waitServing());
        auto log = withoutDisplayReport(p->log());
        std::string shown = other == kStamp + "\n" ? kStamp + "\\n" : other;
        ASSERT_GT(log.size(), 20u) << log;
        EXPECT_TRUE(std::regex_match(log.substr(0, 20), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"))) << log;
        EXPECT_EQ(log.substr(20), "replacing running build " + shown + " with " + kStamp + "\n");
        auto r = test::request(kPort, "GET", "/api/app/me");
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->status, 502);
        p->signal(SIGTERM);
        EXPECT_EQ(p->waitExit(10s), 0);
        EXPECT_TRUE(waitForPortFree(kPort));
    }
}

TEST_F(Startup, AHolderThatCannotProveTheKeyIsNeitherShownNorAskedToQuit) {
    // It answers "build" with our very stamp (and, next, with another build's), the
    // way a program that took the port after a crash of ours could.
    for (const std::string& build : {kStamp, std::string("1700000000")}) {
        StandIn holder(build, StandInKind::Unproven);
        auto options = holder.sameUser();
        // This user's key of an earlier run is in the data folder: it proves nothing.
        fs::create_directories(options.localAppData / "VELKORA VPN");
        ASSERT_TRUE(test::writeFile(options.localAppData / "VELKORA VPN" / "instance-key", std::string(64, 'c')));
        auto p = Program::start(options);
        ASSERT_TRUE(p) << p.error();
        EXPECT_EQ(p->waitExit(30s), 0);
        EXPECT_EQ(holder.calls(), "ready\nbuild\n") << "no show, no quit, and never the key";
        auto log = p->log();
        EXPECT_EQ(countLines(log, " port held by another program"), 1) << log;
        EXPECT_EQ(countLines(log, " port busy: "), 1) << log;
        EXPECT_EQ(countLines(log, "replacing running build"), 0) << log;
        EXPECT_EQ(p->browserArgs(), "") << "no window on the holder's page";
        EXPECT_EQ(p->openedURLs(), "");
        EXPECT_TRUE(portAccepts(kPort)) << "the holder was left alone";
    }
}

TEST_F(Startup, APortHeldByASilentListenerGivesOnePortBusyLine) {
    SilentListener holder;
    auto started = std::chrono::steady_clock::now();
    auto p = Program::start();
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->waitExit(30s), 0);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 7s) << "a 2 s handshake, then 30 waits of 200 ms";
    auto log = p->log();
    EXPECT_EQ(countLines(log, " port busy: "), 1) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << "one line only";
    EXPECT_NE(log.find("port busy: listen tcp 127.0.0.1:47321: bind: "), std::string::npos) << log;
    EXPECT_EQ(p->browserArgs(), "");
}

TEST_F(Startup, TwoRealInstancesOfOneBuildAndTheBridgeQuit) {
    auto first = Program::start();
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->waitServing()) << first->output();
    auto build = test::request(kPort, "POST", "/bridge/build", {{"Content-Type", "application/json"}}, "[]");
    ASSERT_TRUE(build) << build.error();
    EXPECT_EQ(build->body, kStamp);
    const auto key = first->key();

    // Same build, same data folder: the second start leaves at once with status 0;
    // the first serves on, and its log keeps every line it wrote.
    auto until = std::chrono::steady_clock::now() + 5s;
    while (first->log().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    auto firstLog = first->log();
    ASSERT_NE(firstLog, "") << "the first start reports its missing display";
    Options same;
    same.localAppData = first->localAppData();
    auto second = Program::start(same);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->waitExit(10s), 0);
    EXPECT_FALSE(first->waitExit(300ms));
    EXPECT_TRUE(first->log().starts_with(firstLog)) << first->log();
    // The first shows its interface in the app-mode browser, so it has no window to
    // bring forward: it answers "show" with a fresh ticket, which the second opens.
    auto until2 = std::chrono::steady_clock::now() + 5s;
    while (second->browserArgs().empty() && std::chrono::steady_clock::now() < until2)
        std::this_thread::sleep_for(20ms);
    expectAppModeArgs(second->browserArgs(), second->dataDir());
    EXPECT_NE(appAddress(second->browserArgs()), appAddress(first->browserArgs()));
    expectSignsInOnce(appAddress(second->browserArgs()), key);
    expectSignsInOnce(appAddress(first->browserArgs()), key);
    EXPECT_EQ(first->key(), key) << "a losing start leaves the winner's key alone";

    auto quit = test::request(kPort, "POST", "/bridge/quit", {{"Content-Type", "application/json"}}, "[]");
    ASSERT_TRUE(quit) << quit.error();
    EXPECT_EQ(quit->status, 200);
    EXPECT_EQ(quit->body, "");
    EXPECT_EQ(first->waitExit(10s), 0);
    EXPECT_TRUE(waitForPortFree(kPort));
    auto log = messages(first->log());
    EXPECT_EQ(countLines(log, "quit: "), 1) << log;
    EXPECT_NE(("\n" + log).find("\nquit: bridge quit\ndisconnect at exit: was OFF, now OFF\n"), std::string::npos) << log;
}

TEST_F(Startup, ASignalDuringTheTakeOverEndsWithStatusZeroAndLeavesTheFirstAlone) {
    SilentListener holder;  // the second start waits out its handshake and retries
    auto p = Program::start();
    ASSERT_TRUE(p) << p.error();
    // The program watches signals before it calls the port's holder: once the call has
    // come it is in the take-over, however slowly a loaded machine started it.
    ASSERT_TRUE(holder.waitForCaller(10s));
    std::this_thread::sleep_for(100ms);
    p->signal(SIGINT);
    EXPECT_EQ(p->waitExit(5s), 0);
    EXPECT_EQ(p->log(), "");
}
