"""Writing the workflow's files so that no reader ever sees half of one."""

import contextlib
import errno
import os
import shutil


def write_atomically(path, text):
    """Writes `text` (str or bytes) to `path` through a hidden temporary name beside it, renamed
    over `path` once complete."""
    folder, name = os.path.split(path)
    os.makedirs(folder or ".", exist_ok=True)
    partial = os.path.join(folder, ".%s.%d.partial" % (name, os.getpid()))
    try:
        if isinstance(text, bytes):
            with open(partial, "wb") as out:
                out.write(text)
        else:
            with open(partial, "w", encoding="utf-8", newline="") as out:
                out.write(text)
        os.replace(partial, path)
    finally:
        if os.path.lexists(partial):
            os.unlink(partial)


def link_or_copy(source, target):
    """Puts `source` at `target` as a hard link (copied only across file systems), complete under
    its name at once: the link is made under a hidden name and renamed over `target`."""
    if os.path.exists(target) and os.path.samefile(source, target):
        return
    folder, name = os.path.split(target)
    os.makedirs(folder or ".", exist_ok=True)
    partial = os.path.join(folder, ".%s.%d.partial" % (name, os.getpid()))
    if os.path.lexists(partial):
        os.unlink(partial)
    try:
        os.link(source, partial)
    except OSError as error:
        if error.errno not in (errno.EXDEV, errno.EPERM, errno.EMLINK):
            raise
        shutil.copyfile(source, partial)
    os.replace(partial, target)


def output_files(folder):
    """The aligned images (`*_new.png`) a run left in its working folder."""
    return sorted(name for name in os.listdir(folder) if name.endswith("_new.png")
                  and os.path.isfile(os.path.join(folder, name)))


def link_outputs(shard_dir, results):
    """Puts the shard's outputs into `results` (the shard keeps its own for reuse); returns their
    names."""
    names = output_files(shard_dir)
    for name in names:
        link_or_copy(os.path.join(shard_dir, name), os.path.join(results, name))
    return names


@contextlib.contextmanager
def exclusive(lock_path):
    """Held by one job at a time: a job of a Snakemake that was killed may still run, and its
    successor waits for it rather than write beside it."""
    import fcntl

    os.makedirs(os.path.dirname(lock_path), exist_ok=True)
    with open(lock_path, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield
