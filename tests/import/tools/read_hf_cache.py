#!/usr/bin/env python3
"""Reads a Hugging Face cache the way the hub's own layout documents it, independently of the
worker: for every "hub/models--{org}--{name}" folder, the commit hash in "refs/main" and the
files of "snapshots/{commit}" (links resolved), with their sizes and SHA-256 digests.
Prints one JSON object: {repo_id: {"revision": ..., "files": {path: [size, sha256]}}}."""
import hashlib
import json
import os
import sys


def read_cache(root):
    hub = os.path.join(root, "hub")
    out = {}
    for entry in sorted(os.listdir(hub)):
        folder = os.path.join(hub, entry)
        if not entry.startswith("models--") or not os.path.isdir(folder) or entry.startswith("."):
            continue
        repo_id = entry[len("models--"):].replace("--", "/")
        with open(os.path.join(folder, "refs", "main"), encoding="utf-8") as ref:
            revision = ref.read().strip()
        snapshot = os.path.join(folder, "snapshots", revision)
        files = {}
        for base, _dirs, names in os.walk(snapshot):
            for name in names:
                path = os.path.join(base, name)
                with open(os.path.realpath(path), "rb") as f:
                    data = f.read()
                rel = os.path.relpath(path, snapshot).replace(os.sep, "/")
                files[rel] = [len(data), hashlib.sha256(data).hexdigest()]
        out[repo_id] = {"revision": revision, "files": files}
    return out


if __name__ == "__main__":
    json.dump(read_cache(sys.argv[1]), sys.stdout, sort_keys=True)
