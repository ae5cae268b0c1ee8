#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cli/cli_fixture.hpp"
#include "dkim/dkim_keys_fixture.hpp"
#include "dkim/keys.hpp"

namespace ostrel::test {
namespace {

using Dispatch = CliTest;

std::string text_of(const std::optional<std::string>& s) {
    return s ? *s : "<null>";
}

// One keyword and what it must leave in the handle or the front-end state.
struct keyword_case {
    const char* option;
    std::function<bool(const mail_handle&)> holds;
};

TEST_F(Dispatch, KeywordsReachTheHandle) {
    const std::vector<keyword_case> cases = {
        {"subject:Hello", [](auto& m) { return text_of(m.subject) == "Hello"; }},
        {"return-path:bounce@example.org",
         [](auto& m) { return text_of(m.return_path) == "bounce@example.org"; }},
        {"body--html:<p>hi</p>",
         [](auto& m) {
             return text_of(m.html_body) == "<p>hi</p>" && !(m.flags2 & mail_f2_html_file);
         }},
        {"linelen:100", [](auto& m) { return m.line_length == 100; }},
        {"body-64",
         [](auto& m) { return (m.flags & mail_f_body_base64) && !(m.flags & mail_f_body_qp); }},
        {"body-qp",
         [](auto& m) { return (m.flags & mail_f_body_qp) && !(m.flags & mail_f_body_base64); }},
        {"mime", [](auto& m) { return (m.flags & mail_f_force_mime) != 0; }},
        {"delhead:X-Spam",
         [](auto& m) {
             return m.removed_headers.size() == 1 && m.removed_headers[0].name == "X-Spam";
         }},
        {"rawhead", [](auto& m) { return (m.flags & mail_f_raw_headers) != 0; }},
        {"rawheaders", [](auto& m) { return (m.flags & mail_f_raw_headers) != 0; }},
        {"4", [](auto& m) { return m.family == 4; }},
        {"6", [](auto& m) { return m.family == 6; }},
        {"timeout:30", [](auto& m) { return m.timeout == 30; }},
        {"file:out.eml",
         [](auto& m) { return text_of(m.output_file) == "out.eml" && m.mode == mail_mode_file; }},
        {"helo:client.example", [](auto& m) { return text_of(m.helo) == "client.example"; }},
        {"dotstuff", [](auto& m) { return (m.flags & mail_f_dotstuff_file) != 0; }},
        {"starttls",
         [](auto& m) {
             return (m.flags & mail_f_starttls_wanted) && !(m.flags & mail_f_tls_required);
         }},
        {"requiretls",
         [](auto& m) {
             return (m.flags & mail_f_starttls_wanted) && (m.flags & mail_f_tls_required);
         }},
        {"smtps", [](auto& m) { return (m.flags & mail_f_smtps) != 0; }},
        {"secureport", [](auto& m) { return (m.flags & mail_f_smtps) != 0; }},
        {"verify", [](auto& m) { return (m.flags & mail_f_verify) && cli.verify; }},
        {"tls-ciphers:HIGH", [](auto& m) { return text_of(m.tls_ciphers) == "HIGH"; }},
        {"tls-protocols:tlsv1.3", [](auto& m) { return text_of(m.tls_protocols) == "tlsv1.3"; }},
        {"dsn:SF", [](auto& m) { return ((m.flags & mail_f_dsn_mask) >> mail_f_dsn_shift) == 6; }},
        {"dsnid:env-1", [](auto& m) { return text_of(m.dsn_envid) == "env-1"; }},
        {"mdn", [](auto& m) { return (m.flags & mail_f_mdn) != 0; }},
        {"oauth", [](auto& m) { return (m.flags & mail_f_oauth) != 0; }},
        {"priority:1", [](auto& m) { return m.priority == 1; }},
        {"priority:5", [](auto& m) { return m.priority == 5; }},
        {"proxytype:HTTPS", [](auto& m) { return m.proxy_type == mail_proxy_http; }},
        {"proxytype:HTTPSx", [](auto& m) { return m.proxy_type == mail_proxy_http; }},
        {"dkim-algo:rsa-sha1",
         [](auto& m) { return (m.dkim_algos & mail_dkim_all) == mail_dkim_rsa_sha1; }},
        {"dkim-algo:rsa-sha256",
         [](auto& m) { return (m.dkim_algos & mail_dkim_all) == mail_dkim_rsa_sha256; }},
        {"dkim-algo:ed25519-sha256",
         [](auto& m) { return (m.dkim_algos & mail_dkim_all) == mail_dkim_ed25519_sha256; }},
        {"dkim-algo:all", [](auto& m) { return (m.dkim_algos & mail_dkim_all) == mail_dkim_all; }},
        {"dkim-canon:s/s", [](auto& m) { return m.dkim_canon == mail_canon_simple_simple; }},
        {"dkim-canon:s/r", [](auto& m) { return m.dkim_canon == mail_canon_simple_relaxed; }},
        {"dkim-canon:r/r", [](auto& m) { return m.dkim_canon == mail_canon_relaxed_relaxed; }},
        {"dkim-canon:r/s", [](auto& m) { return m.dkim_canon == mail_canon_relaxed_simple; }},
        {"dkim-canon:all", [](auto& m) { return m.dkim_canon == mail_canon_all; }},
        {"head:X-Tag:a:b",
         [](auto& m) {
             return m.headers.size() == 1 && m.headers[0].name == "X-Tag" &&
                    m.headers[0].value == "a:b";
         }},
        {"head:X-Empty:",
         [](auto& m) { return m.headers.size() == 1 && m.headers[0].value.empty(); }},
        {"body:a\\tb\\nc\\\\d", [](auto& m) { return text_of(m.body) == "a\tb\r\nc\\d"; }},
        {"no-dkim", [](auto&) { return cli.no_dkim == 1; }},
        {"-", [](auto&) { return cli.body_from_stdin == 1; }},
        {"dkim-default:example.org",
         [](auto&) { return text_of(cli.dkim_default) == "example.org"; }},
        {"passdelim:#", [](auto&) { return cli.pass_delim == '#'; }},
        {"verify-ca-path:/", [](auto&) { return cli.verify_ca_path == 1; }},
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        EXPECT_EQ(apply(c.option), 1) << c.option;
        EXPECT_TRUE(c.holds(*h)) << c.option;
    }
}

TEST_F(Dispatch, TraceInstallsTheCallbackBeforeTheLevel) {
    EXPECT_EQ(apply("d"), 1);
    EXPECT_NE(h->trace_cb, nullptr);
    EXPECT_EQ(h->trace_user, &cli.cb_ctx);
    EXPECT_EQ((h->flags2 & mail_f2_trace_mask) >> mail_f2_trace_shift, 1u);
    EXPECT_EQ(cli.trace_timestamps, 0);
    EXPECT_EQ(apply("dd"), 1);
    EXPECT_EQ((h->flags2 & mail_f2_trace_mask) >> mail_f2_trace_shift, 2u);
    EXPECT_EQ(cli.trace_timestamps, 1);
}

TEST_F(Dispatch, ProxyTypeDecidesTheDefaultPort) {
    EXPECT_EQ(apply("proxytype:HTTPS"), 1);
    EXPECT_EQ(apply("proxy:proxy.example"), 1);
    EXPECT_EQ(text_of(h->proxy_host), "proxy.example");
    EXPECT_EQ(h->proxy_port, 8080u);
    EXPECT_EQ(apply("proxytype:SOCKS"), 1);
    EXPECT_EQ(apply("proxy:u:p@socks.example"), 1);
    EXPECT_EQ(h->proxy_type, 0u);
    EXPECT_EQ(h->proxy_port, 1080u);
    EXPECT_EQ(text_of(h->proxy_user), "u");
    EXPECT_EQ(text_of(h->proxy_password), "p");
    EXPECT_EQ(apply("proxy:[::1]:3128"), 1);
    EXPECT_EQ(text_of(h->proxy_host), "::1");
    EXPECT_EQ(h->proxy_port, 3128u);
}

TEST_F(Dispatch, ProxyWithoutUserHasNoCredentials) {
    EXPECT_EQ(apply("proxy:plain.example:3128"), 1);
    EXPECT_FALSE(h->proxy_user);
    EXPECT_FALSE(h->proxy_password);
    EXPECT_EQ(apply("proxy:u:p@auth.example"), 1);
    EXPECT_EQ(text_of(h->proxy_user), "u");
    EXPECT_EQ(text_of(h->proxy_password), "p");
    // A later proxy replaces them, also with none.
    EXPECT_EQ(apply("proxy:@other.example"), 1);
    EXPECT_FALSE(h->proxy_user);
    EXPECT_FALSE(h->proxy_password);
}

TEST_F(Dispatch, HostReplacesHostPortAndCredentials) {
    EXPECT_EQ(apply("host:alice:s:e:cret@mail.example:587"), 1);
    EXPECT_EQ(text_of(h->host), "mail.example");
    EXPECT_EQ(h->port, 587u);
    EXPECT_EQ(text_of(h->user), "alice");
    EXPECT_EQ(text_of(h->password), "s:e:cret");
    // A later host without user information drops the earlier credentials.
    EXPECT_EQ(apply("host:other.example"), 1);
    EXPECT_EQ(text_of(h->host), "other.example");
    EXPECT_EQ(h->port, 0u);
    EXPECT_FALSE(h->user);
    EXPECT_FALSE(h->password);
}

TEST_F(Dispatch, PassdelimSplitsLaterHosts) {
    EXPECT_EQ(apply("passdelim:|"), 1);
    EXPECT_EQ(apply("host:us:er|pa|ss@mx.example"), 1);
    EXPECT_EQ(text_of(h->user), "us:er");
    EXPECT_EQ(text_of(h->password), "pa|ss");
    // An empty value keeps the delimiter.
    EXPECT_EQ(apply("passdelim:"), 1);
    EXPECT_EQ(cli.pass_delim, '|');
}

TEST_F(Dispatch, PlainPasswordWithDollarIsKept) {
    // Too short or with characters outside base64: not an obfuscated text.
    for (const char* pw : {"$short", "$not base64 at all!"}) {
        std::string opt = std::string("host:u:") + pw + "@mx.example";
        EXPECT_EQ(apply(opt), 1) << pw;
        EXPECT_EQ(text_of(h->password), pw);
    }
}

TEST_F(Dispatch, AuthTypesAllowOnlyTheNamedMechanisms) {
    EXPECT_EQ(apply("authtypes:PLAIN,,LOGIN,bogus"), 1);
    EXPECT_TRUE(h->flags & mail_f_no_cram_md5);
    EXPECT_FALSE(h->flags & mail_f_no_plain);
    EXPECT_FALSE(h->flags & mail_f_no_login);
    EXPECT_TRUE(h->flags & mail_f_no_oauthbearer);
    EXPECT_TRUE(h->flags & mail_f_no_xoauth2);
    // Names are exact: a lower-case list names nothing and changes nothing.
    uint32_t before = h->flags;
    EXPECT_EQ(apply("authtypes:plain,login"), 1);
    EXPECT_EQ(h->flags, before);
    EXPECT_EQ(apply("authtypes:XOAUTH2"), 1);
    EXPECT_FALSE(h->flags & mail_f_no_xoauth2);
    EXPECT_TRUE(h->flags & mail_f_no_plain);
}

TEST_F(Dispatch, PriorityOutsideOneToFiveIsIgnored) {
    EXPECT_EQ(apply("priority:2"), 1);
    // Numbers beyond 32 bits saturate instead of wrapping round to 1 to 5.
    for (const char* v : {"0", "6", "17", "257", "-1", "high", "", "4294967297", "-4294967295",
                          "99999999999999999999"}) {
        EXPECT_EQ(apply(std::string("priority:") + v), 1) << v;
        EXPECT_EQ(h->priority, 2u) << v;
    }
}

TEST_F(Dispatch, DkimAlgorithmsAddUp) {
    EXPECT_EQ(apply("dkim-algo:rsa-sha1"), 1);
    EXPECT_EQ(apply("dkim-algo:rsa-sha256"), 1);
    EXPECT_EQ(h->dkim_algos & mail_dkim_all, mail_dkim_rsa_sha1 | mail_dkim_rsa_sha256);
    EXPECT_EQ(apply("dkim-canon:s/r"), 1);
    EXPECT_EQ(apply("dkim-canon:r/r"), 1);
    EXPECT_EQ(h->dkim_canon, mail_canon_relaxed_relaxed);
}

TEST_F(Dispatch, IgnoredKeywordsChangeNothing) {
    for (const char* opt : {"config:x.conf", "nodefault", "skipnofile", "clutf8", "body-literal",
                            "ign:anything", "ign:", "results:out.json"}) {
        EXPECT_EQ(apply(opt), 1) << opt;
        EXPECT_EQ(cli.skip_no_file, 0);
        EXPECT_EQ(cli.body_literal, 0);
        EXPECT_FALSE(h->output_file);
    }
}

// --- addresses -------------------------------------------------------------

struct address_case {
    const char* option;
    const char* address;  // nullptr: nothing added
    const char* name;     // nullptr: no display name
    uint32_t dsn;
};

TEST_F(Dispatch, AddressSplitter) {
    const address_case cases[] = {
        {"to:joe@example.org", "joe@example.org", nullptr, 0},
        {"to:joe@example.org:Joe Bloggs", "joe@example.org", "Joe Bloggs", 0},
        {"to:joe@example.org:\"Bloggs: Joe\":SF", "joe@example.org", "Bloggs: Joe", 6},
        {"to:joe@example.org:\"Joe\"dropped:D", "joe@example.org", "Joe", 8},
        {"to:joe@example.org::N", "joe@example.org", nullptr, 1},
        {"to:joe@example.org:Name:S:F", "joe@example.org", "Name", 6},
        {"cc:ann@example.org:Ann:F", "ann@example.org", "Ann", 4},
        // The colons of an address literal and of a quoted local part are the address's.
        {"to:joe@[IPv6:2001:db8::1]:Joe:SF", "joe@[IPv6:2001:db8::1]", "Joe", 6},
        {"to:joe@[IPv6:::1]::N", "joe@[IPv6:::1]", nullptr, 1},
        {"cc:\"a:b c\"@example.org:Ann", "\"a:b c\"@example.org", "Ann", 0},
        {"to:", nullptr, nullptr, 0},
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        EXPECT_EQ(apply(c.option), 1) << c.option;
        const addr_list& list = c.option[0] == 'c' ? h->cc : h->to;
        if (!c.address) {
            EXPECT_TRUE(h->to.empty() && h->cc.empty()) << c.option;
            continue;
        }
        ASSERT_EQ(list.size(), 1u) << c.option;
        EXPECT_EQ(list[0].address, c.address) << c.option;
        EXPECT_EQ(text_of(list[0].name), c.name ? c.name : "<null>") << c.option;
        EXPECT_EQ(list[0].dsn_flags, c.dsn) << c.option;
    }
}

TEST_F(Dispatch, AddressSplitterResultAndBuffer) {
    // Terminators go into the option text itself.
    std::string split = "to:joe@example.org:Joe:SF";
    EXPECT_EQ(cli_opt_address(h, split.data()), 1);
    EXPECT_STREQ(split.c_str() + 3, "joe@example.org");
    // Before the first "@" a colon belongs to the address.
    std::string local = "to:\"a:b\"@example.org:Name";
    cli_opt_address(h, local.data());
    EXPECT_STREQ(local.c_str() + 3, "\"a:b\"@example.org");
    EXPECT_STREQ(local.c_str() + 21, "Name");
}

// Each address option refuses, with its own keyword and the value as given,
// a value that would otherwise lose its address or send another one.
TEST_F(Dispatch, AddressValuesThatAreNotOneAddressAreRefused) {
    const std::string local243(243, 'a');  // + "@example.org": 255 bytes
    const std::vector<std::string> values = {
        "lost@example.com:\"Doe, John",  // the display name's quote never closes
        "x@example.org:\"",              // nor here
        local243 + "@example.org",       // one byte over the limit
        "jane@example.com\xC2\xA0",      // U+00A0 after the address
        "jane@exa\xE2\x80\x8Bmple.com",  // U+200B in the domain
        "\xEF\xBB\xBFjane@example.com",  // U+FEFF before it
        "ja\xE2\x80\xAE"
        "ne@example.com",                                      // U+202E in the local part
        "jane@b\xC3\xBC" + std::string(60, 'x') + ".example",  // A-label over 63 bytes
        "jane@\xD8\xA7"
        "a.example",  // mixed directions in one label
    };
    for (const char* kw : {"to", "cc", "bcc", "from", "reply-to", "return-path"}) {
        for (const auto& v : values) {
            // Return-Path takes no display name: its colon is the address's.
            if (std::string(kw) == "return-path" && v.find(':') != std::string::npos) continue;
            TearDown();
            SetUp();
            cli_failure f = run(std::string(kw) + ":" + v);
            EXPECT_EQ(f.status, 1) << kw << ":" << v;
            EXPECT_EQ(f.message, "Invalid address for -" + std::string(kw) + " (" + v + ")\n")
                << kw << ":" << v;
            EXPECT_TRUE(h->to.empty() && h->cc.empty() && h->bcc.empty() && !h->from_addr &&
                        !h->reply_to_addr && !h->return_path)
                << kw << ":" << v;
        }
        // 254 bytes is the limit, not one under it.
        TearDown();
        SetUp();
        EXPECT_EQ(run(std::string(kw) + ":" + local243.substr(1) + "@example.org").status, -1)
            << kw;
    }
}

TEST_F(Dispatch, BccDropsTheNameAndNeedsAnEmptyNameForDsn) {
    EXPECT_EQ(apply("bcc:b1@example.org:SF"), 1);
    EXPECT_EQ(apply("bcc:b2@example.org::SF"), 1);
    ASSERT_EQ(h->bcc.size(), 2u);
    EXPECT_EQ(h->bcc[1].address, "b1@example.org");
    EXPECT_FALSE(h->bcc[1].name);
    EXPECT_EQ(h->bcc[1].dsn_flags, 0u);
    EXPECT_EQ(h->bcc[0].address, "b2@example.org");
    EXPECT_EQ(h->bcc[0].dsn_flags, 6u);
}

TEST_F(Dispatch, FromAndReplyToTakeAddressAndName) {
    EXPECT_EQ(apply("from:me@example.org:Me Myself:SF"), 1);
    EXPECT_EQ(text_of(h->from_addr), "me@example.org");
    EXPECT_EQ(text_of(h->from_name), "Me Myself");
    EXPECT_EQ(apply("reply-to:list@example.org"), 1);
    EXPECT_EQ(text_of(h->reply_to_addr), "list@example.org");
    EXPECT_FALSE(h->reply_to_name);
    // Without "@" the option is refused and the earlier From stays.
    EXPECT_EQ(run("from:nobody").status, 1);
    EXPECT_EQ(text_of(h->from_addr), "me@example.org");
}

TEST_F(Dispatch, RecipientFiles) {
    std::string list = write_file("rcpt.txt", "one@example.org\ntwo@example.org\n");
    EXPECT_EQ(apply("to:@" + list), 1);
    EXPECT_EQ(h->to.size(), 2u);
    EXPECT_EQ(apply("cc:@" + list), 1);
    EXPECT_EQ(h->cc.size(), 2u);
    EXPECT_EQ(apply("bcc:@" + list), 1);
    EXPECT_EQ(h->bcc.size(), 2u);
}

// --- files ------------------------------------------------------------------

TEST_F(Dispatch, BodyFileWithAndWithoutCharset) {
    std::string body = write_file("body.txt", "line one\nline two\n");
    EXPECT_EQ(apply("body-file:" + body), 1);
    EXPECT_EQ(text_of(h->body), "line one\r\nline two\r\n");
    EXPECT_TRUE(h->flags2 & mail_f2_body_file);
    EXPECT_FALSE(h->charset);
    EXPECT_EQ(apply("body-file:" + body + ":iso-8859-1"), 1);
    EXPECT_EQ(text_of(h->charset), "iso-8859-1");
    // A colon followed by a path separator is part of the name (a drive
    // letter), so the charset stays as it was.
    std::string drive = write_file("c:\\dir\\body.txt", "drive\n");
    EXPECT_EQ(apply("body-file:" + drive), 1);
    EXPECT_EQ(text_of(h->body), "drive\r\n");
    EXPECT_EQ(text_of(h->charset), "iso-8859-1");
}

TEST_F(Dispatch, BodyFileLiteralKeepsTheBytes) {
    std::string body = write_file("raw.txt", "a\nb");
    cli.body_literal = 1;
    EXPECT_EQ(apply("body-file:" + body), 1);
    EXPECT_EQ(text_of(h->body), "a\nb");
}

TEST_F(Dispatch, BodyHtmlFileAndAttachments) {
    std::string html = write_file("page.html", "<p>x</p>");
    std::string pic = write_file("my~pic.png", "PNG");
    EXPECT_EQ(apply("body-html:" + html), 1);
    EXPECT_EQ(text_of(h->html_body), html);
    EXPECT_TRUE(h->flags2 & mail_f2_html_file);
    const std::pair<const char*, uint32_t> kinds[] = {{"a:", mime_enc_auto},
                                                      {"a64:", mime_enc_base64},
                                                      {"aqp:", mime_enc_qp},
                                                      {"auu:", mime_enc_uuencode}};
    for (const auto& [kw, enc] : kinds) {
        EXPECT_EQ(apply(kw + pic), 1) << kw;
        ASSERT_FALSE(h->attachments.empty());
        EXPECT_EQ(h->attachments.back().encoding, enc) << kw;
        EXPECT_EQ(h->attachments.back().is_inline, 0u) << kw;
    }
    EXPECT_EQ(apply("ai:" + pic), 1);
    EXPECT_NE(h->attachments.back().is_inline, 0u);
    EXPECT_EQ(text_of(h->attachments.back().content_id), "my%7epic.png");
}

TEST_F(Dispatch, EmailFileSetsPreconstructedMode) {
    std::string msg = write_file("msg.eml", "Subject: x\r\n\r\nbody\r\n");
    EXPECT_EQ(apply("emailfile:" + msg), 1);
    EXPECT_EQ(h->mode, mail_mode_email_file);
    EXPECT_EQ(text_of(h->email_file), msg);
}

TEST_F(Dispatch, MissingAttachmentPassesWithSkipNoFile) {
    cli.skip_no_file = 1;
    for (const char* kw : {"a:", "ai:", "a64:", "aqp:", "auu:"}) {
        cli_failure f = run(std::string(kw) + (dir / "missing.bin").string());
        EXPECT_EQ(f.status, -1) << kw;
        EXPECT_EQ(f.message, "") << kw;
    }
    EXPECT_TRUE(h->attachments.empty());
}

// --- failures ---------------------------------------------------------------

struct failure_case {
    std::string option;
    int status;
    std::string message;
};

TEST_F(Dispatch, FailuresEndWithTheirMessageAndStatus) {
    const std::string missing = "/nonexistent/dir/none";
    const std::vector<failure_case> cases = {
        {"bogus", 2, "Unknown option: bogus\n"},
        {"", 2, "Unknown option: \n"},
        {" to:a@b.c", 2, "Unknown option:  to:a@b.c\n"},
        {"Subject:x", 2, "Unknown option: Subject:x\n"},
        {"dd2", 2, "Unknown option: dd2\n"},
        {"mimex", 2, "Unknown option: mimex\n"},
        {"proxytype:socks", 2, "Unknown option: proxytype:socks\n"},
        {"proxytype:", 2, "Unknown option: proxytype:\n"},
        {"encryptpass:pw", 2, "Unknown option: encryptpass:pw\n"},
        {"bindpass", 2, "Unknown option: bindpass\n"},
        {"doc", 2, "Unknown option: doc\n"},
        {"asciidoc", 2, "Unknown option: asciidoc\n"},
        {"a:" + missing, 10, "Failed to attach file (" + missing + ")\n"},
        {"ai:" + missing, 10, "Failed to attach file (" + missing + ")\n"},
        {"a64:" + missing, 10, "Failed to attach file (" + missing + ")\n"},
        {"aqp:" + missing, 10, "Failed to attach file (" + missing + ")\n"},
        {"auu:" + missing, 10, "Failed to attach file (" + missing + ")\n"},
        {"a:", 10, "Failed to attach file ()\n"},
        {"to:@" + missing, 10, "Failed to set To from file (" + missing + ")\n"},
        {"cc:@" + missing, 10, "Failed to set Cc from file (" + missing + ")\n"},
        {"bcc:@" + missing, 10, "Failed to set Bcc from file (" + missing + ")\n"},
        {"emailfile:" + missing, 10, "Failed to find emailfile (" + missing + ")\n"},
        {"body-file:" + missing, 10, "Failed to read body file (" + missing + ")\n"},
        {"body-html:" + missing, 10, "Failed to find HTML body file (" + missing + ")\n"},
        {"dkim:example.org:sel:" + missing, 10,
         "Error applying DKIM setting: example.org:sel:" + missing + "\n"},
        {"dkim:", 10, "Error applying DKIM setting: \n"},
        {"dkim:example.org:sel", 10, "Error applying DKIM setting: example.org:sel\n"},
        {"dkim-algo:RSA-SHA256", 2, "Unknown DKIM signing/verification algorithm: RSA-SHA256\n"},
        {"dkim-algo:", 2, "Unknown DKIM signing/verification algorithm: \n"},
        {"dkim-canon:S/S", 2, "Unknown DKIM canonical form: S/S\n"},
        {"dkim-canon:relaxed", 2, "Unknown DKIM canonical form: relaxed\n"},
        {"awild:x:*.txt", 10, "Invalid awild option 'x'\n"},
        {"awild:6q:*", 10, "Invalid awild option 'q'\n"},
        {"awild:R", 10, "No file pattern specified for awild setting\n"},
        {"awild:R:", 10, "No file pattern specified for awild setting\n"},
        {"awild::///", 10, "No file pattern specified for awild setting\n"},
        {"host:[::1", 1, "Invalid host setting ([::1)\n"},
        {"host:u:p@mx.example:smtp", 1, "Invalid host setting (mx.example:smtp)\n"},
        {"host:mx.example:0", 1, "Invalid host setting (mx.example:0)\n"},
        {"host:mx.example:70000", 1, "Invalid host setting (mx.example:70000)\n"},
        {"host:[::1]:-5", 1, "Invalid host setting ([::1]:-5)\n"},
        {"host:mx.example\r\nrset:25", 1, "Invalid host setting (mx.example\\x0d\\x0arset:25)\n"},
        {"helo:client\r\nrset", 1, "Invalid HELO setting (client\\x0d\\x0arset)\n"},
        {"proxy:[proxy", 1, "Invalid proxy setting ([proxy)\n"},
        {"proxy:proxy.example:99999", 1, "Invalid proxy setting (proxy.example:99999)\n"},
        {"proxy:u:p@proxy.example:x", 1, "Invalid proxy setting (proxy.example:x)\n"},
        {"to:no-at-sign:Name", 1, "Invalid address for -to (no-at-sign:Name)\n"},
        {"reply-to:a@example.org> x", 1, "Invalid address for -reply-to (a@example.org> x)\n"},
        {"return-path:bounce", 1, "Invalid address for -return-path (bounce)\n"},
        {"bcc:a@[IPv6:::1", 1, "Invalid address for -bcc (a@[IPv6:::1)\n"},
    };
    for (const auto& c : cases) {
        cli_failure f = run(c.option);
        EXPECT_EQ(f.status, c.status) << c.option;
        EXPECT_EQ(f.message, c.message) << c.option;
    }
}

TEST_F(Dispatch, DkimKeyIsLoadedOrRefused) {
    std::string bad = write_file("bad.pem", "-----BEGIN PRIVATE KEY-----\n");
    std::string value = "example.org:sel:" + bad;
    cli_failure f = run("dkim:" + value);
    EXPECT_EQ(f.status, 10);
    EXPECT_EQ(f.message, "Error applying DKIM setting: " + value + "\n");
    EXPECT_EQ(run("dkim:" + value + std::string(4096, ' ')).message,
              "Error applying DKIM setting: " + value + std::string(4096, ' ') + "\n");
    EXPECT_EQ(cli.dkim_keys, nullptr);
    mail_setopt(h, mail_opt_unset | mail_opt_dkim);
    std::string good = write_file("good.pem", ed_key());
    EXPECT_EQ(apply("dkim:b\xC3\xBC"
                    "cher.example:sel:" +
                    good),
              1);
    EXPECT_TRUE(h->flags2 & mail_f2_dkim);
    ASSERT_NE(cli.dkim_keys, nullptr);
    EXPECT_STREQ(cli.dkim_keys->domain, "xn--bcher-kva.example");
    dkim_keys_free(&cli.dkim_keys);
}

TEST_F(Dispatch, RefusedHostKeepsNothingOfIt) {
    EXPECT_EQ(apply("host:u:p@good.example:25"), 1);
    EXPECT_EQ(run("host:v:q@bad.example:99999").status, 1);
    EXPECT_EQ(text_of(h->host), "good.example");
    EXPECT_EQ(text_of(h->user), "u");
    EXPECT_EQ(text_of(h->password), "p");
}

TEST_F(Dispatch, HeaderNameWithBlankOrControlByteIsIgnored) {
    for (const char* name :
         {"X Tag", "X\tTag", "X-Tag\r\nBcc", "X\nTag", "\rX-Tag", "X\x7fTag", "X\x01Tag"}) {
        const std::string value = std::string(name) + ":v";
        EXPECT_EQ(cli_opt_head(h, value.c_str()), 0) << static_cast<int>(name[1]);
        EXPECT_EQ(apply("head:" + value), 1);
    }
    EXPECT_TRUE(h->headers.empty());
    EXPECT_EQ(cli_opt_head(h, "X-Tag:a\r\nb"), 1);  // the value is written as encoded words
}

TEST_F(Dispatch, HeaderNameTooLongForOneLineEndsTheRun) {
    const std::string longest = "X-" + std::string(994, 'n');
    EXPECT_EQ(apply("head:" + longest + ":v"), 1);
    cli_failure f = run("head:" + longest + "n:v");
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.message, "Header field name too long in -head: (997 bytes, at most 996)\n");
    ASSERT_EQ(h->headers.size(), 1u);
    EXPECT_EQ(h->headers[0].name, longest);
}

TEST_F(Dispatch, OverLongValuesAreBounded) {
    const std::string big(20000, 'x');
    // Header values are kept whole, however long.
    EXPECT_EQ(apply("head:X-Long:" + big), 1);
    ASSERT_EQ(h->headers.size(), 1u);
    EXPECT_EQ(h->headers[0].value, big);
    EXPECT_EQ(apply("subject:" + big), 1);
    EXPECT_EQ(run("body-file:" + big).status, 10);
    EXPECT_EQ(run(big).status, 2);
    EXPECT_EQ(run("to:" + big + "@example.org:" + big + ":" + big).status, 1);
    EXPECT_EQ(run("dkim:" + big).status, 10);
    EXPECT_EQ(apply("body:" + big + "\\"), 1);
}

// --- helpers ----------------------------------------------------------------

TEST(CliUnescapeBody, Escapes) {
    const std::pair<std::string, std::string> cases[] = {
        {"a\\tb", "a\tb"},
        {"l1\\nl2", "l1\r\nl2"},
        {"back\\\\slash", "back\\slash"},
        {"\\q kept", "\\q kept"},
        {"trailing\\", "trailing\\"},
        {"\\\\n", "\\n"},
        {"", ""},
        {"\\", "\\"},
        {"\\n\\n", "\r\n\r\n"},
    };
    for (const auto& [in, out] : cases) {
        std::string s = in;
        EXPECT_EQ(std::string(cli_unescape_body(s.data())), out) << in;
    }
}

TEST(CliScanDkim, Fields) {
    char domain[cli_dkim_domain_size], selector[cli_dkim_selector_size], key[cli_dkim_keyfile_size];
    EXPECT_EQ(cli_scan_dkim("example.org:s1:/keys/k.pem trailing", domain, selector, key), 1);
    EXPECT_STREQ(domain, "example.org");
    EXPECT_STREQ(selector, "s1");
    EXPECT_STREQ(key, "/keys/k.pem");
    EXPECT_EQ(cli_scan_dkim("example.org:s1", domain, selector, key), 0);
    EXPECT_EQ(cli_scan_dkim(":s1:k.pem", domain, selector, key), 0);
    std::string longer(400, 'd');
    EXPECT_EQ(cli_scan_dkim((longer + ":s:k").c_str(), domain, selector, key), 0);
}

TEST(CliAwildFlags, Letters) {
    int rec = 0, cs = 0;
    uint32_t attr = 0, enc = 0, inl = 0;
    const char* pat = cli_awild_parse_flags("6QURCHSAI:dir/*.txt", &rec, &cs, &attr, &enc, &inl);
    ASSERT_NE(pat, nullptr);
    EXPECT_STREQ(pat, "dir/*.txt");
    EXPECT_EQ(rec, 1);
    EXPECT_EQ(cs, 1);
    EXPECT_EQ(attr, cli_awild_hidden | cli_awild_system | cli_awild_archive);
    EXPECT_EQ(enc, mail_v_attach_uuencode);
    EXPECT_EQ(inl, mail_opt_inline);
    enc = 0;
    EXPECT_NE(cli_awild_parse_flags("U6:*", &rec, &cs, &attr, &enc, &inl), nullptr);
    EXPECT_EQ(enc, mail_v_attach_base64);
}

}  // namespace
}  // namespace ostrel::test
