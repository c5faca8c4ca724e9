# SPDX-License-Identifier: MIT
"""The trovik package: the extension trovik._trovik over libtrovik, and its Python files.

    pip install --no-build-isolation ./bindings/python

builds against an installed libtrovik when pkg-config finds one (PKG_CONFIG_PATH for another
prefix), linking its static library so the package needs no libtrovik.so at run time; from a
source tree without one, it builds the library's sources into the extension. The version is the
header's, the one source of it.
"""
import os
import re
import shutil
import subprocess

from setuptools import Extension, setup

here = os.path.dirname(os.path.abspath(__file__))
source_tree = os.path.normpath(os.path.join(here, "..", ".."))


def pkg_config(*args):
    if shutil.which("pkg-config") is None:
        return None
    result = subprocess.run(["pkg-config", *args, "trovik"], capture_output=True, text=True)
    return result.stdout.strip() if result.returncode == 0 else None


def version_of(header):
    with open(header) as f:
        parts = dict(re.findall(r"^#define TROVIK_VERSION_(MAJOR|MINOR|PATCH) (\d+)$", f.read(), re.M))
    return "%s.%s.%s" % (parts["MAJOR"], parts["MINOR"], parts["PATCH"])


libraries = []
# The library's calls stay inside the extension: only PyInit__trovik is exported.
hide_library = ["-Wl,--exclude-libs,ALL"]
includedir = pkg_config("--variable=includedir")
if includedir is not None:
    libdir = pkg_config("--variable=libdir")
    static = os.path.join(libdir, "libtrovik.a")
    extension = Extension(
        "trovik._trovik", ["trovik/_trovik.c"], include_dirs=[includedir],
        extra_objects=[static] if os.path.exists(static) else [],
        libraries=["stdc++", "m"] if os.path.exists(static) else ["trovik"],
        library_dirs=[] if os.path.exists(static) else [libdir],
        runtime_library_dirs=[] if os.path.exists(static) else [libdir], extra_link_args=hide_library)
    header = os.path.join(includedir, "trovik", "trovik.h")
elif os.path.exists(os.path.join(source_tree, "lib", "api", "version.cpp")):
    lib = os.path.join(source_tree, "lib")
    include = os.path.join(source_tree, "include")
    sources = sorted(os.path.join(folder, name) for folder, _, names in os.walk(lib) for name in names
                     if name.endswith(".cpp"))
    # Absolute paths: the objects go under the build folder, not beside the sources.
    libraries = [("trovik", {"sources": sources, "include_dirs": [include, lib], "macros": [("TROVIK_BUILDING", None)],
                             "cflags": ["-std=c++20", "-O3", "-fPIC", "-fvisibility=hidden"]})]
    extension = Extension("trovik._trovik", ["trovik/_trovik.c"], include_dirs=[include], libraries=["trovik", "stdc++", "m"],
                          extra_link_args=hide_library)
    header = os.path.join(include, "trovik", "trovik.h")
else:
    raise SystemExit("libtrovik not found: install it (pkg-config trovik) or build from its source tree")

setup(
    name="trovik",
    version=version_of(header),
    description="Reads and writes packed files, on libtrovik",
    license="MIT",
    python_requires=">=3.10",
    packages=["trovik"],
    package_data={"trovik": ["py.typed", "__init__.pyi"]},
    libraries=libraries,
    ext_modules=[extension],
    zip_safe=False,
)
