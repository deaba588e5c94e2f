"""Reading the LIME image explainer's HDF5 payloads: links, declaration, filters, chunk extents, deflate streams."""
import io
import json
import os
import re
import subprocess
import sys
import zlib

import h5py
import numpy as np
import pytest

from test_pixel_reasoner import (CONSTANT_MESSAGE, SETTINGS, SHAPE_MESSAGE, PixelReasoner, assert_cleaned_up,
                                 assert_error, assert_explained, block_image, brightness_scoring, frame, hdf5_bytes,
                                 make_config, private, ready, recorded_paths)  # recorded_paths: a fixture

pytestmark = pytest.mark.filterwarnings("ignore::FutureWarning", "ignore::UserWarning", "ignore::RuntimeWarning")


@pytest.mark.parametrize("kind", [bytes, bytearray, memoryview])
def test_hdf5_grey_payload_round_trip(recorded_paths, kind):
    grey = np.arange(28 * 28, dtype=np.uint8).reshape(28, 28, 1)
    r = PixelReasoner(make_config())
    r.is3d = True
    payload = kind(hdf5_bytes(grey))
    out = private(r, "get_input_image")(test_instance=payload)
    again = private(r, "get_input_image")(test_instance=payload)
    assert out.shape == (28, 28, 3) and out.dtype == np.uint8 and r.is3d is False
    assert all((out[:, :, c] == grey[:, :, 0]).all() for c in range(3))
    assert (again == out).all()
    assert len(recorded_paths) == 2
    assert_cleaned_up(recorded_paths)


@pytest.mark.parametrize("payload", [b"not an hdf5 file", hdf5_bytes(np.ones((4, 4, 3)), name="other")])
def test_bad_hdf5_payload_fails_and_removes_its_file(recorded_paths, payload):
    r = PixelReasoner(make_config())
    with pytest.raises(Exception):
        private(r, "decode_image_array")(payload)
    assert len(recorded_paths) == 1
    assert_cleaned_up(recorded_paths)


SECRET = np.arange(4 * 4 * 3, dtype=np.uint8).reshape(4, 4, 3)


def hdf5_file_bytes(tmp_path, build):
    """Bytes of an HDF5 file made by build(file, other_file_path) beside another
    file on the host (dataset "data" and group "grp" holding SECRET)."""
    other = tmp_path / "host_file.h5"
    with h5py.File(other, "w") as f:
        f["data"] = SECRET
        f["grp/data"] = SECRET
    (tmp_path / "host_raw.bin").write_bytes(SECRET.tobytes())
    payload = tmp_path / "payload.h5"
    with h5py.File(payload, "w") as f:
        build(f, str(other))
    return payload.read_bytes()


def virtual(f, other):
    layout = h5py.VirtualLayout(SECRET.shape, SECRET.dtype)
    layout[...] = h5py.VirtualSource(other, "data", SECRET.shape)
    f.create_virtual_dataset("data", layout)


def external_raw(f, other):
    raw = os.path.join(os.path.dirname(other), "host_raw.bin")
    f.create_dataset("data", SECRET.shape, SECRET.dtype, external=[(raw, 0, SECRET.nbytes)])


def soft_chain(f, other, hops):
    f["img"] = SECRET
    f["hop0"] = h5py.SoftLink("/img")
    for i in range(1, hops):
        f[f"hop{i}"] = h5py.SoftLink(f"hop{i - 1}")
    f["data"] = h5py.SoftLink(f"hop{hops - 1}")


REACHING_OUT = {
    "external link": lambda f, other: f.__setitem__("data", h5py.ExternalLink(other, "/data")),
    "soft link to an external link": lambda f, other: (f.__setitem__("ext", h5py.ExternalLink(other, "/data")),
                                                       f.__setitem__("data", h5py.SoftLink("/ext"))),
    "soft link through an external group": lambda f, other: (f.__setitem__("grp", h5py.ExternalLink(other, "/grp")),
                                                             f.__setitem__("data", h5py.SoftLink("grp/data"))),
    "external raw storage": external_raw,
    "virtual dataset": virtual,
    "soft link loop": lambda f, other: (f.__setitem__("a", h5py.SoftLink("/data")),
                                        f.__setitem__("data", h5py.SoftLink("a"))),
    "seventeen soft links": lambda f, other: soft_chain(f, other, 16),
}


@pytest.mark.parametrize("kind", list(REACHING_OUT))
def test_payload_reaching_outside_itself_is_refused(tmp_path, recorded_paths, kind):
    payload = hdf5_file_bytes(tmp_path, REACHING_OUT[kind])
    with pytest.raises(ValueError, match='^The image payload is refused: its dataset "data" '):
        private(PixelReasoner(make_config()), "decode_image_array")(payload)
    assert_cleaned_up(recorded_paths)


@pytest.mark.parametrize("build", [
    lambda f, other: (f.__setitem__("grp/img", SECRET), f.__setitem__("data", h5py.SoftLink("/grp/img"))),
    lambda f, other: (f.__setitem__("grp/img", SECRET), f.__setitem__("top", h5py.SoftLink("grp")),
                      f.__setitem__("data", h5py.SoftLink("./top/img"))),
    lambda f, other: soft_chain(f, other, 15),
], ids=["absolute", "relative, through a soft-linked group", "sixteen soft links"])
def test_soft_links_inside_the_payload_are_followed(tmp_path, build):
    payload = hdf5_file_bytes(tmp_path, build)
    assert (private(PixelReasoner(make_config()), "decode_image_array")(payload) == SECRET).all()


@pytest.mark.parametrize("shape, dtype", [
    ((1 << 20, 1 << 20, 3), np.uint8),          # terabytes declared by a file of a few kilobytes
    ((8192 * 8192 * 4 + 1, 1, 1), np.uint8),    # one element over the cap
    ((8192, 8192, 4), np.complex128),           # elements at the cap, 4 GiB
])
def test_declared_size_over_the_cap_is_refused_before_reading(recorded_paths, shape, dtype):
    buf = io.BytesIO()
    with h5py.File(buf, "w") as f:
        f.create_dataset("data", shape, dtype, chunks=True)
    assert len(buf.getvalue()) < 64 * 1024
    with pytest.raises(ValueError, match="refused.*declares .* at most 268435456 elements and 2147483648 bytes"):
        private(PixelReasoner(make_config()), "decode_image_array")(buf.getvalue())
    assert_cleaned_up(recorded_paths)


def unknown_filter(f):
    """A chunk stored through filter 40000, which no HDF5 has built in."""
    d = f.create_dataset("data", SECRET.shape, SECRET.dtype, chunks=SECRET.shape, compression=40000,
                         allow_unknown_filter=True)
    d.id.write_direct_chunk((0, 0, 0), SECRET.tobytes(), filter_mask=0)


TYPE_REFUSED = "has the element type"
ENUM = h5py.enum_dtype({"off": 0, "on": 1}, basetype="i1")


@pytest.mark.parametrize("build, outcome", [
    (lambda f: f.create_dataset("data", (4, 4, 3), h5py.vlen_dtype(np.float64)), TYPE_REFUSED),
    (lambda f: f.create_dataset("data", (4, 4, 3), h5py.string_dtype()), TYPE_REFUSED),
    (lambda f: f.create_dataset("data", data=np.full((4, 4, 3), b"ab")), TYPE_REFUSED),
    (lambda f: f.create_dataset("data", (4, 4, 3), [("r", "u1"), ("g", "u1")]), TYPE_REFUSED),
    (lambda f: f.create_dataset("data", (4, 4, 3), h5py.ref_dtype), TYPE_REFUSED),
    (lambda f: f.create_dataset("data", (4, 4, 3), "V4"), TYPE_REFUSED),
    (lambda f: f.create_dataset("data", (4, 4), ("<f4", (3,))), TYPE_REFUSED),
    (lambda f: f.create_dataset("data", (4, 4, 3), np.complex64), TYPE_REFUSED),
    (unknown_filter, "is stored through filter 40000, which is neither built into HDF5 nor LZF"),
    # read as before
    (lambda f: f.create_dataset("data", data=SECRET, compression="gzip", shuffle=True, fletcher32=True), SECRET),
    (lambda f: f.create_dataset("data", data=SECRET, compression="lzf"), SECRET),
    (lambda f: f.create_dataset("data", data=SECRET, scaleoffset=0), SECRET),
    (lambda f: f.create_dataset("data", data=SECRET % 2 == 0), SECRET % 2 == 0),
    (lambda f: f.create_dataset("data", data=SECRET % 2, dtype=ENUM), (SECRET % 2).astype(np.int8)),
], ids=["vlen floats", "vlen text", "fixed text", "compound", "reference", "opaque", "array", "complex",
        "unknown filter", "deflate shuffle fletcher32", "lzf", "scale-offset", "bool", "enum"])
def test_only_fixed_size_numbers_through_built_in_filters_are_read(recorded_paths, build, outcome):
    buf = io.BytesIO()
    with h5py.File(buf, "w") as f:
        build(f)
    decode = private(PixelReasoner(make_config()), "decode_image_array")
    if isinstance(outcome, str):
        with pytest.raises(ValueError, match='^The image payload is refused: its dataset "data" ' + re.escape(outcome)):
            decode(buf.getvalue())
    else:
        out = decode(buf.getvalue())
        assert out.dtype == outcome.dtype and (out == outcome).all()
    assert_cleaned_up(recorded_paths)


def test_largest_accepted_payload_is_read():
    buf = io.BytesIO()
    with h5py.File(buf, "w") as f:
        f.create_dataset("data", (16384, 16384, 1), np.uint8)   # unwritten: all fill values
    r = PixelReasoner(make_config())
    r.max_image_pixels = 16384 * 16384
    # read whole; it is then refused as a constant image, not for its size
    with pytest.raises(Exception, match=re.escape(CONSTANT_MESSAGE)):
        private(r, "get_input_image")(test_instance=buf.getvalue())


def gradient(shape):
    return (np.arange(np.prod(shape)) % 251).astype(np.uint8).reshape(shape)


def huge_gzip_payload():
    """A few kilobytes of gzip HDF5 that declare a 10000 x 10000 x 1 image."""
    buf = io.BytesIO()
    with h5py.File(buf, "w") as f:
        f.create_dataset("data", (10000, 10000, 1), np.uint8, compression="gzip")
    assert len(buf.getvalue()) < 16 * 1024
    return buf.getvalue()


@pytest.mark.parametrize("payload, shape, limit, refused", [
    (hdf5_bytes, (2048, 2048, 1), None, None),              # at the default: read as before
    (np.asarray, (2048, 2048, 3), None, None),
    (hdf5_bytes, (2049, 2048, 1), None, "2049 x 2048 = 4196352 pixels; at most 4194304"),
    (np.asarray, (2048, 2049, 3), None, "2048 x 2049 = 4196352 pixels; at most 4194304"),
    (lambda a: a.tolist(), (3, 5, 1), 14, "3 x 5 = 15 pixels; at most 14"),
    (hdf5_bytes, (2049, 2048, 1), 2049 * 2048, None),       # a raised limit admits it
    (np.asarray, (3000, 3000, 1), 9_000_000, None),
], ids=["hdf5 at default", "array at default", "hdf5 over", "array over", "lists over", "hdf5 raised", "array raised"])
def test_pixel_limit_on_payloads(recorded_paths, payload, shape, limit, refused):
    r = ready({} if limit is None else {"max_image_pixels": limit})
    image = gradient(shape)
    decode = private(r, "get_input_image")
    if refused:
        lead = 'The image payload is refused: its dataset "data" declares ' if payload is hdf5_bytes else \
            "The image is refused: it has "
        with pytest.raises(ValueError, match="^" + re.escape(lead + refused)):
            decode(test_instance=payload(image))
    else:
        out = decode(test_instance=payload(image))
        assert out.shape == shape[:2] + (3,) and (out[:, :, 0] == image[:, :, 0]).all()
    assert_cleaned_up(recorded_paths)


def test_tiny_file_declaring_a_huge_image_fails_its_record_only(recorded_paths):
    r = PixelReasoner(make_config(SETTINGS))
    out = r.explain(data=frame([huge_gzip_payload(), block_image(1)]), scoring_fn=brightness_scoring())
    assert_error(out[0], 'its dataset "data" declares 10000 x 10000 = 100000000 pixels; at most 4194304 pixels')
    assert_explained(out[1])
    assert len(recorded_paths) == 1
    assert_cleaned_up(recorded_paths)


def declared_only(shape):
    """gzip HDF5 declaring a float64 image of shape (gigabytes), eight values written."""
    buf = io.BytesIO()
    with h5py.File(buf, "w") as f:
        d = f.create_dataset("data", shape, np.float64, chunks=True, compression="gzip")
        d[(0,) * (len(shape) - 1) + (slice(0, 8),)] = np.arange(1.0, 9.0)
    return buf.getvalue()


def deflated(parts, zeros):
    """zlib stream of parts followed by that many zero bytes, compressed piece
    by piece, so making it takes little memory."""
    packer = zlib.compressobj(4)
    pieces = [packer.compress(part) for part in parts]
    block, left = bytes(1 << 20), zeros
    while left:
        pieces.append(packer.compress(block[:min(left, len(block))]))
        left -= min(left, len(block))
    pieces.append(packer.flush())
    return b"".join(pieces)


def one_chunk_payload(image, chunk):
    """gzip HDF5 holding image in one chunk of extent chunk, which may be far
    larger than the image."""
    image = np.asarray(image, dtype=np.uint8)
    row = chunk[1] * chunk[2]
    stream = deflated([np.pad(line.reshape(-1), (0, row - line.size)).tobytes() for line in image],
                      (chunk[0] - len(image)) * row)
    buf = io.BytesIO()
    with h5py.File(buf, "w") as f:
        d = f.create_dataset("data", image.shape, np.uint8, chunks=tuple(chunk), maxshape=(None,) * image.ndim,
                             compression="gzip")
        d.id.write_direct_chunk((0,) * image.ndim, stream, filter_mask=0)
    return buf.getvalue()


def pipeline_dcpl(*steps):
    """Dataset creation list applying steps in this order on write."""
    dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
    for step in steps:
        {"gzip": lambda: dcpl.set_deflate(4), "shuffle": dcpl.set_shuffle, "fletcher32": dcpl.set_fletcher32,
         "scaleoffset": lambda: dcpl.set_scaleoffset(h5py.h5z.SO_INT, 0),
         "lzf": lambda: dcpl.set_filter(h5py.h5z.FILTER_LZF, h5py.h5z.FLAG_OPTIONAL),
         "szip": lambda: dcpl.set_szip(h5py.h5z.SZIP_NN_OPTION_MASK, 4),
         "nbit": lambda: dcpl.set_filter(h5py.h5z.FILTER_NBIT, 0)}[step]()
    return dcpl


# filter pipelines in write order: element type, create_dataset keywords
PIPELINES = {
    "gzip": (np.uint8, lambda: dict(compression="gzip")),
    "shuffle gzip fletcher32": (np.uint8, lambda: dict(compression="gzip", shuffle=True, fletcher32=True)),
    "fletcher32 gzip shuffle": (np.uint16, lambda: dict(dcpl=pipeline_dcpl("fletcher32", "gzip", "shuffle"))),
    "gzip gzip": (np.uint8, lambda: dict(dcpl=pipeline_dcpl("gzip", "gzip"))),
    "scaleoffset gzip": (np.uint8, lambda: dict(scaleoffset=0, compression="gzip")),
    "scaleoffset shuffle gzip": (np.uint16, lambda: dict(scaleoffset=0, shuffle=True, compression="gzip")),
    "lzf gzip": (np.uint8, lambda: dict(dcpl=pipeline_dcpl("lzf", "gzip"))),
    "szip gzip fletcher32": (np.uint8, lambda: dict(dcpl=pipeline_dcpl("szip", "gzip", "fletcher32"))),
    "nbit gzip": (np.uint8, lambda: dict(dcpl=pipeline_dcpl("nbit", "gzip"))),
}


def hdf5_filtered(data, step, itemsize=1):
    """data as HDF5 stores it through the one filter step, as elements of
    itemsize bytes (zero bytes fill the last: zlib ignores what follows a
    stream's end)."""
    data += bytes(-len(data) % itemsize)
    filters = {"gzip": dict(compression="gzip"), "shuffle": dict(shuffle=True), "fletcher32": dict(fletcher32=True)}
    values = np.frombuffer(data, f"u{itemsize}")
    buf = io.BytesIO()
    with h5py.File(buf, "w") as f:
        d = f.create_dataset("data", data=values, chunks=values.shape, **filters[step])
        return d.id.read_direct_chunk((0,))[1]


def inflating_payload(pipeline):
    """A 2 x 2 x 3 image in one chunk of that extent, stored through pipeline,
    whose deflate stream inflates to the image and 400 MiB of zeros; the steps
    after that deflate are HDF5's own."""
    dtype, filters = PIPELINES[pipeline]
    image = gradient((2, 2, 3)).astype(dtype)
    stream = deflated([image.tobytes()], 400 << 20)
    steps = pipeline.split()
    for step in steps[steps.index("gzip") + 1:]:
        stream = hdf5_filtered(stream, step, image.itemsize if step == "shuffle" else 1)
    buf = io.BytesIO()
    with h5py.File(buf, "w") as f:
        d = f.create_dataset("data", image.shape, dtype, chunks=image.shape, **filters())
        d.id.write_direct_chunk((0, 0, 0), stream, filter_mask=0)
    return buf.getvalue()


GROWTH_SCRIPT = """
import json, resource, sys
sys.path.insert(0, sys.argv[1])
import test_image_payload as t

def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

payloads = [getattr(t, name)(*args) for name, args in json.loads(sys.argv[2])]
r = t.PixelReasoner(t.make_config(t.SETTINGS))
r.explain(data=t.frame([t.block_image(1)]), scoring_fn=t.brightness_scoring())   # warm-up
before = peak()
out = r.explain(data=t.frame(payloads + [t.block_image(1)]), scoring_fn=t.brightness_scoring())
print(json.dumps({"growth": peak() - before, "sizes": [len(p) for p in payloads], "out": out}))
"""


def explained_in_child(*payloads):
    """Explains payloads, each (name of a payload maker here, its arguments),
    and then a block image in a fresh process: the payloads' sizes, the
    entries and how far the process's peak memory grew while explaining."""
    done = subprocess.run([sys.executable, "-W", "ignore", "-c", GROWTH_SCRIPT, os.path.dirname(__file__),
                           json.dumps(payloads)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


def test_payloads_of_refused_shapes_are_not_read():
    """Shapes that the shape check refuses are refused from their declaration,
    not after gigabytes of fill values have been read."""
    result = explained_in_child(*[("declared_only", [shape]) for shape in
                                  [(3, 8192, 8192), (200_000_000,), (1, 1, 12000, 12000)]])
    assert all(size < 200 * 1024 for size in result["sizes"])
    *refused, explained = result["out"]
    for entry in refused:
        assert_error(entry)
        assert entry["error"]["vals"] == [SHAPE_MESSAGE]
    assert_explained(explained)
    assert result["growth"] < 300 * 1024 * 1024, f"grew by {result['growth'] / 2 ** 20:.0f} MiB"


@pytest.mark.parametrize("chunk, exceeds", [
    ((12000, 12000, 3), "432000000 elements (432000000 bytes); at most 268435456 elements and 2147483648 bytes"),
    ((4096, 4096, 3), "4096 x 4096 = 16777216 pixels; at most 4194304 pixels"),
])
def test_payloads_of_oversized_chunks_are_not_read(chunk, exceeds):
    """HDF5 decompresses a chunk whole: a small image in one huge chunk is
    refused from the chunk layout, not after the chunk has been inflated."""
    result = explained_in_child(("one_chunk_payload", [gradient((2, 2, 3)).tolist(), chunk]))
    assert result["sizes"][0] < 512 * 1024
    refused, explained = result["out"]
    assert_error(refused, 'The image payload is refused: its dataset "data" is stored in chunks of '
                 f'{" x ".join(map(str, chunk))}, which HDF5 decompresses whole; a chunk holds {exceeds}')
    assert_explained(explained)
    assert result["growth"] < 16 * 1024 * 1024, f"grew by {result['growth'] / 2 ** 20:.0f} MiB"


@pytest.mark.parametrize("pipeline, refused", [
    ("gzip", "the chunk's 12 bytes"),
    ("shuffle gzip fletcher32", "the chunk's 12 bytes"),
    ("fletcher32 gzip shuffle", "the chunk's 28 bytes"),       # 24 bytes and a checksum
    ("gzip gzip", "25 bytes, the most deflate makes of the chunk's 12 bytes"),
    # deflate beside the other compressing filters: what those make of the chunk
    ("scaleoffset gzip", "the chunk's 34 bytes"),              # a 21-byte header and a spare byte
    ("scaleoffset shuffle gzip", "the chunk's 46 bytes"),
    ("lzf gzip", "the chunk's 13 bytes"),                      # a control byte per 32 literals
    ("szip gzip fletcher32", "the chunk's 16 bytes"),          # a 4-byte size
    ("nbit gzip", "the chunk's 12 bytes"),
])
def test_deflate_streams_inflating_past_their_chunk_are_not_read(pipeline, refused):
    """HDF5's deflate filter inflates a stream past its chunk until the stream
    ends: a 2 x 2 x 3 chunk whose stream inflates to 400 MiB is refused from
    its stream, counted in small pieces, not after it has been inflated."""
    result = explained_in_child(("inflating_payload", [pipeline]))
    assert result["sizes"][0] < 512 * 1024
    refused_entry, explained = result["out"]
    assert_error(refused_entry, 'The image payload is refused: its dataset "data" is stored in chunks of 2 x 2 x 3, '
                 "whose deflate streams HDF5 inflates whole; the stream of the chunk at offset (0, 0, 0) inflates "
                 "past " + refused)
    assert_explained(explained)
    assert result["growth"] < 16 * 1024 * 1024, f"grew by {result['growth'] / 2 ** 20:.0f} MiB"


@pytest.mark.parametrize("chunks, maxshape, limit, pipeline", [
    ((10, 10, 3), None, None, "gzip"),
    (True, (None, None, None), None, "gzip"),            # h5py's own choice for a resizable dataset
    ((16, 16, 3), None, None, "gzip"),                   # edge chunks reach past the image
    ((2048, 2048, 3), (None, None, None), None, "gzip"),  # at the pixel limit
    ((4096, 4096, 3), (None, None, None), 4096 * 4096, "gzip"),
    ((8, 8, 3), None, None, "shuffle gzip fletcher32"),  # nine chunks, five of them at an edge
    ((8, 16, 2), None, None, "fletcher32 gzip shuffle"),
    ((16, 8, 3), (None, None, None), None, "gzip gzip"),
], ids=["ordinary", "h5py's choice", "past the edge", "at the limit", "raised limit", "shuffle fletcher32",
        "checksum deflated", "deflate twice"])
def test_chunked_payloads_within_the_limits_are_explained(chunks, maxshape, limit, pipeline):
    """Guard of accepted input: chunk layouts within the caps, through deflate
    pipelines, read as before."""
    dtype, filters = PIPELINES[pipeline]
    image = block_image(2, size=20).astype(dtype) * (251 if dtype == np.uint16 else 1)
    buf = io.BytesIO()
    with h5py.File(buf, "w") as f:
        f.create_dataset("data", data=image, chunks=chunks, maxshape=maxshape, **filters())
    lime = dict(SETTINGS) if limit is None else dict(SETTINGS, max_image_pixels=limit)
    r = PixelReasoner(make_config(lime))
    (entry,) = r.explain(data=frame([buf.getvalue()]), scoring_fn=brightness_scoring())
    assert_explained(entry, size=20)
    assert (private(r, "decode_image_array")(buf.getvalue()) == image).all()


def one_byte_chunks_inflating_last(rows):
    """gzip HDF5 of a rows x 256 x 1 image in one-byte chunks, the last of
    which inflates to two bytes."""
    buf = io.BytesIO()
    with h5py.File(buf, "w", libver="latest") as f:
        d = f.create_dataset("data", data=gradient((rows, 256, 1)), chunks=(1, 1, 1), compression="gzip")
        d.id.write_direct_chunk((rows - 1, 255, 0), zlib.compress(bytes(2)), filter_mask=0)
    return buf.getvalue()


def test_chunk_streams_are_checked_as_the_chunks_are_visited():
    """No record of the chunks is held: 131,072 chunks are gone over, the last
    refused, in the memory of a few."""
    result = explained_in_child(("one_byte_chunks_inflating_last", [512]))
    refused, explained = result["out"]
    assert_error(refused, "the stream of the chunk at offset (511, 255, 0) inflates past the chunk's 1 bytes")
    assert_explained(explained)
    assert result["growth"] < 8 * 1024 * 1024, f"grew by {result['growth'] / 2 ** 20:.0f} MiB"


# pipelines h5py writes, and others in HDF5's filters: element type, create_dataset keywords
WRITTEN_PIPELINES = {
    "gzip": (np.uint8, dict(compression="gzip")),
    "shuffle gzip": (np.uint16, dict(compression="gzip", shuffle=True)),
    "gzip fletcher32": (np.float32, dict(compression="gzip", fletcher32=True)),
    "scaleoffset gzip": (np.uint8, dict(scaleoffset=0, compression="gzip")),
    "scaleoffset shuffle gzip": (np.int16, dict(scaleoffset=0, shuffle=True, compression="gzip")),
    "float scaleoffset shuffle gzip": (np.float64, dict(scaleoffset=2, shuffle=True, compression="gzip")),
    "scaleoffset": (np.uint16, dict(scaleoffset=0)),
    "lzf": (np.uint8, dict(compression="lzf")),
    "shuffle lzf fletcher32": (np.uint16, dict(compression="lzf", shuffle=True, fletcher32=True)),
    "szip": (np.int32, dict(compression="szip")),
    "szip fletcher32": (np.uint16, dict(compression="szip", fletcher32=True)),
    "lzf gzip": (np.uint8, dict(dcpl=pipeline_dcpl("lzf", "gzip"))),
    "gzip lzf": (np.uint8, dict(dcpl=pipeline_dcpl("gzip", "lzf"))),
    "nbit gzip": (np.uint16, dict(dcpl=pipeline_dcpl("nbit", "gzip"))),
    "szip gzip fletcher32": (np.uint8, dict(dcpl=pipeline_dcpl("szip", "gzip", "fletcher32"))),
    "fletcher32 lzf gzip": (np.float32, dict(dcpl=pipeline_dcpl("fletcher32", "lzf", "gzip"))),
}


@pytest.mark.parametrize("pipeline", list(WRITTEN_PIPELINES))
@pytest.mark.parametrize("chunks", [(5, 7, 3), (20, 20, 3)], ids=["edge chunks", "one chunk"])
@pytest.mark.parametrize("content", ["gradient", "noise"])
def test_valid_payloads_of_every_pipeline_decode_as_h5py_reads_them(pipeline, chunks, content):
    """Guard of accepted input: the stream check refuses no payload written
    through these pipelines, compressible or not."""
    dtype, keywords = WRITTEN_PIPELINES[pipeline]
    rng = np.random.default_rng(3)
    image = gradient((20, 20, 3)) if content == "gradient" else rng.integers(0, 251, (20, 20, 3))
    image = (image * (np.pi if np.dtype(dtype).kind == "f" else 1)).astype(dtype)
    buf = io.BytesIO()
    with h5py.File(buf, "w") as f:
        f.create_dataset("data", data=image, chunks=chunks, **keywords)
    with h5py.File(io.BytesIO(buf.getvalue()), "r") as f:
        expected = f["data"][()]
    out = private(PixelReasoner(make_config()), "decode_image_array")(buf.getvalue())
    assert out.dtype == expected.dtype and np.array_equal(out, expected)


def test_refused_payload_fails_its_record_only(tmp_path):
    refused = hdf5_file_bytes(tmp_path, REACHING_OUT["external link"])
    r = PixelReasoner(make_config(SETTINGS))
    out = r.explain(data=frame([refused, block_image(1)]), scoring_fn=brightness_scoring())
    assert_error(out[0], "refused")
    assert_explained(out[1])
