#!/usr/bin/python3
"""Captures the RTSP answers that the parser tests read (test_answers.cpp):
DESCRIBE, SETUP over UDP and interleaved TCP, PLAY and a 401 challenge, from
corvane-sim and from the GStreamer peer server of the peer tests. Run once
by hand after a build; the answers are stored as they came off the wire.

    tests/unit/rtsp/answers/capture.py build/release/sim/corvane-sim

Loopback addresses only. The answers carry dates, ports and session ids of
the capture run; the tests read them as they are.
"""
import hashlib
import json
import os
import socket
import ssl
import subprocess
import sys
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", "..", "..", ".."))
SIM_ADDRESS = "127.0.91.1"
PEER_ADDRESS = "127.0.91.2"
AGENT = "Corvane answer capture"


class Connection:
    def __init__(self, host, port):
        self.sock = socket.create_connection((host, port), timeout=20)
        self.buf = b""
        self.cseq = 0

    def _read_answer(self):
        while True:
            # Interleaved frames before the answer are skipped.
            while self.buf.startswith(b"$"):
                if len(self.buf) < 4:
                    break
                n = 4 + (self.buf[2] << 8 | self.buf[3])
                if len(self.buf) < n:
                    break
                self.buf = self.buf[n:]
            end = self.buf.find(b"\r\n\r\n")
            if not self.buf.startswith(b"$") and end >= 0:
                head = self.buf[:end + 4]
                length = 0
                for line in head.split(b"\r\n"):
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":", 1)[1])
                if len(self.buf) >= end + 4 + length:
                    answer = self.buf[:end + 4 + length]
                    self.buf = self.buf[end + 4 + length:]
                    return answer
            data = self.sock.recv(65536)
            if not data:
                raise RuntimeError("connection closed")
            self.buf += data

    def request(self, method, url, headers=()):
        self.cseq += 1
        text = "%s %s RTSP/1.0\r\nCSeq: %d\r\nUser-Agent: %s\r\n" % (method, url, self.cseq, AGENT)
        for h in headers:
            text += h + "\r\n"
        self.sock.sendall((text + "\r\n").encode())
        return self._read_answer()


def header(answer, name):
    for line in answer.split(b"\r\n"):
        if line.lower().startswith(name.lower().encode() + b":"):
            return line.split(b":", 1)[1].strip().decode()
    return None


def store(name, answer):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(answer)
    print("stored", name, file=sys.stderr)


def session(url, controls, prefix, udp_ports=(47000, 47001), extra=()):
    """DESCRIBE, SETUP of the first track over UDP on one connection, SETUP
    of every track interleaved and PLAY on another."""
    host, port = url.split("//", 1)[1].split("/", 1)[0].rsplit(":", 1)
    c = Connection(host, int(port))
    d = c.request("DESCRIBE", url, ("Accept: application/sdp",) + tuple(extra))
    store(prefix + "-describe.txt", d)
    tracks = controls(d)
    s = c.request("SETUP", tracks[0], ("Transport: RTP/AVP;unicast;client_port=%d-%d" % udp_ports,) + tuple(extra))
    store(prefix + "-setup-udp.txt", s)
    c.request("TEARDOWN", url, ("Session: " + header(s, "Session").split(";")[0],) + tuple(extra))
    c = Connection(host, int(port))
    c.request("DESCRIBE", url, ("Accept: application/sdp",) + tuple(extra))
    sid = None
    for n, t in enumerate(tracks):
        hs = ["Transport: RTP/AVP/TCP;unicast;interleaved=%d-%d" % (2 * n, 2 * n + 1)]
        if sid:
            hs.append("Session: " + sid)
        s = c.request("SETUP", t, tuple(hs) + tuple(extra))
        if n == 0:
            store(prefix + "-setup-tcp.txt", s)
        sid = header(s, "Session").split(";")[0]
    p = c.request("PLAY", url, ("Session: " + sid, "Range: npt=0.000-") + tuple(extra))
    store(prefix + "-play.txt", p)
    c.request("TEARDOWN", url, ("Session: " + sid,) + tuple(extra))


def sdp_controls(base_header):
    def controls(describe):
        body = describe.split(b"\r\n\r\n", 1)[1].decode()
        base = header(describe, base_header) or ""
        out = []
        for line in body.splitlines():
            if line.startswith("m="):
                out.append(None)
            elif line.startswith("a=control:") and out and out[-1] is None:
                c = line[len("a=control:"):]
                out[-1] = c if c.startswith("rtsp://") else base.rstrip("/") + "/" + c
        return out
    return controls


def capture_sim(sim_binary):
    sim = subprocess.Popen([sim_binary, "--address", SIM_ADDRESS], stdout=subprocess.PIPE, text=True)
    try:
        ready = dict(kv.split("=", 1) for kv in sim.stdout.readline().split()[2:])
        ctx = ssl.create_default_context(cafile=ready["ca"])
        base = "https://%s:%s" % (SIM_ADDRESS, ready["https"])
        r = urllib.request.urlopen(base + "/api/call/getLoginInfo", context=ctx)
        key = json.loads(r.read())["loginInfo"]["encryptionKey"]
        token = r.headers["Set-Cookie"].split(";")[0].split("=", 1)[1]
        sha = lambda s: hashlib.sha512(s.encode()).hexdigest()
        body = "name=admin&credentials=%s&token=%s" % (sha(key + sha("admin") + key), token)
        urllib.request.urlopen(base + "/api/call/login", data=body.encode(), context=ctx).read()
        g = json.loads(urllib.request.urlopen(
            base + "/api/call/authorizationManager?return=mediastreamauth&objid=101&streamtype=live"
            "&audioobjid=301&token=" + token, context=ctx).read())["result"]
        url = g["url"] + "&authorizationid=" + g["authid"]
        session(url, sdp_controls("Content-Base"), "sim")
        # Without a grant: the refusal.
        c = Connection(SIM_ADDRESS, int(ready["rtsp"]))
        store("sim-describe-401.txt", c.request("DESCRIBE", g["url"], ("Accept: application/sdp",)))
    finally:
        sim.terminate()
        sim.wait(20)


def start_peer(user):
    env = dict(os.environ, PEER_PASSWORD="pw-for-capture")
    args = ["/usr/bin/python3", os.path.join(SOURCE, "tests/peer/rtsp/rtsp_peer_server.py"),
            "--address", PEER_ADDRESS, "--port", "0"]
    if user:
        args += ["--user", user]
    peer = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
    return peer, int(peer.stdout.readline().split()[1])


def capture_peer():
    peer, port = start_peer("")
    try:
        session("rtsp://%s:%d/h264aac" % (PEER_ADDRESS, port), sdp_controls("Content-Base"), "gst",
                udp_ports=(47002, 47003))
    finally:
        peer.stdin.close()
        peer.wait(20)
    # The Digest challenge of the protected mount.
    peer, port = start_peer("viewer")
    try:
        c = Connection(PEER_ADDRESS, port)
        store("gst-describe-401.txt",
              c.request("DESCRIBE", "rtsp://%s:%d/secure" % (PEER_ADDRESS, port), ("Accept: application/sdp",)))
    finally:
        peer.stdin.close()
        peer.wait(20)


if __name__ == "__main__":
    capture_sim(sys.argv[1])
    capture_peer()
