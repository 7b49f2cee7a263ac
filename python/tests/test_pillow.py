"""The Pillow plug-in inside Debian's Pillow: SCT files opened and saved
through PIL.Image, and Pillow's own formats still found with it loaded."""
import io

import numpy
import PIL.Image
import pytest

import sct
import sct.pillow
from conftest import CMYK_PROFILE, pattern


def test_opens_by_the_signature_not_the_name(tmp_path, mode):
    # A name that says nothing: Pillow must find the format by content.
    path = tmp_path / "picture.bin"
    sct.write(path, pattern(mode), resolution=(300, 150), format="sct")
    with PIL.Image.open(path) as image:
        assert (image.format, image.mode, image.size) == ("SCT", mode,
                                                          (13, 7))
        assert image.info["dpi"] == (300.0, 150.0)
        assert "icc_profile" not in image.info
        numpy.testing.assert_array_equal(numpy.asarray(image), pattern(mode))
    # From a stream as well.
    with PIL.Image.open(io.BytesIO(path.read_bytes())) as image:
        numpy.testing.assert_array_equal(numpy.asarray(image), pattern(mode))


def test_saves_what_it_opens_with_the_dpi(tmp_path, mode):
    image = PIL.Image.fromarray(pattern(mode), mode)
    image.save(tmp_path / "a.sct", dpi=(72, 96))
    info = sct.probe(tmp_path / "a.sct")
    assert (info.mode, info.resolution, info.name) == (mode, (72.0, 96.0),
                                                       "a.sct")
    numpy.testing.assert_array_equal(
        numpy.asarray(sct.read(tmp_path / "a.sct")), pattern(mode))
    # Opened and saved again, to a stream: the image's own dpi is kept.
    with PIL.Image.open(tmp_path / "a.sct") as opened:
        stream = io.BytesIO()
        opened.save(stream, format="SCT")
    (tmp_path / "b.ct").write_bytes(stream.getvalue())
    again = sct.probe(tmp_path / "b.ct")
    # A stream has no name to put in the name field.
    assert (again.mode, again.resolution, again.name) == (mode, (72.0, 96.0),
                                                          "")
    numpy.testing.assert_array_equal(
        numpy.asarray(sct.read(tmp_path / "b.ct")), pattern(mode))


def test_cmyk_carries_the_profile_asked_for(tmp_path, monkeypatch):
    sct.write(tmp_path / "c.sct", pattern("CMYK"))
    monkeypatch.setattr(sct.pillow, "cmyk_profile", CMYK_PROFILE)
    with PIL.Image.open(tmp_path / "c.sct") as image:
        assert image.info["icc_profile"] == open(CMYK_PROFILE, "rb").read()


def test_save_converts_bilevel_and_palette_and_refuses_alpha(tmp_path):
    PIL.Image.new("1", (5, 3), 1).save(tmp_path / "one.sct")
    assert sct.probe(tmp_path / "one.sct").mode == "L"
    assert numpy.asarray(sct.read(tmp_path / "one.sct")).min() == 255
    PIL.Image.new("P", (5, 3)).save(tmp_path / "p.sct")
    assert sct.probe(tmp_path / "p.sct").mode == "RGB"
    with pytest.raises(OSError, match="cannot write mode RGBA as SCT"):
        PIL.Image.new("RGBA", (5, 3)).save(tmp_path / "alpha.sct")
    assert not (tmp_path / "alpha.sct").exists()
    with pytest.raises(ValueError, match="dpi"):
        PIL.Image.new("L", (5, 3)).save(tmp_path / "d.sct", dpi=(0, 72))


def test_damaged_sct_gives_the_library_message(tmp_path):
    good = tmp_path / "good.sct"
    sct.write(good, pattern("RGB"))
    broken = tmp_path / "broken.sct"
    header = bytearray(good.read_bytes())
    header[82:] = b"\xff" * (len(header) - 82)
    broken.write_bytes(bytes(header))
    with pytest.raises(sct.FormatError, match="broken.sct: "):
        PIL.Image.open(broken)


@pytest.mark.parametrize("extension, pillow_format", [
    ("png", "PNG"), ("tif", "TIFF")])
def test_other_formats_are_still_found(tmp_path, extension, pillow_format):
    path = tmp_path / f"other.{extension}"
    PIL.Image.fromarray(pattern("RGB")).save(path)
    with PIL.Image.open(path) as image:
        assert image.format == pillow_format
        numpy.testing.assert_array_equal(numpy.asarray(image),
                                         pattern("RGB"))
    # Even when byte 80 happens to read "CT": the format's own plug-in
    # claims the file before SCT is asked.
    data = bytearray(path.read_bytes())
    if extension == "tif":
        data[80:82] = b"CT"  # inside the strip of samples
        path.write_bytes(bytes(data))
        with PIL.Image.open(path) as image:
            assert image.format == "TIFF"


def test_what_is_no_picture_stays_unidentified(tmp_path):
    junk = tmp_path / "junk.sct"
    junk.write_bytes(b"just some text, no picture " * 10)
    with pytest.raises(PIL.UnidentifiedImageError):
        PIL.Image.open(junk)
