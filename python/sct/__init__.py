"""SCT (Scitex CT) images in Python, through libsct.

    import sct, numpy
    image = sct.read("scan.sct")            # gray, RGB or CMYK
    pixels = numpy.asarray(image)           # (h, w) or (h, w, c) uint8, no copy
    sct.write("copy.sct", pixels, resolution=300, mode="CMYK")

``sct.probe`` tells what a file holds, ``sct.read`` reads SCT, TIFF, PNG,
JPEG and Netpbm files into an ``Image``, ``sct.write`` writes an array or an
image in the format its name gives, and ``sct.convert`` converts one file
to another as ``sct convert`` does, with its options as keywords. CMYK
samples are ink amounts, 255 full ink, as SCT stores them.

Failures raise ``sct.Error`` subclasses carrying libsct's message, which
names the file, what is wrong and where.

The module is plain Python over libsct.so.1 through ctypes. It loads the
first of:

1. ``$SCT_LIBRARY``: the library file itself, or the folder holding
   ``libsct.so.1`` (a build tree's ``lib``);
2. ``libsct.so.1`` in the ``lib`` folder of the tree the module is
   installed in (``<prefix>/lib/python3.../dist-packages/sct`` beside
   ``<prefix>/lib/libsct.so.1``), as ``cmake --install`` and the
   ``python3-sct`` package put them;
3. ``libsct.so.1`` from the system's library path, then whatever
   ``ctypes.util.find_library("sct")`` finds.

numpy is needed only to write arrays; Pillow only for ``sct.pillow``.
"""

import ctypes
import ctypes.util
import math
import numbers
import os
import tempfile

__all__ = [
    "probe", "read", "write", "convert", "Image", "Info", "Error",
    "ArgumentError", "FileError", "FormatError", "ExistsError",
    "OutOfMemoryError", "SetupError", "library_version",
]

_LIBRARY_NAME = "libsct.so.1"


# --- Errors ---------------------------------------------------------------

class Error(Exception):
    """A failure libsct reports; ``message`` is its text, ``status`` its
    code (the sct_status value)."""

    status = 0

    def __init__(self, message):
        super().__init__(message)
        self.message = message

    def __str__(self):
        return self.message


class ArgumentError(Error, ValueError):
    """A value the call does not take."""
    status = 1


class FileError(Error, OSError):
    """A file cannot be opened, read or written."""
    status = 2


class FormatError(Error, OSError):
    """Not a picture libsct reads, or a damaged one."""
    status = 3


class ExistsError(FileError, FileExistsError):
    """The output exists and no_clobber forbids replacing it."""
    status = 4


class OutOfMemoryError(Error, MemoryError):
    """The image does not fit the memory at hand."""
    status = 5


class SetupError(Error):
    """The filter module, a format library or a colour profile cannot be
    used."""
    status = 6


_ERRORS = {cls.status: cls for cls in (ArgumentError, FileError, FormatError,
                                       ExistsError, OutOfMemoryError,
                                       SetupError)}


# --- The library ------------------------------------------------------------

class _Info(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("format", ctypes.c_int),
        ("width", ctypes.c_int32),
        ("height", ctypes.c_int32),
        ("colour_model", ctypes.c_int),
        ("x_resolution", ctypes.c_double),
        ("y_resolution", ctypes.c_double),
        ("separations", ctypes.c_int32),
        ("padded_lines", ctypes.c_int32),
        ("data_bytes", ctypes.c_uint64),
        ("missing_bytes", ctypes.c_uint64),
        ("trailing_bytes", ctypes.c_uint64),
        ("name", ctypes.c_char * 81),
    ]


class _Image(ctypes.Structure):
    _fields_ = [
        ("width", ctypes.c_int32),
        ("height", ctypes.c_int32),
        ("colour_model", ctypes.c_int),
        ("channels", ctypes.c_int32),
        ("stride", ctypes.c_size_t),
        ("samples", ctypes.POINTER(ctypes.c_uint8)),
        ("x_resolution", ctypes.c_double),
        ("y_resolution", ctypes.c_double),
        ("icc_profile", ctypes.POINTER(ctypes.c_uint8)),
        ("icc_profile_size", ctypes.c_size_t),
        ("internal", ctypes.c_void_p),
    ]


_NOTE_SINK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p,
                              ctypes.c_char_p)


def _candidates():
    given = os.environ.get("SCT_LIBRARY")
    if given:
        yield os.path.join(given, _LIBRARY_NAME) if os.path.isdir(given) \
            else given
        return  # a library asked for by name is the one or none
    here = os.path.dirname(os.path.abspath(__file__))
    installed = os.path.join(here, os.pardir, os.pardir, os.pardir,
                             _LIBRARY_NAME)
    if os.path.exists(installed):
        yield os.path.normpath(installed)
    yield _LIBRARY_NAME
    found = ctypes.util.find_library("sct")
    if found:
        yield found


def _load():
    tried = []
    for candidate in _candidates():
        try:
            return ctypes.CDLL(candidate)
        except OSError as error:
            tried.append(f"{candidate} ({error})")
    raise ImportError(
        "sct: cannot load libsct: tried " + "; ".join(tried) +
        ". Install the sct package, or set SCT_LIBRARY to libsct.so.1's "
        "path")


_lib = _load()


def _declare(name, restype, *argtypes):
    function = getattr(_lib, name)
    function.restype = restype
    function.argtypes = list(argtypes)
    return function


_status = ctypes.c_int
_error_p = ctypes.c_void_p
_options_p = ctypes.c_void_p
_image_p = ctypes.POINTER(_Image)

_declare("sct_version", ctypes.c_char_p)
_declare("sct_error_message", ctypes.c_char_p, _error_p)
_declare("sct_error_status", _status, _error_p)
_declare("sct_error_free", None, _error_p)
_declare("sct_options_new", _options_p)
_declare("sct_options_free", None, _options_p)
_declare("sct_options_set_format", _status, _options_p, ctypes.c_int)
_declare("sct_options_set_replace", _status, _options_p, ctypes.c_int)
_declare("sct_options_set_resolution", _status, _options_p, ctypes.c_int32,
         ctypes.c_int32)
for _flag in ("keep_cmyk", "rgb", "allow_truncated", "lenient", "gray"):
    _declare("sct_options_set_" + _flag, _status, _options_p, ctypes.c_int)
_declare("sct_options_set_name", _status, _options_p, ctypes.c_char_p)
_declare("sct_options_set_quality", _status, _options_p, ctypes.c_int)
_declare("sct_options_set_compression_level", _status, _options_p,
         ctypes.c_int)
_declare("sct_options_set_compression", _status, _options_p, ctypes.c_char_p)
_declare("sct_options_set_cmyk_profile", _status, _options_p,
         ctypes.c_char_p)
_declare("sct_options_set_notes", _status, _options_p, _NOTE_SINK,
         ctypes.c_void_p)
_declare("sct_probe", _status, ctypes.c_char_p, _options_p,
         ctypes.POINTER(_Info), ctypes.POINTER(_error_p))
_declare("sct_image_free", None, _image_p)
_declare("sct_read", _status, ctypes.c_char_p, _options_p,
         ctypes.POINTER(_image_p), ctypes.POINTER(_error_p))
_declare("sct_write", _status, _image_p, ctypes.c_char_p, _options_p,
         ctypes.POINTER(_error_p))
_declare("sct_convert", _status, ctypes.c_char_p, ctypes.c_char_p,
         _options_p, ctypes.POINTER(_error_p))


def library_version():
    """libsct's own version, e.g. "0.1.0"."""
    return _lib.sct_version().decode()


def _check(status, error):
    if status == 0:
        return
    try:
        message = _lib.sct_error_message(error).decode("utf-8", "replace") \
            if error else f"libsct status {status}"
    finally:
        _lib.sct_error_free(error)
    raise _ERRORS.get(status, Error)(message)


# --- Options ----------------------------------------------------------------

_FORMATS = {"sct": 1, "ct": 1, "tiff": 2, "tif": 2, "png": 3, "jpeg": 4,
            "jpg": 4, "ppm": 5, "pgm": 6, "pnm": 7}
_FORMAT_NAMES = {1: "SCT", 2: "TIFF", 3: "PNG", 4: "JPEG", 5: "PPM",
                 6: "PGM", 7: "PNM"}
_MODES = {1: "L", 3: "RGB", 4: "CMYK"}
_MODELS = {mode: model for model, mode in _MODES.items()}
_FLAGS = ("keep_cmyk", "rgb", "gray", "allow_truncated", "lenient")


def _path(path, what="path"):
    try:
        return os.fsencode(path)
    except TypeError:
        raise TypeError(f"sct: the {what} must be a str, bytes or "
                        f"os.PathLike, not {type(path).__name__}") from None


def _whole_resolution(value):
    if isinstance(value, (tuple, list)):
        if len(value) != 2:
            raise ArgumentError("sct: resolution is one number of pixels per "
                                f"inch or an (x, y) pair, not {value!r}")
        x, y = value
    else:
        x = y = value
    for number in (x, y):
        if isinstance(number, bool) or not isinstance(number, numbers.Real) \
                or not math.isfinite(number):
            raise ArgumentError(f"sct: resolution {value!r} is not a number "
                                "of pixels per inch")
    return x, y


class _Options:
    """An sct_options object filled from keywords, named as the tool's
    options are (no_clobber for --no-clobber, keep_cmyk for --keep-cmyk),
    and the notes the call makes."""

    def __init__(self, keywords):
        self.notes = []
        self._handle = _lib.sct_options_new()
        if not self._handle:
            raise OutOfMemoryError("sct: out of memory")
        # Bound here so that the C side's pointer stays valid for the call.
        self._sink = _NOTE_SINK(self._note)
        self._set("notes", _lib.sct_options_set_notes(self._handle,
                                                      self._sink, None),
                  None)
        for key, value in keywords.items():
            self._apply(key, value)

    def _note(self, _context, path, note):
        path = os.fsdecode(path) if path else ""
        text = note.decode("utf-8", "replace")
        self.notes.append(f"{path}: {text}" if path else text)

    def _set(self, key, status, value):
        if status != 0:
            raise ArgumentError(f"sct: {key}={value!r} is not a value it "
                                "takes")

    def _apply(self, key, value):
        handle = self._handle
        if key in _FLAGS:
            setter = getattr(_lib, "sct_options_set_" + key)
            self._set(key, setter(handle, bool(value)), value)
        elif key == "no_clobber":
            self._set(key, _lib.sct_options_set_replace(handle, not value),
                      value)
        elif key == "format":
            code = _FORMATS.get(str(value).lower().lstrip("."))
            if code is None:
                raise ArgumentError(
                    f"sct: format={value!r}: not one of sct, tiff, png, "
                    "jpeg, ppm, pgm, pnm")
            self._set(key, _lib.sct_options_set_format(handle, code), value)
        elif key == "resolution":
            if value is None:
                return
            x, y = _whole_resolution(value)
            if x != int(x) or y != int(y):
                raise ArgumentError(f"sct: resolution={value!r}: a "
                                    "conversion takes whole pixels per inch")
            self._set(key, _lib.sct_options_set_resolution(
                handle, int(x), int(y)), value)
        elif key in ("quality", "compression_level"):
            if isinstance(value, bool) or not isinstance(value,
                                                         numbers.Integral):
                raise ArgumentError(f"sct: {key}={value!r} is not a whole "
                                    "number")
            setter = getattr(_lib, "sct_options_set_" + key)
            self._set(key, setter(handle, int(value)), value)
        elif key in ("name", "compression", "cmyk_profile"):
            if value is None and key != "compression":
                encoded = None
            elif key == "name" and isinstance(value, str):
                encoded = value.encode("utf-8")
            elif isinstance(value, (str, bytes, os.PathLike)):
                encoded = os.fsencode(value)
            else:
                raise ArgumentError(f"sct: {key}={value!r} is not text")
            setter = getattr(_lib, "sct_options_set_" + key)
            self._set(key, setter(handle, encoded), value)
        else:
            raise TypeError(f"sct: unknown option {key!r}; the options are "
                            "format, no_clobber, resolution, keep_cmyk, rgb, "
                            "gray, allow_truncated, lenient, name, quality, "
                            "compression_level, compression, cmyk_profile")

    def __enter__(self):
        return self

    def __exit__(self, *_):
        _lib.sct_options_free(self._handle)
        self._handle = None

    @property
    def handle(self):
        return self._handle


# --- Calls ------------------------------------------------------------------

class Info:
    """What ``probe`` tells of a file. ``format`` is "SCT", "TIFF", "PNG",
    "JPEG", "PPM", "PGM" or "PNM"; ``mode`` "L", "RGB" or "CMYK";
    ``resolution`` an (x, y) pair of pixels per inch, or None where the
    file states none. For SCT files ``separations``, ``padded_lines`` and
    the data area's ``data_bytes``, ``missing_bytes`` and
    ``trailing_bytes`` say what the header and the file's length agree on,
    and ``name`` is the header's name field."""

    __slots__ = ("format", "width", "height", "mode", "resolution",
                 "separations", "padded_lines", "data_bytes",
                 "missing_bytes", "trailing_bytes", "name")

    def __init__(self, record):
        self.format = _FORMAT_NAMES.get(record.format, "unknown")
        self.width = record.width
        self.height = record.height
        self.mode = _MODES.get(record.colour_model)
        self.resolution = _resolution_pair(record.x_resolution,
                                           record.y_resolution)
        self.separations = record.separations
        self.padded_lines = bool(record.padded_lines)
        self.data_bytes = record.data_bytes
        self.missing_bytes = record.missing_bytes
        self.trailing_bytes = record.trailing_bytes
        self.name = record.name.decode("latin-1")

    def __repr__(self):
        return (f"<sct.Info {self.format} {self.width} x {self.height} "
                f"{self.mode} resolution={self.resolution}>")


def _near_whole(value):
    # The size fields hold millimetres or inches to a few decimals, so 300
    # ppi come back as 300.0000043: within a hundredth of a whole number
    # the figure is that number, as `sct info` shows it.
    nearest = float(round(value))
    return nearest if abs(value - nearest) <= 0.01 else value


def _resolution_pair(x, y):
    if x <= 0 and y <= 0:
        return None
    return (_near_whole(x), _near_whole(y))


def probe(path, **options):
    """What the file at ``path`` holds, as an ``Info``. SCT files are
    probed from their header; other formats are read. Takes ``lenient``."""
    record = _Info(size=ctypes.sizeof(_Info))
    error = _error_p()
    with _Options(options) as settings:
        _check(_lib.sct_probe(_path(path), settings.handle,
                              ctypes.byref(record), ctypes.byref(error)),
               error)
    return Info(record)


class Image:
    """An image libsct read: rows top first, samples interleaved, 8 bits.

    ``numpy.asarray(image)`` is a view of the library's own memory, shape
    (height, width) for mode "L" and (height, width, channels) for "RGB"
    and "CMYK"; the array keeps the image alive. ``resolution`` is an (x,
    y) pair of pixels per inch or None, ``profile`` the file's ICC profile
    as bytes or None."""

    def __init__(self, _pointer):
        self._pointer = _pointer
        record = _pointer.contents
        self.width = record.width
        self.height = record.height
        self.mode = _MODES[record.colour_model]
        self.channels = record.channels
        self.stride = record.stride
        self.resolution = _resolution_pair(record.x_resolution,
                                           record.y_resolution)
        self.profile = ctypes.string_at(record.icc_profile,
                                        record.icc_profile_size) \
            if record.icc_profile and record.icc_profile_size else None

    def __del__(self):
        pointer = getattr(self, "_pointer", None)
        if pointer:
            self._pointer = None
            _lib.sct_image_free(pointer)

    @property
    def __array_interface__(self):
        record = self._pointer.contents
        if self.channels == 1:
            shape = (self.height, self.width)
            strides = (self.stride, 1)
        else:
            shape = (self.height, self.width, self.channels)
            strides = (self.stride, self.channels, 1)
        return {
            "version": 3,
            "shape": shape,
            "typestr": "|u1",
            "data": (ctypes.cast(record.samples, ctypes.c_void_p).value,
                     False),
            "strides": strides,
        }

    def tobytes(self):
        """The samples, row after row without padding."""
        record = self._pointer.contents
        row = self.width * self.channels
        whole = ctypes.string_at(record.samples, self.stride * self.height)
        if self.stride == row:
            return whole
        return b"".join(whole[y * self.stride:y * self.stride + row]
                        for y in range(self.height))

    def __repr__(self):
        return (f"<sct.Image {self.width} x {self.height} {self.mode} "
                f"resolution={self.resolution}>")


def read(path, **options):
    """The picture at ``path`` as an ``Image``: gray stays gray ("L"), RGB
    RGB, CMYK CMYK inks. SCT, TIFF, PNG, JPEG and Netpbm files are read by
    their content. Takes ``lenient`` and ``allow_truncated``."""
    pointer = _image_p()
    error = _error_p()
    with _Options(options) as settings:
        _check(_lib.sct_read(_path(path), settings.handle,
                             ctypes.byref(pointer), ctypes.byref(error)),
               error)
    return Image(pointer)


def _array_image(array, mode):
    """An _Image over the samples of ``array`` (a copy only where its rows
    are not packed uint8), and what keeps them alive."""
    import numpy

    pixels = numpy.asarray(array)
    if pixels.dtype != numpy.uint8:
        if pixels.dtype.kind not in "ui" or pixels.size and (
                pixels.min() < 0 or pixels.max() > 255):
            raise ArgumentError(
                f"sct: samples must be 8-bit (uint8), not {pixels.dtype}")
        pixels = pixels.astype(numpy.uint8)
    if pixels.ndim == 2:
        pixels = pixels[:, :, numpy.newaxis]
    if pixels.ndim != 3 or pixels.shape[2] not in (1, 3, 4):
        raise ArgumentError(
            "sct: an image is an array of shape (height, width) or (height, "
            f"width, 1, 3 or 4 channels), not {pixels.shape}")
    channels = pixels.shape[2]
    implied = {1: "L", 3: "RGB", 4: "CMYK"}[channels]
    if mode is not None and mode != implied:
        raise ArgumentError(f"sct: mode {mode!r} needs {_MODELS[mode]} "
                            f"channels; the array has {channels}")
    if pixels.shape[0] < 1 or pixels.shape[1] < 1:
        raise ArgumentError(f"sct: an image of {pixels.shape[1]} x "
                            f"{pixels.shape[0]} pixels has nothing to write")
    if pixels.strides[1:] != (channels, 1) or pixels.strides[0] < 0:
        pixels = numpy.ascontiguousarray(pixels)
    record = _Image(width=pixels.shape[1], height=pixels.shape[0],
                    colour_model=_MODELS[implied], channels=channels,
                    stride=pixels.strides[0])
    record.samples = ctypes.cast(pixels.ctypes.data,
                                 ctypes.POINTER(ctypes.c_uint8))
    return record, pixels


def _buffer_image(data, width, height, mode):
    """An _Image over packed samples in a bytes object."""
    buffer = (ctypes.c_uint8 * len(data)).from_buffer_copy(data)
    channels = len(mode) if mode != "L" else 1
    record = _Image(width=width, height=height, colour_model=_MODELS[mode],
                    channels=channels, stride=width * channels)
    record.samples = ctypes.cast(buffer, ctypes.POINTER(ctypes.c_uint8))
    return record, buffer


def write(path, image, resolution=None, mode=None, profile=None, **options):
    """Writes ``image`` (an ``Image``, or an array of shape (h, w) for gray,
    (h, w, 3) for RGB, (h, w, 4) for CMYK inks) to ``path``, in the format
    its name says or ``format=``. ``resolution`` is pixels per inch, one
    number or (x, y); without it an ``Image`` keeps its own and an array
    has none. ``mode`` ("L", "RGB", "CMYK") checks what the array holds.
    ``profile`` is ICC profile bytes to carry where the format holds one.
    Other options as for ``convert``. Returns the notes the write made
    ("CMYK converted to RGB by the plain formula")."""
    if mode is not None and mode not in _MODELS:
        raise ArgumentError(f"sct: mode {mode!r} is not one of 'L', 'RGB', "
                            "'CMYK'")
    keep = None
    if isinstance(image, Image):
        if mode is not None and mode != image.mode:
            raise ArgumentError(f"sct: mode {mode!r} asked of an image in "
                                f"{image.mode!r}")
        record = _Image.from_buffer_copy(image._pointer.contents)
        record.internal = None
        keep = image
    else:
        record, keep = _array_image(image, mode)
    if resolution is not None:
        x, y = _whole_resolution(resolution)
        if x <= 0 or y <= 0:
            raise ArgumentError(f"sct: resolution {resolution!r} must be "
                                "more than 0 pixels per inch")
        record.x_resolution, record.y_resolution = float(x), float(y)
    profile_buffer = None
    if profile is not None:
        profile = bytes(profile)
        profile_buffer = (ctypes.c_uint8 * len(profile)).from_buffer_copy(
            profile)
        record.icc_profile = ctypes.cast(profile_buffer,
                                         ctypes.POINTER(ctypes.c_uint8))
        record.icc_profile_size = len(profile)
    error = _error_p()
    with _Options(options) as settings:
        _check(_lib.sct_write(ctypes.byref(record), _path(path),
                              settings.handle, ctypes.byref(error)), error)
        notes = settings.notes
    del keep, profile_buffer
    return notes


def convert(source, destination, **options):
    """Converts ``source`` to ``destination`` as ``sct convert`` does: the
    input read by its content, the output in the format its name says.

    Options, as the tool's: ``format`` ("sct", "tiff", "png", "jpeg",
    "ppm", "pgm", "pnm"), ``no_clobber``, ``resolution`` (whole pixels per
    inch, one number or (x, y)), ``keep_cmyk``, ``rgb``, ``gray``,
    ``allow_truncated``, ``lenient``, ``name`` (the SCT name field),
    ``quality`` (JPEG, 1 to 100), ``compression_level`` (1 to 9),
    ``compression`` ("none", "deflate", "zip", "lzw"), ``cmyk_profile``
    (an ICC profile's path). Returns the notes the conversion made."""
    error = _error_p()
    with _Options(options) as settings:
        _check(_lib.sct_convert(_path(source, "source"),
                                _path(destination, "destination"),
                                settings.handle, ctypes.byref(error)), error)
        return settings.notes


def _write_bytes(data, width, height, mode, resolution, profile, name):
    """The SCT file of packed samples, as bytes: for writers that hand
    their output to a stream rather than a path (Pillow)."""
    record, keep = _buffer_image(data, width, height, mode)
    with tempfile.TemporaryDirectory(prefix="sct-") as folder:
        target = os.path.join(folder, "image.sct")
        write_options = {"name": name, "format": "sct"}
        profile_buffer = None
        if resolution:
            record.x_resolution, record.y_resolution = resolution
        if profile:
            profile_buffer = (ctypes.c_uint8 * len(profile)).from_buffer_copy(
                profile)
            record.icc_profile = ctypes.cast(profile_buffer,
                                             ctypes.POINTER(ctypes.c_uint8))
            record.icc_profile_size = len(profile)
        error = _error_p()
        with _Options(write_options) as settings:
            _check(_lib.sct_write(ctypes.byref(record), os.fsencode(target),
                                  settings.handle, ctypes.byref(error)),
                   error)
        del keep, profile_buffer
        with open(target, "rb") as written:
            return written.read()
