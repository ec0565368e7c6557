"""Detector subclasses for the tests of od_pred_dask across hosts. The
tests copy this file into a folder the worker hosts cannot see, so the
workers can only have it from the client (--detector ships it)."""
import time

import od_pred


class Slow(od_pred.od_pred):
    """The plain detector, a fifth of a second slower per image, so that a
    run lasts long enough to kill a host in the middle of it."""

    def before_pred_file(self, img_file):
        time.sleep(0.2)
