# Debian packages of the installed tree, made by `cpack` in a Release build
# (./run.sh package): `sct` holds the tool, its private libraries, the
# manual, the completions, the MIME type and the thumbnailer.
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
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_STRIP_FILES ON)
include(CPack)
