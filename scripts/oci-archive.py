#!/usr/bin/env python3
"""Packs an OCI image layout directory into one archive that every engine loads.

    oci-archive.py LAYOUT ARCHIVE EPOCH

LAYOUT holds one multi-architecture index, named in index.json by its
org.opencontainers.image.ref.name (as `podman manifest push ... oci:LAYOUT:NAME`
writes it). Beside index.json the archive gets Docker's manifest.json, as
Docker's own `docker save` writes it: engines that read the index (podman,
Docker's containerd image store) take the image of their architecture from it;
Docker's classic image store (Debian's docker.io 20.10, and Docker Engine
before 29 by default) reads manifest.json, which has no platforms, so there
NAME is the amd64 image and NAME-ARCH each other one.

The archive's bytes depend only on the layout: entries in name order, owned
by root, with the time EPOCH (the commit's, SOURCE_DATE_EPOCH) and fixed modes.
"""
import io
import json
import os
import sys
import tarfile

REF = "org.opencontainers.image.ref.name"
INDEX = "application/vnd.oci.image.index.v1+json"


def main():
    layout, archive, epoch = sys.argv[1], sys.argv[2], int(sys.argv[3])

    def blob_path(digest):
        return "blobs/" + digest.replace(":", "/")

    def blob(digest):
        with open(os.path.join(layout, blob_path(digest)), "rb") as f:
            return json.load(f)

    with open(os.path.join(layout, "index.json"), "rb") as f:
        top = json.load(f)["manifests"]
    if len(top) != 1 or top[0].get("mediaType") != INDEX or REF not in top[0].get("annotations", {}):
        sys.exit(f"{layout}: index.json should name one image index, not {top}")
    name = top[0]["annotations"][REF]
    entries = []
    for entry in blob(top[0]["digest"])["manifests"]:
        arch = entry["platform"]["architecture"]
        manifest = blob(entry["digest"])
        entries.append((arch, {
            "Config": blob_path(manifest["config"]["digest"]),
            "RepoTags": [name if arch == "amd64" else f"{name}-{arch}"],
            "Layers": [blob_path(layer["digest"]) for layer in manifest["layers"]],
        }))
    if "amd64" not in dict(entries):
        sys.exit(f"{layout}: the index has no amd64 image")
    # amd64 first, then the others by name: the order does not depend on the index's.
    entries.sort(key=lambda item: (item[0] != "amd64", item[0]))
    docker_manifest = (json.dumps([e for _, e in entries], separators=(",", ":")) + "\n").encode()

    files = {"manifest.json": docker_manifest}
    for directory, _, names in os.walk(layout):
        for file_name in names:
            path = os.path.join(directory, file_name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, layout)] = f.read()
    folders = sorted({os.path.dirname(p) for p in files if os.path.dirname(p)} |
                     {"blobs"})

    def info(path, kind, mode, size=0):
        item = tarfile.TarInfo(path)
        item.type, item.mode, item.size, item.mtime = kind, mode, size, epoch
        item.uid = item.gid = 0
        item.uname = item.gname = ""
        return item

    temporary = archive + ".partial"
    with tarfile.open(temporary, "w", format=tarfile.USTAR_FORMAT) as tar:
        for folder in folders:
            tar.addfile(info(folder + "/", tarfile.DIRTYPE, 0o755))
        for path in sorted(files):
            data = files[path]
            tar.addfile(info(path, tarfile.REGTYPE, 0o644, len(data)), io.BytesIO(data))
    os.replace(temporary, archive)


if __name__ == "__main__":
    main()
