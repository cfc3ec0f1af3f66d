"""Signed client ids: with a token key set, a handshake on /proxy must carry
token=<JWT> signed with that key, and the token's sub becomes the client id.
Each key type takes its own tokens and refuses the known forgeries with a
status and a short reason; the token never reaches the log, QUERY_STRING or
an event, and its claims reach the application as WSGATE_CLAIMS."""

import json
import pathlib
import re
import subprocess
import time

import pytest

import tokens
from clients import TIMEOUT, event_of, push_until_received, redis_cli
from fastcgi import answer
from handshake import handshake_answer
from service import config_xml, free_port

AUDIENCE = "wsgate-tests"
EC_PUBLIC_KEY = str(pathlib.Path(__file__).parents[1] / "unit" / "data" / "token_ec_public.pem")
ISSUER = "https://app.example"


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    """Each key type: the settings that configure it, the algorithm and the signing key."""
    folder = tmp_path_factory.mktemp("keys")
    rsa_key, ec_key = tokens.new_rsa_key(), tokens.new_ec_key()
    (folder / "rsa.pub").write_bytes(tokens.public_pem(rsa_key))
    (folder / "ec.pub").write_bytes(tokens.public_pem(ec_key))
    (folder / "secret").write_text(tokens.SECRET + "\n")
    return {
        "HS256": ({"client_token_secret": "file:%s" % (folder / "secret")}, tokens.SECRET),
        "RS256": ({"client_token_public_key": str(folder / "rsa.pub")}, rsa_key),
        "ES256": ({"client_token_public_key": str(folder / "ec.pub")}, ec_key),
        "rsa_public_pem": tokens.public_pem(rsa_key),
    }


@pytest.fixture
def token_gate(start_wsgate, fake_fcgi, keys):
    """start(alg) -> (gate, app, signing key): the gate checks tokens of `alg`
    with an audience and an issuer; the application answers every request with nothing."""
    def start(alg, **settings):
        key_settings, signing_key = keys[alg]
        app = fake_fcgi(lambda request: answer(b""))
        gate = start_wsgate(fcgi_server=app.address, script_filename="/app.php", query_string="app=1",
                            settings={**key_settings, "client_token_audience": AUDIENCE,
                                      "client_token_issuer": ISSUER, "events_channel": "presence",
                                      "fcgi_events": "connect", **settings})
        return gate, app, signing_key
    return start


def good_claims(**more):
    return tokens.claims(**{"aud": AUDIENCE, "iss": ISSUER, **more})


def refused(gate, query):
    """The status line's code and the body of a handshake with `query`."""
    status, body = handshake_answer(gate.http_port, "/proxy?" + query, timeout=TIMEOUT)
    return status, body.decode()


def refusal_cases(alg, key, rsa_public_pem):
    now = int(time.time())
    other = {"HS256": lambda c: tokens.sign("HS256", "another secret of thirty-two bytes or more", c),
             "RS256": lambda c: tokens.sign("RS256", tokens.new_rsa_key(), c),
             "ES256": lambda c: tokens.sign("ES256", tokens.new_ec_key(), c)}[alg]
    signed = lambda c: tokens.sign(alg, key, c)  # noqa: E731
    valid = signed(good_claims())
    tampered = valid[:-4] + ("AAAA" if not valid.endswith("AAAA") else "BBBB")
    pem_hmac_reason = "bad token signature" if alg == "HS256" else "token algorithm not accepted"
    return [
        ("missing", "uuid=x", 401, "missing token"),
        ("expired", "token=" + signed(good_claims(lifetime=-60)), 401, "token expired"),
        ("not yet valid", "token=" + signed(good_claims(nbf=now + 120)), 401, "token not yet valid"),
        ("no exp", "token=" + signed(good_claims(exp=None)), 401, "token has no exp"),
        ("bad signature", "token=" + tampered, 401, "bad token signature"),
        ("another key", "token=" + other(good_claims()), 401, "bad token signature"),
        ("alg none", "token=" + tokens.sign("none", None, good_claims()), 401, "token algorithm not accepted"),
        ("HS256 over the RSA public key", "token=" + tokens.sign("HS256", rsa_public_pem, good_claims()),
         401, pem_hmac_reason),
        ("wrong audience", "token=" + signed(good_claims(aud="elsewhere")), 403, "wrong token audience"),
        ("wrong issuer", "token=" + signed(good_claims(iss="https://evil.example")), 403, "wrong token issuer"),
        ("sub and uuid differ", "uuid=user-8&token=" + valid, 403, "uuid differs from the token's sub"),
        ("missing sub", "token=" + signed(good_claims(sub=None)), 401, "token has no sub"),
        ("garbage", "token=%00%ff.%01.x", 401, "malformed token"),
        ("a token of 7000 bytes", "token=" + "e" * 7000, 401, "malformed token"),
        ("a bad token in a huge query", "pad=" + "p" * 6000 + "&token=" + tampered, 401, "bad token signature"),
    ]


@pytest.mark.parametrize("alg", ["HS256", "RS256", "ES256"])
def test_each_refusal_has_its_status_and_reason_and_a_log_line_without_the_token(
        token_gate, keys, alg):
    gate, app, key = token_gate(alg)
    for name, query, status, reason in refusal_cases(alg, key, keys["rsa_public_pem"]):
        got = refused(gate, query)
        assert got == (status, reason + "\n"), name
        gate.wait_log(re.compile(r"websocket: refused 127\.0\.0\.1:\d+: %s$" % re.escape(reason)))
    assert redis_cli(gate.admin_port, "NUMBER") == "0"
    assert app.requests == []
    log = gate.log()
    for _, query, _, _ in refusal_cases(alg, key, keys["rsa_public_pem"]):
        token = query.rpartition("token=")[2]
        if len(token) > 40:
            assert token[:40] not in log and token[-40:] not in log


@pytest.mark.parametrize("alg", ["HS256", "RS256", "ES256"])
def test_the_token_sub_is_the_client_id_and_the_token_goes_nowhere(
        token_gate, ws_clients, subscribers, alg):
    gate, app, key = token_gate(alg)
    presence = subscribers(gate.admin_port, "presence")
    messages = subscribers(gate.admin_port, "*")
    token = tokens.sign(alg, key, good_claims(sub="user-7", role="buyer"))
    pad = "p" * 5000  # a token in a huge query
    client = ws_clients(gate.ws_url + "?x=1&token=" + token + ";uuid=user-7&pad=" + pad)
    push_until_received(lambda: redis_cli(gate.admin_port, "SET", "user-7", "for you"), client, "for you")
    kept_query = "x=1;uuid=user-7&pad=" + pad
    connect = json.loads(presence.next_message(TIMEOUT))
    assert (connect["type"], connect["uuid"], connect["vars"]) == ("connect", "user-7", kept_query + "&app=1")
    event = json.loads(event_of(client, messages, "hello"))
    assert (event["uuid"], event["vars"]) == ("user-7", kept_query + "&app=1")
    requests = app.wait_requests(2)
    for request in requests:
        params = request.params
        assert params["PROXY_UUID"] == "user-7"
        assert params["QUERY_STRING"] == kept_query + "&app=1"
        claims = json.loads(params["WSGATE_CLAIMS"])
        assert (claims["sub"], claims["role"], claims["aud"], claims["iss"]) == ("user-7", "buyer", AUDIENCE, ISSUER)
    assert "user-7" in gate.log()
    assert token not in gate.log() and token[-40:] not in gate.log()


def test_without_a_key_the_query_is_taken_as_before(start_wsgate, ws_clients):
    gate = start_wsgate()
    client = ws_clients(gate.ws_url + "?uuid=free&token=anything")
    push_until_received(lambda: redis_cli(gate.admin_port, "SET", "free", "m"), client, "m")
    assert "query[uuid=free&token=anything]" in gate.log()


@pytest.mark.parametrize("settings, error", [
    ({"client_token_secret": "short"}, "client_token_secret: the secret is shorter than 32 bytes"),
    ({"client_token_secret": tokens.SECRET, "client_token_public_key": EC_PUBLIC_KEY},
     "client_token_secret and client_token_public_key are both set: tokens take one key"),
    ({"client_token_audience": "a"}, "client_token_audience is set without client_token_secret or "
                                      "client_token_public_key"),
    ({"client_token_public_key": "/etc/hostname"}, "client_token_public_key: \"/etc/hostname\" holds no PEM public key"),
])
def test_a_bad_token_setting_stops_the_start(wsgate_binary, tmp_path, settings, error):
    path = tmp_path / "config.xml"
    path.write_text(config_xml("127.0.0.1:%d" % free_port(), "127.0.0.1:%d" % free_port(), settings=settings))
    result = subprocess.run([wsgate_binary, "-config", str(path)], capture_output=True, timeout=20)
    assert result.returncode == 1
    assert result.stdout.decode().endswith(error + "\n")
    assert tokens.SECRET.encode() not in result.stdout


# A token as a PHP application issues it, with hash_hmac alone.
PHP_TOKEN = r"""
$b64 = fn($s) => rtrim(strtr(base64_encode($s), '+/', '-_'), '=');
$head = $b64(json_encode(['alg' => 'HS256', 'typ' => 'JWT']));
$body = $b64(json_encode(['sub' => 'browser-7', 'exp' => time() + 300, 'aud' => $argv[2], 'iss' => $argv[3]]));
echo "$head.$body." . $b64(hash_hmac('sha256', "$head.$body", $argv[1], true));
"""


def test_chromium_connects_with_a_token_made_by_php_and_receives_a_push(
        start_wsgate, page_server, chromium, keys):
    token = subprocess.run(["php", "-r", PHP_TOKEN, tokens.SECRET, AUDIENCE, ISSUER],
                           capture_output=True, timeout=TIMEOUT, check=True).stdout.decode()
    page = page_server()
    gate = start_wsgate(origins=page.origin, settings={**keys["HS256"][0], "client_token_audience": AUDIENCE,
                                                         "client_token_issuer": ISSUER})
    chromium(page.page_url(gate.ws_url + "?token=" + token))
    page.wait_event("open")

    page.push_until_received(gate.admin_port, "browser-7", "for the browser")
    assert token.rpartition(".")[2] not in gate.log()
