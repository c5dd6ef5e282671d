"""The command line both loopback cameras take.

--port (0: any free one), --path, the picture's --width, --height and --fps,
and the test --pattern it shows.
"""
import argparse


def camera_arguments(fps):
    """A parser of the shared options; fps is the camera's default rate."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--path", default="/cam")
    ap.add_argument("--width", type=int, default=640)
    ap.add_argument("--height", type=int, default=360)
    ap.add_argument("--fps", type=int, default=fps)
    ap.add_argument("--pattern", default="ball")
    return ap
