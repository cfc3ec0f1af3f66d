"""A real headless Chromium as the WebSocket client. The page is served by a
loopback HTTP server, which gives it its origin: with that origin on the
list the browser connects to "/proxy", receives a SET pushed with
redis-cli, and its own message is published as an event; with the origin
off the list the handshake is refused."""

import json
import re

from clients import redis_cli


def test_allowed_origin_connects_and_receives_set(start_wsgate, page_server, chromium,
                                                   redis_cli_subscribers):
    page = page_server()
    gate = start_wsgate(origins="http://other.example," + page.origin)
    events = redis_cli_subscribers(gate.admin_port, "*")
    assert events.next_frame() == [b"subscribe", b"*", b"1"]
    chromium(page.page_url(gate.ws_url + "?uuid=browser"))
    page.wait_event("open")
    gate.wait_log(re.compile(r"client 127\.0\.0\.1:\d+ Origin=%s request websocket server"
                             % re.escape(page.origin)))
    assert redis_cli(gate.admin_port, "NUMBER") == "1"

    page.push_until_received(gate.admin_port, "browser", "hello from redis-cli")
    # "send" makes the page answer with a message of its own, published as an event.
    page.push_until_received(gate.admin_port, "browser", "send")
    while True:
        frame = events.next_message_frame()
        event = json.loads(frame[2])
        if event["message"] == "from chromium":
            break
    assert event["uuid"] == "browser"
    assert event["ip"] == "127.0.0.1"
    assert event["vars"] == "uuid=browser&"


def test_origin_off_the_list_is_refused(start_wsgate, page_server, chromium):
    page = page_server()
    gate = start_wsgate(origins="http://127.0.0.1:1")
    chromium(page.page_url(gate.ws_url + "?uuid=refused"))
    assert page.wait_event("close") == "1006"
    assert ("open", "") not in page.events()
    gate.wait_log("websocket: 'Origin' header value not allowed")
    gate.wait_log(re.compile(r"client 127\.0\.0\.1:\d+ Origin=%s request websocket server"
                             % re.escape(page.origin)))
    assert redis_cli(gate.admin_port, "NUMBER") == "0"
