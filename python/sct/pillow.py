"""SCT (Scitex CT) files in Pillow, through libsct.

    import PIL.Image, sct.pillow
    image = PIL.Image.open("scan.sct")      # mode L, RGB or CMYK
    image.save("copy.sct", dpi=(300, 300))

Importing this module registers the format "SCT" (extensions .sct and .ct,
MIME type image/x-sct) for opening and saving; Pillow 9.4 has no plug-in
entry point that would load it by itself. An opened image carries the
file's resolution as ``info["dpi"]``. An SCT file has no room for an ICC
profile: a CMYK image carries the profile at ``sct.pillow.cmyk_profile``
(a path; None, the default, for none) as ``info["icc_profile"]``, the
profile its inks are meant for, which ImageCms can then convert through.
CMYK is ink amounts, as Pillow's CMYK is. Saving
takes L, RGB and CMYK images ("1" is saved as L, "P" as RGB), with
``dpi=`` or else the image's own ``info["dpi"]``, ``icc_profile=`` and
``name=`` for the header's name field (the file's base name otherwise).

An SCT file's signature is the "CT" at byte 80, beyond the 16 bytes Pillow
hands a format's accept function. So the format is registered after all
of Pillow's own, and its accept function takes any prefix: every other
format has had its say on the file first, and the format then looks at
byte 80 itself and asks libsct whether the file is SCT before claiming it.
A file that is none of Pillow's formats and no SCT file is refused with
SyntaxError, so that Pillow still says "cannot identify image file".
"""

import io
import os
import tempfile

from PIL import Image, ImageFile

import sct

FORMAT = "SCT"
# The ICC profile (a path) CMYK images opened from SCT files carry.
cmyk_profile = None
_SIGNATURE_OFFSET = 80
_SIGNATURE = b"CT"


def _accept(prefix):
    # An SCT header is far longer than the prefix Pillow reads; a file
    # shorter than that is no SCT file.
    return len(prefix) >= 16


class SctImageFile(ImageFile.ImageFile):
    format = FORMAT
    format_description = "Scitex CT"

    def _open(self):
        head = self.fp.read(_SIGNATURE_OFFSET + len(_SIGNATURE))
        if head[_SIGNATURE_OFFSET:] != _SIGNATURE:
            raise SyntaxError("not an SCT file")
        path = os.fsdecode(self.filename) if self.filename else ""
        if path and os.path.isfile(path):
            image = self._read(path)
        else:
            # A stream: libsct reads files, so the stream becomes one.
            self.fp.seek(0)
            with tempfile.TemporaryDirectory(prefix="sct-") as folder:
                copy = os.path.join(folder, "stream.sct")
                with open(copy, "wb") as target:
                    while True:
                        block = self.fp.read(1 << 20)
                        if not block:
                            break
                        target.write(block)
                image = self._read(copy)
        self.mode = image.mode
        self._size = (image.width, image.height)
        if image.resolution:
            self.info["dpi"] = image.resolution
        if image.profile:
            self.info["icc_profile"] = image.profile
        self._samples = io.BytesIO(image.tobytes())
        self.tile = [("raw", (0, 0) + self._size, 0, (self.mode, 0, 1))]

    @staticmethod
    def _read(path):
        if sct.probe(path).format != "SCT":
            # "CT" at byte 80 of a file of another format libsct knows.
            raise SyntaxError("not an SCT file")
        if cmyk_profile is None:
            return sct.read(path)
        return sct.read(path, cmyk_profile=cmyk_profile)

    # The decoded samples are read from memory, not from the file.
    def load_seek(self, position):
        self._samples.seek(position)

    def load_read(self, size):
        return self._samples.read(size)


_SAVED_AS = {"L": "L", "RGB": "RGB", "CMYK": "CMYK", "1": "L", "P": "RGB"}


def _name_field(name):
    # The name field holds 79 bytes; a longer name is cut at a character.
    return name.encode("utf-8")[:79].decode("utf-8", "ignore")


def _save(im, fp, filename):
    mode = _SAVED_AS.get(im.mode)
    if mode is None:
        raise OSError(f"cannot write mode {im.mode} as SCT (it holds L, RGB "
                      "and CMYK)")
    if mode != im.mode:
        im = im.convert(mode)
    info = im.encoderinfo if hasattr(im, "encoderinfo") else {}
    dpi = info.get("dpi", im.info.get("dpi"))
    resolution = None
    if dpi:
        try:
            resolution = (float(dpi[0]), float(dpi[1]))
        except (TypeError, ValueError, IndexError):
            raise ValueError(f"dpi must be an (x, y) pair of numbers, not "
                             f"{dpi!r}") from None
        if not all(0 < value < float("inf") for value in resolution):
            raise ValueError(f"dpi {dpi!r} must be more than 0")
    profile = info.get("icc_profile", im.info.get("icc_profile"))
    name = info.get("name")
    if name is None:
        name = os.path.basename(os.fsdecode(filename)) if filename else ""
    fp.write(sct._write_bytes(im.tobytes(), im.width, im.height, mode,
                              resolution, profile, _name_field(name)))


# After Pillow's own formats, so that they see a file first (see above).
Image.init()
Image.register_open(FORMAT, SctImageFile, _accept)
Image.register_save(FORMAT, _save)
Image.register_extensions(FORMAT, [".sct", ".ct"])
Image.register_mime(FORMAT, "image/x-sct")
