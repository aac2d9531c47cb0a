// The real program answers only its own user's page: callers without the run's
// key (another user, or this user's other programs) change nothing, and another
// user's start neither quits nor shows this user's instance.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tests/integration/harness/program.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/http_client.hpp"

using namespace velkora;
using namespace velkora::itest;
namespace fs = std::filesystem;

namespace {

// A command prefix. Changing user needs the tests to run as root, and clearing the supplementary
// groups keeps root's group rights from leaking into the call.
const std::vector<std::string> kNobody{"setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"};

// Runs argv as the unprivileged user "nobody"; its exit status and output.
std::pair<int, std::string> asNobody(std::vector<std::string> argv) {
    // Holds the command's output; it is removed on return, so the text is read into the result
    // first.
    test::TempDir out("nobody-out");
    platform::SpawnOptions so;
    so.outputFile = out / "output";
    argv.insert(argv.begin(), kNobody.begin(), kNobody.end());
    auto p = platform::spawn(argv, so);
    if (!p) return {-1, p.error()};
    // A command that could not start and one still running after 20 s both report -1, which no
    // normal exit status equals.
    auto status = (*p)->waitFor(20s);
    if (!status) (*p)->kill();
    return {status.value_or(-1), test::readFile(out / "output")};
}

// A bridge call by another user of the machine, with curl: "STATUS BODY".
std::string nobodyPosts(const std::string& target, const std::string& body = "[]") {
    // curl writes the status after the body, so a refusal reads "forbidden\n 403". --data-binary
    // makes the call a POST even when the body is empty, so /api/app/me is tried here with POST
    // and by the test's own client with GET.
    return asNobody({"curl", "-s", "--max-time", "10", "-w", " %{http_code}", "-H", "Content-Type: application/json",
                     "--data-binary", body, "http://127.0.0.1:47321" + target})
        .second;
}

// Returns JSON text, not a JSON value: the connect calls below put it as a string inside their
// argument array, so it is encoded twice.
std::string serverList() {
    return nlohmann::json::array({{{"id", "s1"}, {"name", "x"}, {"outbound", {{"protocol", "freedom"}}}}}).dump();
}

class Access : public ::testing::Test {
protected:
    // A fatal failure here skips the test body, so no test talks to a leftover instance on the
    // fixed port.
    void SetUp() override { ASSERT_FALSE(portAccepts(kPort)) << "port 47321 is taken before the test"; }
    // Runs after the test body's locals are destroyed, so programs still held there have already
    // been killed. The wait allows the port a moment to close.
    void TearDown() override { EXPECT_TRUE(waitForPortFree(kPort)) << "the port was left taken"; }
};

TEST_F(Access, CallersWithoutTheKeyAreRefusedAndChangeNothing) {
    auto p = Program::start();
    ASSERT_TRUE(p) << p.error();
    ASSERT_TRUE(p->waitServing()) << p->output();
    const std::string key = p->key();
    ASSERT_EQ(key.size(), 64u);
    struct stat st {};
    ASSERT_EQ(::stat((p->dataDir() / "instance-key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(p->output().find(key), std::string::npos);

    const std::string connectArgs = nlohmann::json::array({serverList(), "s1", "Тест", ""}).dump();
    struct Call {
        const char* target;
        std::string body;
    };
    const Call calls[] = {
        {"/bridge/paste", "[]"},     {"/bridge/state", "[]"},
        {"/bridge/connectEx", connectArgs}, {"/bridge/connect", connectArgs},
        {"/bridge/disconnect", "[]"}, {"/bridge/copy", "[\"x\"]"},
        {"/bridge/openUrl", "[\"https://example.test/\"]"}, {"/bridge/show", "[]"},
        {"/bridge/quit", "[]"},      {"/api/app/me", ""},
    };
    const std::vector<std::vector<http::Header>> strangers = {
        {},
        {{"X-Velkora-Key", std::string(64, '0')}},
        {{"Cookie", "velkora_key=" + std::string(64, '0')}},
        {{"X-Velkora-Key", key.substr(0, 63)}},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call.target);
        for (const auto& headers : strangers) {
            auto r = test::rawRequest(kPort, call.body.empty() ? "GET" : "POST", call.target, headers, call.body);
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->status, 403);
            EXPECT_EQ(r->body, "forbidden\n");
        }
        // Another user of the machine is not even read: closed, no byte of reply.
        EXPECT_EQ(nobodyPosts(call.target, call.body), " 000");
    }
    auto readKey = asNobody({"cat", (p->dataDir() / "instance-key").string()});
    EXPECT_NE(readKey.first, 0) << "another user reads the key file";
    EXPECT_EQ(readKey.second.find(key), std::string::npos);

    // Nothing happened: still running, still off, nothing opened, nothing logged.
    EXPECT_FALSE(p->waitExit(300ms)) << "a refused quit ended the program";
    auto state = test::request(kPort, "POST", "/bridge/state", {}, "[]");
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->status, 200);
    EXPECT_EQ(nlohmann::json::parse(state->body, nullptr, false).value("state", ""), "OFF");
    EXPECT_EQ(p->openedURLs(), "");
    EXPECT_EQ(countLines(p->log(), "requested"), 0) << p->log();

    // The key itself in the address opens nothing: no cookie.
    auto byKey = test::rawRequest(kPort, "GET", "/?key=" + key, {{"Sec-Fetch-Site", "none"}});
    ASSERT_TRUE(byKey) << byKey.error();
    EXPECT_EQ(byKey->status, 403);
    EXPECT_FALSE(byKey->header("Set-Cookie"));
    // The page's own way: the ticket its window was opened with gives the cookie,
    // which opens everything.
    auto args = p->browserArgs();
    const std::string app = "--app=http://127.0.0.1:47321";
    ASSERT_TRUE(args.starts_with(app)) << args;
    auto landing = test::rawRequest(kPort, "GET", args.substr(app.size(), args.find('\n') - app.size()),
                                    {{"Sec-Fetch-Site", "none"}});
    ASSERT_TRUE(landing) << landing.error();
    EXPECT_EQ(landing->status, 303);
    const std::string cookie = "velkora_key=" + key;
    EXPECT_EQ(landing->header("Set-Cookie"), cookie + "; HttpOnly; SameSite=Strict; Path=/");
    auto page = test::rawRequest(kPort, "GET", "/", {{"Cookie", cookie}, {"Sec-Fetch-Site", "same-origin"}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    auto version = test::rawRequest(kPort, "POST", "/bridge/version", {{"Cookie", cookie}}, "[]");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->body, "1.0 (Linux)");
    auto me = test::rawRequest(kPort, "GET", "/api/app/me", {{"Cookie", cookie}});
    ASSERT_TRUE(me);
    EXPECT_EQ(me->status, 502) << "through to the relay (no service runs here)";

    auto quit = test::request(kPort, "POST", "/bridge/quit", {}, "[]");
    ASSERT_TRUE(quit);
    EXPECT_EQ(quit->status, 200);
    EXPECT_EQ(p->waitExit(10s), 0);
}

// Another user's connections are closed before a byte is read, even with the key in
// hand (a copy of the key file, as if it had leaked), and they take no seat: this
// user's 64 idle connections all survive 64 of theirs.
TEST_F(Access, AnotherUsersConnectionsAreClosedUnreadAndTakeNoSeat) {
    auto p = Program::start();
    ASSERT_TRUE(p) << p.error();
    ASSERT_TRUE(p->waitServing()) << p->output();
    const std::string key = p->key();
    test::TempDir leaked("leaked-key");
    ASSERT_EQ(::chmod(leaked.path().c_str(), 0755), 0);
    ASSERT_TRUE(test::writeFile(leaked / "key", key));
    ASSERT_EQ(::chmod((leaked / "key").c_str(), 0644), 0);

    // Our own page's connections, kept alive and idle: all 64 seats taken.
    std::vector<test::Connection> mine;
    const auto versionCall = test::requestBytes("POST", "/bridge/version", {{"X-Velkora-Key", key}}, "[]");
    for (int i = 0; i < 64; ++i) {
        auto c = test::Connection::open(kPort);
        ASSERT_TRUE(c) << c.error();
        ASSERT_TRUE(c->send(versionCall));
        auto r = c->readReply();
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(r->status, 200);
        ASSERT_TRUE(r->keepAlive);
        mine.push_back(std::move(*c));
    }

    // The one-use ticket the (stand-in) app-mode window was opened with.
    const std::string app = "--app=http://127.0.0.1:47321";
    ASSERT_TRUE(test::eventually([&] { return p->browserArgs().starts_with(app); }, 10s)) << p->browserArgs();
    const auto args = p->browserArgs();
    const std::string ticketTarget = args.substr(app.size(), args.find('\n') - app.size());
    ASSERT_TRUE(ticketTarget.starts_with("/?ticket=")) << args;

    // With the key as header, as cookie, and on the landing address; and the ticket.
    const std::string k = "$(cat " + (leaked / "key").string() + ")";
    auto curl = [&](const std::string& args) {
        return asNobody({"bash", "-c", "curl -s --max-time 10 -w ' %{http_code}' " + args + "; echo \" exit $?\""});
    };
    for (const auto& args : {"-H \"X-Velkora-Key: " + k + "\" -d [] http://127.0.0.1:47321/bridge/quit",
                             "-H \"Cookie: velkora_key=" + k + "\" -d [] http://127.0.0.1:47321/bridge/state",
                             "\"http://127.0.0.1:47321/?key=" + k + "\"",
                             "\"http://127.0.0.1:47321" + ticketTarget + "\""}) {
        SCOPED_TRACE(args);
        auto [status, out] = curl(args);
        EXPECT_EQ(status, 0);
        // An empty reply (52), or a reset as the request went unread (56).
        EXPECT_TRUE(out == " 000 exit 52\n" || out == " 000 exit 56\n") << out;
    }

    // 64 connections at once, each with a keyed request, each read until it ends:
    // "ended" counts those the server closed within 5 s, "bytes" all that came back.
    const std::string flood = R"(trap '' PIPE; key=$(cat "$1"); fds=()
for i in $(seq 64); do exec {fd}<>/dev/tcp/127.0.0.1/47321 || exit 9; fds+=("$fd"); done
for fd in "${fds[@]}"; do
  printf 'POST /bridge/version HTTP/1.1\r\nHost: 127.0.0.1:47321\r\nX-Velkora-Key: %s\r\nContent-Length: 2\r\n\r\n[]' "$key" >&"$fd" 2>&-
done
ended=0 bytes=0
for fd in "${fds[@]}"; do
  n=$(timeout 5 cat <&"$fd" 2>&- | wc -c); rc=${PIPESTATUS[0]}
  bytes=$((bytes + n)); [ "$rc" != 124 ] && ended=$((ended + 1))
done
echo "ended $ended bytes $bytes")";
    auto [floodStatus, floodOut] = asNobody({"bash", "-c", flood, "flood", (leaked / "key").string()});
    EXPECT_EQ(floodStatus, 0) << floodOut;
    EXPECT_EQ(floodOut, "ended 64 bytes 0\n");

    // Every one of ours kept its seat and is served on it, and a new one is served too.
    int served = 0;
    for (auto& c : mine) {
        if (!c.send(versionCall)) continue;
        auto r = c.readReply();
        if (r && r->status == 200 && r->body == "1.0 (Linux)") ++served;
    }
    EXPECT_EQ(served, 64) << "another user's connections took seats of ours";
    mine.pop_back();  // a seat for the exchange below
    // The ticket another user sent was never read, so it is still good for us.
    auto landing = test::rawRequest(kPort, "GET", ticketTarget, {{"Sec-Fetch-Site", "none"}});
    ASSERT_TRUE(landing) << landing.error();
    EXPECT_EQ(landing->status, 303);
    EXPECT_EQ(landing->header("Set-Cookie"), "velkora_key=" + key + "; HttpOnly; SameSite=Strict; Path=/");
    auto fresh = test::request(kPort, "POST", "/bridge/state", {}, "[]");
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ(fresh->status, 200);
    EXPECT_FALSE(p->waitExit(100ms)) << "another user's keyed quit ended the program";
    EXPECT_EQ(countLines(p->log(), "requested"), 0) << p->log();
    mine.clear();
    p->signal(SIGTERM);
    EXPECT_EQ(p->waitExit(10s), 0);
}

TEST_F(Access, AnotherUsersStartNeitherQuitsNorShowsThisUsersInstance) {
    auto mine = Program::start();
    ASSERT_TRUE(mine) << mine.error();
    ASSERT_TRUE(mine->waitServing()) << mine->output();

    // The other user's own data folder, with a key of its own from an earlier run.
    test::TempDir home("other-user");
    ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
    const fs::path otherRoot = home / "LocalAppData";
    fs::create_directories(otherRoot / "VELKORA VPN");
    ASSERT_TRUE(test::writeFile(otherRoot / "VELKORA VPN" / "instance-key", std::string(64, 'd')));
    for (const auto& entry : {otherRoot, otherRoot / "VELKORA VPN", otherRoot / "VELKORA VPN" / "instance-key"})
        ASSERT_EQ(::chown(entry.c_str(), 65534, 65534), 0);
    Options o;
    o.localAppData = otherRoot;
    o.runAs = kNobody;
    auto theirs = Program::start(o);
    ASSERT_TRUE(theirs) << theirs.error();
    EXPECT_EQ(theirs->waitExit(30s), 0);
    auto log = theirs->log();
    // Its take-over question is not even read: no answer, so it waits for the port.
    EXPECT_EQ(countLines(log, " port held by another program"), 0) << log << theirs->output();
    EXPECT_EQ(countLines(log, " port busy: "), 1) << log;
    EXPECT_EQ(theirs->browserArgs(), "");

    test::useKeyFile(mine->dataDir() / "instance-key");
    EXPECT_FALSE(mine->waitExit(300ms)) << "this user's instance was made to quit";
    auto version = test::request(kPort, "POST", "/bridge/version", {}, "[]");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->status, 200);
    EXPECT_EQ(mine->log().find("replacing running build"), std::string::npos);
    mine->signal(SIGTERM);
    EXPECT_EQ(mine->waitExit(10s), 0);
}

}  // namespace
