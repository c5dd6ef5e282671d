#!/usr/bin/python3
"""A loopback HTTP MJPEG camera for tests (multipart/x-mixed-replace).

Every client gets the live picture, so a probe and the capture after it can
both connect (a one-shot "ffmpeg -listen 1" server serves a single client).

Usage: cameras.py [--port N] [--path /cam] [--width W --height H --fps F]
Prints "READY <port>" on standard output once it accepts connections and
runs until it is terminated.
"""
import http.server
import signal
import sys
import threading

import gi

from camera_args import camera_arguments

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402

BOUNDARY = "ffmpeg"


class Source:
    """Encodes a moving test picture to JPEG and keeps the latest frame."""

    def __init__(self, width, height, fps, pattern):
        self.cond = threading.Condition()
        self.frame = None
        self.seq = 0
        self.pipe = Gst.parse_launch(
            "videotestsrc is-live=true pattern=%s ! video/x-raw,format=I420,width=%d,height=%d,framerate=%d/1 "
            "! jpegenc ! appsink name=out emit-signals=true max-buffers=2 drop=true sync=false"
            % (pattern, width, height, fps))
        self.pipe.get_by_name("out").connect("new-sample", self.on_sample)
        self.pipe.set_state(Gst.State.PLAYING)

    def on_sample(self, sink):
        sample = sink.emit("pull-sample")
        buf = sample.get_buffer()
        data = buf.extract_dup(0, buf.get_size())
        with self.cond:
            self.frame = data
            self.seq += 1
            self.cond.notify_all()
        return Gst.FlowReturn.OK

    def next(self, after):
        with self.cond:
            self.cond.wait_for(lambda: self.seq != after, timeout=5)
            return self.seq, self.frame


def make_handler(source, path):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def log_message(self, *args):
            pass

        def do_GET(self):
            if self.path.split("?")[0] != path:
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Type", "multipart/x-mixed-replace;boundary=" + BOUNDARY)
            self.send_header("Cache-Control", "no-cache")
            self.end_headers()
            seq = -1
            try:
                while True:
                    seq, frame = source.next(seq)
                    if frame is None:
                        continue
                    head = "--%s\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n" % (BOUNDARY, len(frame))
                    self.wfile.write(head.encode() + frame + b"\r\n")
                    self.wfile.flush()
            except (BrokenPipeError, ConnectionResetError):
                pass

    return Handler


def main():
    ap = camera_arguments(fps=10)
    a = ap.parse_args()

    Gst.init(None)
    source = Source(a.width, a.height, a.fps, a.pattern)
    http.server.ThreadingHTTPServer.daemon_threads = True
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", a.port), make_handler(source, a.path))
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=srv.shutdown).start())
    print("READY %d" % srv.server_address[1], flush=True)
    srv.serve_forever()
    source.pipe.set_state(Gst.State.NULL)
    return 0


if __name__ == "__main__":
    sys.exit(main())
