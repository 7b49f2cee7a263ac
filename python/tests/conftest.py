"""Shared pieces of the tests of the sct module and its Pillow plug-in.

They run against the libsct that SCT_LIBRARY names (the build tree's, in
ctest) and the source tree's module, whatever is installed.
"""
import os
import sys

import numpy
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir))

CMYK_PROFILE = "/usr/share/color/icc/ghostscript/ps_cmyk.icc"
CHANNELS = {"L": 1, "RGB": 3, "CMYK": 4}


def pattern(mode, width=13, height=7):
    """Samples that differ from their neighbours in every direction, so a
    swapped channel, a lost row or a shifted stride shows."""
    y, x, c = numpy.mgrid[0:height, 0:width, 0:CHANNELS[mode]]
    samples = ((y * 37 + x * 11 + c * 89 + 3) % 256).astype(numpy.uint8)
    return samples[:, :, 0] if mode == "L" else samples


@pytest.fixture(params=["L", "RGB", "CMYK"])
def mode(request):
    return request.param
