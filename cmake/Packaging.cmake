# Debian packages of the installed tree, made by `cpack` in a Release build
# (./run.sh package): `sct` holds the tool, libsct.so.1, the private
# libraries, the manual, the completions, the MIME type and the
# thumbnailer; `libsct-dev` the header, the pkg-config file and the CMake
# package; `gimp-plugin-sct`, where the plug-in is built, GIMP's file-sct;
# `python3-sct` the Python module and its Pillow plug-in.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sct)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "SCT filter developers <sct@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "inspect and convert SCT (Scitex CT) continuous-tone images")
set(CPACK_PACKAGE_DESCRIPTION
    "sct reads and writes SCT images, gray, RGB and CMYK, through the SCT
filter module, and converts them to and from TIFF, PNG, JPEG and Netpbm,
keeping CMYK where the output holds it and saying whatever a conversion
changes. It brings a thumbnailer and the image/x-sct MIME type for file
managers.")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The private libraries in lib/sct are found through the tool's run path;
# dpkg-shlibdeps looks for them there.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${CMAKE_BINARY_DIR}/lib)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://example.org/sct")
# libsct.so.1 is a public library: its shlibs file and the loader's cache
# trigger come with it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development python)
if(SCT_GIMP_PLUGIN)
  list(APPEND CPACK_COMPONENTS_ALL gimp)
endif()
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME sct)
set(CPACK_DEBIAN_RUNTIME_FILE_NAME DEB-DEFAULT)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
# The loader's cache learns of libsct.so.1 through dpkg's trigger.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/libsct/triggers)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libsct-dev)
set(CPACK_DEBIAN_DEVELOPMENT_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "sct (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "C library for SCT (Scitex CT) images: development files
The header sct/sct.h, the pkg-config file and the CMake package
(find_package(Sct)) of libsct, which probes, reads, writes and converts
SCT, TIFF, PNG, JPEG and Netpbm files as the sct tool does.")
set(CPACK_DEBIAN_GIMP_PACKAGE_NAME gimp-plugin-sct)
set(CPACK_DEBIAN_GIMP_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_GIMP_PACKAGE_DEPENDS "sct (= ${PROJECT_VERSION}), gimp (>= 2.10)")
set(CPACK_COMPONENT_GIMP_DESCRIPTION
    "GIMP plug-in for SCT (Scitex CT) images
file-sct opens gray, RGB and CMYK SCT images in GIMP 2.10, by their
signature or their .sct and .ct names, CMYK converted to RGB, with their
resolution and the name field as the image's comment; it exports gray and
RGB images as SCT, and gives the file dialog previews.")
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-sct)
set(CPACK_DEBIAN_PYTHON_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
# Plain Python over libsct: the same files for every architecture.
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "sct (>= ${PROJECT_VERSION}), python3")
set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS "python3-numpy, python3-pil")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION
    "SCT (Scitex CT) images in Python and Pillow
The sct module probes, reads, writes and converts SCT, TIFF, PNG, JPEG and
Netpbm files through libsct, giving gray, RGB and CMYK images as numpy
arrays without a copy; sct.pillow lets PIL.Image open and save SCT files.")
include(CPack)
