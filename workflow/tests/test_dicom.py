"""DICOM whole-slide images in slide studies: the reader's pixels against the pixels written, its
refusals, and DICOM slides aligned through the workflow with known level-0 shifts.

The DICOM files are written here with pydicom from the generated tissue of the slide tests:
pyramids as folders of one series (full tilings, JPEG baseline and uncompressed levels) and single
files (sparse tilings with a missing tile), with JPEG frames whose streams are marked every way
libjpeg reads a colour space from (written by PIL, their markers then edited here) and JPEG 2000
frames written by PIL.

Run by ctest with the paths of the built programs:
  test_dicom.py --tool BIN --overlay BIN --make-example BIN
"""

import io
import os
import shutil
import struct
import sys
import tempfile
import unittest
from unittest import mock

WORKFLOW = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, WORKFLOW)
import test_programs  # noqa: E402

try:
    import numpy
    import pydicom
    from PIL import Image
    from PIL import features as PIL_features
    from pydicom.dataset import Dataset, FileDataset, FileMetaDataset
    from pydicom.encaps import encapsulate
    from pydicom.uid import generate_uid
except ImportError:
    # Debian's python3-pydicom and python3-numpy, seen by the snakemake command's Python.
    test_programs.run_under_system_python(__file__)
    raise

from halvo_workflow.slides import dicom as dicom_slide  # noqa: E402
from halvo_workflow.slides import opening  # noqa: E402
from halvo_workflow import slides  # noqa: E402
from halvo_workflow.carrying import transforms  # noqa: E402
import test_slides  # noqa: E402
from test_programs import main  # noqa: E402
from test_slides import (LONGEST_SIDE, TISSUE, damage_tiles, moved, read_offsets,  # noqa: E402
                         snakemake, tissue, write_aperio)

WHOLE_SLIDE = dicom_slide.WHOLE_SLIDE_CLASS
CT_IMAGE = "1.2.840.10008.5.1.4.1.1.2"
IMPLICIT = dicom_slide.IMPLICIT_LITTLE
EXPLICIT = dicom_slide.EXPLICIT_LITTLE
JPEG = dicom_slide.JPEG_BASELINE
JPEG_2000_LOSSLESS = dicom_slide.JPEG_2000_LOSSLESS
JPEG_2000 = dicom_slide.JPEG_2000
JPEG_LS = "1.2.840.10008.1.2.4.80"
ENCAPSULATED = (JPEG, JPEG_2000_LOSSLESS, JPEG_2000)
TILE = 256
# Level-0 pixel spacing of the DICOM slides: 0.5 um, as (rows, columns) in mm.
SPACING = ("0.0005", "0.0005")


def halved(rgb):
    """The next level of a pyramid: 2 x 2 averages (a last odd row or column dropped)."""
    h, w = rgb.shape[0] // 2 * 2, rgb.shape[1] // 2 * 2
    return rgb[:h, :w].reshape(h // 2, 2, w // 2, 2, 3).mean(axis=(1, 3)).round() \
        .astype(numpy.uint8)


def tiles(rgb, tile, pad):
    """The tiles of `rgb` in row-major order as ((x, y), tile pixels); edge tiles are filled up to
    the full tile size with black ("black") or their edge pixels ("edge")."""
    height, width = rgb.shape[:2]
    out = []
    for y in range(0, height, tile):
        for x in range(0, width, tile):
            piece = rgb[y:y + tile, x:x + tile]
            extra = ((0, tile - piece.shape[0]), (0, tile - piece.shape[1]), (0, 0))
            piece = numpy.pad(piece, extra, mode="constant") if pad == "black" else \
                numpy.pad(piece, extra, mode="edge")
            out.append(((x, y), piece))
    return out


# How a JPEG frame's stream states its colour space, and which space that is (as libjpeg reads
# the markers): YCbCr under a JFIF marker (PIL writes one), an Adobe marker with transform 1, or
# neither marker and component ids 1, 2, 3 (PIL's); RGB under an Adobe marker with transform 0,
# or neither marker and component ids 'R', 'G', 'B'. A JFIF marker outweighs an Adobe one.
STREAMS = {"jfif": "YCbCr", "adobe 1": "YCbCr", "ids 1 2 3": "YCbCr", "adobe 0": "RGB",
           "ids R G B": "RGB", "jfif and adobe 0": "YCbCr"}


def _segments(data):
    """A JPEG stream's marker segments after its start-of-image marker, the scan last (whole)."""
    segments, at = [], 2
    while data[at:at + 2] != b"\xff\xda":
        length = struct.unpack(">H", data[at + 2:at + 4])[0]
        segments.append(data[at:at + 2 + length])
        at += 2 + length
    return segments + [data[at:]]


def jpeg(piece, stream):
    """One JPEG baseline frame of the RGB pixels `piece`, its stream marked as STREAMS[stream]
    says: PIL's YCbCr (4:2:2), or the red, green and blue values stored as they are (no colour
    transform, no subsampling: PIL told the pixels are YCbCr already); then its JFIF marker
    dropped, an Adobe marker added, or its component ids (in the frame header and the scan
    header) made 'R', 'G', 'B'."""
    encoded = io.BytesIO()
    if STREAMS[stream] == "RGB":
        Image.frombytes("YCbCr", piece.shape[1::-1], piece.tobytes()).save(
            encoded, "JPEG", quality=95, subsampling=0)
    else:
        Image.fromarray(piece).save(encoded, "JPEG", quality=95, subsampling=1)
    segments = _segments(encoded.getvalue())
    if not stream.startswith("jfif"):
        segments = [segment for segment in segments if segment[4:9] != b"JFIF\0"]
    if "adobe" in stream:
        adobe = b"\xff\xee" + struct.pack(">H5sHHHB", 14, b"Adobe", 100, 0, 0, int(stream[-1]))
        segments.insert(1 if stream.startswith("jfif") else 0, adobe)
    if stream == "ids R G B":
        renamed = []
        for segment in segments:
            segment = bytearray(segment)
            if segment[:2] == b"\xff\xc0":  # frame header: id, sampling, table per component
                for index in range(segment[9]):
                    segment[10 + 3 * index] = b"RGB"[segment[10 + 3 * index] - 1]
            elif segment[:2] == b"\xff\xda":  # scan header: id, tables per component
                for index in range(segment[4]):
                    segment[5 + 2 * index] = b"RGB"[segment[5 + 2 * index] - 1]
            renamed.append(bytes(segment))
        segments = renamed
    return b"\xff\xd8" + b"".join(segments)


def jpeg_2000(piece, syntax, photometric):
    """One JPEG 2000 codestream of `piece` (RGB, or gray in its first channel): lossless with the
    reversible colour transform (YBR_RCT) or none (RGB), or lossy with the irreversible one
    (YBR_ICT)."""
    encoded = io.BytesIO()
    if photometric == "MONOCHROME2":
        picture = Image.fromarray(numpy.ascontiguousarray(piece[:, :, 0]))
    else:
        picture = Image.fromarray(piece)
    options = {"mct": 0 if photometric in ("RGB", "MONOCHROME2") else 1}
    if syntax == JPEG_2000:
        options.update(irreversible=True, quality_mode="dB", quality_layers=[48])
    picture.save(encoded, "JPEG2000", no_jp2=True, **options)
    return encoded.getvalue()


def write_level(path, rgb, syntax=EXPLICIT, photometric="RGB", sparse=False, missing=(),
                series=None, flavour="VOLUME", spacing=SPACING, sop_class=WHOLE_SLIDE,
                drop=(), stream=None, fragments=1):
    """A DICOM whole-slide image of `rgb` in tiles of TILE pixels: a full tiling, or a sparse one
    (frames in reverse order, the tiles at `missing` (x, y) left out); `drop` names tags to leave
    out. JPEG frames are marked as `stream` says (see jpeg; by default as the photometric
    interpretation says: JFIF YCbCr for YBR, an Adobe marker for RGB); encapsulated frames are
    split into `fragments` each, without a Basic Offset Table when more than one. Returns the
    frames' (x, y) in file order."""
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = sop_class
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = syntax
    dataset = FileDataset(path, {}, file_meta=meta, preamble=b"\0" * 128)
    dataset.is_little_endian = True
    dataset.is_implicit_VR = syntax == IMPLICIT
    dataset.SOPClassUID = sop_class
    dataset.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    dataset.StudyInstanceUID = "1.2.3.4"
    dataset.SeriesInstanceUID = series or "1.2.3.4.5"
    dataset.Modality = "SM"
    dataset.ImageType = ["ORIGINAL", "PRIMARY", flavour, "NONE"]
    dataset.Rows = dataset.Columns = TILE
    dataset.SamplesPerPixel = 3 if photometric != "MONOCHROME2" else 1
    dataset.PhotometricInterpretation = photometric
    if dataset.SamplesPerPixel == 3:
        dataset.PlanarConfiguration = 0
    dataset.BitsAllocated = dataset.BitsStored = 8
    dataset.HighBit = 7
    dataset.PixelRepresentation = 0
    dataset.TotalPixelMatrixRows, dataset.TotalPixelMatrixColumns = rgb.shape[:2]
    dataset.DimensionOrganizationType = "TILED_SPARSE" if sparse else "TILED_FULL"
    if spacing:
        measures = Dataset()
        measures.PixelSpacing = list(spacing)
        shared = Dataset()
        shared.PixelMeasuresSequence = [measures]
        dataset.SharedFunctionalGroupsSequence = [shared]
    pieces = tiles(rgb, TILE, "edge" if syntax in ENCAPSULATED else "black")
    if sparse:
        pieces = [piece for piece in reversed(pieces) if piece[0] not in missing]
        groups = []
        for (x, y), _ in pieces:
            plane = Dataset()
            plane.ColumnPositionInTotalImagePixelMatrix = x + 1
            plane.RowPositionInTotalImagePixelMatrix = y + 1
            group = Dataset()
            group.PlanePositionSlideSequence = [plane]
            groups.append(group)
        dataset.PerFrameFunctionalGroupsSequence = groups
    dataset.NumberOfFrames = len(pieces)
    if photometric == "MONOCHROME2":
        pieces = [(place, piece[:, :, :1]) for place, piece in pieces]
    if syntax == JPEG:
        stream = stream or ("adobe 0" if photometric == "RGB" else "jfif")
        frames = [jpeg(piece, stream) for _, piece in pieces]
    elif syntax in ENCAPSULATED:
        frames = [jpeg_2000(piece, syntax, photometric) for _, piece in pieces]
    elif syntax not in (IMPLICIT, EXPLICIT):
        # A syntax the reader refuses by its name: frames it never decodes.
        frames = [piece.tobytes() for _, piece in pieces]
    if syntax not in (IMPLICIT, EXPLICIT):
        dataset.PixelData = encapsulate(frames, fragments_per_frame=fragments,
                                        has_bot=fragments == 1)
        dataset["PixelData"].is_undefined_length = True
    else:
        data = b"".join(piece.tobytes() for _, piece in pieces)
        dataset.PixelData = data + b"\0" * (len(data) % 2)
    dataset["PixelData"].VR = "OB"
    for keyword in drop:
        delattr(dataset, keyword)
    dataset.save_as(path, write_like_original=False)
    return [place for place, _ in pieces]


def write_folder(folder, rgb, extras=True):
    """A DICOM slide as a folder of one series: level 0 JPEG (YBR_FULL_422), level 1 uncompressed
    (Explicit VR), level 2 JPEG with RGB components; a label and a thumbnail beside them."""
    os.makedirs(folder, exist_ok=True)
    levels = [rgb, halved(rgb), halved(halved(halved(rgb)))]
    write_level(os.path.join(folder, "level0.dcm"), levels[0], JPEG, "YBR_FULL_422")
    write_level(os.path.join(folder, "level1.dcm"), levels[1], EXPLICIT, "RGB", spacing=None)
    write_level(os.path.join(folder, "level2.dcm"), levels[2], JPEG, "RGB", spacing=None)
    if extras:
        write_level(os.path.join(folder, "label.dcm"), rgb[:300, :600], flavour="LABEL")
        write_level(os.path.join(folder, "thumbnail.dcm"), levels[2][:100, :130],
                    flavour="THUMBNAIL")
    return levels


def read_all(handle, level):
    width, height = handle.level_dimensions[level]
    return numpy.asarray(handle.read_region((0, 0), level, (width, height)))


class Reader(unittest.TestCase):
    """The reader's pixels are the pixels written; its refusals name what is wrong."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="halvo-dicom-")
        cls.reference, cls.marker = tissue(os.path.join(cls.work, "tissue"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_folder_of_levels(self):
        folder = os.path.join(self.work, "folder")
        levels = write_folder(folder, self.reference)
        handle = slides.open_slide(folder, "fix_slides/folder")
        try:
            self.assertIsInstance(handle, dicom_slide.DicomSlide)
            self.assertEqual(handle.dimensions, TISSUE)
            self.assertEqual(handle.level_dimensions, ((2000, 1500), (1000, 750), (250, 187)))
            self.assertEqual(handle.level_downsamples[:2], (1.0, 2.0))
            self.assertAlmostEqual(handle.level_downsamples[2], (2000 / 250 + 1500 / 187) / 2)
            self.assertEqual((float(handle.properties["openslide.mpp-x"]),
                              float(handle.properties["openslide.mpp-y"])), (0.5, 0.5))
            for level, exact in ((0, False), (1, True), (2, False)):
                with self.subTest(level=level):
                    rgba = read_all(handle, level)
                    self.assertTrue((rgba[:, :, 3] == 255).all())
                    difference = numpy.abs(rgba[:, :, :3].astype(int) - levels[level])
                    if exact:
                        self.assertEqual(difference.max(), 0)
                    else:
                        self.assertLess(difference.mean(), 2.0)
                        self.assertLess(numpy.percentile(difference, 99.9), 24)
            # A region across the bottom-right corner, from a level-0 point: the level's pixels
            # where it has them (not the black that fills its edge tiles), white and
            # transparent beyond.
            rgba = numpy.asarray(handle.read_region((1900, 1400), 1, (120, 100)))
            numpy.testing.assert_array_equal(rgba[:50, :50, :3], levels[1][700:750, 950:1000])
            self.assertTrue((rgba[:50, :50, 3] == 255).all())
            self.assertTrue((rgba[50:] == (255, 255, 255, 0)).all())
            self.assertTrue((rgba[:, 50:] == (255, 255, 255, 0)).all())
        finally:
            handle.close()

    def test_single_files(self):
        cases = [
            # (title, syntax, photometric, sparse, missing tiles)
            ("sparse, implicit VR, a missing tile", IMPLICIT, "RGB", True, [(256, 512)]),
            ("full, explicit VR, gray", EXPLICIT, "MONOCHROME2", False, []),
            ("sparse, JPEG", JPEG, "YBR_FULL_422", True, [(0, 0), (1792, 1280)]),
        ]
        for title, syntax, photometric, sparse, missing in cases:
            with self.subTest(title):
                path = os.path.join(self.work, "single.dcm")
                source = self.marker
                if photometric == "MONOCHROME2":
                    source = numpy.repeat(self.marker[:, :, 1:2], 3, axis=2)
                write_level(path, source, syntax, photometric, sparse, missing)
                handle = slides.open_slide(path, "ihc_slides/single.dcm")
                try:
                    self.assertEqual((handle.level_count, handle.dimensions), (1, TISSUE))
                    rgba = read_all(handle, 0)
                finally:
                    handle.close()
                expected = numpy.dstack([source, numpy.full(source.shape[:2], 255, numpy.uint8)])
                for x, y in missing:
                    expected[y:y + TILE, x:x + TILE] = (255, 255, 255, 0)
                difference = numpy.abs(rgba.astype(int) - expected)
                if syntax == JPEG:
                    self.assertEqual(difference[:, :, 3].max(), 0)
                    self.assertLess(difference.mean(), 2.0)
                else:
                    self.assertEqual(difference.max(), 0)

    def assert_close(self, rgba, expected, exact):
        """A level read whole against the pixels written: every byte where the frames are lossless,
        within JPEG's loss otherwise (far below a colour space read wrong, which is off by tens
        on average)."""
        self.assertTrue((rgba[:, :, 3] == 255).all())
        difference = numpy.abs(rgba[:, :, :3].astype(int) - expected)
        if exact:
            self.assertEqual(difference.max(), 0)
        else:
            self.assertLess(difference.mean(), 2.0)
            self.assertLess(numpy.percentile(difference, 99.9), 24)

    def test_jpeg_frames_read_as_their_stream_says(self):
        """Where the header's photometric interpretation and the JPEG stream's markers disagree,
        the stream is right about its pixels: they are decoded as it says, and the slide says
        once that it was read so."""
        source = self.marker[:600, :700]
        cases = [
            # (header, how the stream is marked, what the slide says it read otherwise)
            ("RGB", "adobe 0", None),
            ("RGB", "ids R G B", None),
            ("RGB", "jfif", "YCbCr (a JFIF marker) although the header says RGB"),
            ("RGB", "adobe 1", "YCbCr (an Adobe marker with transform 1) although the header "
                               "says RGB"),
            ("RGB", "ids 1 2 3", "YCbCr (no JFIF or Adobe marker, component ids 1, 2, 3) "
                                 "although the header says RGB"),
            ("RGB", "jfif and adobe 0", "YCbCr (a JFIF marker) although the header says RGB"),
            ("YBR_FULL_422", "jfif", None),
            ("YBR_FULL_422", "adobe 1", None),
            ("YBR_FULL", "ids 1 2 3", None),
            ("YBR_FULL_422", "adobe 0", "RGB (an Adobe marker with transform 0) although the "
                                        "header says YBR_FULL_422"),
            ("YBR_FULL", "ids R G B", "RGB (no JFIF or Adobe marker, component ids R, G, B) "
                                      "although the header says YBR_FULL"),
        ]
        for header, stream, note in cases:
            with self.subTest(header=header, stream=stream):
                path = os.path.join(self.work, "colours.dcm")
                write_level(path, source, JPEG, header, stream=stream)
                with slides.open_slide(path, "ihc_slides/colours.dcm") as handle:
                    self.assert_close(read_all(handle, 0), source, exact=False)
                    self.assertEqual(handle.reading_notes(),
                                     ["its JPEG frames are %s; read as the frames say" % note]
                                     if note else [])

        # Levels of a folder disagreeing with their headers: all of them alike, or some.
        folder = os.path.join(self.work, "colour_levels")
        levels = [source, halved(source)]
        for streams, note in (
                (("jfif", "jfif"), "its JPEG frames are YCbCr (a JFIF marker) although the "
                                   "headers say RGB"),
                (("adobe 0", "jfif"), "the JPEG frames of level 1 (level1.dcm) are YCbCr (a JFIF "
                                      "marker) although its header says RGB")):
            with self.subTest(streams=streams):
                shutil.rmtree(folder, ignore_errors=True)
                os.makedirs(folder)
                for index, (pixels, stream) in enumerate(zip(levels, streams)):
                    write_level(os.path.join(folder, "level%d.dcm" % index), pixels, JPEG, "RGB",
                                stream=stream)
                with slides.open_slide(folder, "ihc_slides/colour_levels") as handle:
                    for level, pixels in enumerate(levels):
                        self.assert_close(read_all(handle, level), pixels, exact=False)
                    self.assertEqual(handle.reading_notes(),
                                     [note + "; read as the frames say"])

    def test_jpeg_2000_frames(self):
        self.assertTrue(PIL_features.check("jpg_2000"), "Debian's python3-pil reads JPEG 2000")
        # Tiles at the right and bottom edges cut short, as in any level.
        source = self.marker[:700, :800]
        gray = numpy.repeat(source[:, :, 1:2], 3, axis=2)
        cases = [
            # (title, syntax, photometric, pixels, sparse, fragments a frame, lossless)
            ("lossless, reversible colour transform", JPEG_2000_LOSSLESS, "YBR_RCT",
             source, False, 1, True),
            ("lossless, no colour transform, two fragments a frame", JPEG_2000_LOSSLESS, "RGB",
             source, False, 2, True),
            ("lossless gray, sparse", JPEG_2000_LOSSLESS, "MONOCHROME2", gray, True, 1, True),
            ("lossy, irreversible colour transform", JPEG_2000, "YBR_ICT", source, False, 1,
             False),
        ]
        for title, syntax, photometric, pixels, sparse, fragments, lossless in cases:
            with self.subTest(title):
                path = os.path.join(self.work, "j2k.dcm")
                missing = [(256, 512)] if sparse else []
                write_level(path, pixels, syntax, photometric, sparse, missing,
                            fragments=fragments)
                with slides.open_slide(path, "ihc_slides/j2k.dcm") as handle:
                    self.assertEqual((handle.level_count, handle.dimensions), (1, (800, 700)))
                    rgba = read_all(handle, 0).copy()
                    self.assertEqual(handle.reading_notes(), [])
                expected = pixels.copy()
                for x, y in missing:
                    # White and transparent where a sparse tiling has no tile.
                    self.assertTrue((rgba[y:y + TILE, x:x + TILE] == (255, 255, 255, 0)).all())
                    rgba[y:y + TILE, x:x + TILE] = expected[y:y + TILE, x:x + TILE] = 255
                self.assert_close(rgba, expected, exact=lossless)

    def test_refusals_name_the_cause(self):
        def folder_of(*writers):
            def build(path):
                os.makedirs(path)
                for index, writer in enumerate(writers):
                    writer(os.path.join(path, "IM_%04d.dcm" % index))
            return build

        def file_of(**options):
            return lambda path: write_level(path, self.reference[:600, :700], **options)

        def text(content):
            def build(path):
                with open(path, "wb") as out:
                    out.write(content)
            return build

        def truncated(path):
            write_level(path, self.reference[:600, :700], JPEG, "YBR_FULL_422")
            with open(path, "r+b") as out:
                out.truncate(os.path.getsize(path) - 5000)

        def two_series(path):
            folder_of(file_of(series="1.2.3.1"), file_of(series="1.2.3.2"),
                      file_of(series="1.2.3.2", flavour="LABEL"))(path)

        cases = [
            # (title, path, builder, expected text when opened)
            ("another transfer syntax", "jls.dcm", file_of(syntax=JPEG_LS),
             "transfer syntax JPEG-LS Lossless Image Compression (1.2.840.10008.1.2.4.80) is not "
             "read (uncompressed little endian, JPEG baseline and JPEG 2000 are)"),
            ("JPEG 2000 under a JPEG colour space", "j2k.dcm",
             file_of(syntax=JPEG_2000, photometric="YBR_FULL_422"),
             "8-bit YBR_FULL_422 with 3 samples per pixel is not read (8-bit YBR_RCT, YBR_ICT, "
             "RGB, MONOCHROME2 are)"),
            ("not a whole-slide image", "ct.dcm", file_of(sop_class=CT_IMAGE),
             "it is not a whole-slide image (SOP class 1.2.840.10008.5.1.4.1.1.2"),
            ("not DICOM", "notes.dcm", text(b"scanned on Monday\n"), "it is not a DICOM file"),
            ("a tag missing", "no_matrix.dcm", file_of(drop=("TotalPixelMatrixColumns",)),
             "the image has no TotalPixelMatrixColumns"),
            ("a label alone", "label.dcm", file_of(flavour="LABEL"),
             "it is a LABEL image, not a level of a slide"),
            ("truncated", "cut.dcm", truncated, "the file is truncated"),
            ("several series", "mixed", two_series,
             "its files belong to 2 series (1.2.3.1: IM_0000.dcm; 1.2.3.2: IM_0001.dcm, "
             "IM_0002.dcm)"),
            ("no level in the folder", "labels", folder_of(file_of(flavour="LABEL")),
             "its one .dcm file is not a VOLUME image"),
            ("a file of the folder truncated", "broken", folder_of(file_of(), truncated),
             "IM_0001.dcm: the file is truncated"),
        ]
        for title, name, build, expected in cases:
            with self.subTest(title):
                path = os.path.join(self.work, "refused", name)
                shutil.rmtree(os.path.dirname(path), ignore_errors=True)
                os.makedirs(os.path.dirname(path))
                build(path)
                self.assertTrue(dicom_slide.is_dicom_slide(path))
                with self.assertRaises(slides.SlideError) as raised:
                    slides.open_slide(path, "ihc_slides/" + name).close()
                self.assertEqual(str(raised.exception),
                                 "slide ihc_slides/%s cannot be read: %s"
                                 % (name, raised.exception.detail))
                self.assertIn(expected, raised.exception.detail)

    def test_damaged_frame(self):
        path = os.path.join(self.work, "damaged.dcm")
        write_level(path, self.reference[:600, :700], JPEG, "YBR_FULL_422")
        handle = dicom_slide.DicomSlide(path, "ihc_slides/damaged.dcm")
        start, length = handle._levels[0].frames[4][0]
        handle.close()
        with open(path, "r+b") as out:
            out.seek(start + 2)
            out.write(b"\x00" * (length - 2))
        handle = dicom_slide.DicomSlide(path, "ihc_slides/damaged.dcm")
        try:
            handle.read_region((0, 0), 0, (200, 200))  # frame 1 decodes
            with self.assertRaises(slides.SlideError) as raised:
                handle.read_region((0, 300), 0, (300, 200))
            self.assertRegex(str(raised.exception), r"^slide ihc_slides/damaged.dcm cannot be "
                             r"read: level 0 \(damaged.dcm\), frame 5 cannot be decoded: ")
        finally:
            handle.close()


class OneOpener(unittest.TestCase):
    """The study check, the plan, the renderings and the region overlays open an Aperio slide and
    a DICOM slide alike, through the one open_slide, and a level that cannot be read stops each
    step with the slide's name, whatever its format."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="halvo-dicom-opener-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.study = os.path.join(self.work, "study")
        reference, marker = tissue(os.path.join(self.work, "tissue"))
        os.makedirs(os.path.join(self.study, "fix_slides"))
        write_aperio(reference, os.path.join(self.study, "fix_slides", "he.svs"), "0.5")
        write_folder(os.path.join(self.study, "ihc_slides", "cd3"), moved(marker, 20, -10))

    def plans(self):
        return slides.plan_study([slides.describe_slide(self.study, slide) for slide in
                                  ("fix_slides/he.svs", "ihc_slides/cd3")], LONGEST_SIDE)

    def test_every_step_opens_slides_through_open_slide(self):
        from halvo_workflow.study import check as study_check

        images = [os.path.join(self.work, name) for name in ("he.png", "cd3.png")]
        pictures = [os.path.join(self.work, name) for name in ("reference.png", "moving.png")]
        with mock.patch.object(opening, "open_slide", wraps=opening.open_slide) as opened:
            self.assertIsNone(study_check.check_study(self.study).message())
            plans = self.plans()
            for plan, image in zip(plans, images):
                slides.render_slide(self.study, plan, image, image + ".json")
            slides.render_region(self.study, *plans, 0, 0, images[0], 300, *pictures)
        self.assertEqual([os.path.relpath(call.args[0], self.study)
                          for call in opened.call_args_list],
                         ["fix_slides/he.svs", "ihc_slides/cd3"] * 4)
        # One handle interface: OpenSlide's levels and properties, for either format.
        for slide, kind in (("fix_slides/he.svs", opening.OpenSlideHandle),
                            ("ihc_slides/cd3", dicom_slide.DicomSlide)):
            with opening.open_slide(os.path.join(self.study, slide), slide) as handle:
                self.assertIsInstance(handle, kind)
                self.assertEqual((handle.slide, handle.dimensions), (slide, TISSUE))
                self.assertEqual(float(handle.properties["openslide.mpp-x"]), 0.5)

    def test_a_level_that_cannot_be_read_names_the_slide(self):
        plans = self.plans()
        images = []
        for plan in plans:
            images.append(os.path.join(self.work, os.path.basename(plan["slide"]) + ".png"))
            slides.render_slide(self.study, plan, images[-1], images[-1] + ".json")
        # Level 0, which a region reads at full resolution, damaged: the Aperio slide's tiles and
        # the DICOM slide's JPEG frames.
        damage_tiles(os.path.join(self.study, "fix_slides", "he.svs"), 0)
        level0 = os.path.join(self.study, "ihc_slides", "cd3", "level0.dcm")
        with dicom_slide.DicomSlide(level0, "level 0") as handle:
            spans = [fragment for frame in handle._levels[0].frames for fragment in frame]
        with open(level0, "r+b") as out:
            for start, length in spans:
                out.seek(start)
                out.write(b"\x00" * length)
        pictures = [os.path.join(self.work, name) for name in ("reference.png", "moving.png")]
        for reference, moving, image, expected in (
                (plans[0], plans[1], images[0], r"TIFFRGBAImageGet failed"),
                (plans[1], plans[0], images[1],
                 r"level 0 \(level0.dcm\), frame \d+ cannot be decoded: ")):
            with self.subTest(reference["slide"]):
                with self.assertRaises(slides.UnreadableSlide) as raised:
                    slides.render_region(self.study, reference, moving, 0, 0, image, 300,
                                         *pictures)
                self.assertRegex(str(raised.exception), r"^slide %s cannot be read: %s"
                                 % (reference["slide"], expected))


class DicomStudies(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="halvo-dicom-study-")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def folder(self, *parts):
        path = os.path.join(self.work, *parts)
        os.makedirs(path, exist_ok=True)
        return path

    def test_dicom_slides_aligned_to_an_aperio_reference(self):
        reference, marker = tissue(self.folder("tissue"))
        study = self.folder("study")
        write_aperio(reference, os.path.join(self.folder("study", "fix_slides"), "he.svs"), "0.5")
        ihc = self.folder("study", "ihc_slides")
        shifts = {"ihc_slides/cd3": (-37, 58), "ihc_slides/ki67.dcm": (121, -66),
                  "ihc_slides/p53.dcm": (64, 40), "ihc_slides/her2.dcm": (-90, -25)}
        write_folder(os.path.join(ihc, "cd3"), moved(marker, *shifts["ihc_slides/cd3"]))
        # A sparse tiling without the tile at the top-left corner (bare glass there).
        write_level(os.path.join(ihc, "ki67.dcm"), moved(marker, *shifts["ihc_slides/ki67.dcm"]),
                    IMPLICIT, sparse=True, missing=[(0, 0)])
        # JPEG frames in YCbCr under a header that says RGB; JPEG 2000 frames.
        write_level(os.path.join(ihc, "p53.dcm"), moved(marker, *shifts["ihc_slides/p53.dcm"]),
                    JPEG, "RGB", stream="jfif")
        write_level(os.path.join(ihc, "her2.dcm"), moved(marker, *shifts["ihc_slides/her2.dcm"]),
                    JPEG_2000, "YBR_ICT")
        run = snakemake(self.work, study)
        self.assertEqual(run.returncode, 0, run.stderr.decode()[-4000:])
        results = os.path.join(study, "results")
        # The frames read otherwise than the header says: said once as the plan is made, in the
        # plan log and near the top of the page.
        note = ("slide ihc_slides/p53.dcm: its JPEG frames are YCbCr (a JFIF marker) although the "
                "header says RGB; read as the frames say")
        warnings = [line for line in run.stderr.decode().splitlines()
                    if line.startswith("halvo workflow: warning: ")]
        self.assertEqual(warnings, ["halvo workflow: warning: " + note])
        with open(os.path.join(results, "slide_study", "logs", "plan.log")) as log:
            self.assertIn("warning: " + note + "\n", log.read())
        with open(os.path.join(results, "index.html"), encoding="utf-8") as page:
            top = page.read().split("<table>")[0]
        self.assertIn("Slides read otherwise than their headers say", top)
        self.assertIn("<li>%s</li>" % note, top)
        self.assertNotIn("Pixel sizes guessed", top)

        rows = {row["slide"]: row for row in read_offsets(results)}
        self.assertEqual(sorted(rows), sorted(shifts))
        for slide, (dx, dy) in shifts.items():
            row = rows[slide]
            # Content at tissue point T lies at T + shift on the moved slide.
            error = float(row["level0_error"])
            self.assertEqual(error, TISSUE[0] / LONGEST_SIDE)
            self.assertLessEqual(abs(float(row["level0_row_shift"]) + dy), error, row)
            self.assertLessEqual(abs(float(row["level0_col_shift"]) + dx), error, row)
            self.assertAlmostEqual(float(row["um_row_shift"]),
                                   float(row["level0_row_shift"]) * 0.5, places=2)
            self.assertAlmostEqual(float(row["um_col_shift"]),
                                   float(row["level0_col_shift"]) * 0.5, places=2)
            self.assertGreater(float(row["correlation"]), 0.5, row)
        # Folder NAME renders as NAME.png, file NAME.dcm as NAME.dcm.png; at 2 um a pixel from
        # the stated spacing, the folder's level 1 (downsample 2) averaged twice.
        for image, level in (("cd3", 1), ("ki67.dcm", 0), ("p53.dcm", 0), ("her2.dcm", 0)):
            with Image.open(os.path.join(results, "slide_study", "ihc_data",
                                         image + ".png")) as picture:
                self.assertEqual(picture.size, (500, 375))
            sidecar = slides.read_json(os.path.join(results, "slide_study", "levels",
                                                    "ihc_data", image + ".json"))
            self.assertEqual((sidecar["basis"], sidecar["pixel_size_um"], sidecar["level"]),
                             ("stated resolution", 2.0, level))
            self.assertTrue(os.path.isfile(os.path.join(results, "overlays",
                                                        image + "_region.png")))
        # Each DICOM slide, streamed to the slide writer, aligned into the reference's frame:
        # there it shows the marker stain unmoved, within the transform's bound.
        document = transforms.read(os.path.join(results, "transforms.json"))
        bounds = {item["image"]: item["error_bound"]["pixels"]
                  for item in document["transforms"]}
        for slide, name in (("ihc_slides/cd3", "cd3.tif"), ("ihc_slides/her2.dcm",
                                                            "her2.dcm.tif")):
            with self.subTest(aligned=slide):
                (ox, oy), best = test_slides.aligned_offset(
                    self, os.path.join(results, "aligned_slides", name), marker)
                self.assertLessEqual(max(abs(ox), abs(oy)), bounds[slide], (ox, oy, best))
                self.assertLess(best, 12.0, (ox, oy))
        # The missing tile renders as white, not as the black of an empty frame.
        with Image.open(os.path.join(results, "slide_study", "ihc_data",
                                     "ki67.dcm.png")) as picture:
            corner = numpy.asarray(picture)[:TILE // 4, :TILE // 4]
        self.assertTrue((corner == 255).all())

    def test_unusable_dicom_slides_named_before_any_job(self):
        reference, _ = tissue(self.folder("tissue"))
        study = self.folder("study")
        write_aperio(reference, os.path.join(self.folder("study", "fix_slides"), "he.svs"), "0.5")
        ihc = self.folder("study", "ihc_slides")
        write_level(os.path.join(ihc, "jls.dcm"), reference, JPEG_LS, "YBR_FULL_422")
        write_level(os.path.join(self.folder("study", "ihc_slides", "cut"), "level0.dcm"),
                    reference, JPEG, "YBR_FULL_422")
        with open(os.path.join(ihc, "cut", "level0.dcm"), "r+b") as out:
            out.truncate(os.path.getsize(out.name) // 2)
        # A frame at the centre of the slide that cannot be decoded.
        centre = os.path.join(ihc, "centre.dcm")
        write_level(centre, reference, JPEG, "YBR_FULL_422")
        handle = dicom_slide.DicomSlide(centre, "centre")
        frame = handle._levels[0].grid[(1000 // TILE, 750 // TILE)]
        start, length = handle._levels[0].frames[frame][0]
        handle.close()
        with open(centre, "r+b") as out:
            out.seek(start + 2)
            out.write(b"\x00" * (length - 2))
        write_folder(os.path.join(ihc, "cd3"), reference, extras=False)
        expected = {
            "ihc_slides/jls.dcm": "cannot be read: transfer syntax JPEG-LS Lossless Image "
                                  "Compression",
            "ihc_slides/cut": "cannot be read: level0.dcm: the file is truncated",
            "ihc_slides/centre.dcm": "level 0 cannot be read: level 0 (centre.dcm), frame %d "
                                     "cannot be decoded" % (frame + 1),
        }
        run = snakemake(self.work, study)
        self.assertEqual(run.returncode, 1)
        stderr = run.stderr.decode()
        self.assertTrue(stderr.startswith("halvo workflow: study %s holds 3 slides that cannot "
                                          "be used;" % study), stderr)
        named = {line.split()[1].rstrip(":"): line.split(": ", 1)[1]
                 for line in stderr.splitlines()[1:] if line.startswith("  stop  ")}
        self.assertEqual(sorted(named), sorted(expected))
        for slide, reason in expected.items():
            self.assertTrue(named[slide].startswith(reason), named[slide])
        self.assertNotIn("rule ", stderr + run.stdout.decode())
        self.assertFalse(os.path.exists(os.path.join(study, "results")))


if __name__ == "__main__":
    main()
