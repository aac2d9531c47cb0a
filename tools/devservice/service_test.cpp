/*
 * Tests the development service in process, by handing requests straight to its handle method and
 * checking the status, headers and JSON or HTML that come back. The fixture owns one service and a
 * clock in milliseconds that the service reads through a callback, so a test moves time forward by
 * adding to the clock instead of sleeping. Calls to the app API go through one helper that adds
 * the device and token headers, while the bot, mailbox and payment pages are driven with plain
 * form posts. A typical test starts something through the API, plays the outside world on a
 * "/dev/" page, then asks the API for the result. The server list loader is tested apart, with
 * temporary files.
 */
#include "tools/devservice/service.hpp"

#include <cstdio>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

namespace velkora::devservice {
namespace {

using nlohmann::json;

// The body is a discarded JSON value when the answer isn't JSON, as with the HTML pages. Tests of
// such answers look at the raw text and the content type instead.
struct Reply {
    int status = 0;
    json body;
    std::string raw;
    std::string type;
};

// GoogleTest builds a new fixture for each test, so accounts, orders, mails and the clock don't
// carry over from one test to the next.
class DevServiceTest : public ::testing::Test {
protected:
    // Milliseconds, a whole number of seconds, so clock / 1000 is exactly 1800000000. It must stay
    // declared before the service: members are initialised in declaration order, and the service
    // is handed a callback that reads this one.
    std::int64_t clock = 1'800'000'000'000;
    // Service holds a mutex and so can't be copied or moved. The lambda runs at once and yields
    // the Settings from which the member is built in place. It captures this, which ties the
    // service to the fixture's lifetime.
    Service svc{[this] {
        Settings s;
        s.promoCode = "START";
        s.demoPassword = "4321";
        // The outermost braces are the argument list of json::array and the next pair is its
        // single element, an object. Dropping a level would change the shape of the list.
        s.servers = json::array({{{"id", "a"}, {"name", "A"}, {"kind", "tcp"}, {"outbound", json::object()}}});
        s.nowMs = [this] { return clock; };
        return s;
    }()};

    // Parsing is told not to throw, so an HTML or plain text answer gives a discarded body rather
    // than ending the test with an exception.
    Reply call(const std::string& method, const std::string& target, const std::string& body = "",
               std::vector<std::pair<std::string, std::string>> headers = {}) {
        Request r{method, target, std::move(headers), body};
        auto out = svc.handle(r);
        return {out.status, json::parse(out.body, nullptr, false), out.body, out.contentType};
    }
    // Sends an API call as a signed-in or anonymous device. An empty token leaves the
    // Authorization header out altogether, and an empty POST body becomes "{}", so a test that
    // needs a truly empty body has to use call instead.
    Reply api(const std::string& method, const std::string& path, const std::string& token = "",
              const std::string& body = "", const std::string& hwid = "dev-1") {
        std::vector<std::pair<std::string, std::string>> h{{"x-hwid", hwid}, {"X-Device-Model", "Test PC"}};
        if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
        return call(method, "/api/app" + path, method == "POST" && body.empty() ? "{}" : body, h);
    }
    // Tests that need a second account pass a different device id. The check is an EXPECT because
    // ASSERT macros return without a value and so can't be used in a function that returns a
    // string.
    std::string registerToken(const std::string& hwid = "dev-1") {
        auto r = api("POST", "/register", "", "{}", hwid);
        EXPECT_EQ(r.status, 200) << r.raw;
        return r.body.value("token", "");
    }
    // Plays the bot: confirms a pending sign-in as the given Telegram user.
    int confirm(const std::string& nonce, const std::string& user, const std::string& extra = "") {
        // Values are pasted into the form body unencoded, and extra has to begin with "&", as in
        // "&days=30".
        return call("POST", "/dev/telegram", "nonce=" + nonce + "&user=" + user + extra).status;
    }
    json accounts() { return call("GET", "/dev/accounts").body["accounts"]; }
    // Relies on the demo account being the first one listed. In the same way, the code sign-in
    // test takes the last entry for the account it has just registered.
    json demo() { return accounts()[0]; }
    // Returns the first run of six digits in the first mail listed for the address, or an empty
    // string when there is no mail. The listing must put the newest mail first for a repeated
    // request to yield its new code.
    std::string lastMailCode(const std::string& to) {
        auto mails = call("GET", "/dev/mail?format=json&to=" + to).body["mails"];
        if (mails.empty()) return {};
        std::smatch m;
        // The match keeps iterators into the searched string, so the text needs a named copy that
        // outlives it.
        std::string text = mails[0]["text"];
        return std::regex_search(text, m, std::regex("[0-9]{6}")) ? m.str() : "";
    }
};

TEST_F(DevServiceTest, MalformedRequestsGet400WithAnErrorText) {
    // The rows use call rather than api, since api would turn the empty registration body into
    // "{}" and hide that case. An unknown path is expected to give 404, and a known path with the
    // wrong method 405.
    struct Case {
        std::string method, target, body;
        int status;
    } cases[] = {
        {"POST", "/api/app/register", "not json", 400},
        {"POST", "/api/app/register", "[1,2]", 400},
        {"POST", "/api/app/register", "", 400},
        {"POST", "/api/app/login/code", R"({"code": 5})", 400},
        {"POST", "/api/app/email/login/start", R"({"email": ["a"]})", 400},
        {"POST", "/api/app/email/login/start", R"({"email": "no-at-sign.ru"})", 400},
        {"POST", "/api/app/email/login/confirm", R"({"email": "a@b.ru", "code": "12345"})", 400},
        {"GET", "/api/app/login/poll", "", 400},
        {"GET", "/api/app/nothing", "", 404},
        {"POST", "/api/app/me", "{}", 405},
        {"GET", "bad target", "", 400},
        {"GET", "/api/app/dev/fail?status=abc", "", 400},
        {"POST", "/dev/telegram", "nonce=%zz", 400},
    };
    for (const auto& c : cases) {
        auto r = call(c.method, c.target, c.body, {{"x-hwid", "h"}});
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body;
        // Bot page failures are left out because the JSON error shape is only required of the API
        // and of an unparsable target. The is_object test must come first, as indexing a discarded
        // value by key throws.
        if (c.target.starts_with("/api") || c.target == "bad target") {
            EXPECT_TRUE(r.body.is_object() && r.body["error"].is_string() && !r.body["error"].get<std::string>().empty())
                << c.target << ": " << r.raw;
        }
    }
}

TEST_F(DevServiceTest, AccountEndpointsAnswer401WithoutAValidToken) {
    // Several of these calls lack fields they need, such as the address for "/email/link/start".
    // Expecting 401 and not 400 fixes the order: the token is checked before the parameters.
    const char* calls[][2] = {{"GET", "/me"},          {"GET", "/email"},        {"POST", "/email/link/start"},
                              {"POST", "/email/link/confirm"}, {"POST", "/logout"}, {"POST", "/trial"},
                              {"GET", "/promo?code=START"},    {"POST", "/pay"},    {"GET", "/pay/status?order_id=1"},
                              {"GET", "/account"},     {"POST", "/devices/delete"}, {"GET", "/config"}};
    for (const auto& c : calls) {
        EXPECT_EQ(api(c[0], c[1]).status, 401) << c[1];
        EXPECT_EQ(api(c[0], c[1], "not-a-token").status, 401) << c[1];
    }
    // A revoked token is refused too.
    auto token = registerToken();
    EXPECT_EQ(api("GET", "/me", token).status, 200);
    EXPECT_EQ(api("POST", "/logout", token).status, 200);
    EXPECT_EQ(api("GET", "/me", token).status, 401);
}

// The nonce from login/start ties the three steps together: the app polls with it, the bot page
// confirms it, and the next poll trades it for a token.
TEST_F(DevServiceTest, TelegramSignInIsPendingUntilTheBotConfirmsAndThenUsedUp) {
    auto start = api("POST", "/login/start");
    ASSERT_EQ(start.status, 200);
    std::string nonce = start.body["nonce"];
    EXPECT_EQ(start.body["url"], "http://127.0.0.1:47400/dev/telegram?nonce=" + nonce);

    auto pending = api("GET", "/login/poll?nonce=" + nonce);
    EXPECT_EQ(pending.status, 200);
    // Waiting isn't an error: the poll answers 200, and the missing token is what tells the app to
    // keep polling.
    EXPECT_FALSE(pending.body.contains("token"));
    EXPECT_EQ(call("GET", "/dev/telegram?nonce=" + nonce).status, 200);

    // A refused user name must not use up the nonce, since the next line confirms the same one.
    EXPECT_EQ(confirm(nonce, "bad name!"), 400);
    EXPECT_EQ(confirm(nonce, "new_user"), 200);
    auto done = api("GET", "/login/poll?nonce=" + nonce);
    ASSERT_EQ(done.status, 200);
    std::string token = done.body["token"];
    auto me = api("GET", "/me", token).body;
    EXPECT_EQ(me["username"], "new_user");
    EXPECT_EQ(me["has_sub"], false);
    EXPECT_EQ(me["app_account"], false);
    EXPECT_EQ(me["trial_available"], true);

    // The token is given out once. A used nonce, an unknown one and an expired one all answer 410.
    EXPECT_EQ(api("GET", "/login/poll?nonce=" + nonce).status, 410);
    EXPECT_EQ(api("GET", "/login/poll?nonce=unknown").status, 410);

    // Ten minutes without confirmation: the request is gone.
    std::string late = api("POST", "/login/start").body["nonce"];
    // One millisecond past the limit of 600000 ms. Expiry has to stop both sides, the app's poll
    // and the bot's confirmation.
    clock += 10 * 60 * 1000 + 1;
    auto expired = api("GET", "/login/poll?nonce=" + late);
    EXPECT_EQ(expired.status, 410);
    EXPECT_FALSE(expired.body.value("error", "").empty());
    EXPECT_EQ(confirm(late, "someone"), 410);
}

// The fixture sets the demo password to "4321" in place of the default, so passing also shows that
// the setting is used. Polling carries the password in a header, while code sign-in carries it in
// the JSON body.
TEST_F(DevServiceTest, OwnerPasswordGuardsTelegramAndCodeSignIn) {
    std::string nonce = api("POST", "/login/start").body["nonce"];
    ASSERT_EQ(confirm(nonce, "demo"), 200);
    auto poll = [&](const std::string& pw) {
        std::vector<std::pair<std::string, std::string>> h{{"x-hwid", "h"}};
        if (!pw.empty()) h.emplace_back("x-owner-password", pw);
        return call("GET", "/api/app/login/poll?nonce=" + nonce, "", h);
    };
    // A missing and a wrong password both answer 403 with needPassword. Neither may use up the
    // confirmed nonce, because the right password has to succeed with it afterwards.
    for (std::string pw : {"", "wrong"}) {
        auto r = poll(pw);
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.body["needPassword"], true);
        EXPECT_FALSE(r.body.value("error", "").empty());
    }
    EXPECT_EQ(poll("wrong").body["error"], "Неверный пароль");
    EXPECT_TRUE(poll("4321").body.contains("token"));

    std::string code = demo()["code"];
    auto bare = api("POST", "/login/code", "", json{{"code", code}}.dump());
    EXPECT_EQ(bare.status, 403);
    EXPECT_EQ(bare.body["needPassword"], true);
    EXPECT_EQ(api("POST", "/login/code", "", json{{"code", code}, {"password", "0000"}}.dump()).body["error"],
              "Неверный пароль");
    EXPECT_TRUE(api("POST", "/login/code", "", json{{"code", code}, {"password", "4321"}}.dump()).body.contains("token"));
}

TEST_F(DevServiceTest, CodeSignInTakesCodesInCapitalsAndLinksAsIssued) {
    auto token = registerToken();
    auto me = api("GET", "/me", token).body;
    std::string code = me["code"];
    EXPECT_TRUE(std::regex_match(code, std::regex("VL-[A-Z0-9]{6}"))) << code;
    std::string link = accounts().back()["sub_url"];
    std::string lowerCode = code;
    for (auto& ch : lowerCode) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string shouted = link;
    shouted.replace(0, 4, "HTTP");
    std::string upperLink = link;
    // Capitals throughout also change the path, which is matched with its case, so this link is
    // expected to be unknown.
    for (auto& ch : upperLink) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

    // Spaces around a code are tolerated but its case is not: "VL-" codes in small letters give
    // 404, unlike promo codes. Empty input is a 400, told apart from a code that doesn't exist.
    struct Case {
        std::string code;
        int status;
    } cases[] = {{code, 200}, {"  " + code + " ", 200}, {lowerCode, 404}, {link, 200},
                 {shouted, 200}, {upperLink, 404}, {"", 400}, {"VL-NOPE00", 404}};
    for (const auto& c : cases) {
        auto r = api("POST", "/login/code", "", json{{"code", c.code}}.dump());
        EXPECT_EQ(r.status, c.status) << c.code;
        if (c.status == 200) {
            // A 200 alone could belong to another account, so the new token is used to read the
            // code back.
            EXPECT_EQ(api("GET", "/me", r.body.value("token", "")).body["code"], code);
        } else {
            EXPECT_FALSE(r.body.value("error", "").empty());
        }
    }
}

TEST_F(DevServiceTest, EmailSignInSendsACodeOnlyToALinkedAddress) {
    auto unknown = api("POST", "/email/login/start", "", R"({"email": "nobody@example.com"})");
    // An unlinked address gets the same status as a linked one, and only the mailbox shows that
    // nothing was sent.
    EXPECT_EQ(unknown.status, 200);
    EXPECT_EQ(lastMailCode("nobody@example.com"), "");

    EXPECT_EQ(api("POST", "/email/login/start", "", R"({"email": " Demo@Example.com "})").status, 200);
    auto code = lastMailCode("demo@example.com");
    ASSERT_EQ(code.size(), 6u);
    // Picks a guess that is sure to differ, even if the code drawn happens to be "000000". The
    // single wrong guess that follows must leave the real code usable.
    std::string wrong = code == "000000" ? "111111" : "000000";
    auto bad = api("POST", "/email/login/confirm", "", json{{"email", "demo@example.com"}, {"code", wrong}}.dump());
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body["error"], "Неверный код");
    auto ok = api("POST", "/email/login/confirm", "", json{{"email", "demo@example.com"}, {"code", code}}.dump());
    ASSERT_EQ(ok.status, 200);
    EXPECT_EQ(api("GET", "/me", ok.body["token"]).body["username"], "demo");
    // A code works once.
    EXPECT_EQ(api("POST", "/email/login/confirm", "", json{{"email", "demo@example.com"}, {"code", code}}.dump()).status, 400);

    // Five wrong guesses burn the code.
    api("POST", "/email/login/start", "", R"({"email": "demo@example.com"})");
    code = lastMailCode("demo@example.com");
    wrong = code == "000000" ? "111111" : "000000";
    // After five wrong guesses the sixth attempt carries the right code and must still be refused.
    for (int i = 0; i < 5; ++i)
        api("POST", "/email/login/confirm", "", json{{"email", "demo@example.com"}, {"code", wrong}}.dump());
    EXPECT_EQ(api("POST", "/email/login/confirm", "", json{{"email", "demo@example.com"}, {"code", code}}.dump()).status, 400);
}

TEST_F(DevServiceTest, LinkingAnAddressShowsItMaskedAndKeepsItToOneAccount) {
    auto token = registerToken();
    EXPECT_EQ(api("GET", "/email", token).body["email"], "");
    auto start = api("POST", "/email/link/start", token, R"({"email": "Ivan@Mail.ru"})");
    ASSERT_EQ(start.status, 200);
    EXPECT_EQ(start.body["sentTo"], "i***@mail.ru");
    auto code = lastMailCode("ivan@mail.ru");
    auto done = api("POST", "/email/link/confirm", token, json{{"email", "ivan@mail.ru"}, {"code", code}}.dump());
    ASSERT_EQ(done.status, 200) << done.raw;
    EXPECT_EQ(done.body["email"], "i***@mail.ru");
    EXPECT_EQ(api("GET", "/email", token).body["email"], "i***@mail.ru");

    auto other = registerToken("dev-2");
    EXPECT_EQ(api("POST", "/email/link/start", other, R"({"email": "ivan@mail.ru"})").status, 409);
    // Another account's link code is no use to this one.
    api("POST", "/email/link/start", token, R"({"email": "shared@mail.ru"})");
    auto foreign = lastMailCode("shared@mail.ru");
    // The address and code are both right here. The refusal rests on the code being bound to the
    // account that asked for it.
    EXPECT_EQ(api("POST", "/email/link/confirm", other, json{{"email", "shared@mail.ru"}, {"code", foreign}}.dump()).status, 400);
}

TEST_F(DevServiceTest, TrialOncePerAccountAndDeviceAndRegistrationAsksForTheCodeAfterwards) {
    auto token = registerToken("dev-1");
    auto me = api("GET", "/me", token).body;
    EXPECT_EQ(me["app_account"], true);
    EXPECT_EQ(me["trial_available"], true);
    EXPECT_EQ(me["active"], false);

    ASSERT_EQ(api("POST", "/trial", token).status, 200);
    me = api("GET", "/me", token).body;
    EXPECT_EQ(me["active"], true);
    EXPECT_EQ(me["has_sub"], true);
    EXPECT_EQ(me["trial_available"], false);
    // Expiry is in seconds while the clock is in milliseconds: 1800000000 + 86400 = 1800086400.
    EXPECT_EQ(me["expire_at"], clock / 1000 + 24 * 3600);
    EXPECT_EQ(api("POST", "/trial", token).status, 409);

    auto again = api("POST", "/register", "", "{}", "dev-1");
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body["needCode"], true);

    // A Telegram account on the same device cannot take a second trial either.
    std::string nonce = api("POST", "/login/start").body["nonce"];
    confirm(nonce, "second_user");
    std::string tg = api("GET", "/login/poll?nonce=" + nonce).body["token"];
    EXPECT_EQ(api("GET", "/me", tg, "", "dev-1").body["trial_available"], false);
    EXPECT_EQ(api("POST", "/trial", tg, "", "dev-1").status, 409);
    // The same account succeeds from an unused device, so the two refusals above came from the
    // device and did not spend the account's own trial.
    EXPECT_EQ(api("POST", "/trial", tg, "", "dev-9").status, 200);

    // Goes a full second past the end, because expiry is kept in whole seconds.
    clock += 24 * 3600 * 1000LL + 1000;
    me = api("GET", "/me", token).body;
    EXPECT_EQ(me["active"], false);
    // has_sub records that there was a subscription and stays true after it runs out, while active
    // turns false and the configuration answers 402.
    EXPECT_EQ(me["has_sub"], true);
    EXPECT_EQ(api("GET", "/config", token).status, 402);
}

TEST_F(DevServiceTest, PromoCodeIsTakenInAnyCaseAndQueryValuesArriveDecoded) {
    auto token = registerToken();
    auto ok = api("GET", "/promo?code=start", token);
    ASSERT_EQ(ok.status, 200);
    // The promo price of 150 replaces the plan's usual 200. The extra parentheses are needed
    // because the preprocessor would split the macro argument at commas inside braces.
    EXPECT_EQ(ok.body, (json{{"plan", "1m"}, {"price", 150}, {"code", "START"}, {"label", "Первый месяц"}}));
    // The refusal names the code as it arrived: spaces, "+", "&" and Cyrillic survive the trip.
    auto bad = api("GET", "/promo?code=a%20b%2Bc%26%D0%B4", token);
    EXPECT_EQ(bad.status, 404);
    EXPECT_EQ(bad.body["error"], "Промокод «a b+c&д» не найден");
    // A code of one space counts as missing, giving 400 rather than 404.
    EXPECT_EQ(api("GET", "/promo?code=%20", token).status, 400);
}

TEST_F(DevServiceTest, OrdersArePaidOrCancelledOnThePaymentPageAndListedInTheHistory) {
    auto token = registerToken();
    EXPECT_EQ(api("POST", "/pay", token, R"({"plan": "7y"})").status, 400);
    // The promo code belongs to the "1m" plan, so using it with "3m" refuses the order instead of
    // charging the full price.
    EXPECT_EQ(api("POST", "/pay", token, R"({"plan": "3m", "promo": "START"})").status, 400);
    auto order = api("POST", "/pay", token, R"({"plan": "1m", "promo": "start"})");
    ASSERT_EQ(order.status, 200);
    std::string id = order.body["order_id"];
    EXPECT_EQ(order.body["pay_url"], "http://127.0.0.1:47400/dev/pay?order=" + id);
    EXPECT_EQ(api("GET", "/pay/status?order_id=" + id, token).body["status"], "pending");
    // Another account's order answers 404, just as an unknown one would.
    EXPECT_EQ(api("GET", "/pay/status?order_id=" + id, registerToken("dev-2")).status, 404);

    auto payPage = call("GET", "/dev/pay?order=" + id);
    EXPECT_NE(payPage.raw.find("150 ₽"), std::string::npos);
    EXPECT_EQ(call("POST", "/dev/pay", "order=" + id + "&action=pay").status, 200);
    // A paid order is final: cancelling it afterwards is a conflict and must leave the status
    // "paid".
    EXPECT_EQ(call("POST", "/dev/pay", "order=" + id + "&action=cancel").status, 409);
    EXPECT_EQ(api("GET", "/pay/status?order_id=" + id, token).body["status"], "paid");
    auto me = api("GET", "/me", token).body;
    EXPECT_EQ(me["active"], true);
    // 30 days are 2592000 seconds, so the expected end is 1802592000.
    EXPECT_EQ(me["expire_at"], clock / 1000 + 30 * 86400);

    std::string second = api("POST", "/pay", token, R"({"plan": "12m"})").body["order_id"];
    call("POST", "/dev/pay", "order=" + second + "&action=cancel");
    EXPECT_EQ(api("GET", "/pay/status?order_id=" + second, token).body["status"], "canceled");
    std::string third = api("POST", "/pay", token, R"({"plan": "3m"})").body["order_id"];
    // One millisecond beyond the half hour a pending order lasts. The third order is left
    // untouched so that it expires.
    clock += 30 * 60 * 1000 + 1;
    EXPECT_EQ(api("GET", "/pay/status?order_id=" + third, token).body["status"], "expired");

    auto acc = api("GET", "/account", token).body;
    // Three orders were made but two are listed: the expired one leaves no entry. The newest comes
    // first, so the cancelled order precedes the paid one.
    ASSERT_EQ(acc["payments"].size(), 2u);
    EXPECT_EQ(acc["payments"][0]["status"], "canceled");
    // The clock has moved 1800001 ms since the payment, and taking that off again gives the
    // payment time, 1800000000 seconds.
    EXPECT_EQ(acc["payments"][1], (json{{"status", "paid"}, {"plan", "1m"}, {"amount", 150}, {"paid_at", (clock - 30 * 60 * 1000 - 1) / 1000}}));
    EXPECT_EQ(acc["plans"].size(), 4u);
    EXPECT_EQ(acc["code"], me["code"]);
}

TEST_F(DevServiceTest, ConfigNeedsASubscriptionAndAdmitsTwoDevices) {
    std::string nonce = api("POST", "/login/start").body["nonce"];
    // The extra form field makes the bot page grant a 30-day subscription along with the
    // confirmation.
    confirm(nonce, "subscriber", "&days=30");
    std::string token = api("GET", "/login/poll?nonce=" + nonce).body["token"];

    auto first = api("GET", "/config", token, "", "hw-a");
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.body["servers"][0]["id"], "a");
    EXPECT_EQ(api("GET", "/config", token, "", "hw-b").status, 200);
    EXPECT_EQ(api("GET", "/config", token, "", "hw-a").status, 200);  // known devices come back freely
    // "hw-a" and "hw-b" fill both places, so a third device is refused. The sign-in poll was sent
    // from "dev-1" and took no place.
    auto third = api("GET", "/config", token, "", "hw-c");
    EXPECT_EQ(third.status, 403);
    EXPECT_FALSE(third.body.value("error", "").empty());

    auto acc = api("GET", "/account", token, "", "hw-b").body;
    EXPECT_EQ(acc["device_limit"], 2);
    ASSERT_EQ(acc["devices"].size(), 2u);
    // Devices are listed in the order they were admitted, and "this" marks the one whose id came
    // with the request, here "hw-b".
    EXPECT_EQ(acc["devices"][0]["this"], false);
    EXPECT_EQ(acc["devices"][1]["this"], true);
    EXPECT_EQ(acc["devices"][1]["model"], "Test PC");
    // Device times are in milliseconds, unlike paid_at and expire_at, which are in seconds.
    EXPECT_EQ(acc["devices"][1]["added"], clock);

    EXPECT_EQ(api("POST", "/devices/delete", token, R"({"hwid": "hw-x"})").status, 404);
    EXPECT_EQ(api("POST", "/devices/delete", token, R"({"hwid": "hw-a"})").status, 200);
    // Deleting "hw-a" frees its place, so the device refused before is now admitted.
    EXPECT_EQ(api("GET", "/config", token, "", "hw-c").status, 200);
}

TEST_F(DevServiceTest, EchoShowsWhatArrivedAndFailAnswersAsAsked) {
    auto echo = call("POST", "/api/app/dev/echo?q=a%20b", "{}", {{"Content-Type", "application/json"}});
    EXPECT_EQ(echo.body["method"], "POST");
    // The query comes back as a list of name and value pairs. It is parsed from text because a
    // braced list of string pairs would build a JSON object instead.
    EXPECT_EQ(echo.body["query"], json::parse(R"([["q","a b"]])"));
    EXPECT_EQ(echo.body["headers"]["content-type"], "application/json");
    EXPECT_EQ(echo.body["body"], "{}");

    auto fail = call("GET", "/api/app/dev/fail?status=500&body=oops");
    EXPECT_EQ(fail.status, 500);
    EXPECT_EQ(fail.raw, "oops");
    // The type decodes to text with a carriage return and line feed, which would start a second
    // header line if written out as it is. The expected answer is 400.
    EXPECT_EQ(call("GET", "/api/app/dev/fail?status=500&type=text/plain%0d%0aX-Evil:%201").status, 400);
}

TEST_F(DevServiceTest, HeadersThatAreNotUtf8NeverBreakAnAnswer) {
    auto token = registerToken();
    ASSERT_EQ(api("POST", "/trial", token).status, 200);
    // Neither value is valid UTF-8: 0xff can't occur in it, and 0xc3 needs a continuation byte,
    // which "(" is not. By default the JSON library throws when it serialises such strings, and
    // the device list has to show them.
    Request r{"GET", "/api/app/config", {{"x-hwid", "h\xff"}, {"x-device-model", "\xc3("}, {"Authorization", "Bearer " + token}}, ""};
    EXPECT_EQ(svc.handle(r).status, 200);
    // Reuses the request with its headers, so the account page is read by the very device that was
    // just recorded.
    r.target = "/api/app/account";
    auto acc = json::parse(svc.handle(r).body, nullptr, false);
    ASSERT_FALSE(acc.is_discarded());
    EXPECT_EQ(acc["devices"].size(), 1u);
}

TEST_F(DevServiceTest, DevPagesEscapeWhatTheyShow) {
    // The address contains markup yet passes the address check, so it reaches the mail page, where
    // it must appear escaped.
    api("POST", "/email/link/start", registerToken(), R"({"email": "<b>x@y.ru"})");
    auto mail = call("GET", "/dev/mail");
    EXPECT_EQ(mail.type, "text/html; charset=utf-8");
    EXPECT_NE(mail.raw.find("&lt;b&gt;x@y.ru"), std::string::npos);
    EXPECT_EQ(mail.raw.find("<b>x@y.ru"), std::string::npos);
    // Neither tokens nor password hashes are listed.
    auto list = call("GET", "/dev/accounts").raw;
    // The closing quote limits the search to text where "token" ends a JSON string, such as a key,
    // so a link containing the word elsewhere doesn't match.
    EXPECT_EQ(list.find("token\""), std::string::npos);
    EXPECT_EQ(list.find("pw"), std::string::npos);
}

TEST(DevServiceServers, ListsLoadAndBrokenFilesAreRefused) {
    std::string error;
    auto good = testing::TempDir() + "/servers-good.json";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is loaded.
    std::ofstream(good) << R"([{"id": "nl-1", "name": "N", "kind": "tcp", "outbound": {"protocol": "vless"}, "extra": 1}])";
    auto list = loadServers(good, error);
    ASSERT_TRUE(list) << error;
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0]["outbound"]["protocol"], "vless");
    EXPECT_EQ((*list)[0]["extra"], 1);  // handed out as written
    std::remove(good.c_str());
    auto path = testing::TempDir() + "/servers-broken.json";
    // In turn: JSON cut short, an object where an array is needed, and an entry without its
    // "outbound" object.
    for (const char* text : {"{", "{}", R"([{"id": "x", "name": "X", "kind": "tcp"}])"}) {
        std::ofstream(path) << text;
        // Clearing the text first makes each broken file prove that it sets a message of its own.
        error.clear();
        EXPECT_FALSE(loadServers(path, error)) << text;
        EXPECT_FALSE(error.empty());
    }
    EXPECT_FALSE(loadServers(path + ".missing", error));
    std::remove(path.c_str());
}

}  // namespace
}  // namespace velkora::devservice
