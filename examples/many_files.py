#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Packs or unpacks many files on a Dask cluster, one task a file.

    many_files.py pack   [options] FILE...     # FILE -> FILE.pak
    many_files.py unpack [options] FILE...     # NAME.pak -> NAME (another name -> NAME.bin)

    --scheduler ADDRESS   a running scheduler (tcp://host:8786); by default a LocalCluster
    --workers N           the LocalCluster's worker processes (default: one for each CPU)
    --level N             the level for pack, 1 to 9 (default 6)
    --out DIR             write the outputs into DIR instead of beside their inputs

Each task calls trovik.pack_file or trovik.unpack_file, which stream the file in bounded memory
and replace the output only once it is complete. A task's fault (a damaged packed file, a
missing input, a full disk) comes back as a value, so one bad file does not stop the others;
progress is printed as the tasks finish, and a summary at the end. Exit status: 0 when every file
was done, 1 when any failed, 2 for a wrong command line.

On several machines (--scheduler), every worker must see the files under the same paths (a
shared file system) and have the trovik package installed. On one machine, `xargs -P` over the
programs does as well (see docs/many-files.md).
"""

import argparse
import os
import sys
import time


def process(job, src, dst, level):
    """One file: (src, dst, error message or None, input bytes, output bytes, seconds)."""
    import trovik  # on the worker

    started = time.monotonic()
    try:
        if job == "pack":
            trovik.pack_file(src, dst, level)
        else:
            trovik.unpack_file(src, dst)
        return src, dst, None, os.path.getsize(src), os.path.getsize(dst), time.monotonic() - started
    except (trovik.Error, OSError) as e:
        return src, dst, str(e), 0, 0, time.monotonic() - started


def output_name(job, src, out_dir):
    base = os.path.basename(src) if out_dir else src
    if job == "pack":
        name = base + ".pak"
    else:
        name = base[: -len(".pak")] if base.endswith(".pak") and len(base) > len(".pak") else base + ".bin"
    return os.path.join(out_dir, name) if out_dir else name


def main(argv):
    parser = argparse.ArgumentParser(description="Packs or unpacks many files on a Dask cluster.")
    parser.add_argument("job", choices=["pack", "unpack"])
    parser.add_argument("files", nargs="+")
    parser.add_argument("--scheduler", help="address of a running scheduler (default: a LocalCluster)")
    parser.add_argument("--workers", type=int, help="worker processes of the LocalCluster")
    parser.add_argument("--level", type=int, default=6, choices=range(1, 10), metavar="1-9")
    parser.add_argument("--out", help="folder for the outputs")
    args = parser.parse_args(argv)

    from dask.distributed import Client, LocalCluster, as_completed

    if args.scheduler:
        client = Client(args.scheduler)
    else:
        # One thread a worker: a task's library call releases the GIL, but its reads and writes
        # are the worker's; separate processes keep each file's I/O and decoding apart.
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True, dashboard_address=None)
        client = Client(cluster)
    started = time.monotonic()
    # Absolute paths, for workers whose folder is not this one (on other machines too).
    futures = {}
    for src in args.files:
        dst = output_name(args.job, src, args.out)
        futures[client.submit(process, args.job, os.path.abspath(src), os.path.abspath(dst), args.level, pure=False)] = src
    failed, total_in, total_out = [], 0, 0
    for done, future in enumerate(as_completed(futures), 1):
        try:
            src, dst, error, size_in, size_out, seconds = future.result()
        except Exception as e:  # the task itself failed (a worker lost, trovik missing on it)
            src, error = futures[future], "%s: %s" % (type(e).__name__, e)
        if error is None:
            total_in, total_out = total_in + size_in, total_out + size_out
            print("[%d/%d] %s -> %s: %d => %d bytes in %.2f s" % (done, len(futures), src, dst, size_in, size_out,
                                                                  seconds), file=sys.stderr)
        else:
            failed.append((src, error))
            print("[%d/%d] %s: failed: %s" % (done, len(futures), src, error), file=sys.stderr)
    elapsed = time.monotonic() - started
    print("%d files: %d done, %d failed; %.1f MiB => %.1f MiB in %.2f s" % (
        len(futures), len(futures) - len(failed), len(failed), total_in / 2**20, total_out / 2**20, elapsed))
    for src, error in failed:
        print("failed: %s: %s" % (src, error))
    client.close()
    if not args.scheduler:
        cluster.close()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
