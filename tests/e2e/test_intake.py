"""Requests, replies and events over the real bus, against a running service."""
import json
import struct

import pytest


def varint(n):
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def pb_hello(agent_id, os_type):
    """An encoded hello: cmd 0 (default, not sent), agent_id (field 2), os (field 4)."""
    return b"\x10" + varint(agent_id) + b"\x20" + varint(os_type)


def frame(body, version=b"3200", proto_type=1, msg_len=None):
    n = len(body) if msg_len is None else msg_len
    return version + b"\0\0\0\0" + struct.pack(">H", proto_type) + b"\0\0" + b"\0\0\0\0" + struct.pack(">I", n) + body


def test_control_command_20_replies_exactly_ok(running):
    r = running.ctl("send", "20")
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"OK"


def test_unknown_control_command_is_left_unanswered(running):
    r = running.ctl("send", "17", timeout=1)
    assert r.returncode == 3
    assert running.wait_log("unsupport cmd:17, ignore the message")


def test_manager_update_state_gets_empty_reply(running):
    r = running.ctl("send", "14", "2")
    assert r.returncode == 0, r.stderr
    assert r.stdout == b""


REFUSED = [
    ("empty", b"", "message length is 0"),
    ("bad version", frame(pb_hello(7, 3), version=b"3201"), "recv invalid version massage hreader:[3 2 0 1]"),
    ("too long", frame(b"\0" * 4097), "recv invalid message size:4097"),
    ("claims more than sent", frame(pb_hello(7, 3), msg_len=100), "recv invalid message size:100"),
    ("short header", b"3200\0\0\0\0", "recv invalid message size:8"),
    ("not protobuf", frame(pb_hello(7, 3), proto_type=2), "unsupport proto type 2 from agentid 7."),
]


@pytest.mark.parametrize("name,data,logged", REFUSED, ids=[r[0] for r in REFUSED])
def test_refused_agent_frames_get_an_empty_reply(running, name, data, logged):
    r = running.agent("raw", "--agent", "7", "--hex", data.hex())
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == {"empty": True}
    assert running.wait_log(logged)


def test_largest_agent_message_is_accepted(running):
    # 4096 bytes: a hello plus one string field (error_msg) filling the rest.
    head = pb_hello(7, 3)
    body = head + b"\x3a" + varint(4089) + b"x" * 4089
    assert len(body) == 4096
    r = running.agent("raw", "--agent", "7", "--hex", frame(body).hex())
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout)["agent_id"] == 7


def test_hello_is_answered_with_agent_os_and_manager_id(running):
    r = running.agent("hello", "--agent", "7", "--os", "3", "--versions", '{"component": "3.6.0"}')
    assert r.returncode == 0, r.stderr
    reply = json.loads(r.stdout)
    assert (reply["cmd"], reply["agent_id"], reply["os"], reply["mgr_id"]) == (0, 7, 3, 1)
    assert running.wait_log("agentid 7 hello.")
    assert running.wait_log("agent 7 status 5, agent version: 3.6.0 ")


def test_status_report_reaches_the_scheduler(running):
    r = running.agent("status", "--agent", "8", "--os", "1", "--ver-type", "2", "--status", "2")
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout)["agent_id"] == 8
    assert running.wait_log("agent 8 status 2, agent version:  virus version:  patch version:  type: 2 ")


def test_undecodable_body_is_left_unanswered(running):
    r = running.agent("raw", "--agent", "7", "--hex", frame(b"\xff\xff\xff").hex(), timeout=1)
    assert r.returncode == 3
    assert running.wait_log("Failed to parse upgrate info from agent:7.")
    assert running.wait_log("msg len:3 msg:0xffffffff 0xffffffff 0xffffffff")


def test_report_for_another_agent_is_answered_but_not_handed_on(running):
    r = running.agent("raw", "--agent", "7", "--hex", frame(pb_hello(9, 3)).hex())
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout)["agent_id"] == 9
    assert running.wait_log("agent_id 9 in message differs from sender hostid 7, report ignored")
    assert "agent 9 status " not in running.log()


def test_control_command_from_an_agent_is_refused(running):
    r = running.agent("raw", "--agent", "7", "--cmd", "20", "--hex", "00", timeout=1)
    assert r.returncode == 3
    assert running.wait_log("refuse cmd:20 from agent location, hostid:7")


def test_session_events_reach_the_scheduler(running):
    r = running.agent("hello", "--agent", "4242", "--os", "1")
    assert r.returncode == 0, r.stderr
    assert running.wait_log("agent 4242 online event.")
    assert running.wait_log("agent 4242 offline event.")


def test_session_event_sent_by_an_agent_is_refused(running):
    body = struct.pack("=Ii", 5151, 1)
    r = running.agent("raw", "--agent", "5150", "--cmd", "1000", "--oneway", "--hex", body.hex())
    assert r.returncode == 0, r.stderr
    assert running.wait_log("refuse session event from agent location, hostid:5150")
    assert "agent 5151 online event." not in running.log()


def test_one_way_message_other_than_1000_is_dropped(running):
    r = running.agent("raw", "--agent", "5152", "--cmd", "999", "--oneway", "--hex", "0000000000000000")
    assert r.returncode == 0, r.stderr
    assert running.wait_log("recv ipc message, unsupport cmd type:999, ignore the message.")
