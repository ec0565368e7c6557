"""Configurations and detectors without a network, shared by the tests."""
import numpy as np

import od_pred

CLASSES = 3  # network columns: 0 background, 1 circle, 2 square


class PlainConfig:
    """A model configuration as a host writes it: a plain class."""

    def __init__(self, index=None, color=None, confidence=None):
        self.index = index if index is not None else {"circle": 1, "square": 2}
        self.color = color if color is not None else {"circle": (0, 255, 0), "square": (255, 0, 0)}
        self.confidence = (confidence if confidence is not None
                           else {"circle": 0.5, "square": 0.5})

    def get_model_index(self):
        return self.index

    def get_model_color(self):
        return self.color

    def get_model_confidence(self):
        return self.confidence


def raw_output(rows, classes=CLASSES):
    """Network output for one tile from (box, class index, score) triples."""
    scores = np.zeros((len(rows), classes), np.float32)
    boxes = np.zeros((len(rows), 4 * classes), np.float32)
    for r, (box, k, score) in enumerate(rows):
        scores[r, k] = score
        boxes[r, 4 * k:4 * k + 4] = box
    return scores, boxes


class ScriptedDetector(od_pred.od_pred):
    """init_caffe creates nothing; im_detect hands out the prepared rows."""

    def __init__(self, config, args, rows=()):
        super().__init__(config, args)
        self.rows = list(rows)
        self.calls = []

    def init_caffe(self):
        self.calls.append("init_caffe")

    def im_detect(self, net, im):
        self.calls.append("im_detect")
        assert net is None  # no network was made
        return raw_output(self.rows)
