"""Option keywords through the binary: failures, their messages and statuses."""
import pytest

MISSING = "/nonexistent/dir/none"

FAILURES = [
    (["-bogus"], 2, "Unknown option: bogus\n"),
    (["-"], 2, "Unknown option: \n"),
    (["to:a@example.org"], 2, "Unknown option: to:a@example.org\n"),
    (["-Subject:x"], 2, "Unknown option: Subject:x\n"),
    (["-proxytype:socks"], 2, "Unknown option: proxytype:socks\n"),
    (["-bindpass"], 2, "Unknown option: bindpass\n"),
    (["-dkim-algo:RSA-SHA256"], 2,
     "Unknown DKIM signing/verification algorithm: RSA-SHA256\n"),
    (["-dkim-canon:relaxed"], 2, "Unknown DKIM canonical form: relaxed\n"),
    (["-a:" + MISSING], 10, f"Failed to attach file ({MISSING})\n"),
    (["-ai:" + MISSING], 10, f"Failed to attach file ({MISSING})\n"),
    (["-to:@" + MISSING], 10, f"Failed to set To from file ({MISSING})\n"),
    (["-cc:@" + MISSING], 10, f"Failed to set Cc from file ({MISSING})\n"),
    (["-bcc:@" + MISSING], 10, f"Failed to set Bcc from file ({MISSING})\n"),
    (["-emailfile:" + MISSING], 10, f"Failed to find emailfile ({MISSING})\n"),
    (["-body-file:" + MISSING], 10, f"Failed to read body file ({MISSING})\n"),
    (["-body-file:/"], 10, "Failed to read body file (/)\n"),
    (["-to:@/"], 10, "Failed to set To from file (/)\n"),
    (["-body-html:" + MISSING], 10, f"Failed to find HTML body file ({MISSING})\n"),
    (["-dkim:example.org:sel:key.pem"], 10,
     "Error applying DKIM setting: example.org:sel:key.pem\n"),
    (["-awild:z:*.txt"], 10, "Invalid awild option 'z'\n"),
    (["-awild:R"], 10, "No file pattern specified for awild setting\n"),
    (["-awild:R:///"], 10, "No file pattern specified for awild setting\n"),
    (["-host:mx.example:99999"], 1, "Invalid host setting (mx.example:99999)\n"),
    (["-host:u:secret@mx.example:smtp"], 1, "Invalid host setting (mx.example:smtp)\n"),
    (["-host:[::1"], 1, "Invalid host setting ([::1)\n"),
    (["-proxy:proxy.example:0"], 1, "Invalid proxy setting (proxy.example:0)\n"),
    (["-proxy:[proxy"], 1, "Invalid proxy setting ([proxy)\n"),
]


@pytest.mark.parametrize("args,status,message", FAILURES)
def test_failure_message_and_status(ostrel, args, status, message):
    r = ostrel(*args)
    assert r.status == status
    assert r.stderr == message


def test_failure_stops_at_the_failing_option(ostrel):
    # The first failing option ends the run; later ones are never looked at.
    r = ostrel("-subject:x", "-dkim-canon:bad", "-bogus")
    assert r.status == 2
    assert r.stderr == "Unknown DKIM canonical form: bad\n"


def test_refused_host_does_not_leak_credentials(ostrel):
    r = ostrel("-host:user:topsecret@mx.example:70000")
    assert r.status == 1
    assert r.stderr == "Invalid host setting (mx.example:70000)\n"
    assert "topsecret" not in r.stdout + r.stderr


def test_skipnofile_passes_missing_attachments_over(ostrel):
    r = ostrel("-skipnofile", "-a:" + MISSING, "-ai:" + MISSING, "-auu:" + MISSING)
    assert "Failed to attach" not in r.stderr
    # The run goes on to the settings check.
    assert r.status == 1
    assert "No host or output file specified\n" in r.stderr


def test_ignored_and_accepted_options_reach_the_checks(ostrel):
    r = ostrel("-ign:whatever", "-d", "-dd", "-4", "-6", "-rawheaders", "-mime",
               "-priority:9", "-passdelim:", "-authtypes:nothing", "-head:no colon",
               "-proxytype:HTTPS", "-dkim-algo:best", "-dkim-canon:r/r")
    assert r.status == 1
    assert r.stderr.endswith("No recipients specified\n")
    assert "Unknown option" not in r.stderr


@pytest.mark.parametrize("args", [
    ["-to:"],
    ["-from:"],
])
def test_unusable_addresses_add_nothing(ostrel, args):
    r = ostrel("-from:me@example.org", "-file:out.eml", *args)
    assert r.status == 1
    assert r.stderr.endswith("No recipients specified\n")


@pytest.mark.parametrize("option", [
    "-subject:", "-head:", "-body:", "-body:\\", "-host:", "-proxy:", "-timeout:",
    "-linelen:", "-dsn:", "-dsnid:", "-helo:", "-dkim-default:", "-delhead:",
])
def test_empty_values_never_crash(ostrel, option):
    r = ostrel(option)
    assert r.status in (1, 2)
    assert r.stderr.endswith("\n")


def test_over_long_values_are_handled(ostrel):
    big = "x" * 40000  # three of them stay under the per-argument limit
    for option, status in [("-" + big, 2), ("-head:" + big + ":v", 1),
                           ("-body-file:" + big, 10), ("-dkim:" + big, 10),
                           ("-to:" + big + "@example.org:" + big + ":" + big, 1),
                           ("-host:" + big, 1), ("-body:" + big + "\\", 1)]:
        r = ostrel(option)
        assert r.status == status, option[:40]
        assert r.stderr.endswith("\n")


def test_unreadable_dkim_key_is_refused(ostrel):
    ostrel.write("key.pem", "-----BEGIN PRIVATE KEY-----\n")
    r = ostrel("-dkim:example.org:sel:key.pem", "-from:me@example.org")
    assert r.status == 10
    assert r.stderr == "Error applying DKIM setting: example.org:sel:key.pem\n"


def test_options_reach_the_written_message(ostrel):
    import email
    import email.policy
    ostrel.write("b.txt", "caf\xe9 body\n".encode("latin-1"))
    r = ostrel("-from:me@example.org:Me Myself:SF", "-to:you@example.org:\"You: There\":F",
               "-bcc:hidden@example.org", "-subject:Hi", "-head:X-Tag:a:b",
               "-head:Bad Name:x", "-body-file:b.txt:iso-8859-1", "-file:out.eml")
    raw = ostrel.written(r)
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    assert msg["From"].addresses[0].display_name == "Me Myself"
    assert msg["To"].addresses[0].display_name == "You: There"
    assert msg["To"].addresses[0].addr_spec == "you@example.org"
    assert b"hidden@example.org" not in raw
    assert msg["X-Tag"] == "a:b"
    assert "Bad Name" not in msg
    assert msg.get_content_charset() == "iso-8859-1"
    assert msg.get_content().strip() == "caf\xe9 body"


def file_mode_message(ostrel, *args):
    """The message that File mode writes for these options."""
    import email
    import email.policy
    r = ostrel("-from:me@example.org", "-to:you@example.org", "-file:out.eml", *args)
    raw = ostrel.written(r)
    return raw, email.message_from_bytes(raw, policy=email.policy.default)


def test_body_escapes_in_the_written_message(ostrel):
    raw, _ = file_mode_message(ostrel, "-body:a\\tb\\nc\\\\d\\q end\\")
    body = raw.split(b"\r\n\r\n", 1)[1]
    assert body.startswith(b"a\tb\r\nc\\d\\q end\\")


@pytest.mark.parametrize("value,present", [
    ("2", "2"), ("5", "5"), ("0", None), ("6", None), ("4294967297", None),
    ("-4294967295", None), ("x", None),
])
def test_priority_range_in_the_written_message(ostrel, value, present):
    _, msg = file_mode_message(ostrel, "-priority:" + value)
    if present is None:
        assert msg["X-Priority"] is None
    else:
        assert msg["X-Priority"].startswith(present)


def test_address_fields_in_the_written_message(ostrel):
    _, msg = file_mode_message(
        ostrel, "-cc:cc@example.org:\"Last: First\"dropped:SF",
        "-reply-to:list@example.org:List Name:D", "-from:me@example.org:Me:N")
    cc = msg["Cc"].addresses
    assert [(a.display_name, a.addr_spec) for a in cc] == [("Last: First", "cc@example.org")]
    assert "dropped" not in str(msg["Cc"])
    rt = msg["Reply-To"].addresses[0]
    assert (rt.display_name, rt.addr_spec) == ("List Name", "list@example.org")
    # The third field of from: is dropped, not glued to the name.
    assert msg["From"].addresses[0].display_name == "Me"


def test_body_file_colon_before_a_separator_is_part_of_the_name(ostrel):
    ostrel.write("dir:/b.txt", "in a folder with a colon\n")
    _, msg = file_mode_message(ostrel, "-body-file:dir:/b.txt")
    assert msg.get_content().strip() == "in a folder with a colon"
    ostrel.write("plain.txt", "caf\xe9\n".encode("latin-1"))
    _, msg = file_mode_message(ostrel, "-body-file:plain.txt:iso-8859-1")
    assert msg.get_content_charset() == "iso-8859-1"
    assert msg.get_content().strip() == "caf\xe9"


@pytest.mark.parametrize("order", [
    ["-file:out.eml", "-emailfile:prepared.eml"],
    ["-emailfile:prepared.eml", "-file:out.eml"],
])
def test_prepared_file_with_an_output_file_is_refused(ostrel, order):
    """File mode composes a new message; it must not write one without the
    prepared file's content and report success."""
    ostrel.write("prepared.eml", "From: a@example.org\r\nTo: b@example.org\r\n"
                                 "Subject: prepared\r\n\r\nprepared body\r\n")
    r = ostrel("-nodefault", "-from:me@example.org", "-to:you@example.org", *order)
    assert r.status == 1
    assert r.stderr == "A prepared e-mail file cannot be written to an output file\n"
    assert not ostrel.path("out.eml").exists()


@pytest.mark.parametrize("text,want", [
    ("a@example.org\nb@example.org\n", ["b@example.org", "a@example.org"]),
    ("  \"N, M\" <a@example.org>\t\r\n\r\n\tb@example.org  \n\n",
     ["b@example.org", "a@example.org"]),
    ("<a@example.org><b@example.org>", ["b@example.org", "a@example.org"]),
    ("".join(f" u{i}@example.org\t\n" for i in range(400)),
     [f"u{i}@example.org" for i in reversed(range(400))]),
])
def test_recipient_list_file_read_whole(ostrel, text, want):
    ostrel.write("list.txt", text)
    raw, msg = file_mode_message(ostrel, "-cc:@list.txt")
    assert [a.addr_spec for a in msg["Cc"].addresses] == want
    assert max(len(x) for x in raw.split(b"\r\n")) <= 998


@pytest.mark.parametrize("text", [
    "a@example.org,\nb@example.org\n",
    "a@example.org, b@example.org\nc@example.org\n",
    "a@example.org;\nb@example.org\n",
    "a@example.org\n# the rest\nb@example.org\n",
])
def test_recipient_list_file_not_read_to_its_end_is_refused(ostrel, text):
    """Recipients after the point where the scan stopped would be dropped unseen."""
    ostrel.write("list.txt", text)
    r = ostrel("-from:me@example.org", "-to:@list.txt", "-body:x", "-file:out.eml")
    assert r.status == 10
    assert r.stderr == "Failed to set To from file (list.txt)\n"
    assert not ostrel.path("out.eml").exists()


@pytest.mark.parametrize("name", ["X\x01Y", "\u00dcml", "X\x7fZ", "X\x1bY"])
def test_header_name_that_would_break_the_header_block_is_ignored(ostrel, name):
    """A control or 8-bit byte in a field name would end the header block
    there and push the MIME fields into the body."""
    raw, msg = file_mode_message(ostrel, "-body:x", f"-head:{name}: v", "-head:X-Kept: yes")
    assert not msg.defects
    assert msg["X-Kept"] == "yes"
    assert msg["Content-Transfer-Encoding"] == "7bit"
    assert name.encode() not in raw
