#!/usr/bin/python3
"""A loopback RTSP camera for tests: a moving test picture as RTP/JPEG.

Usage: rtsp_camera.py [--port N] [--path /cam] [--width W --height H --fps F]
                      [--clip FILE.mkv]
With --clip it serves the H.264 video of a Matroska file instead, paced at
the clip's own frame rate (a camera's stream at real time); the clip starts
again for each client.
Prints "READY <port>" on standard output once it accepts connections and
runs until it is terminated.
"""
import signal
import sys

import gi

from camera_args import camera_arguments

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def main():
    ap = camera_arguments(fps=15)
    ap.add_argument("--clip", default="")
    a = ap.parse_args()

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(a.port))
    factory = GstRtspServer.RTSPMediaFactory()
    if a.clip:
        factory.set_launch(
            "( filesrc location=%s ! matroskademux ! h264parse config-interval=-1 "
            "! rtph264pay name=pay0 pt=96 config-interval=-1 )" % a.clip)
    else:
        factory.set_launch(
            "( videotestsrc is-live=true pattern=%s ! video/x-raw,format=I420,width=%d,height=%d,framerate=%d/1 "
            "! jpegenc ! rtpjpegpay name=pay0 pt=26 )" % (a.pattern, a.width, a.height, a.fps))
    # One pipeline per client: a shared media that one client tears down
    # while another sets it up trips an assertion in the RTSP server.
    factory.set_shared(False)
    server.get_mount_points().add_factory(a.path, factory)
    if server.attach(None) == 0:
        print("ERROR attach failed", flush=True)
        return 1
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, loop.quit)
    print("READY %d" % server.get_bound_port(), flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
