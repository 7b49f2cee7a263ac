"""The sct module's calls: probe, read, write and convert, round trips
through numpy, and the errors a caller meets."""
import gc
import os

import numpy
import pytest

import sct
from conftest import CMYK_PROFILE, pattern


def test_round_trip_keeps_samples_mode_and_resolution(tmp_path, mode):
    samples = pattern(mode)
    path = tmp_path / "ramp.sct"
    assert sct.write(path, samples, resolution=(300, 150), mode=mode) == []
    info = sct.probe(path)
    assert (info.format, info.width, info.height, info.mode) == \
        ("SCT", 13, 7, mode)
    assert info.resolution == (300.0, 150.0)
    assert info.separations == {"L": 1, "RGB": 3, "CMYK": 4}[mode]
    assert info.name == "ramp.sct"
    image = sct.read(path)
    assert (image.width, image.height, image.mode) == (13, 7, mode)
    assert image.resolution == (300.0, 150.0)
    assert image.profile is None
    pixels = numpy.asarray(image)
    assert pixels.dtype == numpy.uint8 and pixels.shape == samples.shape
    numpy.testing.assert_array_equal(pixels, samples)


def test_array_is_a_view_of_the_library_memory_kept_alive(tmp_path):
    sct.write(tmp_path / "in.sct", pattern("RGB"))
    image = sct.read(tmp_path / "in.sct")
    first = numpy.asarray(image)
    second = numpy.asarray(image)
    # Both views of one buffer: no copy was made.
    assert first.__array_interface__["data"][0] == \
        second.__array_interface__["data"][0]
    assert first.base is image
    del image, second
    gc.collect()
    # The array alone still holds the image: reading it is safe.
    numpy.testing.assert_array_equal(first, pattern("RGB"))


def test_writes_strided_and_wider_arrays_and_images(tmp_path):
    wide = numpy.zeros((7, 30, 4), numpy.uint8)
    wide[:, ::2] = pattern("CMYK", width=15)
    view = wide[:, ::2]  # rows not packed: copied before writing
    sct.write(tmp_path / "strided.sct", view)
    numpy.testing.assert_array_equal(
        numpy.asarray(sct.read(tmp_path / "strided.sct")), view)
    # 16-bit samples that fit a byte, and a (h, w, 1) gray array.
    sct.write(tmp_path / "wide.sct",
              pattern("L").astype(numpy.uint16)[:, :, None])
    numpy.testing.assert_array_equal(
        numpy.asarray(sct.read(tmp_path / "wide.sct")), pattern("L"))
    # An Image is written as it is, with a resolution of its own.
    image = sct.read(tmp_path / "strided.sct")
    sct.write(tmp_path / "again.tif", image, resolution=72, keep_cmyk=True,
              profile=open(CMYK_PROFILE, "rb").read())
    again = sct.read(tmp_path / "again.tif")
    assert (again.mode, again.resolution) == ("CMYK", (72.0, 72.0))
    assert again.profile == open(CMYK_PROFILE, "rb").read()
    numpy.testing.assert_array_equal(numpy.asarray(again), view)


def test_convert_takes_the_tool_options(tmp_path):
    source = tmp_path / "in.sct"
    sct.write(source, pattern("CMYK"), resolution=300)
    notes = sct.convert(source, tmp_path / "out.png")
    assert notes == [f"{source}: CMYK converted to RGB by the plain formula "
                     "(no CMYK profile)"]
    assert sct.probe(tmp_path / "out.png").mode == "RGB"

    assert sct.convert(source, tmp_path / "gray.tif", gray=True,
                       compression="lzw") is not None
    assert sct.probe(tmp_path / "gray.tif").mode == "L"
    sct.convert(source, tmp_path / "kept.tif", keep_cmyk=True,
                resolution=(200, 100))
    kept = sct.read(tmp_path / "kept.tif")
    assert (kept.mode, kept.resolution) == ("CMYK", (200.0, 100.0))
    sct.convert(source, tmp_path / "out.data", format="sct", rgb=True,
                name="a name")
    info = sct.probe(tmp_path / "out.data")
    assert (info.format, info.mode, info.name) == ("SCT", "RGB", "a name")
    sct.convert(source, tmp_path / "q.jpg", quality=50)
    sct.convert(source, tmp_path / "profiled.png", cmyk_profile=CMYK_PROFILE)
    # Through the profile the pixels differ from the formula's.
    assert not numpy.array_equal(
        numpy.asarray(sct.read(tmp_path / "profiled.png")),
        numpy.asarray(sct.read(tmp_path / "out.png")))

    with pytest.raises(sct.ExistsError) as exists:
        sct.convert(source, tmp_path / "out.png", no_clobber=True)
    assert isinstance(exists.value, FileExistsError)


def test_a_missing_file_is_named(tmp_path):
    missing = tmp_path / "absent.sct"
    for call in (sct.probe, sct.read,
                 lambda path: sct.convert(path, tmp_path / "out.png")):
        with pytest.raises(sct.FileError) as failure:
            call(missing)
        assert str(failure.value).startswith(f"{missing}: cannot open")
        assert failure.value.status == 2
    assert not (tmp_path / "out.png").exists()


@pytest.mark.parametrize("content, message", [
    (b"not a picture at all", "not a"),
    # The signature with a header behind it that is no SCT header.
    (b"x" * 80 + b"CT" + b"\xff" * 2000, "not an SCT file"),
])
def test_a_file_of_no_picture_is_refused(tmp_path, content, message):
    junk = tmp_path / "junk.sct"
    junk.write_bytes(content)
    with pytest.raises(sct.FormatError) as failure:
        sct.read(junk)
    assert str(failure.value).startswith(f"{junk}: ")
    assert message in str(failure.value)
    assert isinstance(failure.value, OSError)


@pytest.mark.parametrize("call, error, message", [
    (lambda p: sct.write(p, numpy.zeros((4, 4, 2), numpy.uint8)),
     sct.ArgumentError, "(height, width, 1, 3 or 4 channels), not (4, 4, 2)"),
    (lambda p: sct.write(p, numpy.zeros((4, 4, 3), numpy.uint8),
                         mode="CMYK"),
     sct.ArgumentError, "mode 'CMYK' needs 4 channels; the array has 3"),
    (lambda p: sct.write(p, numpy.zeros((4, 4)), mode="HSV"),
     sct.ArgumentError, "mode 'HSV' is not one of"),
    (lambda p: sct.write(p, numpy.full((4, 4), 0.5)),
     sct.ArgumentError, "must be 8-bit (uint8), not float64"),
    (lambda p: sct.write(p, numpy.full((4, 4), 300, numpy.int32)),
     sct.ArgumentError, "must be 8-bit"),
    (lambda p: sct.write(p, numpy.zeros((0, 4), numpy.uint8)),
     sct.ArgumentError, "0 pixels has nothing to write"),
    (lambda p: sct.write(p, numpy.zeros((4, 4), numpy.uint8),
                         resolution=-3),
     sct.ArgumentError, "must be more than 0"),
    (lambda p: sct.write(p, numpy.zeros((4, 4), numpy.uint8),
                         resolution="300"),
     sct.ArgumentError, "is not a number of pixels per inch"),
    (lambda p: sct.convert(p, p + ".png", quality=0),
     sct.ArgumentError, "quality=0 is not a value it takes"),
    (lambda p: sct.convert(p, p + ".tif", compression="jpeg2000"),
     sct.ArgumentError, "compression='jpeg2000'"),
    (lambda p: sct.convert(p, p + ".png", format="gif"),
     sct.ArgumentError, "format='gif': not one of"),
    (lambda p: sct.convert(p, p + ".sct", name="n" * 80),
     sct.ArgumentError, "name="),
    (lambda p: sct.convert(p, p + ".png", resolution=72.5),
     sct.ArgumentError, "whole pixels per inch"),
    (lambda p: sct.convert(p, p + ".tif", gray=True, rgb=True),
     sct.ArgumentError, "gray output excludes RGB output"),
    (lambda p: sct.convert(p, p + ".png", cmyk_profile=p + ".icc"),
     sct.SetupError, ".icc"),
    (lambda p: sct.convert(p, p + ".png", clobber=True),
     TypeError, "unknown option 'clobber'"),
    (lambda p: sct.read(42), TypeError, "not int"),
])
def test_bad_arguments_are_refused_with_a_reason(tmp_path, call, error,
                                                 message):
    source = str(tmp_path / "in.sct")
    sct.write(source, pattern("CMYK"))
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(error) as failure:
        call(source)
    assert message in str(failure.value)
    assert sorted(os.listdir(tmp_path)) == before


def test_library_version_is_the_library_s():
    assert sct.library_version().count(".") == 2
