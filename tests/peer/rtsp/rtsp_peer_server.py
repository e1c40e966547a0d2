#!/usr/bin/python3
"""Independent RTSP peer for the RTSP library's tests: GStreamer's RTSP
server with test-pattern mounts. Binds the given loopback address and port
(0 picks a free one) and prints "READY <port>" once it listens. Ends on
SIGTERM or when its standard input closes."""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

VIDEO = "videotestsrc is-live=true pattern=ball ! video/x-raw,format=I420,width=320,height=240,framerate={fps}/1"
AUDIO = "audiotestsrc is-live=true wave=sine ! audio/x-raw,rate={rate},channels=1"

H264 = VIDEO + " ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=30 bitrate={kbps} ! rtph264pay name=pay{n} pt=96 config-interval=1"
AAC = AUDIO + " ! audioconvert ! avenc_aac ! rtpmp4gpay name=pay{n} pt=97"
# GStreamer's MPEG-4 and MPEG-2 encoders here fail after the seek that PLAY
# with a Range causes, so those streams come from files that ffmpeg encodes
# at start-up (a file source seeks cleanly).
MP4V = "filesrc location={dir}/mp4v.mkv ! matroskademux ! mpeg4videoparse ! rtpmp4vpay name=pay{n} pt=96 config-interval=1"
MPV = "filesrc location={dir}/mpv.mkv ! matroskademux ! mpegvideoparse ! rtpmpvpay name=pay{n} pt=32"
JPEG = VIDEO + " ! jpegenc quality=60 ! rtpjpegpay name=pay{n} pt=26"
PCMU = AUDIO + " ! audioconvert ! mulawenc ! rtppcmupay name=pay{n} pt=0"
PCMA = AUDIO + " ! audioconvert ! alawenc ! rtppcmapay name=pay{n} pt=8"


WORKDIR = tempfile.mkdtemp(prefix="rtsp_peer_")


def launch(*parts, fps=25, kbps=600):
    pipes = []
    for n, p in enumerate(parts):
        rate = 8000 if p in (PCMU, PCMA) else 44100
        pipes.append("( " + p.format(n=n, fps=fps, rate=rate, kbps=kbps, dir=WORKDIR) + " )")
    return "( " + " ".join(p[2:-2] for p in pipes) + " )"


MOUNTS = {
    "/h264aac": launch(H264, AAC),
    "/h264": launch(H264),
    "/mp4v": launch(MP4V),
    "/jpeg": launch(JPEG, fps=15),
    "/mpv": launch(MPV),
    "/h264pcmu": launch(H264, PCMU),
    "/pcma": launch(PCMA),
    # 720p H.264 with three B-frames between references and a moving
    # picture: decode order and presentation order differ. Neither the
    # zero-latency tuning nor the baseline profile (the payloader's first
    # choice) may have B-frames, hence no tuning and the main profile.
    "/h264bframes": "( videotestsrc is-live=true pattern=ball ! video/x-raw,width=1280,height=720,framerate=25/1"
    " ! x264enc speed-preset=ultrafast bframes=3 b-adapt=false key-int-max=50 bitrate=2000"
    " ! video/x-h264,profile=main ! rtph264pay name=pay0 pt=96 config-interval=1 )",
    # 8 Mbit/s H.264 for the benchmark.
    "/h264hi": "( videotestsrc is-live=true pattern=smpte ! video/x-raw,width=1280,height=720,framerate=30/1"
    " ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=60 bitrate=8000 ! rtph264pay name=pay0 pt=96 config-interval=1 )",
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--address", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--user", default="")
    args = ap.parse_args()
    if not args.address.startswith("127."):
        sys.exit("loopback addresses only")

    for name, codec in (("mp4v.mkv", ["-c:v", "mpeg4", "-g", "25"]), ("mpv.mkv", ["-c:v", "mpeg2video", "-g", "15"])):
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
                        "-t", "60", "-b:v", "600k"] + codec + [os.path.join(WORKDIR, name)], check=True)

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address(args.address)
    server.set_service(str(args.port))
    mounts = server.get_mount_points()
    for path, pipeline in MOUNTS.items():
        f = GstRtspServer.RTSPMediaFactory()
        f.set_launch(pipeline)
        f.set_shared(True)
        f.set_latency(50)
        # Keep the pipeline running between preroll and PLAY: restarting it
        # rewinds timestamps, which the MPEG-4 encoder refuses.
        f.set_suspend_mode(GstRtspServer.RTSPSuspendMode.NONE)
        mounts.add_factory(path, f)
    if args.user:
        # Digest-protected copy of /h264 for the authentication tests; the
        # password comes from the environment, never the command line.
        password = os.environ.get("PEER_PASSWORD", "")
        auth = GstRtspServer.RTSPAuth()
        auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
        token = GstRtspServer.RTSPToken()
        token.set_string(GstRtspServer.RTSP_TOKEN_MEDIA_FACTORY_ROLE, "user")
        auth.add_digest(args.user, password, token)
        server.set_auth(auth)
        f = GstRtspServer.RTSPMediaFactory()
        f.set_launch(MOUNTS["/h264"])
        f.set_shared(True)
        perms = GstRtspServer.RTSPPermissions()
        perms.add_role("user")
        perms.add_permission_for_role("user", "media.factory.access", True)
        perms.add_permission_for_role("user", "media.factory.construct", True)
        f.set_permissions(perms)
        mounts.add_factory("/secure", f)
    server_id = server.attach(None)
    if server_id == 0:
        sys.exit("cannot bind")
    loop = GLib.MainLoop()

    def stop(*_):
        loop.quit()

    signal.signal(signal.SIGTERM, stop)

    def watch_stdin():
        try:
            sys.stdin.read()
        finally:
            GLib.idle_add(loop.quit)

    threading.Thread(target=watch_stdin, daemon=True).start()
    print("READY %d" % server.get_bound_port(), flush=True)
    try:
        loop.run()
    finally:
        shutil.rmtree(WORKDIR, ignore_errors=True)


if __name__ == "__main__":
    main()
