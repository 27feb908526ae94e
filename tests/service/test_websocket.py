"""WebSocket sessions on both ports with a real client (python3-websockets)."""
import asyncio
import ssl

import pytest
import websockets

from conftest import HTTP_PORT, HTTPS_PORT


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 30))


def endpoint(service, tls):
    if tls:
        context = ssl.create_default_context(cafile=str(service.folder / "server.crt"))
        return f"wss://127.0.0.1:{HTTPS_PORT}/", context
    return f"ws://127.0.0.1:{HTTP_PORT}/", None


@pytest.mark.parametrize("tls", [False, True])
def test_text_messages_are_echoed(service, tls):
    url, context = endpoint(service, tls)

    async def talk():
        async with websockets.connect(url, ssl=context, max_size=None) as ws:
            answers = []
            for text in ["hello", "", "xin chào", "x" * 70000]:
                await ws.send(text)
                answers.append(await ws.recv())
            # A message in fragments comes back whole.
            await ws.send(iter(["frag", "men", "ted"]))
            answers.append(await ws.recv())
            pong = await ws.ping(b"p")
            await pong
            return answers

    assert run(talk()) == ["Response: hello", "Response: ", "Response: xin chào",
                           "Response: " + "x" * 70000, "Response: fragmented"]


def test_close_handshake_and_service_goes_on(service):
    url, _ = endpoint(service, False)

    async def talk():
        ws = await websockets.connect(url)
        await ws.send("bye")
        assert await ws.recv() == "Response: bye"
        await ws.close()
        return ws.close_code

    assert run(talk()) == 1000
    assert service.call("/echo", {"value": "after"}) == b"after"


def handshake(s):
    """Opens a session on socket `s` with RFC 6455's sample key; returns the
    server's head."""
    s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(1)
    assert b"101 Switching Protocols" in head
    return head


def test_unmasked_frame_closes_the_session(service):
    import socket
    with socket.create_connection(("127.0.0.1", HTTP_PORT), timeout=10) as s:
        assert b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=" in handshake(s)
        s.sendall(b"\x81\x02hi")  # a client frame without mask
        data = b""
        while True:
            chunk = s.recv(100)
            if not chunk:
                break
            data += chunk
        assert data == b"\x88\x02\x03\xea"  # close, 1002 protocol error


# ---- frames from a client that breaks the framing rules ----------------------------


def client_frame(opcode, payload=b"", fin=True, rsv=0, length=None):
    """One masked client frame; `length` forces the length field's value."""
    size = len(payload) if length is None else length
    head = bytes([(0x80 if fin else 0) | rsv << 4 | opcode])
    if size < 126:
        head += bytes([0x80 | size])
    elif size <= 0xFFFF:
        head += bytes([0x80 | 126]) + size.to_bytes(2, "big")
    else:
        head += bytes([0x80 | 127]) + size.to_bytes(8, "big")
    mask = b"\x37\xfa\x21\x3d"
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def close_payload(code, reason=b""):
    return code.to_bytes(2, "big") + reason


def server_frames(data):
    """The (opcode, payload) of each whole frame the server sent, in order."""
    frames = []
    while len(data) >= 2:
        size, at = data[1] & 0x7F, 2
        if size == 126:
            size, at = int.from_bytes(data[2:4], "big"), 4
        elif size == 127:
            size, at = int.from_bytes(data[2:10], "big"), 10
        if len(data) < at + size:
            break
        frames.append((data[0] & 0x0F, data[at:at + size]))
        data = data[at + size:]
    return frames


def raw_session(frames):
    """Sends `frames` on a fresh session; returns what came back before the
    server closed (or before it fell silent for a few seconds)."""
    import socket
    with socket.create_connection(("127.0.0.1", HTTP_PORT), timeout=10) as s:
        handshake(s)
        s.sendall(b"".join(frames))
        s.settimeout(3)
        data = b""
        try:
            while chunk := s.recv(65536):
                data += chunk
        except (socket.timeout, ConnectionResetError):
            pass
        return server_frames(data)


TEXT, BINARY, CONTINUATION, CLOSE, PING, PONG = 0x1, 0x2, 0x0, 0x8, 0x9, 0xA


def closed_with(code):
    return [(CLOSE, close_payload(code))]


def echo(text):
    return (TEXT, ("Response: " + text).encode())


GOODBYE = client_frame(CLOSE, close_payload(1000))


@pytest.mark.parametrize("frames,answer", [
    # Control frames are never fragmented and carry at most 125 bytes.
    pytest.param([client_frame(PING, b"p", fin=False)], closed_with(1002), id="fragmented ping"),
    pytest.param([client_frame(CLOSE, close_payload(1000), fin=False)], closed_with(1002), id="fragmented close"),
    pytest.param([client_frame(PONG, b"", fin=False)], closed_with(1002), id="fragmented pong"),
    pytest.param([client_frame(PING, b"p" * 126)], closed_with(1002), id="ping of 126 bytes"),
    pytest.param([client_frame(CLOSE, close_payload(1000, b"r" * 124))], closed_with(1002), id="close of 126 bytes"),
    pytest.param([client_frame(PING, b"p" * 125), GOODBYE], [(PONG, b"p" * 125)] + closed_with(1000),
                 id="ping of 125 bytes"),
    # The close payload: empty, or a code that may be sent and a UTF-8 reason.
    pytest.param([client_frame(CLOSE, b"\x03")], closed_with(1002), id="close of one byte"),
    pytest.param([client_frame(CLOSE, b"")], closed_with(1000), id="close without code"),
    *[pytest.param([client_frame(CLOSE, close_payload(code))], closed_with(1002), id=f"close code {code}")
      for code in (0, 999, 1004, 1005, 1006, 1015, 1016, 2999, 5000, 65535)],
    *[pytest.param([client_frame(CLOSE, close_payload(code, "xin chào".encode()))], closed_with(1000),
                   id=f"close code {code}") for code in (1000, 1001, 1003, 1007, 1011, 3000, 4999)],
    pytest.param([client_frame(CLOSE, close_payload(1000, b"bad \xff"))], closed_with(1007),
                 id="close reason not UTF-8"),
    pytest.param([client_frame(CLOSE, close_payload(1000, b"\xe1\xbb"))], closed_with(1007),
                 id="close reason cut in a character"),
    # Lengths: the 64-bit length's top bit must be clear; over 16 MiB is too big.
    pytest.param([client_frame(TEXT, length=1 << 63)], closed_with(1002), id="length with top bit"),
    pytest.param([client_frame(TEXT, length=(1 << 64) - 1)], closed_with(1002), id="length all ones"),
    pytest.param([client_frame(TEXT, length=16 * 1024 * 1024 + 1)], closed_with(1009), id="length over 16 MiB"),
    # Reserved bits and opcodes mean extensions, and none was agreed.
    *[pytest.param([client_frame(TEXT, b"hi", rsv=rsv)], closed_with(1002), id=f"reserved bits {rsv}")
      for rsv in (1, 2, 4, 7)],
    *[pytest.param([client_frame(opcode, b"")], closed_with(1002), id=f"opcode {opcode:#x}")
      for opcode in (0x3, 0x7, 0xB, 0xF)],
    # Fragments: a continuation needs an open message, a new message a closed one.
    pytest.param([client_frame(CONTINUATION, b"x")], closed_with(1002), id="continuation without message"),
    pytest.param([client_frame(TEXT, b"a", fin=False), client_frame(TEXT, b"b")], closed_with(1002),
                 id="text inside a message"),
    pytest.param([client_frame(TEXT, b"a", fin=False), client_frame(BINARY, b"b")], closed_with(1002),
                 id="binary inside a message"),
    pytest.param([client_frame(TEXT, b"ab", fin=False), client_frame(PING, b"p"),
                  client_frame(CONTINUATION, b"cd"), GOODBYE],
                 [(PONG, b"p"), echo("abcd")] + closed_with(1000), id="ping between fragments"),
    # Text must be UTF-8 (shortest forms, no surrogates, nothing past U+10FFFF),
    # also when a character is split between fragments.
    pytest.param([client_frame(TEXT, b"hi \xff")], closed_with(1007), id="text not UTF-8"),
    pytest.param([client_frame(TEXT, b"\xc0\xaf")], closed_with(1007), id="overlong form"),
    pytest.param([client_frame(TEXT, b"\xed\xa0\x80")], closed_with(1007), id="surrogate"),
    pytest.param([client_frame(TEXT, b"\xf4\x90\x80\x80")], closed_with(1007), id="past U+10FFFF"),
    pytest.param([client_frame(TEXT, b"ch\xc3")], closed_with(1007), id="text ends inside a character"),
    pytest.param([client_frame(TEXT, b"ch\xc3", fin=False), client_frame(CONTINUATION, b"A")], closed_with(1007),
                 id="character broken across fragments"),
    pytest.param([client_frame(TEXT, b"ok", fin=False), client_frame(CONTINUATION, b"\xff", fin=False)],
                 closed_with(1007), id="bad fragment before the message ends"),
    pytest.param([client_frame(TEXT, b"xin ch\xc3", fin=False), client_frame(CONTINUATION, b"\xa0o"), GOODBYE],
                 [echo("xin chào")] + closed_with(1000), id="character split across fragments"),
    pytest.param([client_frame(TEXT, "\U0010ffff ế".encode()), GOODBYE],
                 [echo("\U0010ffff ế")] + closed_with(1000), id="four-byte character"),
    pytest.param([client_frame(BINARY, b"\xff\xfe"), GOODBYE], closed_with(1000), id="binary is not text"),
    # What went right before the fault is still answered.
    pytest.param([client_frame(TEXT, b"one"), client_frame(PING, b"", fin=False)],
                 [echo("one")] + closed_with(1002), id="good message then a fault"),
])
def test_frames_that_break_the_rules(service, frames, answer):
    assert raw_session(frames) == answer
    assert service.call("/echo", {"value": "still"}) == b"still"
