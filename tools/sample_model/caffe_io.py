"""Minimal Caffe file handling: a protobuf writer / reader for the weights
file and a small parser for the text network description.

Only the fields the sample network needs are handled:
  NetParameter   1 name (string), 100 layer (LayerParameter, repeated)
  LayerParameter 1 name, 2 type, 7 blobs (BlobProto, repeated)
  BlobProto      5 data (packed float), 7 shape (BlobShape)
  BlobShape      1 dim (packed int64)
"""
import struct

import numpy as np

_VARINT, _LEN = 0, 2


# ---------------------------------------------------------------- encoding

def _varint(n):
    n &= (1 << 64) - 1  # negative int64 values take ten bytes
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def _key(field, wire):
    return _varint((field << 3) | wire)


def _len_field(field, payload):
    return _key(field, _LEN) + _varint(len(payload)) + payload


def _blob(array):
    a = np.ascontiguousarray(array, dtype="<f4")
    dims = b"".join(_varint(int(d)) for d in a.shape)
    shape = _len_field(1, dims)
    return _len_field(7, shape) + _len_field(5, a.tobytes())


def encode_net(name, layers):
    """layers: list of (layer name, layer type, [numpy arrays])."""
    out = bytearray(_len_field(1, name.encode()))
    for lname, ltype, blobs in layers:
        body = _len_field(1, lname.encode()) + _len_field(2, ltype.encode())
        for b in blobs:
            body += _len_field(7, _blob(b))
        out += _len_field(100, body)
    return bytes(out)


# ---------------------------------------------------------------- decoding

def _read_varint(buf, pos):
    shift = result = 0
    while True:
        b = buf[pos]
        pos += 1
        result |= (b & 0x7F) << shift
        if not b & 0x80:
            return result, pos
        shift += 7


def _fields(buf):
    """Yield (field number, wire type, value) over one message."""
    pos = 0
    while pos < len(buf):
        key, pos = _read_varint(buf, pos)
        field, wire = key >> 3, key & 7
        if wire == _VARINT:
            val, pos = _read_varint(buf, pos)
        elif wire == _LEN:
            n, pos = _read_varint(buf, pos)
            val = buf[pos:pos + n]
            pos += n
        elif wire == 5:
            val = buf[pos:pos + 4]
            pos += 4
        elif wire == 1:
            val = buf[pos:pos + 8]
            pos += 8
        else:
            raise ValueError(f"unsupported wire type {wire}")
        yield field, wire, val


def _decode_blob(buf):
    dims, data = [], []
    for f, w, v in _fields(buf):
        if f == 7:
            for sf, sw, sv in _fields(v):
                if sf == 1 and sw == _LEN:
                    p = 0
                    while p < len(sv):
                        d, p = _read_varint(sv, p)
                        dims.append(d)
                elif sf == 1:
                    dims.append(sv)
        elif f == 5 and w == _LEN:
            data.append(np.frombuffer(bytes(v), "<f4"))
        elif f == 5:
            data.append(np.frombuffer(bytes(v), "<f4"))
    arr = np.concatenate(data) if data else np.zeros(0, np.float32)
    return arr.reshape(dims) if dims else arr


def read_caffemodel(path):
    """{layer name: [numpy arrays]} from a weights file."""
    with open(path, "rb") as f:
        buf = f.read()
    layers = {}
    for f_, w, v in _fields(buf):
        if f_ != 100:
            continue
        name, blobs = None, []
        for lf, lw, lv in _fields(v):
            if lf == 1:
                name = bytes(lv).decode()
            elif lf == 7:
                blobs.append(_decode_blob(lv))
        layers[name] = blobs
    return layers


# ---------------------------------------------------------------- prototxt

def _tokens(text):
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c.isspace():
            i += 1
        elif c == "#":
            while i < n and text[i] != "\n":
                i += 1
        elif c in "{}:":
            yield c
            i += 1
        elif c in "'\"":
            j = text.index(c, i + 1)
            yield ("str", text[i + 1:j])
            i = j + 1
        else:
            j = i
            while j < n and not text[j].isspace() and text[j] not in "{}:#":
                j += 1
            yield text[i:j]
            i = j


def _parse_msg(toks, pos):
    msg = {}
    while pos < len(toks):
        t = toks[pos]
        if t == "}":
            return msg, pos + 1
        key = t
        pos += 1
        if toks[pos] == ":":
            pos += 1
        if toks[pos] == "{":
            val, pos = _parse_msg(toks, pos + 1)
        else:
            val = toks[pos]
            pos += 1
            if isinstance(val, tuple):
                val = val[1]
            else:
                try:
                    val = int(val)
                except ValueError:
                    try:
                        val = float(val)
                    except ValueError:
                        pass
        msg.setdefault(key, []).append(val)
    return msg, pos


def read_prototxt(path):
    """Nested dicts of lists: every field maps to the list of its values."""
    with open(path) as f:
        toks = list(_tokens(f.read()))
    msg, _ = _parse_msg(toks, 0)
    return msg
