#include "dkim/sign.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "dkim/dkim_keys_fixture.hpp"
#include "support/tool_run.hpp"

namespace ostrel {
namespace {

using test::run_command;
using test::shell_quote;

const std::string message =
    "From: a@example.org\r\nTo: b@example.org\r\nSubject: Hello  there \r\n"
    "X-Other: x\r\n\r\nBody line  \r\n\r\n";

struct table {
    dkim_domain* root = nullptr;
    ~table() { dkim_keys_free(&root); }
};

struct signed_field {
    std::string text;
    bool failed = false;
    std::string error;
};

signed_field sign(const dkim_domain* record, int32_t canon, int32_t algo,
                  const char* selector = nullptr, const std::string& msg = message) {
    dkim_ctx ctx;
    ctx.sign_time = 1700000000;
    signed_field out;
    char* err = nullptr;
    if (dkim_ctx_init(&ctx, msg.data(), msg.size())) {
        char* f = dkim_sign(&ctx, canon, algo, record, selector, &err);
        if (f) out.text = f;
        std::free(f);
    }
    out.failed = ctx.failed;
    if (err) out.error = err;
    std::free(err);
    dkim_ctx_cleanup(&ctx);
    return out;
}

std::string tag(const std::string& field, const std::string& name) {
    std::string flat;
    for (char c : field)
        if (c != '\r' && c != '\n' && c != '\t' && c != ' ') flat += c;
    std::smatch m;
    if (!std::regex_search(flat, m, std::regex("[;:]" + name + "=([^;]*);"))) return "";
    return m[1];
}

// The signature of data by the command-line tool, in base64.
std::string openssl_sign(const test::scratch_dir& dir, const std::string& pem, int32_t algo,
                         const std::string& data) {
    test::write_file(dir.file("key.pem"), pem);
    test::write_file(dir.file("data"), data);
    std::string key = shell_quote(dir.file("key.pem")), in = shell_quote(dir.file("data"));
    std::string cmd;
    if (algo == dkim_algo_ed25519_sha256)
        cmd = "openssl dgst -sha256 -binary " + in + " > " + in + ".hash && openssl pkeyutl " +
              "-sign -rawin -inkey " + key + " -in " + in + ".hash";
    else
        cmd = std::string("openssl dgst ") + (algo == dkim_algo_rsa_sha1 ? "-sha1" : "-sha256") +
              " -sign " + key + " " + in;
    int status = -1;
    std::string sig = run_command("(" + cmd + ") | openssl base64 -A", &status);
    return status == 0 ? sig : "openssl failed";
}

std::string openssl_hash(const test::scratch_dir& dir, int32_t algo, const std::string& data) {
    test::write_file(dir.file("body"), data);
    return run_command(std::string("openssl dgst -binary ") +
                       (algo == dkim_algo_rsa_sha1 ? "-sha1 " : "-sha256 ") +
                       shell_quote(dir.file("body")) + " | openssl base64 -A");
}

TEST(DkimSign, SignatureMatchesTheCommandLineTool) {
    table t;
    ASSERT_TRUE(dkim_keys_add(&t.root, "example.org", "sel", test::rsa_key().c_str()));
    ASSERT_TRUE(dkim_keys_add(&t.root, "example.org", "ed", test::ed_key().c_str()));
    test::scratch_dir dir;
    struct {
        int32_t canon, algo;
    } cases[] = {{1, 2}, {1, 1}, {1, 4}, {2, 2}, {4, 4}, {4, 1}, {8, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE("canon " + std::to_string(c.canon) + " algo " + std::to_string(c.algo));
        signed_field f = sign(t.root, c.canon, c.algo);
        ASSERT_FALSE(f.failed);
        ASSERT_FALSE(f.text.empty());
        const bool relaxed_head = c.canon == 4 || c.canon == 8;
        const bool relaxed_body = c.canon == 2 || c.canon == 4;
        EXPECT_EQ(tag(f.text, "bh"),
                  openssl_hash(dir, c.algo, relaxed_body ? "Body line\r\n" : "Body line  \r\n"));
        EXPECT_EQ(tag(f.text, "t"), "1700000000");
        EXPECT_EQ(tag(f.text, "h"), "From:To:Subject");
        // The header data as a verifier rebuilds it: the signed fields, then
        // this field with its b= value taken out and no line end after it.
        const size_t b = f.text.find("\tb=");
        ASSERT_NE(b, std::string::npos);
        std::string unsigned_field = f.text.substr(0, b) + "\tb=;";
        std::string data;
        if (relaxed_head) {
            data = "from:a@example.org\r\nto:b@example.org\r\nsubject:Hello there\r\n";
            std::string flat = "dkim-signature:" + unsigned_field.substr(16);
            for (char ch : flat) {
                if (ch == '\r' || ch == '\n') continue;
                data += ch == '\t' ? ' ' : ch;
            }
        } else {
            data = "From: a@example.org\r\nTo: b@example.org\r\nSubject: Hello  there \r\n" +
                   unsigned_field;
        }
        const std::string pem = c.algo == 4 ? test::ed_key() : test::rsa_key();
        EXPECT_EQ(tag(f.text, "b"), openssl_sign(dir, pem, c.algo, data));
    }
}

TEST(DkimSign, KeyChoice) {
    table t;
    ASSERT_TRUE(dkim_keys_add(&t.root, "example.org", "s1", test::rsa_key().c_str()));
    ASSERT_TRUE(dkim_keys_add(&t.root, "example.org", "s2", test::rsa1024_key().c_str()));
    EXPECT_EQ(tag(sign(t.root, 1, 2).text, "s"), "s2");  // the newest of its type
    EXPECT_EQ(tag(sign(t.root, 1, 2, "S1").text, "s"), "s1");
    // No key of the needed type, or no such algorithm: nothing, and no failure.
    for (int32_t algo : {4, 8, 0}) {
        signed_field f = sign(t.root, 1, algo);
        EXPECT_TRUE(f.text.empty());
        EXPECT_FALSE(f.failed);
        EXPECT_EQ(f.error, "");
    }
    EXPECT_TRUE(sign(t.root, 1, 2, "s3").text.empty());
}

TEST(DkimSign, AKeyThatCannotSignFailsWithoutAField) {
    table t;
    dkim_domain* d = dkim_keys_add(&t.root, "example.org", "bad", test::rsa_key().c_str());
    ASSERT_TRUE(d);
    // The stored text no longer reads as a key at signing time.
    dkim_key* k = dkim_key_of(d->keys);
    std::strcpy(k->pem, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    signed_field f = sign(t.root, 4, 2);
    EXPECT_TRUE(f.text.empty());
    EXPECT_TRUE(f.failed);
    EXPECT_EQ(f.error, "DKIM signing failed (a=rsa-sha256; d=example.org; s=bad)");
}

TEST(DkimSign, AHeaderBlockThatCannotBeSignedWholeGetsNoField) {
    table t;
    ASSERT_TRUE(dkim_keys_add(&t.root, "example.org", "sel", test::rsa_key().c_str()));
    const std::string failed = "DKIM signing failed (a=rsa-sha256; d=example.org; s=sel): ";
    struct {
        std::string msg, error;
    } cases[] = {
        {"To: b@example.org\r\nSubject: s\r\n\r\nbody\r\n", "Malformed header (no From field)"},
        {"Date: d\r\nFrom: a@example.org\r\nnot a field\r\n\r\nbody\r\n",
         "Malformed header (line 3 has no field name)"},
    };
    for (const auto& c : cases) {
        signed_field f = sign(t.root, 4, 2, nullptr, c.msg);
        EXPECT_TRUE(f.text.empty()) << c.error;
        EXPECT_TRUE(f.failed) << c.error;
        EXPECT_EQ(f.error, failed + c.error);
    }
}

TEST(DkimSign, CanonTags) {
    EXPECT_STREQ(dkim_canon_tag(1), "");
    EXPECT_STREQ(dkim_canon_tag(2), " c=simple/relaxed;");
    EXPECT_STREQ(dkim_canon_tag(4), " c=relaxed/relaxed;");
    EXPECT_STREQ(dkim_canon_tag(8), " c=relaxed;");
    for (int32_t c : {0, 3, 5, 6, 7, 9, -1}) EXPECT_STREQ(dkim_canon_tag(c), "");
}

}  // namespace
}  // namespace ostrel
