/*
 * Builds the text that starts the program at log-in and reads such text back to tell whether it
 * still starts this program in the background. There are two forms: a desktop entry, and a
 * one-line command value. For the entry, writing applies Exec quoting first and string escaping
 * second; reading undoes them in the opposite order, so a change to one side needs its
 * counterpart. The on/off command sets the state if asked to and then answers with the state it
 * reads back.
 */
#include "desktop/autostart.hpp"

#include <algorithm>
#include <cctype>

namespace velkora {
namespace {

constexpr std::string_view kGroup = "[Desktop Entry]";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A carriage return is dropped at the end only, which lets entries with CRLF line ends parse. The
// result is a view into the caller's text.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && (isBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Characters that oblige an Exec argument to be quoted.
bool reserved(char c) {
    // The percent sign is not listed because quoting doesn't protect it; execArgument doubles it
    // instead.
    return std::string_view(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos;
}

// A string value as the entry's reader sees it: \s, \n, \t, \r and \\ decoded;
// any other backslash is left for the Exec key's own quoting.
std::string unescapeString(std::string_view v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        // A backslash that ends the value has no partner and is kept as it is.
        if (v[i] != '\\' || i + 1 == v.size()) {
            out += v[i];
            continue;
        }
        char next = v[++i];
        switch (next) {
        case 's': out += ' '; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '\\': out += '\\'; break;
        default:
            // Both characters stay: \$ must reach desktopEntryCommand intact, which then removes
            // the backslash inside quotes.
            out += '\\';
            out += next;
        }
    }
    return out;
}

// The value of `key` in the [Desktop Entry] group, undecoded.
std::optional<std::string_view> entryValue(std::string_view entry, std::string_view key) {
    bool inGroup = false;
    while (!entry.empty()) {
        auto end = entry.find('\n');
        std::string_view line = trimmed(entry.substr(0, end));
        entry = end == std::string_view::npos ? std::string_view() : entry.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Any other header closes the group, so keys of further groups, such as actions, are
            // not taken for the entry's own.
            inGroup = line == kGroup;
            continue;
        }
        auto eq = line.find('=');
        if (!inGroup || eq == std::string_view::npos) continue;
        // The first match wins. The whole key is compared, so "Comment[ru]" does not answer a
        // search for "Comment".
        if (trimmed(line.substr(0, eq)) == key) return trimmed(line.substr(eq + 1));
    }
    return std::nullopt;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    // The bytes are taken as unsigned char because std::tolower is undefined for negative values
    // other than EOF.
    return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

bool startsInBackground(const std::vector<std::string>& args) {
    return std::ranges::find(args, kBackgroundArgument) != args.end();
}

// An empty argument only asks for the state. The answer is "1", "0" or an error text, and a failed
// change returns its error without reading the state.
std::string autostartCommand(std::string_view argument) {
    if (argument == "1" || argument == "0") {
        if (auto set = setAutostart(argument == "1"); !set) return set.error();
    } else if (!argument.empty()) {
        return "Автозапуск: ожидается 1 или 0";
    }
    // The answer is what the system holds now, read back.
    auto on = autostartEnabled();
    if (!on) return on.error();
    return *on ? "1" : "0";
}

std::string execArgument(std::string_view arg) {
    std::string out;
    // An empty argument must become "" in quotes, or it would vanish from the command line.
    bool quote = arg.empty() || std::ranges::any_of(arg, reserved);
    if (quote) out += '"';
    for (char c : arg) {
        // All four characters are in the reserved list, so an argument containing one is always
        // quoted. For example, /opt/a b/5% becomes "/opt/a b/5%%", and /a$b becomes "/a\$b".
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    if (quote) out += '"';
    return out;
}

// The outer layer, applied after execArgument: its "/a\$b" is stored as "/a\\$b", which
// unescapeString turns back.
std::string desktopEntryString(std::string_view value) {
    std::string out;
    for (char c : value) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

std::string autostartDesktopEntry(const std::string& program) {
    // The background argument is appended without execArgument, so it must stay free of characters
    // that need quoting or doubling.
    std::string exec = execArgument(program) + " " + std::string(kBackgroundArgument);
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=VELKORA VPN\n"
           "Comment=Start VELKORA VPN in the tray at log-in\n"
           "Comment[ru]=Запуск VELKORA VPN в трее при входе в систему\n"
           "Exec=" + desktopEntryString(exec) + "\n"
           "Icon=velkora-vpn\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

// Gives nullopt when Exec is missing or a quote is left open; an empty Exec gives an empty list.
// For example, "/a b/x" %U -t yields /a b/x and -t, since %U alone is dropped.
std::optional<std::vector<std::string>> desktopEntryCommand(std::string_view entry) {
    auto raw = entryValue(entry, "Exec");
    if (!raw) return std::nullopt;
    std::string exec = unescapeString(*raw);
    std::vector<std::string> args;
    std::string current;
    // An argument made of field codes alone stands for nothing at log-in and is dropped.
    bool inArgument = false, quoted = false, literal = false;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        char c = exec[i];
        // Checked before the quote state, so field codes are handled inside quotes too. A percent
        // sign at the very end is kept as an ordinary character.
        if (c == '%' && i + 1 < exec.size()) {
            // "%%" is a percent sign; any other field code stands for nothing here.
            if (exec[++i] == '%') {
                current += '%';
                literal = true;
            }
            inArgument = true;
        } else if (quoted) {
            // A closing quote does not end the argument, only a blank outside quotes does: "a"b is
            // read as ab.
            if (c == '"') quoted = false;
            else if (c == '\\' && i + 1 < exec.size()) current += exec[++i];
            else current += c;
        } else if (isBlank(c)) {
            if (inArgument && literal) args.push_back(current);
            current.clear();
            inArgument = literal = false;
        } else {
            // Set on an opening quote as well, so that "" counts as a real, empty argument.
            inArgument = literal = true;
            if (c == '"') quoted = true;
            else current += c;
        }
    }
    if (quoted) return std::nullopt;
    // The last argument has no blank after it to push it.
    if (inArgument && literal) args.push_back(std::move(current));
    return args;
}

bool desktopEntryStarts(std::string_view entry, const std::string& program) {
    // Only the exact words "true" here and "false" below switch the entry off; a missing key
    // leaves it on.
    if (auto hidden = entryValue(entry, "Hidden"); hidden && *hidden == "true") return false;
    if (auto on = entryValue(entry, "X-GNOME-Autostart-enabled"); on && *on == "false") return false;
    auto command = desktopEntryCommand(entry);
    // The whole list must match: another path, a missing background argument or an extra one gives
    // false.
    return command && *command == std::vector<std::string>{program, std::string(kBackgroundArgument)};
}

std::string runValue(const std::string& program) { return "\"" + program + "\" " + std::string(kBackgroundArgument); }

// Compares against a freshly built value instead of parsing, so an unquoted path or a second space
// between the parts does not match. Letter case and surrounding blanks are ignored.
bool runValueStarts(std::string_view value, const std::string& program) {
    return equalsIgnoringAsciiCase(trimmed(value), runValue(program));
}

}  // namespace velkora
