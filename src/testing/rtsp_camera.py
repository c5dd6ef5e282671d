#!/usr/bin/python3
"""A loopback RTSP camera for tests: a moving test picture as RTP/JPEG.

Usage: rtsp_camera.py [--port N] [--path /cam] [--width W --height H --fps F]
                      [--clip FILE.mkv] [--audio]
With --clip it serves the H.264 video of a Matroska file instead, paced at
the clip's own frame rate (a camera's stream at real time); the clip starts
again for each client.
With --audio the test picture comes with a tone track.
SIGUSR1 freezes the camera's video: every client keeps its session (RTCP
and the tone go on) but gets no more pictures, as a camera whose encoder
hung does; SIGUSR2 lets the pictures flow again. Clients that connect while
it is frozen get no pictures either.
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


TONE = "audiotestsrc is-live=true wave=sine ! audio/x-raw,rate=8000,channels=1 ! mulawenc ! rtppcmupay name=pay1 pt=0 "


class Freeze:
    """The valve of every client's pipeline, shut while the camera is frozen."""

    def __init__(self):
        self.frozen = False
        self.valves = []

    def on_media(self, _factory, media):
        valve = media.get_element().get_by_name("freeze")
        valve.set_property("drop", self.frozen)
        self.valves.append(valve)
        media.connect("unprepared", lambda m: self.valves.remove(valve))

    def set(self, frozen):
        self.frozen = frozen
        for v in self.valves:
            v.set_property("drop", frozen)
        return GLib.SOURCE_CONTINUE


def main():
    ap = camera_arguments(fps=15)
    ap.add_argument("--clip", default="")
    ap.add_argument("--audio", action="store_true")
    a = ap.parse_args()

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(a.port))
    factory = GstRtspServer.RTSPMediaFactory()
    if a.clip:
        factory.set_launch(
            "( filesrc location=%s ! matroskademux ! h264parse config-interval=-1 "
            "! valve name=freeze ! rtph264pay name=pay0 pt=96 config-interval=-1 )" % a.clip)
    else:
        factory.set_launch(
            "( videotestsrc is-live=true pattern=%s ! video/x-raw,format=I420,width=%d,height=%d,framerate=%d/1 "
            "! jpegenc ! valve name=freeze ! rtpjpegpay name=pay0 pt=26 %s)"
            % (a.pattern, a.width, a.height, a.fps, TONE if a.audio else ""))
    # One pipeline per client: a shared media that one client tears down
    # while another sets it up trips an assertion in the RTSP server.
    factory.set_shared(False)
    freeze = Freeze()
    factory.connect("media-configure", freeze.on_media)
    server.get_mount_points().add_factory(a.path, factory)
    if server.attach(None) == 0:
        print("ERROR attach failed", flush=True)
        return 1
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, loop.quit)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, freeze.set, True)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR2, freeze.set, False)
    print("READY %d" % server.get_bound_port(), flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
