// The GSettings store against GIO's in-memory backend (chosen before GIO first runs).
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>
#include <optional>
#include <string>

#include "desktop/proxy_store.hpp"
#include "desktop/system_proxy.hpp"
#include "tests/support/temp_dir.hpp"

namespace velkora {
namespace {

// Gives each test its own GSettings objects beside the store's session. The session delays its
// writes, so these objects see them only after a refresh() or after the session closes; that makes
// them a check on what other programs would read.
class GSettingsStoreTest : public ::testing::Test {
protected:
    // GIO picks its backend once per process, so this has to run before the first settings object
    // is made. It also keeps the tests away from the user's real proxy settings.
    static void SetUpTestSuite() { setenv("GSETTINGS_BACKEND", "memory", 1); }
    void SetUp() override {
        GSettingsSchemaSource* src = g_settings_schema_source_get_default();
        // g_settings_new aborts the process when the schema is missing, so the lookup comes first
        // and the test is skipped instead.
        GSettingsSchema* schema = src ? g_settings_schema_source_lookup(src, "org.gnome.system.proxy", TRUE) : nullptr;
        if (!schema) GTEST_SKIP() << "gsettings-desktop-schemas is not installed";
        g_settings_schema_unref(schema);
        root = g_settings_new("org.gnome.system.proxy");
        http = g_settings_get_child(root, "http");
        https = g_settings_get_child(root, "https");
        socks = g_settings_get_child(root, "socks");
        // The in-memory backend lives as long as the process, so values left by an earlier test
        // are reset to their defaults here.
        for (auto* s : {root, http, https, socks}) {
            GSettingsSchema* sc = nullptr;
            g_object_get(s, "settings-schema", &sc, nullptr);
            gchar** keys = g_settings_schema_list_keys(sc);
            for (gchar** k = keys; *k; ++k) g_settings_reset(s, *k);
            g_strfreev(keys);
            g_settings_schema_unref(sc);
        }
    }
    void TearDown() override {
        for (auto* s : {socks, https, http, root})
            if (s) g_object_unref(s);
    }
    // g_settings_get_string returns a string the caller owns, so it is copied and then freed.
    std::string str(GSettings* s, const char* key) {
        gchar* v = g_settings_get_string(s, key);
        std::string out = v;
        g_free(v);
        return out;
    }

    GSettings* root = nullptr;
    GSettings* http = nullptr;
    GSettings* https = nullptr;
    GSettings* socks = nullptr;
};

TEST_F(GSettingsStoreTest, SwitchWritesManualProxyAndBypass) {
    auto key = systemProxyStore().open(ProxyStore::Access::QueryAndSet);
    ASSERT_TRUE(key);
    // An address without "=" is written to both http and https, which is why both are checked
    // below.
    ASSERT_TRUE((*key)->writeServer("127.0.0.1:10809"));
    ASSERT_TRUE((*key)->writeOverride(kProxyBypass));
    ASSERT_TRUE((*key)->writeEnable(1));
    systemProxyStore().refresh();  // the writes reach the backend together
    EXPECT_EQ(str(root, "mode"), "manual");
    EXPECT_EQ(str(http, "host"), "127.0.0.1");
    EXPECT_EQ(g_settings_get_int(http, "port"), 10809);
    EXPECT_EQ(str(https, "host"), "127.0.0.1");
    EXPECT_EQ(g_settings_get_int(https, "port"), 10809);
    // http and https agree and no other protocol has a host, so the text comes back without
    // "http=" prefixes.
    EXPECT_EQ((*key)->readServer(), "127.0.0.1:10809");
    EXPECT_EQ((*key)->readOverride(), std::string(kProxyBypass));
    EXPECT_EQ((*key)->readEnable(), 1u);
}

// Checks that readServer and writeServer are inverses: each case is stored directly, read as text,
// overwritten by a switch, and written back from that text alone.
TEST_F(GSettingsStoreTest, ReadThenWriteGivesBackTheSameSettings) {
    struct Case {
        const char* name;
        const char* httpHost;
        int httpPort;
        const char* httpsHost;
        int httpsPort;
        const char* socksHost;
        int socksPort;
        const char* text;
    };
    // With http only, the text needs its "http=" prefix: a bare "proxy.corp:3128" would be written
    // back to https as well. Port 0 means no port and is left out of the text, so "a" returns as
    // host "a" with port 0.
    const Case cases[] = {
        {"none", "", 0, "", 0, "", 0, ""},
        {"same http and https", "proxy.corp", 3128, "proxy.corp", 3128, "", 0, "proxy.corp:3128"},
        {"http only", "proxy.corp", 3128, "", 0, "", 0, "http=proxy.corp:3128"},
        {"different", "a", 1, "b", 2, "s", 1080, "http=a:1;https=b:2;socks=s:1080"},
        {"no port", "a", 0, "a", 0, "", 0, "a"},
        {"bracketed IPv6", "[::1]", 8080, "[::1]", 8080, "", 0, "[::1]:8080"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_settings_set_string(http, "host", c.httpHost);
        g_settings_set_int(http, "port", c.httpPort);
        g_settings_set_string(https, "host", c.httpsHost);
        g_settings_set_int(https, "port", c.httpsPort);
        g_settings_set_string(socks, "host", c.socksHost);
        g_settings_set_int(socks, "port", c.socksPort);
        auto key = systemProxyStore().open(ProxyStore::Access::QueryAndSet);
        ASSERT_TRUE(key);
        auto text = (*key)->readServer();
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, c.text);
        // Replaces the settings first, so the write back has something to undo and cannot pass by
        // changing nothing.
        ASSERT_TRUE((*key)->writeServer("127.0.0.1:10809"));
        // An empty text means no server was set, and deleteServer clears the hosts and ports for
        // that.
        ASSERT_TRUE(text->empty() ? (*key)->deleteServer() : (*key)->writeServer(*text));
        key->reset();  // closing applies what is still pending
        EXPECT_EQ(str(http, "host"), c.httpHost);
        EXPECT_EQ(g_settings_get_int(http, "port"), c.httpPort);
        EXPECT_EQ(str(https, "host"), c.httpsHost);
        EXPECT_EQ(g_settings_get_int(https, "port"), c.httpsPort);
        EXPECT_EQ(str(socks, "host"), c.socksHost);
        EXPECT_EQ(g_settings_get_int(socks, "port"), c.socksPort);
    }
}

// Every key of the user's set-up, with whether the user set it at all.
std::string everyKey(std::initializer_list<GSettings*> all) {
    std::string out;
    for (auto* s : all) {
        GSettingsSchema* sc = nullptr;
        g_object_get(s, "settings-schema", &sc, nullptr);
        gchar** keys = g_settings_schema_list_keys(sc);
        for (gchar** k = keys; *k; ++k) {
            GVariant* v = g_settings_get_value(s, *k);
            // This is null where the default applies. A restore that wrote the default as a value
            // of its own would print the same text but add "(set)", so the comparison would notice
            // it.
            GVariant* user = g_settings_get_user_value(s, *k);
            gchar* text = g_variant_print(v, FALSE);
            out += std::string(g_settings_schema_get_id(sc)) + " " + *k + " = " + text + (user ? " (set)\n" : "\n");
            g_free(text);
            g_variant_unref(v);
            if (user) g_variant_unref(user);
        }
        g_strfreev(keys);
        g_settings_schema_unref(sc);
    }
    return out;
}

// Runs a whole switch and restore for set-ups that the three plain values cannot describe, and
// compares every key before and after. Only the stored snapshot can bring these back exactly.
TEST_F(GSettingsStoreTest, EverySetUpComesBackExactlyAfterASwitch) {
    struct Case {
        const char* name;
        std::function<void()> set;
    };
    const Case cases[] = {
        {"automatic configuration",
         [&] {
             // readEnable gives 0 for "auto" just as for "none", so the number alone could not
             // bring automatic configuration back.
             g_settings_set_string(root, "mode", "auto");
             g_settings_set_string(root, "autoconfig-url", "http://wpad.corp/proxy.pac");
         }},
        {"socks only",
         [&] {
             g_settings_set_string(root, "mode", "manual");
             g_settings_set_string(socks, "host", "socks.corp");
             g_settings_set_int(socks, "port", 1080);
             // readServer skips a protocol without a host, so this port would be missing from the
             // server text.
             g_settings_set_int(http, "port", 8080);  // a port kept without a host
         }},
        {"none, with a manual set-up kept for later",
         [&] {
             // The mode is off while host, port and ignore list stay filled in; a restore must
             // keep them without turning the proxy on.
             g_settings_set_string(root, "mode", "none");
             g_settings_set_string(http, "host", "proxy.corp");
             g_settings_set_int(http, "port", 8080);
             const gchar* hosts[] = {"localhost", "*.intra", nullptr};
             g_settings_set_strv(root, "ignore-hosts", hosts);
         }},
        {"defaults only", [] {}},
    };
    test::TempDir dir("gsettings");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.set();
        // Taken after the case's own writes and before the switch, so it holds exactly what the
        // user would have had.
        auto before = everyKey({root, http, https, socks});
        ASSERT_TRUE(setProxy(systemProxyStore(), dir, "127.0.0.1:10809"));
        EXPECT_EQ(str(root, "mode"), "manual");
        EXPECT_EQ(g_settings_get_int(http, "port"), 10809);
        restoreProxy(systemProxyStore(), dir);
        EXPECT_EQ(everyKey({root, http, https, socks}), before);
        // A finished restore removes its record; one left behind could be applied again later over
        // newer settings.
        EXPECT_FALSE(std::filesystem::exists(dir / kSavedProxyFile));
        TearDown();
        // The framework calls TearDown once more after the test body; null pointers keep it from
        // releasing the same objects twice.
        root = http = https = socks = nullptr;
    }
}

TEST_F(GSettingsStoreTest, BadPortIsAnErrorAndEmptyOverrideIsAnEmptyList) {
    auto key = systemProxyStore().open(ProxyStore::Access::SetOnly);
    ASSERT_TRUE(key);
    // The port is parsed before any key is written, so the refused address leaves the settings as
    // they were.
    EXPECT_FALSE((*key)->writeServer("host:70000"));
    // This writes an empty list rather than resetting the key, so the schema's default hosts do
    // not come back.
    ASSERT_TRUE((*key)->deleteOverride());
    systemProxyStore().refresh();
    gchar** hosts = g_settings_get_strv(root, "ignore-hosts");
    EXPECT_EQ(hosts[0], nullptr);
    g_strfreev(hosts);
    // Empty parts are dropped, so "a;;b" is stored as two hosts. The session reads its own pending
    // writes, so no refresh is needed before the next check.
    ASSERT_TRUE((*key)->writeOverride("a;;b"));
    EXPECT_EQ((*key)->readOverride(), "a;b");
}

}  // namespace
}  // namespace velkora

namespace velkora {
namespace {

// Without the schema, opening fails with a message instead of aborting the program
// (g_settings_new would). Needs a process whose GIO has not looked for schemas yet,
// which is how ctest runs each test.
// Puts an environment variable back as it was when the test ends.
struct EnvRestore {
    std::string name;
    // Empty when the variable was not set at all, which differs from being set to an empty text.
    // The value is copied because a later setenv may invalidate the pointer from getenv.
    std::optional<std::string> old;
    explicit EnvRestore(std::string n) : name(std::move(n)) {
        if (const char* v = std::getenv(name.c_str())) old = v;
    }
    ~EnvRestore() {
        if (old)
            setenv(name.c_str(), old->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

TEST(GSettingsStoreWithoutSchema, OpenFailsAndRestoreKeepsTheRecord) {
    // Saved before the first setenv below; the destructors put the values back even when an
    // assertion or the skip leaves the test early.
    EnvRestore a("XDG_DATA_DIRS"), b("XDG_DATA_HOME"), c("GSETTINGS_SCHEMA_DIR"), d("GSETTINGS_BACKEND");
    test::TempDir empty("no-schemas");
    setenv("GSETTINGS_BACKEND", "memory", 1);
    // Both data paths lead to an empty directory and the extra schema directory is unset, so GIO
    // finds no schemas. This must come before the first request for the default source, which GIO
    // builds once and then keeps.
    setenv("XDG_DATA_DIRS", empty.path().c_str(), 1);
    setenv("XDG_DATA_HOME", empty.path().c_str(), 1);
    unsetenv("GSETTINGS_SCHEMA_DIR");
    GSettingsSchemaSource* src = g_settings_schema_source_get_default();
    GSettingsSchema* found = src ? g_settings_schema_source_lookup(src, "org.gnome.system.proxy", TRUE) : nullptr;
    // Finding the schema means the source was built before the variables changed, so the failure
    // cannot be provoked in this process.
    if (found) {
        g_settings_schema_unref(found);
        GTEST_SKIP() << "this process already loaded the installed schemas";
    }
    auto key = systemProxyStore().open(ProxyStore::Access::QueryAndSet);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), "the settings schema org.gnome.system.proxy is not installed");

    auto dir = empty / "data";
    std::filesystem::create_directories(dir);
    // The store cannot be opened, so the switch must fail and leave no record of a set-up it never
    // changed.
    auto r = setProxy(systemProxyStore(), dir, "127.0.0.1:10809");
    EXPECT_FALSE(r);
    EXPECT_FALSE(std::filesystem::exists(dir / "proxy-before.txt"));
    // The temporary stream closes at the end of this statement, so the record is complete on disk
    // before restoreProxy looks for it.
    std::ofstream(dir / "proxy-before.txt") << "1\nuser:1\n\n";
    restoreProxy(systemProxyStore(), dir);
    EXPECT_TRUE(std::filesystem::exists(dir / "proxy-before.txt"));  // kept for a later try
}

}  // namespace
}  // namespace velkora

namespace velkora {
namespace {

// What GNOME's own resolver makes of the switched settings: the router, the NAS, a
// local development server and this machine by its name go direct, as on Windows;
// public names go through the engine. Put back, nothing goes through it any more.
TEST_F(GSettingsStoreTest, GnomesResolverSendsLocalDestinationsAroundTheEngine) {
    // GIO chooses its default resolver once, so both variables must be set before the call below.
    setenv("GIO_USE_PROXY_RESOLVER", "gnome", 1);
    setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
    // The default resolver belongs to GIO and is not released here.
    GProxyResolver* resolver = g_proxy_resolver_get_default();
    if (std::string(G_OBJECT_TYPE_NAME(resolver)) != "GProxyResolverGnome")
        GTEST_SKIP() << "GNOME's proxy resolver (glib-networking) is not installed";
    auto lookup = [&](const std::string& uri) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }  // the resolver hears of changed settings through the main context
        gchar** proxies = g_proxy_resolver_lookup(resolver, uri.c_str(), nullptr, nullptr);
        std::string out = proxies && proxies[0] ? proxies[0] : "<none>";
        g_strfreev(proxies);
        return out;
    };
    test::TempDir dir("gnome-bypass");
    ASSERT_TRUE(setProxy(systemProxyStore(), dir, "127.0.0.1:10809"));
    const std::string engine = "http://127.0.0.1:10809", direct = "direct://";
    // The store adds this name to its bypass list, so a server reached by the machine's own name
    // should go direct.
    const std::string host = g_get_host_name();
    struct Case {
        std::string uri;
        std::string want;
    } cases[] = {
        {"http://192.168.1.1/", direct},       {"http://10.0.0.5/", direct},
        {"http://127.0.0.1:8080/", direct},     {"http://172.20.1.1/", direct},
        {"http://172.31.255.1/", direct},       {"http://[::1]:3000/", direct},
        {"http://localhost:3000/", direct},     {"http://nas.local/", direct},
        {"http://" + host + ":8080/", direct},  {"http://example.com/", engine},
        {"https://example.com/", engine},       {"http://172.32.0.1/", engine},
        {"http://11.0.0.1/", engine},           {"http://192.169.0.1/", engine},
    };
    for (const auto& c : cases) EXPECT_EQ(lookup(c.uri), c.want) << c.uri;

    restoreProxy(systemProxyStore(), dir);
    // SetUp left the mode at its default, so after the restore even a public name goes direct. The
    // lookup first runs the main context, which lets the resolver notice the change.
    EXPECT_EQ(lookup("http://example.com/"), direct);
}

}  // namespace
}  // namespace velkora
