// Proxy tunnels against microsocks and tinyproxy on 127.0.0.1 and against a
// scripted peer for replies real proxies do not give on demand; the parser
// of host:port texts.
#include "net/proxy.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "net/io.hpp"
#include "net_peers.hpp"

namespace ostrel {
namespace {

using namespace test;

// ---- parser ----

struct parse_case {
    const char* text;
    char delim;
    int code;
    const char* host;  // NULL: not set
    unsigned port;     // the port after the call (starts at 25)
    const char* user;  // NULL: NULL after the call
    const char* pass;
};

TEST(IpParseHostport, Table) {
    const parse_case cases[] = {
        {"mail.example.org", ':', 0, "mail.example.org", 25, "", ""},
        {"mail.example.org:587", ':', 0, "mail.example.org", 587, "", ""},
        {"bob:pa:ss@mail.example.org:465", ':', 0, "mail.example.org", 465, "bob", "pa:ss"},
        {"bob|secret@host:2525", '|', 0, "host", 2525, "bob", "secret"},
        {"a@b@host", ':', 0, "host", 25, "a@b", ""},
        {"bob@host", ':', 0, "host", 25, "bob", ""},
        {"bob:p@ss:w@host:26", ':', 0, "host", 26, "bob", "p@ss:w"},  // "@" in the password
        {"bob:p@ss@[::1]:27", ':', 0, "::1", 27, "bob", "p@ss"},
        {"@host", ':', 0, "host", 25, "", ""},
        {":@host", ':', 0, "host", 25, "", ""},
        {"bob@", ':', 0, "", 25, "bob", ""},
        {"", ':', 0, "", 25, "", ""},
        {":587", ':', 0, "", 587, "", ""},
        {"[]:28", ':', 0, "", 28, "", ""},
        {"[::1]junk", ':', 0, "::1", 25, "", ""},
        {"[::1]:", ':', 0, "::1", 0, "", ""},
        {"host:", ':', 5, "host", 25, nullptr, nullptr},
        {"[::1]:2525", ':', 0, "::1", 2525, "", ""},
        {"[2001:db8::1]", ':', 0, "2001:db8::1", 25, "", ""},
        {"[::1]:0", ':', 0, "::1", 0, "", ""},
        {"[::1", ':', 3, nullptr, 25, nullptr, nullptr},
        {"u:p@[::1", ':', 3, nullptr, 25, nullptr, nullptr},
        {"host:abc", ':', 5, "host", 25, nullptr, nullptr},
        {"u:p@host:0", ':', 5, "host", 25, nullptr, nullptr},
        {"::1", ':', 5, "", 25, nullptr, nullptr},  // a bare IPv6 address
        // Ports past 65535 or below 0 are refused, not wrapped.
        {"host:70000", ':', 5, "host", 25, nullptr, nullptr},
        {"host:-25", ':', 5, "host", 25, nullptr, nullptr},
        {"host:99999999999999", ':', 5, "host", 25, nullptr, nullptr},
        {"[::1]:65536", ':', 5, "::1", 25, nullptr, nullptr},
        {"host:65535", ':', 0, "host", 65535, "", ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        char* host = nullptr;
        char* user = reinterpret_cast<char*>(1);
        char* pass = reinterpret_cast<char*>(1);
        unsigned port = 25;
        EXPECT_EQ(ip_parse_hostport(k.text, &host, &port, &user, &pass, k.delim), k.code);
        EXPECT_EQ(port, k.port);
        if (k.host) {
            ASSERT_NE(host, nullptr);
            EXPECT_STREQ(host, k.host);
        } else {
            EXPECT_EQ(host, nullptr);
        }
        if (k.user) {
            EXPECT_STREQ(user, k.user);
            EXPECT_STREQ(pass, k.pass);
        } else {
            EXPECT_EQ(user, nullptr);
            EXPECT_EQ(pass, nullptr);
        }
        std::free(host);
        if (k.user) {
            std::free(user);
            std::free(pass);
        }
    }
    char* host = nullptr;
    char* user = nullptr;
    char* pass = nullptr;
    unsigned port = 7;
    EXPECT_EQ(ip_parse_hostport_colon(nullptr, &host, &port, &user, &pass), 1);
    EXPECT_EQ(ip_parse_hostport_colon("u:p@h:9", &host, &port, &user, &pass), 0);
    EXPECT_STREQ(pass, "p");
    EXPECT_EQ(port, 9u);
    std::free(host);
    std::free(user);
    std::free(pass);
}

// ---- HTTP CONNECT, scripted ----

std::string hex_of(const std::string& text) {
    std::string hex;
    char two[3];
    for (unsigned char ch : text) {
        std::snprintf(two, sizeof two, "%02x", ch);
        hex += two;
    }
    return hex;
}

struct http_case {
    const char* name;
    const char* reply;  // the proxy's answer, then the server's greeting
    int result;
    bool closed;  // the connection was closed by the exchange
};

TEST(ProxyHttps, StatusLines) {
    const http_case cases[] = {
        {"200 with reason and header",
         "HTTP/1.0 200 Connection established\r\nProxy-agent: x\r\n\r\n220 hi\r\n", 1, false},
        {"exactly twelve characters", "HTTP/1.1 200\r\n\r\n220 hi\r\n", 1, false},
        {"too short", "HTTP/1.0 20\r\n\r\n", 0, false},
        {"407", "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n", 0, false},
        {"403", "HTTP/1.1 403 Forbidden\r\n\r\n", 0, false},
        {"not HTTP", "SMTP/1.0 200 OK\r\n\r\n", 0, false},
        {"no header end", "HTTP/1.0 200 OK\r\nVia: a\r\n", 0, false},
        {"closed at once", "", 0, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        std::string script = std::string(R"([{"read_until":"\r\n\r\n"},{"send":")") + k.reply +
                             R"("},{"close":true}])";
        for (std::string::size_type at; (at = script.find("\r\n")) != std::string::npos;)
            script.replace(at, 2, "\\r\\n");
        peer_process p;
        int port = start_script_peer(p, script, "");
        ASSERT_NE(port, 0);
        auto c = connect_local(port);
        EXPECT_EQ(proxy_https_connect(c.get(), "mail.example", 25, nullptr, nullptr, nullptr),
                  k.result);
        EXPECT_EQ(c->sock == -1, k.closed);
        EXPECT_FALSE(ip_timed_out(c.get()));
        if (k.result) {
            const char* greeting = ip_readline(c.get(), "\r\n", 2);
            ASSERT_NE(greeting, nullptr);
            EXPECT_STREQ(greeting, "220 hi");
        }
    }
}

TEST(ProxyHttps, EndlessHeaderBlockFails) {
    peer_process p;
    int port = start_script_peer(p,
                                 R"([{"read_until":"\r\n\r\n"},{"send":"HTTP/1.0 200 OK\r\n"},)"
                                 R"({"repeat":["X-Pad: y\r\n",100000]},{"hold":10}])",
                                 "");
    ASSERT_NE(port, 0);
    auto c = connect_local(port);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(proxy_https_connect(c.get(), "mail.example", 25, nullptr, nullptr, nullptr), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    ASSERT_TRUE(c->error_text.has_value());
    EXPECT_EQ(*c->error_text, "Proxy reply too long");
}

// Proxies that stop answering, or drip their answer a byte at a time well
// within each wait: the whole exchange ends with the connection's time-out,
// and the failure is a time-out.
TEST(ProxyStall, BothKindsGiveUpAfterTheTimeOut) {
    struct {
        const char* name;
        std::string script;
        bool socks;
        bool closed;
    } cases[] = {
        {"HTTP, no status line", R"([{"read_until":"\r\n\r\n"},{"hold":10}])", false, true},
        {"HTTP, header block never ends",
         R"([{"read_until":"\r\n\r\n"},{"send":"HTTP/1.0 200 OK\r\nVia: x\r\n"},{"hold":10}])",
         false, false},
        {"SOCKS5, no greeting reply", R"([{"read":3},{"hold":10}])", true, false},
        {"SOCKS5, reply stops half-way",
         R"([{"read":3},{"sendhex":"0500"},{"read":19},{"sendhex":"05000001"},{"hold":10}])", true,
         false},
        {"HTTP, status line dripped",
         R"([{"read_until":"\r\n\r\n"},{"trickle":")" + hex_of("HTTP/1.0 200 Connection ok\r\n") +
             R"(","every":0.3}])",
         false, true},
        {"HTTP, header block dripped",
         R"([{"read_until":"\r\n\r\n"},{"send":"HTTP/1.0 200 OK\r\n"},{"trickle":")" +
             hex_of("Via: 1.0 a\r\nVia: 1.0 b\r\n") + R"(","every":0.3}])",
         false, false},
        {"SOCKS5, domain reply dripped",
         R"([{"read":3},{"sendhex":"0500"},{"read":19},{"trickle":"05000003ff)" +
             std::string(510, '6') + R"(","every":0.3}])",
         true, false},
        // Each reply alone would fit in the time-out; the exchange does not.
        {"SOCKS5, both replies dripped",
         R"([{"read":3},{"trickle":"0500","every":0.4},{"read":19},)"
         R"({"trickle":"050000017f0000010019","every":0.4}])",
         true, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        peer_process p;
        int port = start_script_peer(p, k.script, "");
        ASSERT_NE(port, 0);
        auto c = connect_local(port, 10000, 1);
        auto start = std::chrono::steady_clock::now();
        int rc = k.socks
                     ? proxy_socks5_connect(c.get(), "mail.example", 25)
                     : proxy_https_connect(c.get(), "mail.example", 25, nullptr, nullptr, nullptr);
        EXPECT_EQ(rc, 0);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, std::chrono::milliseconds(900));
        EXPECT_LT(took, std::chrono::milliseconds(2500));
        EXPECT_EQ(c->sock == -1, k.closed);
        EXPECT_TRUE(ip_timed_out(c.get()));
        EXPECT_EQ(c->deadline, 0);
    }
}

struct request_case {
    const char* host;
    const char* user;
    const char* pass;
    const char* agent;
    const char* wire;
    const char* traced_auth;  // NULL: no authorisation line
};

TEST(ProxyHttps, RequestOnTheWireAndInTheTrace) {
    const request_case cases[] = {
        {"mail.example", nullptr, nullptr, nullptr,
         "CONNECT mail.example:25 HTTP/1.0\r\nHost: mail.example\r\n\r\n", nullptr},
        {"mail.example", "alice", "s3cr:et", "Ostrel 1",
         "CONNECT mail.example:25 HTTP/1.0\r\nHost: mail.example\r\nUser-Agent: Ostrel 1\r\n"
         "Proxy-Authorization: Basic YWxpY2U6czNjcjpldA==\r\n\r\n",
         "Proxy-Authorization: Basic ********************\r\n"},
        {"mail.example", "", "", nullptr,
         "CONNECT mail.example:25 HTTP/1.0\r\nHost: mail.example\r\n"
         "Proxy-Authorization: Basic Og==\r\n\r\n",
         "Proxy-Authorization: Basic ****\r\n"},
        {"2001:db8::25", nullptr, nullptr, nullptr,
         "CONNECT [2001:db8::25]:25 HTTP/1.0\r\nHost: [2001:db8::25]\r\n\r\n", nullptr},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.wire);
        std::string log = make_temp_dir() + "/wire";
        peer_process p;
        int port = start_script_peer(
            p, R"([{"read_until":"\r\n\r\n"},{"send":"HTTP/1.0 200 OK\r\n\r\n"}])", log);
        auto c = connect_local(port);
        trace_log t;
        t.attach(c.get(), ip_f_trace);
        EXPECT_EQ(proxy_https_connect(c.get(), k.host, 25, k.user, k.pass, k.agent), 1);
        ip_disconnect(c.get());
        ASSERT_TRUE(p.wait_exit(5000));
        EXPECT_EQ(read_file(log), k.wire);
        std::string sent = t.joined(0);
        EXPECT_EQ(sent.find("YWxp"), std::string::npos);  // never a credential in the trace
        if (k.traced_auth) {
            EXPECT_TRUE(t.has(0, k.traced_auth)) << sent;
        }
    }
}

// ---- SOCKS5, scripted ----

struct socks_case {
    const char* name;
    const char* reply_hex;  // after the greeting reply 0500
    int result;
};

std::string hex_name(int len) {
    char lenhex[3];
    std::snprintf(lenhex, sizeof lenhex, "%02x", len);
    std::string hex = lenhex;
    for (int i = 0; i < len; ++i) hex += "61";
    return hex;
}

TEST(ProxySocks5, Replies) {
    // Domain-name replies at the size bound: 261 bytes in all still complete.
    const std::string name254 = "05000003" + hex_name(254) +
                                "0019"
                                "3232302068690d0a";
    const std::string name255 = "05000003" + hex_name(255) + "0019";
    const socks_case cases[] = {
        {"domain of 254 bytes", name254.c_str(), 1},
        {"domain of 255 bytes", name255.c_str(), 0},
        {"IPv4 bound address, greeting in the same segment",
         "05000001"
         "7f000001"
         "0019"
         "3232302068690d0a",
         1},
        {"IPv6 bound address",
         "05000004"
         "00000000000000000000000000000001"
         "0019"
         "3232302068690d0a",
         1},
        {"domain of 9 bytes",
         "05000003"
         "09"
         "6c6f63616c686f7374"
         "0019"
         "3232302068690d0a",
         1},
        {"connection refused",
         "05050001"
         "7f000001"
         "0019",
         0},
        {"unknown address type",
         "05000002"
         "7f000001"
         "0019",
         0},
        {"wrong version",
         "04000001"
         "7f000001"
         "0019",
         0},
        {"closed in mid-reply", "050000017f00", 0},
        {"closed after greeting", "", 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        std::string script = std::string(R"([{"read":3},{"sendhex":"0500"},{"read":19},)") +
                             R"({"sendhex":")" + k.reply_hex + R"("},{"close":true}])";
        peer_process p;
        int port = start_script_peer(p, script, "");
        auto c = connect_local(port);
        EXPECT_EQ(proxy_socks5_connect(c.get(), "mail.example", 25), k.result);
        EXPECT_FALSE(ip_timed_out(c.get()));
        if (k.result) {
            // The bytes behind the reply are the server's: still unread.
            const char* greeting = ip_readline(c.get(), "\r\n", 2);
            ASSERT_NE(greeting, nullptr);
            EXPECT_STREQ(greeting, "220 hi");
        }
    }
}

TEST(ProxySocks5, GreetingRefusedAndLongHostCut) {
    {
        peer_process p;
        int port = start_script_peer(p, R"([{"read":3},{"sendhex":"05ff"},{"close":true}])", "");
        auto c = connect_local(port);
        EXPECT_EQ(proxy_socks5_connect(c.get(), "mail.example", 25), 0);
    }
    std::string log = make_temp_dir() + "/wire";
    peer_process p;
    int port = start_script_peer(
        p, R"([{"read":3},{"sendhex":"0500"},{"read":262},{"sendhex":"050000017f0000010019"}])",
        log);
    auto c = connect_local(port);
    std::string host(300, 'h');
    EXPECT_EQ(proxy_socks5_connect(c.get(), host.c_str(), 2525), 1);
    ip_disconnect(c.get());
    ASSERT_TRUE(p.wait_exit(5000));
    std::string want =
        std::string("\x05\x01\x00\x05\x01\x00\x03\xff", 8) + std::string(255, 'h') + "\x09\xdd";
    EXPECT_EQ(read_file(log), want);
}

// ---- real proxies ----

// The mail server behind the proxy: greets, answers one line, closes.
int start_target(peer_process& p) {
    return start_script_peer(p,
                             R"([{"send":"220 target ready\r\n"},{"read_until":"\r\n"},)"
                             R"({"send":"221 bye\r\n"},{"close":true}])",
                             "");
}

void talk_to_target(ip_conn* c) {
    const char* line = ip_readline(c, "\r\n", 2);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "220 target ready");
    ip_printf(c, "QUIT\r\n");
    line = ip_readline(c, "\r\n", 2);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "221 bye");
}

TEST(ProxySocks5, Microsocks) {
    std::string prog = need_program("microsocks");
    ASSERT_FALSE(prog.empty());
    peer_process target;
    int target_port = start_target(target);
    peer_process proxy;
    int port = start_daemon(proxy, {prog, "-i", "127.0.0.1", "-p", "{port}"}).port;
    ASSERT_NE(port, 0);
    auto c = connect_local(port);
    ASSERT_EQ(proxy_socks5_connect(c.get(), "localhost", target_port), 1);
    talk_to_target(c.get());
}

struct tinyproxy_case {
    const char* name;
    bool auth_required;
    const char* user;
    const char* pass;
    int result;
};

TEST(ProxyHttps, Tinyproxy) {
    std::string prog = need_program("tinyproxy");
    ASSERT_FALSE(prog.empty());
    const tinyproxy_case cases[] = {
        {"open proxy", false, nullptr, nullptr, 1},
        {"basic auth given", true, "user", "pass", 1},
        {"basic auth missing: 407", true, nullptr, nullptr, 0},
        {"wrong password: 401", true, "user", "wrong", 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        peer_process target;
        int target_port = start_target(target);
        std::string conf = make_temp_dir() + "/tinyproxy.conf";
        // A config of our own: the packaged one allows only ports 443 and 563.
        std::string text =
            "Port {port}\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nMaxClients 5\n"
            "LogLevel Critical\n";
        if (k.auth_required) text += "BasicAuth user pass\n";
        peer_process proxy;
        int port = start_daemon(proxy, {prog, "-d", "-c", conf}, {{conf, text}}).port;
        ASSERT_NE(port, 0);
        auto c = connect_local(port);
        ASSERT_EQ(
            proxy_https_connect(c.get(), "127.0.0.1", target_port, k.user, k.pass, "Ostrel test"),
            k.result);
        if (k.result) talk_to_target(c.get());
    }
}

}  // namespace
}  // namespace ostrel
