#pragma once
// The development stand-in for the VELKORA service: the app API under
// "/api/app" plus a few "/dev/" pages that play the parts of the outside world
// (the Telegram bot, the mailbox, the payment page). Everything lives in memory.
// Kept free of Beast so that it can be driven directly from tests.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/devservice/util.hpp"

namespace velkora::devservice {

struct Request {
    std::string method;
    std::string target;  // path and query as received
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // First value of a header (name compared case-insensitively), or empty.
    std::string header(std::string_view name) const;
};

struct Response {
    int status = 200;
    std::string contentType = "application/json; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct Settings {
    // Origin written into the links the service hands out (bot, payment page, subscription).
    std::string publicOrigin = "http://127.0.0.1:47400";
    std::string promoCode = "START";  // accepted on "/promo", any letter case
    std::string promoPlan = "1m";
    int promoPrice = 150;
    int deviceLimit = 2;
    // The demo Telegram account: subscribed, with a linked address, protected by an owner password.
    std::string demoUser = "demo";
    std::string demoPassword = "1234";
    std::string demoEmail = "demo@example.com";
    nlohmann::json servers = nlohmann::json::array();  // what "/config" hands out
    std::function<std::int64_t()> nowMs;  // the clock; system time when empty
};

// Reads a server list file: a JSON array of entries, each with text "id", "name",
// "kind" and an object "outbound".
std::optional<nlohmann::json> loadServers(const std::string& path, std::string& error);

class Service {
public:
    explicit Service(Settings settings);
    Response handle(const Request& req);

private:
    struct Device {
        std::string hwid, model, platform;
        std::int64_t addedMs = 0;
    };
    struct Payment {
        std::string orderId, plan, status;
        int amount = 0;
        std::int64_t at = 0;  // seconds
    };
    struct Account {
        int id = 0;
        std::string code;      // "VL-…"
        std::string subToken;  // the path token of the subscription link
        bool app = false;
        std::string username, name, email;
        std::string pwSalt, pwHash;  // owner password, hashed; empty = none
        std::int64_t expireAt = 0;   // seconds
        bool hadSub = false, trialUsed = false;
        std::string createdBy;  // device that registered an app account
        std::vector<Device> devices;
        std::vector<Payment> payments;
    };
    struct LoginRequest {
        std::int64_t createdMs = 0;
        int accountId = 0;  // 0 until confirmed on the bot page
        bool used = false;
    };
    struct MailCode {
        std::string code;
        std::int64_t createdMs = 0;
        int attempts = 0;
        int accountId = 0;  // the account that asked to link the address (link codes)
    };
    struct Mail {
        std::string to, subject, text;
        std::int64_t atMs = 0;
    };
    struct Order {
        std::string id, plan, status = "pending", promo;
        int accountId = 0, amount = 0;
        std::int64_t createdMs = 0;
    };
    struct Ctx {  // one request being answered
        const Request& req;
        std::string path;  // below "/api/app" for API calls
        Params query;
        nlohmann::json body = nlohmann::json::object();
        std::string hwid;

        std::string q(std::string_view key) const { return param(query, key); }
    };

    std::int64_t now() const;
    void reset();
    Account& newAccount();
    Account* byToken(const Request& req);
    Account* byId(int id);
    std::string issueToken(const Account& a);
    void setPassword(Account& a, const std::string& pw);
    bool checkPassword(const Account& a, const std::string& pw) const;
    void sendMail(const std::string& to, const std::string& subject, const std::string& text);
    bool active(const Account& a) const;
    bool trialAvailable(const Account& a, const std::string& hwid) const;
    std::string subUrl(const Account& a) const;
    void expireOrders();

    Response api(Ctx& c);
    Response me(Ctx& c);
    Response email(Ctx& c);
    Response emailStart(Ctx& c, bool link);
    Response emailConfirm(Ctx& c, bool link);
    Response emailLoginStart(Ctx& c) { return emailStart(c, false); }
    Response emailLinkStart(Ctx& c) { return emailStart(c, true); }
    Response emailLoginConfirm(Ctx& c) { return emailConfirm(c, false); }
    Response emailLinkConfirm(Ctx& c) { return emailConfirm(c, true); }
    Response loginStart(Ctx& c);
    Response loginPoll(Ctx& c);
    Response loginCode(Ctx& c);
    Response logout(Ctx& c);
    Response registerAccount(Ctx& c);
    Response trial(Ctx& c);
    Response promo(Ctx& c);
    Response pay(Ctx& c);
    Response payStatus(Ctx& c);
    Response account(Ctx& c);
    Response deleteDevice(Ctx& c);
    Response config(Ctx& c);
    Response echo(Ctx& c);
    Response fail(Ctx& c);

    Response devPage(Ctx& c);
    Response devIndex(Ctx& c);
    Response devTelegram(Ctx& c);
    Response devMail(Ctx& c);
    Response devPay(Ctx& c);
    Response devAccounts(Ctx& c);

    Settings s_;
    std::mutex mu_;
    int nextId_ = 1;
    std::map<int, Account> accounts_;
    std::map<std::string, int> tokens_;  // SHA-256 of the token -> account
    std::map<std::string, LoginRequest> logins_;
    std::map<std::string, MailCode> loginCodes_, linkCodes_;  // by address
    std::vector<Mail> mails_;
    std::map<std::string, Order> orders_;
    std::set<std::string> trialDevices_;
};

}  // namespace velkora::devservice
