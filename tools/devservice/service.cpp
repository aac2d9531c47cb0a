/*
 * Turns one parsed HTTP request into one response, using maps held in memory as the whole
 * database. Control enters at handle(), which takes the lock, splits path and query into a Ctx,
 * and passes it to the route table in api() or to the developer pages. Handlers that need an
 * account resolve it from the bearer token first, then check input, then change state, so a
 * refused request leaves accounts as they were. The sign-in paths (mail code, bot request, account
 * code or link, registration) all end in issueToken(), whose result later requests present.
 * Account expiry is kept in seconds, while codes, sign-in requests and orders are timed in
 * milliseconds.
 */
#include "tools/devservice/service.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include <boost/url/parse.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>


namespace velkora::devservice {

using nlohmann::json;

namespace {

constexpr std::int64_t kLoginLifeMs = 10 * 60 * 1000;  // a bot sign-in request
constexpr std::int64_t kMailCodeLifeMs = 10 * 60 * 1000;
// Counts wrong answers per code: four are answered as wrong, and the fifth deletes the code.
constexpr int kMailCodeTries = 5;
constexpr std::int64_t kOrderLifeMs = 30 * 60 * 1000;
// In seconds, unlike the limits above, because it is added to Account::expireAt.
constexpr std::int64_t kTrialSeconds = 24 * 3600;

// Folds ASCII letters only and ignores the locale, so the bytes of UTF-8 text above 127 pass
// through unchanged. Addresses, header names and promo codes are compared in this form.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char ch) { return static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch); });
    return out;
}

std::string trim(std::string_view s) {
    const char* ws = " \t\r\n\f\v";
    auto b = s.find_first_not_of(ws);
    // Blank input ends here, so the search from the end below always finds a character.
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

// The same shape the interface checks: something@something.something, no spaces.
bool looksLikeAddress(std::string_view e) {
    if (e.empty() || e.size() > 120) return false;
    // Rejects spaces and control characters; bytes of non-ASCII letters are above this range and
    // pass.
    for (unsigned char ch : e)
        if (ch <= ' ') return false;
    auto at = e.find('@');
    // There must be exactly one '@', and something in front of it.
    if (at == 0 || at == std::string_view::npos || e.find('@', at + 1) != std::string_view::npos) return false;
    auto domain = e.substr(at + 1);
    auto dot = domain.find('.', 1);
    return dot != std::string_view::npos && dot + 1 < domain.size();
}

// "d***@example.com": the first character (whole, even when it is not ASCII), then the domain.
std::string mask(std::string_view e) {
    auto at = e.find('@');
    if (e.empty() || at == std::string_view::npos || at == 0) return std::string(e);
    // Bytes of the form 10xxxxxx continue a UTF-8 character. For a two-byte first letter n becomes
    // 2, so the mask never cuts a character in half and the JSON text stays valid.
    std::size_t n = 1;
    while (n < at && (static_cast<unsigned char>(e[n]) & 0xC0) == 0x80) ++n;
    return std::string(e.substr(0, n)) + "***" + std::string(e.substr(at));
}

std::string randomBytes(std::size_t n) {
    std::string out(n, '\0');
    // RAND_bytes reports success only with 1. Throwing stops the request before a predictable code
    // or token can be stored; handle() turns the exception into a 500.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        throw std::runtime_error("no randomness");
    return out;
}

// Writes the high half of each byte first, so 0xAF becomes "af" and the result is twice as long as
// the input.
std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char ch : bytes) {
        out += digits[ch >> 4];
        out += digits[ch & 15];
    }
    return out;
}

std::string randomHex(std::size_t bytes) { return hex(randomBytes(bytes)); }

// Gives 64 lowercase hex characters, the form used both for token keys and for password hashes.
std::string sha256Hex(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("sha256 failed");
    return hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

// "VL-" and six characters from an alphabet of 32 without look-alikes (0/O, 1/I).
std::string newCode() {
    static const char* alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::string out = "VL-";
    // The low five bits pick a letter. 256 is a multiple of 32, so each letter is equally likely;
    // an alphabet of another length would need a different mask and would lose that evenness.
    for (unsigned char ch : randomBytes(6)) out += alphabet[ch & 31];
    return out;
}

std::string sixDigits() {
    for (;;) {
        auto b = randomBytes(4);
        std::uint32_t v = 0;
        std::memcpy(&v, b.data(), 4);
        // Values from 4294000000 up are drawn again, since they would make the remainders below
        // 967296 slightly more frequent than the rest.
        if (v < 4294000000u) {  // a whole number of millions: no bias
            auto s = std::to_string(v % 1000000);
            // Restores leading zeros: 7000042 leaves 42, which becomes "000042". emailConfirm()
            // insists on exactly six digits.
            return std::string(6 - s.size(), '0') + s;
        }
    }
}

Response jsonReply(int status, const json& j) {
    Response r;
    r.status = status;
    r.body = dumpJson(j);
    return r;
}

// The extra members, such as needPassword, travel beside the message so that a client can react to
// a flag instead of parsing text. The message is written last and wins over an "error" member in
// extra.
Response err(int status, std::string_view message, json extra = json::object()) {
    extra["error"] = std::string(message);
    return jsonReply(status, extra);
}

const Response kUnauthorized = err(401, "Войдите в аккаунт заново");

// A body member that must be text when present; absent or null reads as empty.
bool textField(const json& body, const char* key, std::string& out) {
    // Cleared first, so the caller never sees an old value, whichever way this returns.
    out.clear();
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

}  // namespace

// An absent header and an empty one give the same result, and callers treat both as missing.
std::string Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (lower(k) == lower(name)) return v;
    return {};
}

// Sets error only on failure. The first bad entry rejects the whole file, with its index counted
// from 0; an empty array is accepted.
std::optional<json> loadServers(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path;
        return std::nullopt;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    // The false turns exceptions off, so broken JSON comes back as a discarded value and is
    // reported like any other bad file.
    auto j = json::parse(ss.str(), nullptr, false);
    if (j.is_discarded() || !j.is_array()) {
        error = path + ": not a JSON array";
        return std::nullopt;
    }
    for (std::size_t i = 0; i < j.size(); ++i) {
        const auto& e = j[i];
        bool ok = e.is_object() && e.contains("id") && e["id"].is_string() && e.contains("name") &&
                  e["name"].is_string() && e.contains("kind") && e["kind"].is_string() &&
                  e.contains("outbound") && e["outbound"].is_object();
        if (!ok) {
            error = path + ": entry " + std::to_string(i) + " needs text id, name, kind and an object outbound";
            return std::nullopt;
        }
    }
    return j;
}

// The settings must be in place before reset() runs, because the demo account is built from them.
Service::Service(Settings settings) : s_(std::move(settings)) { reset(); }

std::int64_t Service::now() const {
    // A supplied clock replaces system time for every lifetime check, which lets a test step past
    // an expiry without waiting.
    if (s_.nowMs) return s_.nowMs();
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Forgets everything, including issued tokens, and then creates the demo account again. nextId_ is
// not rewound, so an id from before the reset is not given to a new account.
void Service::reset() {
    accounts_.clear();
    tokens_.clear();
    logins_.clear();
    loginCodes_.clear();
    linkCodes_.clear();
    mails_.clear();
    orders_.clear();
    trialDevices_.clear();
    // The reference points into a std::map node, so later insertions do not move the account.
    auto& demo = newAccount();
    demo.username = s_.demoUser;
    demo.name = "Demo";
    // Stored in lower case because mail sign-in compares the stored address with a lowered one
    // exactly.
    demo.email = lower(s_.demoEmail);
    demo.expireAt = now() / 1000 + 30 * 86400;
    demo.hadSub = true;
    // Hashing an empty password would still give a non-empty pwHash, and the account would then
    // count as protected. Skipping the call keeps it open.
    if (!s_.demoPassword.empty()) setPassword(demo, s_.demoPassword);
}

Service::Account& Service::newAccount() {
    Account a;
    // Ids start at 1, which leaves 0 free to mean "not confirmed yet" in a LoginRequest.
    a.id = nextId_++;
    for (;;) {  // codes are sign-in secrets: never hand out one twice
        a.code = newCode();
        bool taken = std::any_of(accounts_.begin(), accounts_.end(),
                                 [&](const auto& kv) { return kv.second.code == a.code; });
        if (!taken) break;
    }
    a.subToken = randomHex(16);
    // The returned reference is to the stored account, so callers can go on filling it in.
    return accounts_[a.id] = std::move(a);
}

Service::Account* Service::byId(int id) {
    auto it = accounts_.find(id);
    return it == accounts_.end() ? nullptr : &it->second;
}

// Null covers a missing header, another scheme, an empty token and an unknown one alike, so
// callers give the same 401 for all of them. The word "Bearer" is matched with its exact letter
// case.
Service::Account* Service::byToken(const Request& req) {
    auto h = req.header("authorization");
    constexpr std::string_view bearer = "Bearer ";
    if (h.size() <= bearer.size() || h.compare(0, bearer.size(), bearer) != 0) return nullptr;
    auto it = tokens_.find(sha256Hex(std::string_view(h).substr(bearer.size())));
    return it == tokens_.end() ? nullptr : byId(it->second);
}

// The caller gets the only readable copy. An account may hold several tokens at once, one for each
// sign-in.
std::string Service::issueToken(const Account& a) {
    auto token = randomHex(32);
    tokens_[sha256Hex(token)] = a.id;  // only the hash is kept
    return token;
}

void Service::setPassword(Account& a, const std::string& pw) {
    // A fresh salt each time gives equal passwords different hashes.
    a.pwSalt = randomHex(16);
    a.pwHash = sha256Hex(a.pwSalt + pw);
}

bool Service::checkPassword(const Account& a, const std::string& pw) const {
    auto h = sha256Hex(a.pwSalt + pw);
    // The length test must come first, since CRYPTO_memcmp reads the given count from both sides.
    // It also makes an account without a password fail here, so callers test pwHash for emptiness
    // before asking. The comparison takes the same time wherever the strings differ.
    return h.size() == a.pwHash.size() && CRYPTO_memcmp(h.data(), a.pwHash.data(), h.size()) == 0;
}

void Service::sendMail(const std::string& to, const std::string& subject, const std::string& text) {
    mails_.push_back({to, subject, text, now()});
}

// An account that never had a subscription has expireAt 0 and is therefore inactive. The exact
// moment of expiry already counts as expired.
bool Service::active(const Account& a) const { return a.expireAt * 1000 > now(); }

// The trial is limited both by account and by device; without a device id only the account's own
// history decides.
bool Service::trialAvailable(const Account& a, const std::string& hwid) const {
    return !a.trialUsed && !a.hadSub && (hwid.empty() || !trialDevices_.contains(hwid));
}

std::string Service::subUrl(const Account& a) const { return s_.publicOrigin + "/sub/" + a.subToken; }

// Orders have no timer: their status changes only when this runs, so call it before reading one.
// Only pending orders change, and a paid one stays paid.
void Service::expireOrders() {
    for (auto& [id, o] : orders_)
        if (o.status == "pending" && now() - o.createdMs > kOrderLifeMs) o.status = "expired";
}

Response Service::handle(const Request& req) {
    // Held for the whole request, so handlers can keep pointers into the maps without locking
    // themselves. The mutex is not recursive: a handler that called handle() would deadlock.
    std::lock_guard lock(mu_);
    try {
        auto url = boost::urls::parse_origin_form(req.target);
        if (!url) return err(400, "Некорректный адрес запроса");
        Ctx c{req, std::string(url->encoded_path()), {}, json::object(), req.header("x-hwid")};
        // Keys and values arrive percent-decoded here, while the path above stays encoded. A
        // parameter without "=" reads as empty text.
        for (auto p : url->params()) c.query.emplace_back(p.key, p.has_value ? p.value : std::string());
        constexpr std::string_view apiBase = "/api/app";
        // The character after the prefix must be a slash, so "/api/apple" is not taken for an API
        // call. "/api/app/me" goes on as "/me", and a bare "/api/app" becomes an empty path that
        // matches no route.
        if (c.path.starts_with(apiBase) && (c.path.size() == apiBase.size() || c.path[apiBase.size()] == '/')) {
            c.path.erase(0, apiBase.size());
            return api(c);
        }
        if (c.path == "/dev" || c.path.starts_with("/dev/")) return devPage(c);
        return err(404, "Не найдено");
    } catch (const std::exception&) {
        return err(500, "Внутренняя ошибка сервиса");
    }
}

// The path is matched before the method, so a known path with the wrong method gives 405 and an
// unknown path 404. A new endpoint needs a row in the table; paths there must stay distinct,
// because the loop keeps the last match.
Response Service::api(Ctx& c) {
    struct Route {
        const char* method;  // nullptr: any
        const char* path;
        Response (Service::*fn)(Ctx&);
    };
    static const Route routes[] = {
        {"GET", "/me", &Service::me},
        {"GET", "/email", &Service::email},
        {"POST", "/email/login/start", &Service::emailLoginStart},
        {"POST", "/email/login/confirm", &Service::emailLoginConfirm},
        {"POST", "/email/link/start", &Service::emailLinkStart},
        {"POST", "/email/link/confirm", &Service::emailLinkConfirm},
        {"POST", "/login/start", &Service::loginStart},
        {"GET", "/login/poll", &Service::loginPoll},
        {"POST", "/login/code", &Service::loginCode},
        {"POST", "/logout", &Service::logout},
        {"POST", "/register", &Service::registerAccount},
        {"POST", "/trial", &Service::trial},
        {"GET", "/promo", &Service::promo},
        {"POST", "/pay", &Service::pay},
        {"GET", "/pay/status", &Service::payStatus},
        {"GET", "/account", &Service::account},
        {"POST", "/devices/delete", &Service::deleteDevice},
        {"GET", "/config", &Service::config},
        // Development helpers for testing the client's request function end to end.
        {nullptr, "/dev/echo", &Service::echo},
        {nullptr, "/dev/fail", &Service::fail},
    };
    const Route* route = nullptr;
    for (const auto& r : routes)
        if (c.path == r.path) route = &r;
    if (!route) return err(404, "Нет такого метода API");
    if (route->method && c.req.method != route->method) return err(405, "Метод не поддерживается");
    // Every POST needs a JSON object, even one whose handler reads nothing from it, such as
    // "/logout": send "{}". Routes open to any method skip this, so echo can return a body that is
    // not JSON.
    if (route->method && std::string_view(route->method) == "POST") {
        c.body = json::parse(c.req.body, nullptr, false);
        if (c.body.is_discarded() || !c.body.is_object()) return err(400, "Тело запроса должно быть JSON-объектом");
    }
    return (this->*route->fn)(c);
}

Response Service::me(Ctx& c) {
    auto* a = byToken(c.req);
    if (!a) return kUnauthorized;
    return jsonReply(200, {{"has_sub", a->hadSub},
                           {"active", active(*a)},
                           {"expire_at", a->expireAt},
                           {"trial_available", trialAvailable(*a, c.hwid)},
                           {"app_account", a->app},
                           {"code", a->code},
                           {"username", a->username},
                           {"name", a->name}});
}

Response Service::email(Ctx& c) {
    auto* a = byToken(c.req);
    if (!a) return kUnauthorized;
    return jsonReply(200, {{"email", a->email.empty() ? std::string() : mask(a->email)}});
}

Response Service::emailStart(Ctx& c, bool link) {
    Account* a = nullptr;
    // The token is looked up only when linking; a mail sign-in has no account yet and a stays
    // null.
    if (link && !(a = byToken(c.req))) return kUnauthorized;
    std::string addr;
    if (!textField(c.body, "email", addr)) return err(400, "Поле email должно быть строкой");
    // Normalised the same way in emailConfirm(), because the result is the key of the code maps.
    addr = lower(trim(addr));
    if (!looksLikeAddress(addr)) return err(400, "Проверьте адрес почты");
    auto owner = std::find_if(accounts_.begin(), accounts_.end(), [&](const auto& kv) { return kv.second.email == addr; });
    auto code = sixDigits();
    if (link) {
        // An account may ask for its own current address again; only another owner is a conflict.
        if (owner != accounts_.end() && owner->second.id != a->id)
            return err(409, "Эта почта уже привязана к другому аккаунту");
        // A new request replaces the earlier code for this address and starts the attempts from
        // zero.
        linkCodes_[addr] = {code, now(), 0, a->id};
        sendMail(addr, "Подтверждение почты VELKORA", "Код для привязки почты: " + code);
        return jsonReply(200, {{"sentTo", mask(addr)}});
    }
    // Same answer whether or not the address is known: nobody learns who uses the service.
    if (owner != accounts_.end()) {
        loginCodes_[addr] = {code, now(), 0, 0};
        sendMail(addr, "Вход в VELKORA", "Код входа: " + code);
    }
    return jsonReply(200, json::object());
}

Response Service::emailConfirm(Ctx& c, bool link) {
    Account* a = nullptr;
    if (link && !(a = byToken(c.req))) return kUnauthorized;
    std::string addr, code;
    if (!textField(c.body, "email", addr) || !textField(c.body, "code", code))
        return err(400, "Поля email и code должны быть строками");
    addr = lower(trim(addr));
    // Checked before the lookup, so a mistyped format costs no attempt, and the six-byte
    // comparison below has six bytes to read.
    if (code.size() != 6 || !std::all_of(code.begin(), code.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
        return err(400, "Введите 6 цифр из письма");
    auto& codes = link ? linkCodes_ : loginCodes_;
    auto it = codes.find(addr);
    if (it == codes.end() || now() - it->second.createdMs > kMailCodeLifeMs || (link && it->second.accountId != a->id)) {
        // An expired code is removed, but one requested by a different account is left for that
        // account to use.
        if (it != codes.end() && (!link || it->second.accountId == a->id)) codes.erase(it);
        return err(400, "Код устарел — запросите новый");
    }
    if (CRYPTO_memcmp(it->second.code.data(), code.data(), 6) != 0) {
        if (++it->second.attempts >= kMailCodeTries) {
            codes.erase(it);
            return err(400, "Слишком много попыток — запросите новый код");
        }
        return err(400, "Неверный код");
    }
    // Removed before the remaining checks, so a correct code works once even if the request then
    // fails.
    codes.erase(it);
    // Looked up again because the address may have gained or changed its owner since the code was
    // sent.
    auto owner = std::find_if(accounts_.begin(), accounts_.end(), [&](const auto& kv) { return kv.second.email == addr; });
    if (!link) {
        if (owner == accounts_.end()) return err(400, "Код устарел — запросите новый");
        return jsonReply(200, {{"token", issueToken(owner->second)}});
    }
    if (owner != accounts_.end() && owner->second.id != a->id)
        return err(409, "Эта почта уже привязана к другому аккаунту");
    a->email = addr;
    return jsonReply(200, {{"email", mask(addr)}});
}

Response Service::loginStart(Ctx&) {
    // Requests are dropped after 20 minutes, while loginPoll() refuses them after 10, so this
    // never removes one that could still succeed.
    std::erase_if(logins_, [&](const auto& kv) { return now() - kv.second.createdMs > 2 * kLoginLifeMs; });
    auto nonce = randomHex(16);
    logins_[nonce] = {now(), 0, false};
    return jsonReply(200, {{"nonce", nonce}, {"url", s_.publicOrigin + "/dev/telegram?nonce=" + nonce}});
}

Response Service::loginPoll(Ctx& c) {
    auto nonce = c.q("nonce");
    if (nonce.empty()) return err(400, "Не указан nonce");
    auto it = logins_.find(nonce);
    if (it == logins_.end() || now() - it->second.createdMs > kLoginLifeMs)
        return err(410, "Запрос входа устарел — нажмите «Войти через Telegram» ещё раз");
    auto& lr = it->second;
    if (lr.used) return err(410, "Этот запрос входа уже использован");
    // Until the request is confirmed accountId is 0, which no account has, so the lookup gives
    // null and the client is told to keep polling.
    auto* a = byId(lr.accountId);
    if (!a) return jsonReply(200, {{"pending", true}});
    // A missing or wrong password leaves the request unused, so the client can poll again with the
    // header filled in. Only a successful answer spends it.
    if (!a->pwHash.empty()) {
        auto pw = c.req.header("x-owner-password");
        if (pw.empty()) return err(403, "Подписка защищена паролем владельца", {{"needPassword", true}});
        if (!checkPassword(*a, pw)) return err(403, "Неверный пароль", {{"needPassword", true}});
    }
    lr.used = true;
    return jsonReply(200, {{"token", issueToken(*a)}});
}

Response Service::loginCode(Ctx& c) {
    std::string code, password;
    if (!textField(c.body, "code", code) || !textField(c.body, "password", password))
        return err(400, "Поля code и password должны быть строками");
    code = trim(code);
    if (code.empty()) return err(400, "Введите код или ссылку подписки");
    Account* a = nullptr;
    // Used only to recognise a link. The text itself keeps its letter case, because account codes
    // and subscription tokens are compared exactly.
    auto low = lower(code);
    if (low.starts_with("http:") || low.starts_with("https:")) {
        // A subscription link: scheme and host in any letter case, the token exactly.
        auto u = boost::urls::parse_absolute_uri(code);
        if (u) {
            auto origin = lower(std::string(u->scheme()) + "://" + std::string(u->encoded_host_and_port()));
            for (auto& [id, acc] : accounts_)
                if (origin == lower(s_.publicOrigin) && u->encoded_path() == "/sub/" + acc.subToken) a = &acc;
        }
        if (!a) return err(404, "Ссылка не найдена — скопируйте её в боте заново");
    } else {
        for (auto& [id, acc] : accounts_)
            if (acc.code == code) a = &acc;
        if (!a) return err(404, "Код не найден — проверьте его в боте, раздел «Профиль»");
    }
    if (!a->pwHash.empty()) {
        if (password.empty()) return err(403, "Подписка защищена паролем владельца", {{"needPassword", true}});
        if (!checkPassword(*a, password)) return err(403, "Неверный пароль", {{"needPassword", true}});
    }
    return jsonReply(200, {{"token", issueToken(*a)}});
}

Response Service::logout(Ctx& c) {
    if (!byToken(c.req)) return kUnauthorized;
    auto h = c.req.header("authorization");
    // 7 is the length of "Bearer ", which byToken() has just confirmed. Only this token ends; the
    // account's other sign-ins continue.
    tokens_.erase(sha256Hex(std::string_view(h).substr(7)));
    return jsonReply(200, json::object());
}

Response Service::registerAccount(Ctx& c) {
    if (c.hwid.empty()) return err(400, "Нет идентификатора устройства (x-hwid)");
    // One free start per device: a device whose earlier app account already had a
    // trial or a subscription signs back in with that account's code.
    for (const auto& [id, acc] : accounts_)
        if (acc.app && acc.createdBy == c.hwid && (acc.hadSub || acc.trialUsed))
            return err(409, "С этого устройства уже оформляли подписку — войдите по коду VL-…",
                       {{"needCode", true}});
    // A device whose earlier accounts had neither a trial nor a subscription gets a fresh account
    // here. The code in the reply is how the user returns to it later through loginCode().
    auto& a = newAccount();
    a.app = true;
    a.createdBy = c.hwid;
    return jsonReply(200, {{"token", issueToken(a)}, {"code", a.code}});
}

Response Service::trial(Ctx& c) {
    auto* a = byToken(c.req);
    if (!a) return kUnauthorized;
    if (a->trialUsed || a->hadSub) return err(409, "Пробный период уже использован");
    if (!c.hwid.empty() && trialDevices_.contains(c.hwid))
        return err(409, "На этом устройстве пробный период уже был");
    // Setting hadSub as well makes registerAccount() send this device back to its code, if the
    // account was created there.
    a->trialUsed = a->hadSub = true;
    a->expireAt = now() / 1000 + kTrialSeconds;
    // Remembered apart from the account, so another account on the same device is refused too.
    if (!c.hwid.empty()) trialDevices_.insert(c.hwid);
    return jsonReply(200, {{"expire_at", a->expireAt}});
}

Response Service::promo(Ctx& c) {
    if (!byToken(c.req)) return kUnauthorized;
    auto code = trim(c.q("code"));
    if (code.empty()) return err(400, "Введите промокод");
    if (lower(code) != lower(s_.promoCode)) return err(404, "Промокод «" + code + "» не найден");
    // Replies with the code as configured, not as typed: " start " comes back as "START" with the
    // default settings.
    return jsonReply(200, {{"plan", s_.promoPlan}, {"price", s_.promoPrice}, {"code", s_.promoCode}, {"label", "Первый месяц"}});
}

Response Service::pay(Ctx& c) {
    auto* a = byToken(c.req);
    if (!a) return kUnauthorized;
    std::string planId, promoCode;
    if (!textField(c.body, "plan", planId) || !textField(c.body, "promo", promoCode))
        return err(400, "Поля plan и promo должны быть строками");
    const Plan* plan = findPlan(planId);
    if (!plan) return err(400, "Неизвестный тариф");
    // The amount comes from the plan or from the promo settings, never from the request body. With
    // the defaults, START on plan "1m" costs 150, and on any other plan it is refused.
    int amount = plan->price;
    if (!promoCode.empty()) {
        if (lower(trim(promoCode)) != lower(s_.promoCode) || planId != s_.promoPlan)
            return err(400, "Промокод не подходит к этому тарифу");
        amount = s_.promoPrice;
    }
    Order o;
    o.id = randomHex(6);
    o.plan = planId;
    o.promo = promoCode;
    o.accountId = a->id;
    o.amount = amount;
    o.createdMs = now();
    orders_[o.id] = o;
    return jsonReply(200, {{"order_id", o.id}, {"pay_url", s_.publicOrigin + "/dev/pay?order=" + o.id}});
}

Response Service::payStatus(Ctx& c) {
    auto* a = byToken(c.req);
    if (!a) return kUnauthorized;
    // Must run before the lookup, or an order past its 30 minutes would still be reported as
    // pending.
    expireOrders();
    auto it = orders_.find(c.q("order_id"));
    // Another account's order gets the same answer as one that does not exist.
    if (it == orders_.end() || it->second.accountId != a->id) return err(404, "Заказ не найден");
    return jsonReply(200, {{"status", it->second.status}});
}

Response Service::account(Ctx& c) {
    auto* a = byToken(c.req);
    if (!a) return kUnauthorized;
    json plans = json::array();
    for (const auto& p : kPlans) plans.push_back({{"id", p.id}, {"price", p.price}, {"days", p.days}, {"label", p.label}});
    json devices = json::array();
    for (const auto& d : a->devices)
        devices.push_back({{"model", d.model}, {"platform", d.platform}, {"added", d.addedMs},
                           {"this", !c.hwid.empty() && d.hwid == c.hwid}, {"hwid", d.hwid}});
    json payments = json::array();
    for (auto it = a->payments.rbegin(); it != a->payments.rend(); ++it) {  // newest first
        json p = {{"status", it->status}, {"plan", it->plan}, {"amount", it->amount}};
        // The name of the time member depends on the status: "paid_at" for paid entries, "at" for
        // the others.
        p[it->status == "paid" ? "paid_at" : "at"] = it->at;
        payments.push_back(std::move(p));
    }
    return jsonReply(200, {{"plans", plans}, {"code", a->code}, {"devices", devices},
                           {"device_limit", s_.deviceLimit}, {"payments", payments}});
}

Response Service::deleteDevice(Ctx& c) {
    auto* a = byToken(c.req);
    if (!a) return kUnauthorized;
    std::string hwid;
    if (!textField(c.body, "hwid", hwid)) return err(400, "Поле hwid должно быть строкой");
    if (hwid.empty()) return err(400, "Не указано устройство");
    // Frees a place under the device limit. The trial record of the device stays, and config()
    // adds the device again if it asks for servers later.
    auto n = std::erase_if(a->devices, [&](const Device& d) { return d.hwid == hwid; });
    if (n == 0) return err(404, "Устройство не найдено");
    return jsonReply(200, json::object());
}

Response Service::config(Ctx& c) {
    auto* a = byToken(c.req);
    if (!a) return kUnauthorized;
    if (!active(*a)) return err(402, "Подписка не активна");
    if (c.hwid.empty()) return err(400, "Нет идентификатора устройства (x-hwid)");
    // A device already on the list is served even when the list is full; the limit stops only new
    // ones. With a limit of 2, a third device finds size 2 and is refused.
    auto known = std::any_of(a->devices.begin(), a->devices.end(), [&](const Device& d) { return d.hwid == c.hwid; });
    if (!known) {
        if (static_cast<int>(a->devices.size()) >= s_.deviceLimit)
            return err(403, "Достигнут лимит устройств (" + std::to_string(s_.deviceLimit) +
                                ") — отвяжите одно во вкладке «Устройства»");
        auto model = c.req.header("x-device-model");
        // Fetching the configuration is what registers a device; no separate call is needed.
        a->devices.push_back({c.hwid, model.empty() ? "Устройство" : model, c.req.header("x-ver-os"), now()});
    }
    return jsonReply(200, {{"servers", s_.servers}});
}

Response Service::echo(Ctx& c) {
    json headers = json::object();
    // An object holds one value per name, so of repeated headers the last one remains. The query
    // below is a list of pairs and keeps both order and repeats.
    for (const auto& [k, v] : c.req.headers) headers[lower(k)] = v;
    json query = json::array();
    for (const auto& [k, v] : c.query) query.push_back({k, v});
    return jsonReply(200, {{"method", c.req.method}, {"path", c.path}, {"query", query},
                           {"headers", headers}, {"body", c.req.body}});
}

Response Service::fail(Ctx& c) {
    int status = 0;
    auto text = c.q("status");
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), status);
    // The number must fill the whole text: "404x" stops early and empty text does not parse, so
    // both are refused. 200 and 599 themselves are allowed.
    if (ec != std::errc() || end != text.data() + text.size() || status < 200 || status > 599)
        return err(400, "status: число от 200 до 599");
    auto type = c.q("type");
    // The type becomes a header value, where a line break would end the header early.
    if (std::any_of(type.begin(), type.end(), [](unsigned char ch) { return ch < ' ' || ch == 127; }))
        return err(400, "type: недопустимые символы");
    Response r;
    r.status = status;
    r.contentType = type.empty() ? "text/plain; charset=utf-8" : type;
    // Sent exactly as given, not wrapped in JSON, so a client can be tested against replies that
    // are not in the API's format.
    r.body = c.q("body");
    return r;
}

}  // namespace velkora::devservice
