// The "/dev/" pages: the parts of the outside world that the client hands the user
// over to (the sign-in bot, the mailbox, the payment page), plus a look at the
// accounts and a reset for tests.
#include <algorithm>
#include <expected>

#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>

#include "tools/devservice/service.hpp"
#include "tools/devservice/util.hpp"

namespace velkora::devservice {

using nlohmann::json;

namespace {

// Splits a URL-encoded body into decoded name and value pairs, in the order sent and with repeated
// names kept. The syntax check comes first because params_view throws on malformed input; nullopt
// lets pageInput answer 400 instead.
std::optional<Params> parseForm(std::string_view body) {
    if (!boost::urls::parse_query(body)) return std::nullopt;
    Params out;
    for (auto p : boost::urls::params_view(body))  // "+" is a space in forms
        out.emplace_back(p.key, p.has_value ? p.value : std::string());
    return out;
}

Response page(int status, std::string_view title, std::string_view content);

// A page that acts on one item, named in the query or, for a POST, in its form: the
// form (empty for a GET) and the item's name, or the error page for a broken form.
struct PageInput {
    Params form;
    std::string item;
};
// For a POST the item named by the form replaces fromQuery, since the forms post to an address
// without a query. Other methods keep fromQuery. The error side holds a finished 400 page that the
// caller returns as it is.
std::expected<PageInput, Response> pageInput(const auto& request, std::string fromQuery, const char* name) {
    PageInput in;
    in.item = std::move(fromQuery);
    if (request.method == "POST") {
        auto f = parseForm(request.body);
        if (!f) return std::unexpected(page(400, "Ошибка", "<p>Некорректная форма</p>"));
        in.form = std::move(*f);
        in.item = param(in.form, name);
    }
    return in;
}

// Escapes the title in both places but inserts content unchanged, because it carries markup. A
// caller must therefore pass outside text through htmlEscape before putting it into content.
Response page(int status, std::string_view title, std::string_view content) {
    Response r;
    r.status = status;
    r.contentType = "text/html; charset=utf-8";
    // The same address shows different states over time, such as an order going from pending to
    // paid, so a cached copy would mislead.
    r.headers = {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
    r.body = "<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\">"
             "<meta name=\"viewport\" content=\"width=device-width\"><title>" +
             htmlEscape(title) +
             "</title><style>body{font:16px system-ui,sans-serif;max-width:40em;margin:2em auto;padding:0 1em;"
             "background:#0f1420;color:#e8ecf4}a{color:#7fb2ff}input,select,button{font:inherit;padding:.4em .6em;"
             "margin:.2em 0}button{cursor:pointer}.card{background:#1a2233;border-radius:12px;padding:1em 1.2em;"
             "margin:1em 0}.dim{color:#8a94a8;font-size:.9em}code{font-size:1.2em}</style></head><body><h1>" +
             htmlEscape(title) + "</h1>" + std::string(content) + "</body></html>";
    return r;
}

Response jsonOk(const json& j) {
    Response r;
    r.body = dumpJson(j);
    return r;
}

// Both parts land inside double-quoted attributes, where a raw quote would end the attribute
// early.
std::string hidden(std::string_view name, std::string_view value) {
    return "<input type=\"hidden\" name=\"" + htmlEscape(name) + "\" value=\"" + htmlEscape(value) + "\">";
}

// Compares explicit ASCII ranges, so the result does not depend on the locale and the length
// counts bytes. "ab" fails on length, "a-b" on the hyphen, and a Cyrillic letter because its UTF-8
// bytes fall outside the ranges.
bool validUser(std::string_view u) {
    return u.size() >= 3 && u.size() <= 32 && std::all_of(u.begin(), u.end(), [](char ch) {
               return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
           });
}

}  // namespace

// Paths are matched exactly, so "/dev/mail/" is not the mailbox. A known path with an unsupported
// method falls through to the same 404 as an unknown path; only the index ignores the method.
Response Service::devPage(Ctx& c) {
    const auto& m = c.req.method;
    if (c.path == "/dev" || c.path == "/dev/") return devIndex(c);
    if (c.path == "/dev/telegram" && (m == "GET" || m == "POST")) return devTelegram(c);
    if (c.path == "/dev/mail" && m == "GET") return devMail(c);
    if (c.path == "/dev/pay" && (m == "GET" || m == "POST")) return devPay(c);
    if (c.path == "/dev/accounts" && m == "GET") return devAccounts(c);
    // Takes POST only, so following or preloading a link cannot wipe the state.
    if (c.path == "/dev/reset" && m == "POST") {
        reset();
        return jsonOk(json::object());
    }
    return page(404, "Не найдено", "<p><a href=\"/dev/\">Страницы разработки</a></p>");
}

Response Service::devIndex(Ctx&) {
    return page(200, "VELKORA — сервис для разработки",
                "<ul><li><a href=\"/dev/mail\">Почтовый ящик</a> — коды из писем</li>"
                "<li><a href=\"/dev/accounts\">Аккаунты</a> (JSON: коды VL-…, ссылки подписки)</li></ul>"
                "<p class=\"dim\">Вход через бота и страница оплаты открываются из приложения.</p>");
}

// GET and POST pass the same checks on the login request before they part: it is known and fresh,
// not used, and not yet confirmed. Confirming means storing an account id in the login record; a
// GET changes nothing.
Response Service::devTelegram(Ctx& c) {
    auto in = pageInput(c.req, c.q("nonce"), "nonce");
    if (!in) return in.error();
    const Params& form = in->form;
    const std::string& nonce = in->item;
    const std::string title = "Бот VELKORA (разработка)";
    auto it = logins_.find(nonce);
    // Times here are milliseconds, so the limit is 600000: a request exactly that old still passes
    // and one at 600001 is refused. The end() test must precede the read through the iterator.
    if (nonce.empty() || it == logins_.end() || now() - it->second.createdMs > 10 * 60 * 1000)
        return page(410, title, "<p id=\"result\">Запрос входа не найден или устарел. Начните вход в приложении заново.</p>");
    auto& lr = it->second;
    if (lr.used) return page(410, title, "<p id=\"result\">Вход по этому запросу уже выполнен.</p>");
    // Applies to POST as well, so sending the form again cannot move a confirmed login to another
    // user. If accountId leads to no account, the request can still be confirmed below.
    if (auto* a = byId(lr.accountId))
        return page(200, title, "<p id=\"result\">Вход подтверждён как @" + htmlEscape(a->username) +
                                    ". Вернитесь в приложение.</p>");
    if (c.req.method == "POST") {
        auto user = param(form, "user");
        if (!validUser(user))
            return page(400, title, "<p id=\"result\">Имя пользователя: латиница, цифры и «_», от 3 до 32 знаков.</p>");
        // The name is compared case-sensitively and accounts marked app are passed over, so a name
        // held only by one of those leads to a new account.
        auto found = std::find_if(accounts_.begin(), accounts_.end(),
                                  [&](const auto& kv) { return !kv.second.app && kv.second.username == user; });
        Account* a = found == accounts_.end() ? nullptr : &found->second;
        if (!a) {
            a = &newAccount();
            a->username = user;
            a->name = user;
            // The choice of days counts only for an account created just now; an existing one
            // keeps its subscription. expireAt is in seconds, hence the division: 30 * 86400 adds
            // 2592000 to the current second.
            if (param(form, "days") == "30") {
                a->expireAt = now() / 1000 + 30 * 86400;
                a->hadSub = true;
            }
        }
        lr.accountId = a->id;
        return page(200, title, "<p id=\"result\">Вход подтверждён как @" + htmlEscape(user) +
                                    ". Вернитесь в приложение.</p>");
    }
    // Yields a number from 1000 to 9999: for now() = 12345 the remainder is 3345 and the name
    // tg_4345. It is only a suggestion and may repeat, in which case the POST finds the existing
    // account.
    auto suggested = "tg_" + std::to_string(1000 + now() % 9000);
    // Both forms repeat the nonce as a hidden field because the POST reads it from there. The demo
    // form sends its fixed user name through the same path, so that name must pass validUser too.
    std::string body =
        "<div class=\"card\"><p>Приложение VELKORA VPN просит войти в ваш аккаунт.</p>"
        "<form method=\"post\" action=\"/dev/telegram\">" + hidden("nonce", nonce) +
        "<label>Пользователь Telegram: @<input name=\"user\" id=\"user\" value=\"" + suggested +
        "\" required></label><br><label>Новый аккаунт: <select name=\"days\" id=\"days\">"
        "<option value=\"0\">без подписки</option><option value=\"30\">с подпиской на 30 дней</option>"
        "</select></label><br><button id=\"confirm\">Подтвердить вход</button></form></div>"
        "<div class=\"card\"><form method=\"post\" action=\"/dev/telegram\">" + hidden("nonce", nonce) +
        hidden("user", s_.demoUser) + "<button id=\"confirm-demo\">Войти как @" + htmlEscape(s_.demoUser) +
        "</button></form><p class=\"dim\">Аккаунт с подпиской, защищённый паролем владельца.</p></div>";
    return page(200, title, body);
}

Response Service::devMail(Ctx& c) {
    auto to = c.q("to");
    // Holds pointers into mails_, so mails_ must not change until the answer is built. An empty
    // "to" selects all mail; otherwise the address must match exactly.
    std::vector<const Mail*> list;
    for (auto it = mails_.rbegin(); it != mails_.rend(); ++it)  // newest first
        if (to.empty() || it->to == to) list.push_back(&*it);
    // With no matching mail this form returns an empty "mails" array, while the HTML form shows a
    // sentence instead.
    if (c.q("format") == "json") {
        json arr = json::array();
        for (const auto* m : list) arr.push_back({{"to", m->to}, {"subject", m->subject}, {"text", m->text}, {"at", m->atMs}});
        return jsonOk({{"mails", arr}});
    }
    std::string body;
    for (const auto* m : list)
        body += "<div class=\"card mail\"><div class=\"dim\">Кому: " + htmlEscape(m->to) + "</div><b>" +
                htmlEscape(m->subject) + "</b><p><code>" + htmlEscape(m->text) + "</code></p></div>";
    if (list.empty()) body = "<p>Писем пока нет.</p>";
    return page(200, "Почтовый ящик", body);
}

Response Service::devPay(Ctx& c) {
    auto in = pageInput(c.req, c.q("order"), "order");
    if (!in) return in.error();
    const Params& form = in->form;
    const std::string& id = in->item;
    // Must run before the lookup, so the status checks below see its effect and no iterator is
    // held across it.
    expireOrders();
    auto it = orders_.find(id);
    if (it == orders_.end()) return page(404, "Оплата", "<p id=\"result\">Заказ не найден.</p>");
    auto& o = it->second;
    // May be null. A GET can still show such an order, but a POST is refused, as there is no
    // account to credit.
    auto* a = byId(o.accountId);
    if (c.req.method == "POST") {
        // An order leaves "pending" once, by one of the two actions. A repeated POST ends here, so
        // it neither records a second payment nor extends the subscription again.
        if (o.status != "pending" || !a) return page(409, "Оплата", "<p id=\"result\">Заказ уже закрыт: " + o.status + ".</p>");
        auto action = param(form, "action");
        if (action != "pay" && action != "cancel") return page(400, "Оплата", "<p id=\"result\">Неизвестное действие.</p>");
        o.status = action == "pay" ? "paid" : "canceled";
        // Recorded after the status change, so a cancellation appears in the account's payments
        // too, as "canceled".
        a->payments.push_back({o.id, o.plan, o.status, o.amount, now() / 1000});
        if (o.status == "paid") {
            const Plan* plan = findPlan(o.plan);
            int days = plan ? plan->days : 30;
            // Extends from the later of the current expiry and now. With 5 days left, a 30-day
            // plan ends 35 days from now; with an expired subscription it ends 30 days from now. A
            // plan that findPlan does not know counts as 30 days.
            a->expireAt = std::max(a->expireAt, now() / 1000) + std::int64_t(days) * 86400;
            a->hadSub = true;
            return page(200, "Оплата", "<p id=\"result\">Оплачено. Вернитесь в приложение.</p>");
        }
        return page(200, "Оплата", "<p id=\"result\">Платёж отменён.</p>");
    }
    std::string body = "<div class=\"card\"><p>Заказ <code>" + htmlEscape(o.id) + "</code>: тариф " +
                       htmlEscape(o.plan) + (o.promo.empty() ? "" : " по промокоду " + htmlEscape(o.promo)) +
                       "</p><p>К оплате: <b id=\"amount\">" + std::to_string(o.amount) + " ₽</b></p><p id=\"status\">Статус: " +
                       htmlEscape(o.status) + "</p>";
    // Each button is its own form with a fixed action. A closed order shows only its status; the
    // card opened above is closed in the return for both cases.
    if (o.status == "pending")
        body += "<form method=\"post\" action=\"/dev/pay\">" + hidden("order", o.id) + hidden("action", "pay") +
                "<button id=\"pay\">Оплатить</button></form><form method=\"post\" action=\"/dev/pay\">" +
                hidden("order", o.id) + hidden("action", "cancel") + "<button id=\"cancel\">Отменить</button></form>";
    return page(200, "Оплата", body + "</div>");
}

Response Service::devAccounts(Ctx&) {
    // Codes and links are what a developer needs to sign in; tokens and passwords never leave.
    json arr = json::array();
    // The password hash is reduced to a yes or no and the devices to a count.
    for (const auto& [id, a] : accounts_)
        arr.push_back({{"id", a.id}, {"code", a.code}, {"sub_url", subUrl(a)}, {"username", a.username},
                       {"name", a.name}, {"email", a.email}, {"app_account", a.app}, {"expire_at", a.expireAt},
                       {"has_sub", a.hadSub}, {"protected", !a.pwHash.empty()}, {"devices", a.devices.size()}});
    return jsonOk({{"accounts", arr}});
}

}  // namespace velkora::devservice
